// The one way the node reaches other nodes: the `Network` interface, the registry of
// transports ("p2pv1", "p2pv2") and the network made from the node's configuration.
//
//   QC_ASSIGN_OR_RETURN(auto ctx, network::NewNetCtx(env));
//   QC_ASSIGN_OR_RETURN(std::shared_ptr<network::Network> net, network::NewNetwork(ctx));
//   auto sub = net->NewSubscriber(protos::QovarMessage::POSTTX, queue);
//   QC_RETURN_IF_ERROR(net->Register(sub));
//   QC_RETURN_IF_ERROR(net->Start());
//   QC_RETURN_IF_ERROR(net->SendMessage(*ctx, msg, {network::p2p::WithPeerIDs({peer})}));
//
// Every operation is safe to call from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/qcontext/qcontext.h"
#include "kernel/network/config/config.h"
#include "kernel/network/context/context.h"
#include "kernel/network/p2p/dispatcher.h"
#include "kernel/network/p2p/errors.h"
#include "kernel/network/p2p/message.h"
#include "kernel/network/p2p/queue.h"
#include "kernel/network/p2p/subscriber.h"
#include "lib/utils/status.h"
#include "protos/network.pb.h"

namespace qchain::network {

inline constexpr ErrorCode kErrNetworkNotInit{"network not init or param set error"};
inline constexpr ErrorCode kErrNewNetwork{"new network failed"};

class Network {
 public:
  virtual ~Network() = default;

  virtual std::shared_ptr<NetCtx> Context() const = 0;
  // A subscriber of this network (p2p::NewSubscriber with the network's context); null when the
  // handler or queue is null.
  virtual std::shared_ptr<p2p::Subscriber> NewSubscriber(
      p2p::MessageType type, p2p::SubscriberValue value,
      const std::vector<p2p::SubscriberOption>& opts = {}) = 0;
  // This node's identity and its ready peers, as the transport knows them.
  virtual protos::PeerInfo PeerInfo() = 0;
  virtual Status Register(const std::shared_ptr<p2p::Subscriber>& sub) = 0;
  // Sends to the peers the options and the message's chain select, one task per peer, and
  // returns once every peer's exchange ended. Failures of single peers are logged only.
  virtual Status SendMessage(const qcontext::QContext& ctx, const p2p::MessagePtr& msg,
                             const std::vector<p2p::OptionFunc>& opts = {}) = 0;
  // Sends and collects at most one reply per peer, with a valid checksum, in arrival order.
  virtual Result<std::vector<p2p::MessagePtr>> SendMessageWithResponse(
      const qcontext::QContext& ctx, const p2p::MessagePtr& msg,
      const std::vector<p2p::OptionFunc>& opts = {}) = 0;
  // False when a message of chain `bcname` sent with the default options could reach no peer
  // (none configured, none known), so that a sender need not build it; true when in doubt.
  virtual bool MayReachPeers(std::string_view bcname) {
    (void)bcname;
    return true;
  }
  // Listens on the peer port and dials the configured peers; fails when the port cannot be
  // listened on (taken by another process, for one).
  virtual Status Start() = 0;
  virtual void Stop() = 0;
  virtual Status UnRegister(const std::shared_ptr<p2p::Subscriber>& sub) = 0;
};

// A transport: a Network that is initialised with the network context before use.
class Server : public Network {
 public:
  virtual Status Init(std::shared_ptr<NetCtx> ctx) = 0;
};

using NewP2PServFunc = std::function<std::unique_ptr<Server>()>;

// Adds a transport under `name`. A null constructor or a name registered twice ends the process
// ("network: Register new func is nil", "network: Register called twice for func <name>").
void Register(const std::string& name, NewP2PServFunc fn);
// A new transport of that name, or null.
std::unique_ptr<Server> CreateP2PServ(const std::string& name);

// Creates and initialises the transport that the context's `module` names; it is not started.
// Errors carry kErrNewNetwork: "new network failed because context set error", "... because
// service not exist.name:<name>", "... because init p2p service error.err:<e>".
Result<std::shared_ptr<Network>> NewNetwork(std::shared_ptr<NetCtx> ctx);

// Forwards to the transport after checking the arguments (kErrNetworkNotInit).
class NetworkImpl : public Network {
 public:
  NetworkImpl(std::shared_ptr<NetCtx> ctx, std::unique_ptr<Server> serv)
      : ctx_(std::move(ctx)), p2p_serv_(std::move(serv)) {}

  std::shared_ptr<NetCtx> Context() const override { return ctx_; }
  std::shared_ptr<p2p::Subscriber> NewSubscriber(
      p2p::MessageType type, p2p::SubscriberValue value,
      const std::vector<p2p::SubscriberOption>& opts = {}) override;
  protos::PeerInfo PeerInfo() override;
  Status Register(const std::shared_ptr<p2p::Subscriber>& sub) override;
  Status SendMessage(const qcontext::QContext& ctx, const p2p::MessagePtr& msg,
                     const std::vector<p2p::OptionFunc>& opts = {}) override;
  Result<std::vector<p2p::MessagePtr>> SendMessageWithResponse(
      const qcontext::QContext& ctx, const p2p::MessagePtr& msg,
      const std::vector<p2p::OptionFunc>& opts = {}) override;
  bool MayReachPeers(std::string_view bcname) override {
    return !IsInit() || p2p_serv_->MayReachPeers(bcname);
  }
  Status Start() override;
  void Stop() override;
  Status UnRegister(const std::shared_ptr<p2p::Subscriber>& sub) override;

  Server* server() const { return p2p_serv_.get(); }

 private:
  bool IsInit() const { return ctx_ != nullptr && p2p_serv_ != nullptr; }

  std::shared_ptr<NetCtx> ctx_;
  std::unique_ptr<Server> p2p_serv_;
};

}  // namespace qchain::network
