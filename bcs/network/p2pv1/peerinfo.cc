// The peer-info exchange and the check of what peers claim about themselves.
#include <thread>

#include "bcs/network/p2pv1/errors.h"
#include "bcs/network/p2pv1/server.h"
#include "lib/timer/timer.h"
#include "lib/utils/mutex.h"

namespace qchain::p2pv1 {

namespace p2p = network::p2p;
using protos::QovarMessage;

Status P2PServerV1::RegisterConnectHandler() {
  // The handler keeps a bare pointer to this server, so it must not be called once the server is
  // gone.
  auto sub = p2p::NewSubscriber(
      ctx_, QovarMessage::GET_PEER_INFO,
      p2p::HandleFunc([this](const std::shared_ptr<qcontext::QContext>& ctx,
                             const p2p::MessagePtr& req) { return HandleGetPeerInfo(ctx, req); }));
  Status st = dispatcher_->Register(sub);
  if (!st.ok()) log_->Error("registerSubscribe error", "error", st.message());
  return st;
}

p2p::HandleResult P2PServerV1::HandleGetPeerInfo(const std::shared_ptr<qcontext::QContext>&,
                                                 const p2p::MessagePtr& req) {
  protos::PeerInfo self = PeerInfo();
  // Built before the request is parsed, so an asker whose body cannot be read still gets this
  // node's peer list, under its own chain name and log id.
  p2p::MessagePtr reply = p2p::NewMessage(
      QovarMessage::GET_PEER_INFO_RES, &self,
      {p2p::WithBCName(req->header().bcname()), p2p::WithErrorType(QovarMessage::SUCCESS),
       p2p::WithLogId(req->header().logid())});
  protos::PeerInfo asker;
  if (Status st = p2p::Unmarshal(*req, &asker, config_.MaxMessageBytes()); !st.ok()) {
    log_->Warn("unmarshal NewNode response error", "error", st.message());
    return {reply, Status::OK()};
  }
  // In static mode no claim is taken up: accounts are then learned only from answers to this
  // node's own questions.
  if (pool_->static_mode_on()) return {reply, Status::OK()};
  // What the asker says about itself is only a claim: it is checked by dialling the address
  // back, off this handler's thread.
  if (!asker.address().empty() && !asker.account().empty()) {
    SubmitClaim({asker.address(), asker.account()});
  }
  return {reply, Status::OK()};
}

// Queues a claim for the checker thread and never waits for room: with a full queue or a stopping
// node the claim is simply dropped.
void P2PServerV1::SubmitClaim(Claim c) {
  utils::MutexLock l(&claims_mu_);
  if (stopping_ || claims_.size() >= kMaxPendingClaims) return;
  // Tested after the size limit, so a dropped claim leaves no address behind that would block
  // later ones. Only the address counts: a second claim for it under another account is dropped
  // too.
  if (!claimed_addresses_.insert(c.address).second) return;  // already waiting
  claims_.push_back(std::move(c));
  claims_cv_.SignalAll();
}

// Returns once the queue is empty and no check is running, or on stopping. checking_ covers the
// claim already popped, which an empty queue alone would miss.
void P2PServerV1::WaitClaimsChecked() {
  utils::MutexLock l(&claims_mu_);
  while (!stopping_ && (!claims_.empty() || checking_)) claims_cv_.Wait();
}

void P2PServerV1::CheckClaims() {
  utils::MutexLock l(&claims_mu_);
  for (;;) {
    while (!stopping_ && claims_.empty()) claims_cv_.Wait();
    if (stopping_) return;
    Claim c = std::move(claims_.front());
    claims_.pop_front();
    checking_ = true;
    // The check talks to a peer, so the queue lock is let go meanwhile; otherwise handlers calling
    // SubmitClaim would wait on the network.
    l.Unlock();
    CheckClaim(c);
    l.Lock();
    claimed_addresses_.erase(c.address);
    checking_ = false;
    claims_cv_.SignalAll();
  }
}

// Looks up the account, dials back, then looks again under a fresh lock, since other threads may
// bind accounts during the exchange. mu_ is not held across it, because PeerInfo and GetPeer lock
// it themselves.
void P2PServerV1::CheckClaim(const Claim& c) {
  {
    utils::MutexLock l(&mu_);
    if (c.address == host_port_) return;
    auto bound = accounts_.find(c.account);
    if (bound != accounts_.end()) {
      // Known already, or bound elsewhere: an unsolicited claim changes nothing.
      if (bound->second != c.address) {
        log_->Warn("peer info claim conflicts with a known account", "account", c.account,
                   "address", c.address, "known", bound->second);
        return;
      }
      // An account bound to this address that is not yet a dynamic node goes on to the dial, which
      // may still add it.
      if (dynamic_set_.count(c.address) != 0) return;
    }
  }
  protos::PeerInfo self = PeerInfo();
  std::vector<protos::PeerInfo> answers = GetPeer(self, c.address, /*solicited=*/false);
  if (answers.empty() || answers[0].account() != c.account) {
    log_->Warn("peer info claim not confirmed", "account", c.account, "address", c.address);
    return;
  }
  utils::MutexLock l(&mu_);
  auto bound = accounts_.find(c.account);
  if (bound == accounts_.end() || bound->second != c.address) return;  // capped or taken
  if (dynamic_nodes_.size() < kMaxDynamicNodes && dynamic_set_.insert(c.address).second) {
    dynamic_nodes_.push_back(c.address);
  }
}

// With overwrite an account moves to the new address; without it the first binding stays. The cap
// is tested after the lookup, so a full map still lets known accounts move.
void P2PServerV1::BindAccount(const std::string& account, const std::string& address,
                              bool overwrite) {
  if (account.empty()) return;
  utils::MutexLock l(&mu_);
  auto it = accounts_.find(account);
  if (it != accounts_.end()) {
    if (overwrite) it->second = address;
    return;
  }
  if (accounts_.size() >= kMaxAccounts) return;
  accounts_.emplace(account, address);
}

bool P2PServerV1::AddDynamicNode(const std::string& address) {
  utils::MutexLock l(&mu_);
  if (dynamic_set_.count(address) != 0) return false;
  if (dynamic_nodes_.size() >= kMaxDynamicNodes) return false;
  dynamic_set_.insert(address);
  dynamic_nodes_.push_back(address);
  return true;
}

// Asks the addresses in parallel and gathers answers in order of arrival, not of addresses. Silent
// peers are left out, so an OK result can be shorter than the input, or empty.
Result<std::vector<protos::PeerInfo>> P2PServerV1::GetPeerInfo(
    const std::vector<std::string>& addresses, bool quiet) {
  if (addresses.empty()) return kErrNeighborsEmpty;
  protos::PeerInfo self = PeerInfo();
  // Renewed on each call, as Serve may have replaced port 0 by the real port since.
  BindAccount(account_, self.address(), /*overwrite=*/true);
  utils::Mutex mu;
  std::vector<protos::PeerInfo> out;
  workpool::RunEach(peer_tasks_, addresses.size(), [&](size_t i) {
    std::vector<protos::PeerInfo> got = GetPeer(self, addresses[i], /*solicited=*/true, quiet);
    utils::MutexLock l(&mu);
    for (auto& g : got) out.push_back(std::move(g));
  });
  return out;
}

std::vector<protos::PeerInfo> P2PServerV1::GetPeer(const protos::PeerInfo& self,
                                                   const std::string& address, bool solicited,
                                                   bool quiet) {
  p2p::MessagePtr req = p2p::NewMessage(QovarMessage::GET_PEER_INFO, &self);
  Result<std::vector<p2p::MessagePtr>> replies =
      SendMessageWithResponse(*ctx_, req, {p2p::WithAddresses({address})});
  std::vector<protos::PeerInfo> out;
  if (!replies.ok()) {
    if (!quiet) {
      log_->Error("get peer error", "log_id", req->header().logid(), "error",
                  replies.status().message());
    }
    return out;
  }
  for (const p2p::MessagePtr& r : *replies) {
    protos::PeerInfo info;
    if (Status st = p2p::Unmarshal(*r, &info, config_.MaxMessageBytes()); !st.ok()) {
      log_->Warn("unmarshal NewNode response error", "log_id", r->header().logid(), "error",
                 st.message());
      continue;
    }
    // Filed under the address this node dialled, not the one the peer reports.
    info.set_address(address);
    // Whether this node asked of its own accord decides if the answer may move an account already
    // bound elsewhere.
    BindAccount(info.account(), address, solicited);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace qchain::p2pv1
