// Yamux: 12-byte headers (version 0, type, flags, stream id, length, big-endian). Data frames
// carry `length` bytes; window updates credit the sender; pings are answered; go-away ends the
// session. Each stream starts with a 256 KiB window, which the receiver raises to the stream
// buffer bound as it reads.
#include "bcs/network/p2pv2/host/internal/muxer.h"

namespace qchain::p2pv2::host::mux {

namespace {

enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
constexpr uint32_t kInitialWindow = 256 << 10;

void Put32(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>(v >> 16));
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

std::string Header(uint8_t type, uint16_t flags, uint32_t id, uint32_t len) {
  std::string h;
  h.reserve(12);
  h.push_back(0);
  h.push_back(static_cast<char>(type));
  h.push_back(static_cast<char>(flags >> 8));
  h.push_back(static_cast<char>(flags));
  Put32(&h, id);
  Put32(&h, len);
  return h;
}

uint32_t Get32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

class Yamux final : public MuxedConn {
 public:
  Yamux(std::unique_ptr<SecureConn> conn, bool client, Limits limits)
      : MuxedConn(std::move(conn), client, limits),
        max_window_(static_cast<uint32_t>(
            std::max<size_t>(kInitialWindow, std::min<size_t>(limits.stream_buffer, 1u << 30)))),
        next_id_(client ? 1 : 2) {}

  Result<std::shared_ptr<MuxStream>> OpenStream(Deadline deadline) override {
    uint32_t id;
    {
      utils::MutexLock l(&id_mu_);
      if (next_id_ > 0xFFFFFFF0u) return Status::Error(kErrTooManyStreams, "stream ids used up");
      id = next_id_;
      next_id_ += 2;
    }
    auto s = NewStream(id, true);
    if (!Insert(id, s)) {
      return IsClosed() ? Status(kErrClosed) : Status(kErrTooManyStreams);
    }
    uint32_t delta = Raise(*s);
    // The SYN carries the first raise of our receive window.
    Status st = WriteFrame(Header(kWindowUpdate, kSyn, id, delta), deadline);
    if (!st.ok()) {
      Remove(id);
      return st;
    }
    return s;
  }

 protected:
  bool FlowControlled() const override { return true; }

  Status SendData(MuxStream& s, std::string_view data, Deadline deadline) override {
    return WriteFrame(
        Header(kData, Flags(s), static_cast<uint32_t>(s.id()), static_cast<uint32_t>(data.size())),
        data, deadline);
  }
  Status SendClose(MuxStream& s) override {
    return WriteFrame(Header(kWindowUpdate, Flags(s) | kFin, static_cast<uint32_t>(s.id()), 0),
                      WriteDeadline());
  }
  Status SendReset(MuxStream& s) override {
    return WriteFrame(Header(kWindowUpdate, Flags(s) | kRst, static_cast<uint32_t>(s.id()), 0),
                      WriteDeadline());
  }
  void Consumed(MuxStream& s, size_t consumed) override {
    if (consumed == 0) return;
    uint32_t delta = 0;
    {
      utils::MutexLock l(&s.mu_);
      if (s.reset_ || s.remote_closed_) return;
      uint64_t held = uint64_t{s.buffered_} + s.recv_window_;
      if (held + max_window_ / 2 > max_window_) return;  // not worth a frame yet
      delta = static_cast<uint32_t>(max_window_ - held);
      s.recv_window_ += delta;
    }
    (void)WriteFrame(Header(kWindowUpdate, Flags(s), static_cast<uint32_t>(s.id()), delta),
                     WriteDeadline());
  }

  Status ParseFrame(std::string_view in, size_t* used) override {
    *used = 0;
    if (in.size() < 12) return Status::OK();
    *used = 12;
    const auto* h = reinterpret_cast<const unsigned char*>(in.data());
    if (h[0] != 0) return GoAway(1, "yamux version");
    uint8_t type = h[1];
    uint16_t flags = static_cast<uint16_t>((h[2] << 8) | h[3]);
    uint32_t id = Get32(h + 4), len = Get32(h + 8);
    switch (type) {
      case kData:
      case kWindowUpdate: {
        std::shared_ptr<MuxStream> s;
        if ((flags & kSyn) != 0) {
          // The remote's ids have the other parity; a reused id is a protocol error.
          if (id == 0 || (id % 2 == 1) == client_) return GoAway(1, "yamux stream id parity");
          if (Find(id) != nullptr) return GoAway(1, "yamux duplicate stream");
          s = NewStream(id, false);
          if (!Insert(id, s)) {
            (void)WriteFrame(Header(kWindowUpdate, kRst, id, 0), WriteDeadline());
            pending_.reset();
            pending_flags_ = 0;
            return type == kData ? BeginPayload(len, nullptr) : Status::OK();
          }
          // Our ACK carries the raise of our receive window.
          uint32_t delta = Raise(*s);
          QC_RETURN_IF_ERROR(WriteFrame(Header(kWindowUpdate, kAck, id, delta), WriteDeadline()));
          on_stream_(s);
        } else {
          s = Find(id);
        }
        if (type == kWindowUpdate) {
          if (s != nullptr) s->AddSendWindow(len);
          Flags(s, flags);
          return Status::OK();
        }
        if (len > max_window_) return GoAway(1, "yamux frame above window");
        pending_ = s;
        pending_flags_ = flags;
        return BeginPayload(len, std::move(s));
      }
      case kPing:
        if ((flags & kSyn) != 0) {
          (void)WriteFrame(Header(kPing, kAck, 0, len), WriteDeadline());
        }
        return Status::OK();
      case kGoAway:
        return Status::Error(kErrClosed, "yamux go away");
      default:
        return GoAway(1, "yamux frame type");
    }
  }

  Status PayloadDone() override {
    std::shared_ptr<MuxStream> s = pending_.lock();
    pending_.reset();
    Flags(s, pending_flags_);
    pending_flags_ = 0;
    return Status::OK();
  }

 private:
  // A remote SYN is acknowledged at once, so later frames carry no flag of their own.
  uint16_t Flags(MuxStream&) { return 0; }

  // The remote's reset or close that came with a frame, once its payload is read.
  static void Flags(const std::shared_ptr<MuxStream>& s, uint16_t flags) {
    if (s != nullptr && (flags & kRst) != 0) s->RemoteReset();
    if (s != nullptr && (flags & kFin) != 0) s->RemoteClosed();
  }

  // Grows a new stream's receive window to the bound; returns the credit to announce.
  uint32_t Raise(MuxStream& s) {
    utils::MutexLock l(&s.mu_);
    uint32_t delta = max_window_ - s.recv_window_;
    s.recv_window_ = max_window_;
    return delta;
  }

  Deadline WriteDeadline() const { return DeadlineAfter(std::chrono::seconds(30)); }

  Status GoAway(uint32_t code, std::string_view why) {
    (void)WriteFrame(Header(kGoAway, 0, 0, code), DeadlineAfter(std::chrono::seconds(1)));
    return Status::Error(kErrProtocol, why);
  }

  const uint32_t max_window_;
  // Reactor side: the stream and flags of the data frame whose payload is being read (weakly
  // held, as the payload's stream).
  std::weak_ptr<MuxStream> pending_;
  uint16_t pending_flags_ = 0;
  utils::Mutex id_mu_;
  uint32_t next_id_ GUARDED_BY(id_mu_);
};

std::shared_ptr<MuxedConn> NewYamux(std::unique_ptr<SecureConn> conn, bool client, Limits limits) {
  return std::make_shared<Yamux>(std::move(conn), client, limits);
}

}  // namespace qchain::p2pv2::host::mux
