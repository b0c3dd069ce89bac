/*
 * Carries length-prefixed envelopes over one peer stream, with a receiving side and a sending side
 * that share little state. Bytes go from ReadAvailable into rbuf_, HandleFrames cuts them into
 * envelopes for the owner, and EndRecv finishes reading once. The receiving fields have no lock,
 * so reading must stay on one callback or thread at a time. Frames are written under stream_mu_,
 * while use_mu_ guards the count that delays the end of a retired stream. Whoever first turns
 * valid_ false decides how the stream ends.
 */
#include "bcs/network/p2pv2/server/stream.h"

#include <utility>

#include "bcs/network/p2pv2/host/errors.h"
#include "bcs/network/p2pv2/server/errors.h"
#include "kernel/network/context/context.h"
#include "kernel/network/p2p/message.h"
#include "protos/envelope.h"

namespace qchain::p2pv2 {

namespace p2p = network::p2p;

inline constexpr ErrorCode kErrWaitDeadline{"context deadline exceeded",
                                            ErrorCategory::kUnavailable};

// A timeout of zero or below in the configuration becomes 30 seconds. The peer and address fields
// read stream_, not the moved-from argument, and rely on the declaration order: stream_ before
// peer_, peer_ before peer_b58_, addr_ before addr_text_.
Stream::Stream(StreamOwner* owner, std::shared_ptr<host::Stream> stream,
               const network::NetConf& conf, std::shared_ptr<logs::Logger> log)
    : owner_(owner),
      stream_(std::move(stream)),
      log_(std::move(log)),
      timeout_(std::chrono::seconds(conf.timeout > 0 ? conf.timeout : 30)),
      max_frame_(conf.MaxMessageBytes()),
      peer_(stream_->RemotePeer()),
      peer_b58_(peer_.ToBase58()),
      addr_(stream_->RemoteAddr()),
      addr_text_(addr_.ToString()) {}

Stream::~Stream() { Reset(); }

// The stream must already be owned by a shared_ptr, or shared_from_this fails. The deadline is set
// before the callback so that the first read cannot block a host thread.
void Stream::StartRecv() {
  stream_->SetReadDeadline(host::kNoWait);
  // Held by the callback until reading ends, so that the end is always told.
  stream_->SetReadCallback([self = shared_from_this()] { self->ReadAvailable(); });
}

// Reads until the host has nothing more. On kErrDeadline a partial frame simply stays in rbuf_ for
// the next call; any other failure ends the receiving side.
void Stream::ReadAvailable() {
  char buf[16 << 10];
  while (!recv_ended_) {
    Result<size_t> n = stream_->Read(buf, sizeof buf);
    if (!n.ok()) {
      if (n.status().Is(host::kErrDeadline)) return;
      if (n.status().Is(host::kErrEOF)) {
        log_->Trace("Stream Recv", "error", "EOF");
      } else {
        log_->Trace("Stream Recv error to reset", "error", n.status().message());
      }
      EndRecv();
      return;
    }
    rbuf_.append(buf, *n);
    if (!HandleFrames()) return;
  }
}

// Handles every complete frame from rpos_ on. For a 300-byte payload the prefix is AC 02: 0x2C
// gives 44, 0x02 shifted by 7 gives 256, and the clear top bit of the second byte ends the length.
bool Stream::HandleFrames() {
  for (;;) {
    // varint(len) || payload, as ReadVarintFrame reads it.
    uint64_t len = 0;
    size_t at = rpos_;
    bool whole = false;
    for (int i = 0; at < rbuf_.size(); ++i) {
      // Nine bytes carry 63 bits, so the largest shift is 56 and len cannot overflow. A tenth byte
      // is refused before it is used.
      if (i == 9) {
        log_->Trace("Stream Recv error to reset", "error",
                    Status::Error(host::kErrProtocol, "frame length varint too long").message());
        EndRecv();
        return false;
      }
      auto c = static_cast<uint8_t>(rbuf_[at++]);
      len |= uint64_t{c & 0x7Fu} << (7 * i);
      if ((c & 0x80) == 0) {
        whole = true;
        break;
      }
    }
    // Checked as soon as the prefix is complete, so an oversized frame is refused without waiting
    // for its payload to pile up in rbuf_.
    if (whole && len > max_frame_) {
      log_->Trace("Stream Recv error to reset", "error",
                  Status::Error(host::kErrFrameTooLarge, std::to_string(len) + " > " +
                                                             std::to_string(max_frame_) + " bytes")
                      .message());
      EndRecv();
      return false;
    }
    if (!whole || rbuf_.size() - at < len) {
      // Not all here yet: the buffer keeps the part, and grows only with what arrives.
      if (rpos_ > 0) {
        // rpos_ still marks the start of the prefix, not of the payload, so the next call decodes
        // the length again from the first byte.
        rbuf_.erase(0, rpos_);
        rpos_ = 0;
      }
      return true;
    }
    auto msg = std::make_shared<protos::QovarMessage>();
    const bool parsed = msg->ParseFromArray(rbuf_.data() + at, static_cast<int>(len));
    // Moved past the frame before the envelope is judged, so that a dropped one is skipped and the
    // loop goes on with the next frame.
    rpos_ = at + static_cast<size_t>(len);
    if (rpos_ == rbuf_.size()) {
      rbuf_.clear();
      rpos_ = 0;
    }
    if (!parsed) {
      log_->Trace("Stream Recv error to reset", "error",
                  "proto: cannot parse invalid wire-format data");
      EndRecv();
      return false;
    }
    if (msg->header().from() != peer_b58_) {
      log_->Warn("Stream Recv drop message of a forged sender", "log_id", msg->header().logid(),
                 "type", protos::MessageTypeName(msg->header().type()), "from",
                 msg->header().from(), "peer", peer_b58_);
      continue;
    }
    // A handler may still reply on this stream: a retirement meanwhile waits for it.
    bool held = Acquire();
    owner_->HandleMessage(shared_from_this(), msg);
    // Acquire fails on a retired stream, yet the envelope is still delivered. Releasing without
    // having acquired would upset users_.
    if (held) Release();
    if (recv_ended_) return false;
  }
}

// The flag makes the owner hear of the end once. Reset comes first, so Valid() is already false
// when StreamEnded runs.
void Stream::EndRecv() {
  if (recv_ended_) return;
  recv_ended_ = true;
  rbuf_ = std::string();
  rpos_ = 0;
  Reset();
  owner_->StreamEnded(shared_from_this());
}

// The first check only saves the encoding work; the one under the lock decides, since the stream
// may end while the payload is being built.
Status Stream::Send(const p2p::MessagePtr& msg) {
  if (!valid_) return kErrStreamNotValid;
  if (msg == nullptr) return p2p::kErrMessageEmpty;
  const std::string& self = owner_->LocalBase58();
  std::string payload;
  if (msg->header().from() == self) {
    payload = msg->SerializeAsString();
  } else {
    // The caller's message may be shared with other sends, so the sender id is changed in a copy.
    protos::QovarMessage copy(*msg);
    copy.mutable_header()->set_from(self);
    payload = copy.SerializeAsString();
  }
  utils::MutexLock l(&stream_mu_);
  if (!valid_) return kErrStreamNotValid;
  stream_->SetWriteDeadline(host::DeadlineAfter(timeout_));
  Status st = host::WriteVarintFrame(*stream_, payload);
  if (!st.ok()) {
    // A failed write may leave part of a frame behind, after which the peer could not find the
    // next boundary, so the stream is given up. The host stream is reset directly because Reset()
    // would take stream_mu_, which is held here.
    valid_ = false;
    stream_->Reset();
  }
  return st;
}

Status Stream::SendMessage(const qcontext::QContext& ctx, const p2p::MessagePtr& msg) {
  Status st = Send(msg);
  if (auto t = ctx.GetTimer()) t->Mark("write");
  if (!st.ok()) {
    ctx.GetLog()->Error("Stream SendMessage error", "log_id", msg->header().logid(), "msgType",
                        protos::MessageTypeName(msg->header().type()), "error", st.message());
  }
  return st;
}

// Subscribes for the paired reply type before sending, because a quick reply could otherwise
// arrive with nobody registered. The reply comes in on the receiving side and reaches this thread
// through the queue.
Result<p2p::MessagePtr> Stream::SendMessageWithResponse(const qcontext::QContext& ctx,
                                                        const p2p::MessagePtr& msg) {
  p2p::MessageType want = p2p::GetRespMessageType(msg->header().type());
  if (want == protos::QovarMessage::MSG_TYPE_NONE) return kErrNoneMessageType;
  auto queue = std::make_shared<p2p::MessageQueue>(100);
  auto sub =
      p2p::NewSubscriber(owner_->NetContext(), want, queue, {p2p::WithFilterFrom(peer_b58_)});
  if (Status st = owner_->MessageDispatcher().Register(sub); !st.ok()) {
    ctx.GetLog()->Error("sendMessageWithResponse register error", "error", st.message());
    return st;
  }
  // Unregisters on every return below, including a failed send. It is created after Register
  // succeeded, so a refused subscription is not undone.
  struct Unregister {
    StreamOwner* owner;
    std::shared_ptr<p2p::Subscriber> sub;
    ~Unregister() { (void)owner->MessageDispatcher().UnRegister(sub); }
  } unregister{owner_, sub};
  auto timer = ctx.GetTimer();
  if (Status st = Send(msg); !st.ok()) {
    if (timer) timer->Mark("write");
    ctx.GetLog()->Warn("SendMessageWithResponse Send error", "log_id", msg->header().logid(),
                       "msgType", protos::MessageTypeName(msg->header().type()), "err",
                       st.message());
    return st;
  }
  if (timer) timer->Mark("write");
  // One deadline covers the whole wait, counted from the end of the write. With 30 seconds, an
  // unrelated reply after 12 leaves 18 for the right one.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    p2p::MessagePtr reply = left > left.zero() ? queue->Get(left) : nullptr;
    if (reply == nullptr) {
      ctx.GetLog()->Warn("waitResponse ctx done", "log_id", msg->header().logid(), "type",
                         protos::MessageTypeName(msg->header().type()), "pid", peer_b58_, "error",
                         kErrWaitDeadline.text);
      if (timer) timer->Mark("wait");
      return kErrWaitDeadline;
    }
    // Another exchange with the same peer may wait for the same type, so a reply that does not
    // match this request is passed over.
    if (p2p::VerifyMessageType(*msg, *reply, peer_b58_)) {
      if (timer) timer->Mark("read");
      return reply;
    }
    ctx.GetLog()->Debug("waitResponse get resp continue", "log_id", reply->header().logid(), "type",
                        protos::MessageTypeName(reply->header().type()), "checksum",
                        static_cast<uint64_t>(reply->header().datachecksum()), "resp.from",
                        reply->header().from());
  }
}

