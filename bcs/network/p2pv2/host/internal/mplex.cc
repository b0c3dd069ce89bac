// Mplex: frames are varint(id << 3 | flag), varint(length), data. Flags name the sender's role:
// the stream's initiator sends MessageInitiator/CloseInitiator/ResetInitiator, the receiver the
// Receiver forms, so both ends may use the same ids. No flow control: a stream whose unread
// data passes its bound is reset.
#include "bcs/network/p2pv2/host/internal/muxer.h"

namespace qchain::p2pv2::host::mux {

namespace {

enum Flag : uint8_t {
  kNewStream = 0,
  kMessageReceiver = 1,
  kMessageInitiator = 2,
  kCloseReceiver = 3,
  kCloseInitiator = 4,
  kResetReceiver = 5,
  kResetInitiator = 6,
};

// Stream table key: the id with the side that opened it.
uint64_t Key(uint64_t id, bool we_initiated) { return id * 2 + (we_initiated ? 1 : 0); }

}  // namespace

class Mplex final : public MuxedConn {
 public:
  Mplex(std::unique_ptr<SecureConn> conn, bool client, Limits limits)
      : MuxedConn(std::move(conn), client, limits) {}

  Result<std::shared_ptr<MuxStream>> OpenStream(Deadline deadline) override {
    uint64_t id;
    {
      utils::MutexLock l(&id_mu_);
      if (next_id_ >= (uint64_t{1} << 59)) return Status(kErrTooManyStreams);
      id = next_id_++;
    }
    auto s = NewStream(id, true);
    if (!Insert(Key(id, true), s))
      return IsClosed() ? Status(kErrClosed) : Status(kErrTooManyStreams);
    Status st = WriteFrame(Frame(id, kNewStream, std::to_string(id)), deadline);
    if (!st.ok()) {
      Remove(Key(id, true));
      return st;
    }
    return s;
  }

 protected:
  uint64_t KeyOf(const MuxStream& s) const override { return Key(s.id(), s.initiator()); }

  Status SendData(MuxStream& s, std::string_view data, Deadline deadline) override {
    return WriteFrame(
        Head(s.id(), s.initiator() ? kMessageInitiator : kMessageReceiver, data.size()), data,
        deadline);
  }
  Status SendClose(MuxStream& s) override {
    return WriteFrame(Frame(s.id(), s.initiator() ? kCloseInitiator : kCloseReceiver, {}),
                      DeadlineAfter(std::chrono::seconds(30)));
  }
  Status SendReset(MuxStream& s) override {
    return WriteFrame(Frame(s.id(), s.initiator() ? kResetInitiator : kResetReceiver, {}),
                      DeadlineAfter(std::chrono::seconds(30)));
  }

  Status ParseFrame(std::string_view in, size_t* used) override {
    *used = 0;
    uint64_t header = 0, len = 0;
    size_t at = 0;
    bool whole = false;
    QC_RETURN_IF_ERROR(Varint(in, &at, &header, &whole));
    if (!whole) return Status::OK();
    QC_RETURN_IF_ERROR(Varint(in, &at, &len, &whole));
    if (!whole) return Status::OK();
    *used = at;
    if (len > limits_.max_frame) return Status::Error(kErrFrameTooLarge, "mplex frame");
    uint64_t id = header >> 3;
    auto flag = static_cast<uint8_t>(header & 7);
    if (flag > kResetInitiator) return Status::Error(kErrProtocol, "mplex flag");
    pending_id_ = id;
    pending_flag_ = flag;
    if (flag == kNewStream) return BeginPayload(len, nullptr);  // the stream's name
    // Frames from the initiator address the streams the remote opened.
    bool ours = flag == kMessageReceiver || flag == kCloseReceiver || flag == kResetReceiver;
    std::shared_ptr<MuxStream> s = Find(Key(id, ours));  // null: a stream already forgotten
    pending_ = s;
    bool message = flag == kMessageReceiver || flag == kMessageInitiator;
    return BeginPayload(len, message ? std::move(s) : nullptr);
  }

  Status PayloadDone() override {
    std::shared_ptr<MuxStream> s = pending_.lock();
    pending_.reset();
    const uint64_t id = pending_id_;
    if (pending_flag_ == kNewStream) {
      if (Find(Key(id, false)) != nullptr) {
        return Status::Error(kErrProtocol, "mplex duplicate stream");
      }
      auto n = NewStream(id, false);
      if (!Insert(Key(id, false), n)) {
        (void)WriteFrame(Frame(id, kResetReceiver, {}), DeadlineAfter(std::chrono::seconds(30)));
        return Status::OK();
      }
      on_stream_(n);
      return Status::OK();
    }
    if (s == nullptr) return Status::OK();
    switch (pending_flag_) {
      case kMessageReceiver:
      case kMessageInitiator:
        break;
      case kCloseReceiver:
      case kCloseInitiator:
        s->RemoteClosed();
        break;
      default:
        s->RemoteReset();
    }
    return Status::OK();
  }

 private:
  static std::string Head(uint64_t id, uint8_t flag, size_t len) {
    std::string h;
    PutUvarint(&h, (id << 3) | flag);
    PutUvarint(&h, len);
    return h;
  }
  static std::string Frame(uint64_t id, uint8_t flag, std::string_view data) {
    std::string f = Head(id, flag, data.size());
    f.append(data);
    return f;
  }

  // A varint of `in` from *at on: *whole false while it is not all there.
  static Status Varint(std::string_view in, size_t* at, uint64_t* v, bool* whole) {
    *v = 0;
    *whole = false;
    for (int i = 0;; ++i) {
      if (i == 9) return Status::Error(kErrProtocol, "mplex varint");
      if (*at + i >= in.size()) return Status::OK();
      auto c = static_cast<uint8_t>(in[*at + i]);
      *v |= uint64_t{c & 0x7Fu} << (7 * i);
      if ((c & 0x80) == 0) {
        *at += i + 1;
        *whole = true;
        return Status::OK();
      }
    }
  }

  // Reactor side: the frame whose payload is being read (its stream weakly held, as the
  // payload's).
  std::weak_ptr<MuxStream> pending_;
  uint64_t pending_id_ = 0;
  uint8_t pending_flag_ = 0;
  utils::Mutex id_mu_;
  uint64_t next_id_ GUARDED_BY(id_mu_) = 0;
};

std::shared_ptr<MuxedConn> NewMplex(std::unique_ptr<SecureConn> conn, bool client, Limits limits) {
  return std::make_shared<Mplex>(std::move(conn), client, limits);
}

}  // namespace qchain::p2pv2::host::mux
