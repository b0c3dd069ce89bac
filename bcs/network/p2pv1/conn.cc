/*
 * Sends envelopes to peers over gRPC streams and keeps the connections for reuse. The pool hands
 * out a connection by address; each send then obtains that connection's channel, replacing a
 * failed or closed one first, and runs a single stream on it under a deadline and the caller's
 * cancellation. The channel pointer is shared between senders and touched only under the
 * connection's lock, while streams run outside it on a reference of their own. The pool has a
 * separate lock, which it releases before dialling or closing.
 */
#include "bcs/network/p2pv1/conn.h"

#include <chrono>
#include <climits>

#include "bcs/network/p2pv1/errors.h"
#include "lib/utils/mutex.h"
#include "protos/network.grpc.pb.h"

namespace qchain::p2pv1 {

namespace {

const char* StateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  return "UNKNOWN";
}

// gRPC takes the limit as a signed int. A plain cast would turn 3221225472 into a negative number;
// here it becomes 2147483647.
int ClampInt(uint64_t v) {
  return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

// An OK status stays OK, so a caller that already knows its stream broke must put an error of its
// own in place of it.
Status FromGrpc(const grpc::Status& s) {
  if (s.ok()) return Status::OK();
  return Status::Error(kErrStream, "rpc error: code = " + std::to_string(s.error_code()) +
                                       " desc = " + s.error_message());
}

}  // namespace

Result<std::shared_ptr<Conn>> Conn::NewConn(std::shared_ptr<network::NetCtx> ctx,
                                            std::string address,
                                            std::shared_ptr<const DialSettings> dial) {
  std::shared_ptr<Conn> c(new Conn(std::move(ctx), std::move(address), std::move(dial)));
  // Success means only that a channel object exists. gRPC connects lazily, so an unreachable peer
  // shows up at the first send, not here.
  if (Status st = c->Dial(); !st.ok()) {
    c->log_->Error("NewConn error", "error", st.message());
    return st;
  }
  return c;
}

Status Conn::Dial() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(ClampInt(dial_->max_message_bytes));
  // With an override set, the peer's certificate is checked against this name instead of the
  // address being dialled.
  if (!dial_->server_name.empty()) {
    args.SetString(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG, dial_->server_name);
  }
  // Each connection has its own sub-channel, so one peer's failure does not touch another's.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> ch = grpc::CreateCustomChannel(id_, dial_->creds, args);
  if (ch == nullptr) {
    log_->Error("newGrpcConn error", "error", "channel not created", "peerID", id_);
    return kErrNewGrpcConn;
  }
  utils::MutexLock l(&mu_);
  conn_ = std::move(ch);
  return Status::OK();
}

// A closed connection has no channel and reports SHUTDOWN, which is what makes NewClient dial
// again. Close is therefore not final: a holder of an evicted connection can still send on it.
grpc_connectivity_state Conn::State() const {
  utils::MutexLock l(&mu_);
  return conn_ ? conn_->GetState(false) : GRPC_CHANNEL_SHUTDOWN;
}

Result<std::shared_ptr<grpc::Channel>> Conn::NewClient() {
  grpc_connectivity_state s = State();
  // IDLE and CONNECTING pass through, since the stream opened on the channel starts or awaits the
  // connection. The lock is not held from this check through Close and Dial, because each of them
  // takes it itself.
  if (s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN) {
    log_->Error("newClient conn state not ready", "id", id_, "state", StateName(s));
    Close();
    if (Status st = Dial(); !st.ok()) {
      log_->Error("newClient newGrpcConn error", "id", id_, "error", st.message());
      return st;
    }
  }
  utils::MutexLock l(&mu_);
  // Another sender may have closed the connection to dial it again meanwhile.
  if (!conn_) return kErrNewGrpcConn;
  // The copy made under the lock keeps this channel alive for the caller even if another sender
  // swaps it right afterwards.
  return conn_;
}

void Conn::Close() {
  log_->Info("Conn Close", "peerID", id_);
  utils::MutexLock l(&mu_);
  // Dropping our reference closes the channel once the calls in flight on it have ended.
  conn_.reset();
}

