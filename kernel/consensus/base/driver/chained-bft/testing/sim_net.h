// A deterministic in-process network for driving state machines in tests: every node has an
// endpoint (a network::Network) with the real dispatcher behind it; sends are held by the
// network and delivered when the test says so, after a policy chose to drop, delay or
// duplicate each copy. Single-threaded: the test calls everything from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/network/context/context.h"
#include "kernel/network/network.h"
#include "kernel/network/p2p/dispatcher.h"
#include "kernel/network/p2p/subscriber.h"
#include "lib/timer/timer.h"
#include "logvane/clock.h"

namespace qchain::consensus::chainedbft::cbfttest {

class SimNet;

class NullStream : public network::p2p::Stream {
 public:
  Status Send(const network::p2p::MessagePtr&) override { return Status::OK(); }
};

class SimEndpoint : public network::Network {
 public:
  SimEndpoint(SimNet* net, int node, std::string account,
              std::shared_ptr<logvane::ManualClock> clock)
      : net_(net),
        node_(node),
        account_(std::move(account)),
        ctx_(std::make_shared<network::NetCtx>(
            std::make_shared<logs::LogFitter>(), timer::NewQTimer(),
            std::make_shared<qconfig::EnvConf>(), network::NetConf{})) {
    network::p2p::DispatcherSettings s;
    s.clock = std::move(clock);
    s.max_parallel = 4;
    dispatcher_ = network::p2p::NewDispatcher(ctx_, s);
  }

  std::shared_ptr<network::NetCtx> Context() const override { return ctx_; }
  std::shared_ptr<network::p2p::Subscriber> NewSubscriber(
      network::p2p::MessageType type, network::p2p::SubscriberValue value,
      const std::vector<network::p2p::SubscriberOption>& opts = {}) override {
    std::vector<network::p2p::SubscriberOption> o = opts;
    o.push_back(network::p2p::WithQueueWait(std::chrono::nanoseconds{0}));
    return network::p2p::NewSubscriber(ctx_, type, std::move(value), o);
  }
  protos::PeerInfo PeerInfo() override { return {}; }
  Status Register(const std::shared_ptr<network::p2p::Subscriber>& sub) override {
    return dispatcher_->Register(sub);
  }
  Status UnRegister(const std::shared_ptr<network::p2p::Subscriber>& sub) override {
    return dispatcher_->UnRegister(sub);
  }
  Status SendMessage(const qcontext::QContext& ctx, const network::p2p::MessagePtr& msg,
                     const std::vector<network::p2p::OptionFunc>& opts = {}) override;
  Result<std::vector<network::p2p::MessagePtr>> SendMessageWithResponse(
      const qcontext::QContext&, const network::p2p::MessagePtr&,
      const std::vector<network::p2p::OptionFunc>& = {}) override {
    return Status::Error("not supported");
  }
  Status Start() override { return Status::OK(); }
  void Stop() override {}

  // Hands an envelope to the subscribers, as a transport does on arrival.
  void Deliver(const network::p2p::MessagePtr& msg) {
    NullStream s;
    (void)dispatcher_->Dispatch(msg, &s);
  }
  const std::string& account() const { return account_; }
  int node() const { return node_; }

 private:
  SimNet* net_;
  int node_;
  std::string account_;
  std::shared_ptr<network::NetCtx> ctx_;
  std::unique_ptr<network::p2p::Dispatcher> dispatcher_;
};

// One copy in flight.
struct InFlight {
  int64_t due = 0;
  uint64_t seq = 0;
  int from = 0;
  int to = 0;
  network::p2p::MessagePtr msg;
};

class SimNet {
 public:
  // For each copy a send makes (one per receiving node): the delays, in ticks, of the copies
  // to deliver (none drops it, two duplicate it).
  using Policy =
      std::function<std::vector<int64_t>(int from, int to, const network::p2p::QovarMessage& msg)>;

  explicit SimNet(std::shared_ptr<logvane::ManualClock> clock) : clock_(std::move(clock)) {}

  SimEndpoint* AddNode(const std::string& account) {
    const int id = static_cast<int>(nodes_.size());
    nodes_.push_back(std::make_unique<SimEndpoint>(this, id, account, clock_));
    return nodes_.back().get();
  }
  SimEndpoint* node(int i) { return nodes_[static_cast<size_t>(i)].get(); }
  size_t size() const { return nodes_.size(); }
  void set_policy(Policy p) { policy_ = std::move(p); }
  void set_now(int64_t tick) { now_ = tick; }
  int64_t now() const { return now_; }
  // Nodes whose endpoints neither send nor receive (crashed).
  void SetDown(int node, bool down) { down_[node] = down; }
  bool IsDown(int node) const {
    auto it = down_.find(node);
    return it != down_.end() && it->second;
  }

  // Every node the accounts name (all others when none is named).
  void Post(int from, const std::vector<std::string>& accounts,
            const network::p2p::MessagePtr& msg) {
    if (IsDown(from)) return;
    for (const auto& n : nodes_) {
      if (n->node() == from) continue;
      bool named = accounts.empty();
      for (const auto& a : accounts) named = named || a == n->account();
      if (!named) continue;
      std::vector<int64_t> delays =
          policy_ ? policy_(from, n->node(), *msg) : std::vector<int64_t>{0};
      for (int64_t d : delays) {
        in_flight_.push_back(InFlight{now_ + d, seq_++, from, n->node(), msg});
      }
    }
    ++posted_;
  }

  // Takes every copy due by now, oldest due first (ties in posting order).
  std::vector<InFlight> TakeDue() {
    std::vector<InFlight> due;
    std::vector<InFlight> rest;
    for (auto& f : in_flight_) (f.due <= now_ ? due : rest).push_back(std::move(f));
    in_flight_ = std::move(rest);
    std::sort(due.begin(), due.end(), [](const InFlight& a, const InFlight& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    return due;
  }
  void Drop() { in_flight_.clear(); }
  size_t in_flight() const { return in_flight_.size(); }
  uint64_t posted() const { return posted_; }

 private:
  std::shared_ptr<logvane::ManualClock> clock_;
  std::vector<std::unique_ptr<SimEndpoint>> nodes_;
  std::vector<InFlight> in_flight_;
  std::map<int, bool> down_;
  Policy policy_;
  int64_t now_ = 0;
  uint64_t seq_ = 0;
  uint64_t posted_ = 0;
};

inline Status SimEndpoint::SendMessage(const qcontext::QContext&,
                                       const network::p2p::MessagePtr& msg,
                                       const std::vector<network::p2p::OptionFunc>& opts) {
  network::p2p::Option o = network::p2p::Apply(opts);
  net_->Post(node_, o.accounts, msg);
  return Status::OK();
}

}  // namespace qchain::consensus::chainedbft::cbfttest
