/*
 * Keeps a process-wide table of transport constructors and builds the node's network from it.
 * Transports add themselves with Register; NewNetwork then looks up the configured module, creates
 * the transport, initialises it and wraps it in NetworkImpl. From there NetworkImpl checks
 * arguments and forwards, and the caller still has to call Start.
 */
#include "kernel/network/network.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::network {

namespace {

struct Registry {
  utils::SharedMutex mu;
  std::map<std::string, NewP2PServFunc> services GUARDED_BY(mu);
};

// Built on first use, so a registration made during static initialisation finds the table ready
// whatever the order of the source files.
Registry& Services() {
  static Registry* r = new Registry();  // never destroyed: transports register at start-up
  return *r;
}

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void Register(const std::string& name, NewP2PServFunc fn) {
  Registry& r = Services();
  utils::WriterLock l(&r.mu);
  if (!fn) Die("network: Register new func is nil");
  // Checked explicitly because emplace would silently keep the first constructor and drop the
  // second.
  if (r.services.count(name) != 0) Die("network: Register called twice for func " + name);
  r.services.emplace(name, std::move(fn));
}

std::unique_ptr<Server> CreateP2PServ(const std::string& name) {
  // The constructor is copied out under the lock and called after its release, so a slow one does
  // not hold up Register, and one that uses the registry itself does not deadlock.
  NewP2PServFunc fn;
  {
    Registry& r = Services();
    utils::ReaderLock l(&r.mu);
    auto it = r.services.find(name);
    if (it == r.services.end()) return nullptr;
    fn = it->second;
  }
  return fn();
}

Result<std::shared_ptr<Network>> NewNetwork(std::shared_ptr<NetCtx> ctx) {
  if (ctx == nullptr) {
    return Status::Coded(kErrNewNetwork, "new network failed because context set error");
  }
  // A reference into the context, valid while ctx is held; its last use comes before ctx is moved
  // away at the end.
  const std::string& name = ctx->P2PConf().module;
  std::unique_ptr<Server> serv = CreateP2PServ(name);
  if (serv == nullptr) {
    return Status::Coded(kErrNewNetwork,
                         "new network failed because service not exist.name:" + name);
  }
  // Init gets a copy of the pointer, since the wrapper needs ctx afterwards. On failure the
  // transport is destroyed here and never reaches the caller.
  if (Status st = serv->Init(ctx); !st.ok()) {
    return Status::Coded(kErrNewNetwork,
                         "new network failed because init p2p service error.err:" + st.message());
  }
  return std::shared_ptr<Network>(std::make_shared<NetworkImpl>(std::move(ctx), std::move(serv)));
}

std::shared_ptr<p2p::Subscriber> NetworkImpl::NewSubscriber(
    p2p::MessageType type, p2p::SubscriberValue value,
    const std::vector<p2p::SubscriberOption>& opts) {
  // One generic test covers whichever alternative the variant holds, so a type added to it must
  // also support the ! operator.
  bool null_value = std::visit([](const auto& v) { return !v; }, value);
  if (!IsInit() || null_value) return nullptr;
  return p2p_serv_->NewSubscriber(type, std::move(value), opts);
}

protos::PeerInfo NetworkImpl::PeerInfo() {
  // PeerInfo has no way to report an error, so without a transport it answers an empty record.
  return p2p_serv_ ? p2p_serv_->PeerInfo() : protos::PeerInfo();
}

Status NetworkImpl::Register(const std::shared_ptr<p2p::Subscriber>& sub) {
  // A null subscriber and a missing transport give the same error, so callers cannot tell them
  // apart by the code.
  if (!IsInit() || sub == nullptr) return kErrNetworkNotInit;
  return p2p_serv_->Register(sub);
}

Status NetworkImpl::UnRegister(const std::shared_ptr<p2p::Subscriber>& sub) {
  if (!IsInit() || sub == nullptr) return kErrNetworkNotInit;
  return p2p_serv_->UnRegister(sub);
}

Status NetworkImpl::SendMessage(const qcontext::QContext& ctx, const p2p::MessagePtr& msg,
                                const std::vector<p2p::OptionFunc>& opts) {
  if (!IsInit() || msg == nullptr) return kErrNetworkNotInit;
  return p2p_serv_->SendMessage(ctx, msg, opts);
}

Result<std::vector<p2p::MessagePtr>> NetworkImpl::SendMessageWithResponse(
    const qcontext::QContext& ctx, const p2p::MessagePtr& msg,
    const std::vector<p2p::OptionFunc>& opts) {
  if (!IsInit() || msg == nullptr) return kErrNetworkNotInit;
  return p2p_serv_->SendMessageWithResponse(ctx, msg, opts);
}

Status NetworkImpl::Start() {
  if (!IsInit()) return kErrNetworkNotInit;
  return p2p_serv_->Start();
}

void NetworkImpl::Stop() {
  // Does nothing without a transport; unlike Start, it does not require a context.
  if (p2p_serv_) p2p_serv_->Stop();
}

}  // namespace qchain::network