template <typename Fn>
auto Conn::Call(const qcontext::QContext& ctx, const char* what, const protos::QovarMessage& msg,
                Fn fn) {
  grpc::ClientContext cctx;
  auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(dial_->timeout_seconds);
  // The earlier limit wins: with a 30 second timeout, a context ending in 5 seconds gives 5, and
  // one ending in 60 gives 30.
  if (auto [d, has] = ctx.Deadline(); has && d < deadline) deadline = d;
  cctx.set_deadline(deadline);
  // gRPC enforces a deadline that has already passed only when its timer fires, which a fast
  // exchange can beat: such a call is cancelled before it starts.
  if (deadline <= std::chrono::system_clock::now()) cctx.TryCancel();
  auto done = ctx.Done();
  // The callback refers to cctx, a local of this frame, so it is withdrawn below before the frame
  // ends. Zero stands for no callback registered.
  uint64_t hook = done ? done->OnRaise([&cctx] { cctx.TryCancel(); }) : 0;
  // The function must finish its stream before returning, because the client context has to
  // outlive the call made with it.
  auto result = fn(cctx);
  if (done && hook != 0) done->Forget(hook);
  return result;
}

Status Conn::SendMessage(const qcontext::QContext& ctx, const protos::QovarMessage& msg) {
  const std::string& logid = msg.header().logid();
  Result<std::shared_ptr<grpc::Channel>> ch = NewClient();
  if (!ch.ok()) {
    log_->Error("SendMessage new client error", "log_id", logid, "error", ch.status().message(),
                "peerID", id_);
    return ch.status();
  }
  auto stub = protos::p2pService::NewStub(*ch);
  return Call(ctx, "SendMessage", msg, [&](grpc::ClientContext& cctx) -> Status {
    auto stream = stub->SendP2pMessage(&cctx);
    if (stream == nullptr) {
      log_->Error("SendMessage new stream error", "log_id", logid, "error", "no stream", "peerID",
                  id_);
      return Status::Error(kErrStream, "no stream");
    }
    log_->Trace("SendMessage", "log_id", logid, "type",
                protos::MessageTypeName(msg.header().type()), "checksum",
                static_cast<uint64_t>(msg.header().datachecksum()), "peerID", id_);
    if (!stream->Write(msg)) {
      Status st = FromGrpc(stream->Finish());
      // The receiver may have ended the stream with OK before taking the envelope; the sender must
      // still see a failure.
      if (st.ok()) st = Status::Error(kErrStream, "stream closed");
      log_->Error("SendMessage Send error", "log_id", logid, "error", st.message(), "peerID", id_);
      return st;
    }
    stream->WritesDone();
    protos::QovarMessage discard;
    // Reading until false is what waits for the receiver. It also ends on the deadline or a
    // cancellation, and the result is still OK because the write had succeeded.
    while (stream->Read(&discard)) {
    }
    (void)stream->Finish();  // a refusal by the receiver is not the sender's failure
    return Status::OK();
  });
}

