// Node directories for several nodes of one chain over the gRPC stream transport on loopback:
// one genesis whose "single" miner is the key every directory starts with, a key of its own
// for each follower, and network.yaml files naming each node's static peers.
#pragma once

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bcs/network/p2pv1/server.h"
#include "lib/testing/testing.h"
#include "protos/network.grpc.pb.h"
#include "test/engine/engine_fixture.h"

namespace qchain::synctest {

using enginetest::NodeDir;

using qchain::testing::FreePort;

inline constexpr int64_t kQuota = 100000000;

struct Node {
  std::unique_ptr<NodeDir> dir;
  int port = 0;
  bool miner = false;
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port); }
};

// `n` node directories; the nodes listed in `miners` keep the miner's key, the others get
// their own. Every node names every other as a static peer until SetPeers says otherwise.
class Cluster {
 public:
  explicit Cluster(int n, std::vector<int> miners = {0}, const std::string& genesis_extra = "",
                   int64_t period_ms = 50) {
    enginetest::SetUpProcess();
    p2pv1::EnsureRegistered();
    for (int i = 0; i < n; ++i) {
      Node node;
      node.dir = std::make_unique<NodeDir>();
      node.port = FreePort();
      node.miner = std::find(miners.begin(), miners.end(), i) != miners.end();
      if (!node.miner) node.dir->WriteKeys(node.dir->NewWallet("peer" + std::to_string(i)));
      node.dir->Write("engine.yaml", "");
      std::string g = node.dir->Genesis(kQuota, genesis_extra);
      const std::string from = R"("period":"50")";
      g.replace(g.find(from), from.size(), R"("period":")" + std::to_string(period_ms) + "\"");
      EXPECT_TRUE(node.dir->CreateChain("qovar", g).ok());
      nodes_.push_back(std::move(node));
    }
    for (int i = 0; i < n; ++i) {
      std::vector<int> others;
      for (int j = 0; j < n; ++j) {
        if (j != i) others.push_back(j);
      }
      SetPeers(i, others);
    }
  }

  // Rewrites node i's network.yaml: it listens on its port and knows only `peers`.
  void SetPeers(int i, const std::vector<int>& peers, const std::vector<std::string>& extra = {}) {
    std::string list;
    for (int p : peers) list += (list.empty() ? "" : ", ") + ("\"" + nodes_[p].HostPort() + "\"");
    for (const auto& p : extra) list += (list.empty() ? "" : ", ") + ("\"" + p + "\"");
    nodes_[i].dir->Write("network.yaml", "module: p2pv1\naddress: /ip4/127.0.0.1/tcp/" +
                                             std::to_string(nodes_[i].port) +
                                             "\ntimeout: 3\nstaticNodes:\n  qovar: [" + list +
                                             "]\n");
  }

  Node& operator[](int i) { return nodes_[i]; }
  int size() const { return static_cast<int>(nodes_.size()); }

 private:
  std::vector<Node> nodes_;
};

// A peer of the test's own: a node directory without chains and a gRPC stream transport that
// answers with the handlers the test registers.
class Probe {
 public:
  explicit Probe(const std::vector<std::string>& peers = {}) {
    static int seq = 0;
    enginetest::SetUpProcess();
    p2pv1::EnsureRegistered();
    dir_ = std::make_unique<NodeDir>();
    dir_->WriteKeys(dir_->NewWallet("probe" + std::to_string(++seq)));
    port_ = FreePort();
    std::string list;
    for (const auto& p : peers) list += (list.empty() ? "" : ", ") + ("\"" + p + "\"");
    dir_->Write("network.yaml", "module: p2pv1\naddress: /ip4/127.0.0.1/tcp/" +
                                    std::to_string(port_) +
                                    "\ntimeout: 3\nstaticNodes:\n  qovar: [" + list + "]\n");
    auto env = std::make_shared<const qconfig::EnvConf>(dir_->env());
    auto ctx = network::NewNetCtxWithLogger(env, *logs::NewLogger("", "probe"));
    EXPECT_TRUE(ctx.ok()) << ctx.status().ToString();
    auto net = network::NewNetwork(*ctx);
    EXPECT_TRUE(net.ok()) << net.status().ToString();
    net_ = *net;
  }
  void Handle(network::p2p::MessageType type, network::p2p::HandleFunc fn) {
    EXPECT_TRUE(net_->Register(net_->NewSubscriber(type, std::move(fn))).ok());
  }
  void Start() { EXPECT_TRUE(net_->Start().ok()); }
  Result<std::vector<network::p2p::MessagePtr>> Ask(const std::string& peer,
                                                    const network::p2p::MessagePtr& msg) {
    auto ctx = enginetest::Ctx();
    return net_->SendMessageWithResponse(*ctx, msg, {network::p2p::WithPeerIDs({peer})});
  }
  // A send reports no error of its own: to a peer that is not listening yet (a node just
  // started, a channel still backing off) it would be lost. The first send to a peer waits
  // until the peer answers a request.
  Status Send(const std::string& peer, const network::p2p::MessagePtr& msg) {
    if (!reached_.contains(peer)) {
      QC_RETURN_IF_ERROR(WaitAnswer(peer));
      reached_.insert(peer);
    }
    auto ctx = enginetest::Ctx();
    return net_->SendMessage(*ctx, msg, {network::p2p::WithPeerIDs({peer})});
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  network::Network& net() { return *net_; }

 private:
  Status WaitAnswer(const std::string& peer) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      auto r = Ask(peer, network::p2p::NewMessage(protos::QovarMessage::GET_BLOCKCHAINSTATUS,
                                                  nullptr, {network::p2p::WithBCName("qovar")}));
      if (r.ok() && !r->empty()) return Status::OK();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Status::Error("peer " + peer + " never answered");
  }

  std::set<std::string> reached_;
  std::unique_ptr<NodeDir> dir_;
  int port_ = 0;
  std::shared_ptr<network::Network> net_;
};

// A listener that completes connections and never reads or answers: a node that dialled it
// would wait there. Counts the connections it got.
class Tarpit {
 public:
  Tarpit() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 128), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Tarpit() {
    for (int c : taken_) ::close(c);
    ::close(fd_);
  }
  int Dialled() {
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) taken_.push_back(c);
    return static_cast<int>(taken_.size());
  }
  std::string Multiaddr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> taken_;
};

// One envelope on the peer port as a raw client writes it: `from` is whatever it says.
inline void SendRaw(const std::string& to, const network::p2p::MessagePtr& msg) {
  auto stub =
      protos::p2pService::NewStub(grpc::CreateChannel(to, grpc::InsecureChannelCredentials()));
  grpc::ClientContext cctx;
  cctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto rw = stub->SendP2pMessage(&cctx);
  EXPECT_TRUE(rw->Write(*msg));
  rw->WritesDone();
  (void)rw->Finish();
}

}  // namespace qchain::synctest
