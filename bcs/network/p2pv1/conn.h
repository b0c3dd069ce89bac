// Client connections of the gRPC stream transport: one channel per peer address, one stream
// per message.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kernel/common/qcontext/qcontext.h"
#include "kernel/network/context/context.h"
#include "kernel/network/p2p/message.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::p2pv1 {

using network::p2p::MessagePtr;

// How a connection dials: plaintext, or mutual TLS expecting `server_name` in the peer's
// certificate.
struct DialSettings {
  std::shared_ptr<grpc::ChannelCredentials> creds;  // never null
  std::string server_name;                          // empty without TLS
  uint64_t max_message_bytes = network::p2p::kDefaultMaxMessageBytes;
  int64_t timeout_seconds = 30;
};

// One peer. Safe for concurrent use: every call opens its own stream; a re-dial swaps the
// channel under a lock while calls in flight keep the old one alive.
class Conn {
 public:
  static Result<std::shared_ptr<Conn>> NewConn(std::shared_ptr<network::NetCtx> ctx,
                                               std::string address,
                                               std::shared_ptr<const DialSettings> dial);

  // Writes the envelope on a new stream and waits until the receiver ends it (or the deadline).
  // The result tells only whether the envelope could be written.
  Status SendMessage(const qcontext::QContext& ctx, const protos::QovarMessage& msg);
  // Writes the envelope and takes the first envelope the receiver writes on that stream.
  Result<MessagePtr> SendMessageWithResponse(const qcontext::QContext& ctx,
                                             const protos::QovarMessage& msg);
  void Close() EXCLUDES(mu_);
  const std::string& PeerID() const { return id_; }
  // The channel's state without starting a connection attempt.
  grpc_connectivity_state State() const EXCLUDES(mu_);

 private:
  Conn(std::shared_ptr<network::NetCtx> ctx, std::string id,
       std::shared_ptr<const DialSettings> dial)
      : ctx_(std::move(ctx)), log_(ctx_->GetLog()), id_(std::move(id)), dial_(std::move(dial)) {}
  Status Dial() EXCLUDES(mu_);
  Result<std::shared_ptr<grpc::Channel>> NewClient() EXCLUDES(mu_);
  // The stream call with deadline and cancellation of `ctx`.
  template <typename Fn>
  auto Call(const qcontext::QContext& ctx, const char* what, const protos::QovarMessage& msg,
            Fn fn);

  std::shared_ptr<network::NetCtx> ctx_;
  std::shared_ptr<logs::Logger> log_;
  const std::string id_;
  std::shared_ptr<const DialSettings> dial_;
  mutable utils::Mutex mu_;
  std::shared_ptr<grpc::Channel> conn_ GUARDED_BY(mu_);
};

// Connections by peer address. At most `capacity` are kept: when a new address comes and the
// pool is full, the least recently used connection of an address outside `keep` is dropped
// (calls in flight on it finish normally).
class ConnPool {
 public:
  ConnPool(std::shared_ptr<network::NetCtx> ctx, std::shared_ptr<const DialSettings> dial,
           size_t capacity)
      : ctx_(std::move(ctx)), dial_(std::move(dial)), capacity_(capacity == 0 ? 1 : capacity) {}

  Result<std::shared_ptr<Conn>> Get(const std::string& address) EXCLUDES(mu_);
  // Ready connections: peer address to pool key (the same address).
  std::unordered_map<std::string, std::string> GetAll() EXCLUDES(mu_);
  // Addresses never evicted (boot and static nodes).
  void Keep(const std::string& address) EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);

  bool static_mode_on() const { return static_mode_on_; }
  void set_static_mode_on(bool on) { static_mode_on_ = on; }

 private:
  struct Entry {
    std::shared_ptr<Conn> conn;
    uint64_t last_use = 0;
  };
  std::shared_ptr<network::NetCtx> ctx_;
  std::shared_ptr<const DialSettings> dial_;
  const size_t capacity_;
  mutable utils::Mutex mu_;
  std::unordered_map<std::string, Entry> pool_ GUARDED_BY(mu_);
  std::unordered_set<std::string> keep_ GUARDED_BY(mu_);
  uint64_t tick_ GUARDED_BY(mu_) = 0;
  bool static_mode_on_ = false;  // set by Init before any other use
};

}  // namespace qchain::p2pv1