Result<MessagePtr> Conn::SendMessageWithResponse(const qcontext::QContext& ctx,
                                                 const protos::QovarMessage& msg) {
  const std::string& logid = msg.header().logid();
  Result<std::shared_ptr<grpc::Channel>> ch = NewClient();
  if (!ch.ok()) {
    log_->Error("SendMessageWithResponse new client error", "log_id", logid, "error",
                ch.status().message(), "peerID", id_);
    return ch.status();
  }
  auto stub = protos::p2pService::NewStub(*ch);
  return Call(
      ctx, "SendMessageWithResponse", msg, [&](grpc::ClientContext& cctx) -> Result<MessagePtr> {
        auto stream = stub->SendP2pMessage(&cctx);
        if (stream == nullptr) {
          log_->Error("SendMessageWithResponse new stream error", "log_id", logid, "error",
                      "no stream", "peerID", id_);
          return Status::Error(kErrStream, "no stream");
        }
        log_->Trace("SendMessageWithResponse", "log_id", logid, "type",
                    protos::MessageTypeName(msg.header().type()), "checksum",
                    static_cast<uint64_t>(msg.header().datachecksum()), "peerID", id_);
        if (!stream->Write(msg)) {
          Status st = FromGrpc(stream->Finish());
          if (st.ok()) st = Status::Error(kErrStream, "stream closed");
          log_->Error("SendMessageWithResponse error", "log_id", logid, "error", st.message(),
                      "peerID", id_);
          return st;
        }
        // Half-closes the stream: the receiver learns that no further envelope follows, while its
        // reply can still arrive.
        stream->WritesDone();
        auto reply = std::make_shared<protos::QovarMessage>();
        if (!stream->Read(reply.get())) {
          Status st = FromGrpc(stream->Finish());
          // A receiver that ends cleanly without writing anything gives OK here, which becomes the
          // error "EOF", so success always carries a reply.
          if (st.ok()) st = Status::Error(kErrStream, "EOF");
          log_->Error("SendMessageWithResponse Recv error", "log_id", "", "error", st.message());
          return st;
        }
        // The reply is the first envelope on this stream; the rest of the exchange is
        // not waited for.
        cctx.TryCancel();
        (void)stream->Finish();
        log_->Trace("SendMessageWithResponse return", "log_id", reply->header().logid(), "peerID",
                    id_);
        return reply;
      });
}

Result<std::shared_ptr<Conn>> ConnPool::Get(const std::string& address) {
  {
    utils::MutexLock l(&mu_);
    auto it = pool_.find(address);
    if (it != pool_.end()) {
      // The counter serves as a clock: each use takes a fresh, higher number, so no two entries
      // tie for oldest.
      it->second.last_use = ++tick_;
      return it->second.conn;
    }
  }
  // Made without the lock so that lookups of other addresses go on meanwhile. Two callers may both
  // get here for one address, hence the second lookup below.
  QC_ASSIGN_OR_RETURN(std::shared_ptr<Conn> fresh, Conn::NewConn(ctx_, address, dial_));
  std::shared_ptr<Conn> evicted;
  std::shared_ptr<Conn> out;
  {
    utils::MutexLock l(&mu_);
    auto it = pool_.find(address);
    if (it != pool_.end()) {
      it->second.last_use = ++tick_;
      out = it->second.conn;
    } else {
      // With capacity 2, A used at 1 and 3 and B at 2, a new C evicts B and enters with 4. If B is
      // in keep_, A goes instead; if both are, nothing is evicted and the pool grows to 3.
      if (pool_.size() >= capacity_) {
        auto victim = pool_.end();
        for (auto e = pool_.begin(); e != pool_.end(); ++e) {
          if (keep_.count(e->first) != 0) continue;
          if (victim == pool_.end() || e->second.last_use < victim->second.last_use) victim = e;
        }
        if (victim != pool_.end()) {
          evicted = std::move(victim->second.conn);
          pool_.erase(victim);
        }
      }
      pool_.emplace(address, Entry{fresh, ++tick_});
      out = fresh;
      // Clearing it marks the connection as stored; one still set after the block is a surplus to
      // be closed.
      fresh.reset();
    }
  }
  if (fresh) fresh->Close();  // another caller stored one first
  if (evicted) evicted->Close();
  return out;
}

std::unordered_map<std::string, std::string> ConnPool::GetAll() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    utils::MutexLock l(&mu_);
    // Copies the references first, so each connection's own lock is taken without holding the
    // pool's. An entry evicted meanwhile stays valid through its copy.
    for (auto& [addr, e] : pool_) conns.push_back(e.conn);
  }
  std::unordered_map<std::string, std::string> out;
  for (auto& c : conns) {
    if (c->State() == GRPC_CHANNEL_READY) out.emplace(c->PeerID(), c->PeerID());
  }
  return out;
}

// Only marks the address, without dialling; it may come before the first Get, and repeats change
// nothing.
void ConnPool::Keep(const std::string& address) {
  utils::MutexLock l(&mu_);
  keep_.insert(address);
}

// Counts stored entries whatever the state of their channels, unlike GetAll.
size_t ConnPool::Size() const {
  utils::MutexLock l(&mu_);
  return pool_.size();
}

}  // namespace qchain::p2pv1