bool Stream::Acquire() {
  utils::MutexLock l(&use_mu_);
  if (retired_) return false;
  ++users_;
  return true;
}

// With two users at retirement, the first Release takes users_ to 1 and the second to 0, which
// ends the stream. Finish runs outside use_mu_ because it may wait for stream_mu_.
void Stream::Release() {
  bool finish = false;
  {
    utils::MutexLock l(&use_mu_);
    finish = --users_ == 0 && retired_;
  }
  if (finish) Finish();
}

// Setting retired_ and reading users_ under one lock leaves no gap for a new user: Acquire either
// counted before this or fails.
bool Stream::Retire() {
  {
    utils::MutexLock l(&use_mu_);
    retired_ = true;
    if (users_ > 0) return false;
  }
  Finish();
  return true;
}

// Taking stream_mu_ lets a frame being written finish before the close.
void Stream::Finish() {
  utils::MutexLock l(&stream_mu_);
  if (!valid_.exchange(false)) return;
  // Closed rather than aborted: what was written still reaches the peer, which then sees the
  // end of the stream and lets it go.
  stream_->Close();
}

// Does nothing after Finish or a failed Send, so a stream closed in order is not aborted later,
// not even by the destructor.
void Stream::Reset() {
  utils::MutexLock l(&stream_mu_);
  if (!valid_.exchange(false)) return;
  stream_->Reset();
}

}  // namespace qchain::p2pv2
