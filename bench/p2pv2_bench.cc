// The libp2p transport beside the gRPC stream transport, in one process on the loopback:
//   BM_RoundTrip/<transport>   request/reply exchanges per second between one pair of nodes
//                              (0: p2pv1, 1: p2pv2)
//   BM_FanOut/<unreachable>    one send to 50 peers this node never reached before, with one
//                              more peer that refuses connections (1) or without it (0)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bcs/network/p2pv1/server.h"
#include "bcs/network/p2pv2/server/server.h"
#include "kernel/network/network.h"
#include "kernel/network/p2p/key.h"
#include "lib/logs/testing.h"
#include "lib/testing/testing.h"

namespace qchain {
namespace {

namespace p2p = network::p2p;
using protos::QovarMessage;

// One node of the peer network only, in a folder of its own. All nodes share the loopback IP,
// so the per-IP share is raised above the fan-out.
class BenchNode {
 public:
  // Lays out the node's folder, builds the network context from it, then initialises the server,
  // registers the handlers and starts. A failure in any checked step aborts the process, as a
  // constructor has no status to return. workers takes effect for p2pv2 only.
  BenchNode(const std::string& module, int port, size_t workers = p2pv2::kPeerTaskWorkers)
      : port_(port) {
    root_ = std::make_unique<testing::TempDir>("p2pbench");
    std::filesystem::create_directories(root_->Sub("conf"));
    std::filesystem::create_directories(root_->Sub("data/keys"));
    testing::WriteFile(root_->Sub("conf/network.yaml"),
                       "module: " + module + "\naddress: /ip4/127.0.0.1/tcp/" +
                           std::to_string(port) +
                           "\ntimeout: 5\nisNat: false\nstreamIPLimitSize: 100\n");
    // The port makes this address differ between the nodes of one process.
    testing::WriteFile(root_->Sub("data/keys/address"), "bench-" + std::to_string(port));
    if (module == network::kModuleP2PV2) {
      (void)p2p::GenerateKeyPairWithPath(root_->Sub("data/netkeys"));
    }
    auto env = std::make_shared<qconfig::EnvConf>();
    env->root_path = root_->path();
    auto log = std::make_shared<logs::testing::RecordingLogger>(logs::Lvl::kError);
    auto ctx = network::NewNetCtxWithLogger(env, log);
    if (!ctx.ok()) std::abort();
    std::unique_ptr<network::Server> srv;
    if (module == network::kModuleP2PV2) {
      p2pv2::ServerOptions o;
      o.peer_workers = workers;
      o.dht_workers = 1;
      auto v2 = std::make_unique<p2pv2::P2PServerV2>(o);
      // Keeps a plain pointer before ownership moves into srv and then into net_. It stays null
      // for p2pv1, which is how Name() tells the two transports apart.
      v2_ = v2.get();
      srv = std::move(v2);
    } else {
      srv = std::make_unique<p2pv1::P2PServerV1>();
    }
    if (!srv->Init(*ctx).ok()) std::abort();
    net_ = std::make_shared<network::NetworkImpl>(*ctx, std::move(srv));
    // Answers each GET_BLOCK at once with an empty success reply carrying the request's log id, so
    // BM_RoundTrip measures the transport and not any block lookup. Both subscribers are
    // registered before Start, so no message can arrive ahead of its handler.
    auto answer = p2p::HandleFunc([](const std::shared_ptr<qcontext::QContext>&,
                                     const p2p::MessagePtr& req) -> p2p::HandleResult {
      return {p2p::NewMessage(QovarMessage::GET_BLOCK_RES, nullptr,
                              {p2p::WithLogId(req->header().logid()),
                               p2p::WithErrorType(QovarMessage::SUCCESS)}),
              Status::OK()};
    });
    (void)net_->Register(net_->NewSubscriber(QovarMessage::GET_BLOCK, answer));
    // POSTTX messages get no reply; they collect here until BM_FanOut counts them through posts().
    queue_ = std::make_shared<p2p::MessageQueue>(100000);
    (void)net_->Register(net_->NewSubscriber(QovarMessage::POSTTX, queue_));
    if (!net_->Start().ok()) std::abort();
  }
  ~BenchNode() { net_->Stop(); }

  // How others name this node.
  std::string Name() const {
    // A p2pv1 peer is addressed by ip:port, a p2pv2 peer by the id of its host.
    if (v2_ == nullptr) return "127.0.0.1:" + std::to_string(port_);
    return v2_->PeerID();
  }
  // For p2pv2 nodes only, since it reads the host through v2_; the result carries both the id and
  // the listening addresses, which Know() takes apart again.
  std::string Addr() const { return v2_->GetMultiAddr(v2_->host()->ID(), v2_->host()->Addrs()); }
  // Lets this node dial `other` by its id.
  void Know(const BenchNode& other) {
    // Splits the other node's address into id and addresses and stores them in this host's
    // peerstore, without connecting. Both nodes must be p2pv2.
    auto info = p2pv2::host::Multiaddr::Parse(other.Addr());
    auto ai = p2pv2::host::AddrInfoFromP2pAddr(*info);
    v2_->host()->Peerstore().AddAddrs(ai->id, ai->addrs);
  }
  // Like Know(), but for an id with no running node behind it: the id is paired with a loopback
  // port by hand.
  void KnowUnreachable(const std::string& id_b58, int port) {
    auto id = p2pv2::host::PeerID::FromBase58(id_b58);
    auto ma = p2pv2::host::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
    v2_->host()->Peerstore().AddAddrs(*id, {*ma});
  }
  network::Network& net() { return *net_; }
  p2p::MessageQueue& posts() { return *queue_; }

 private:
  int port_;
  // Declared before net_, so it is destroyed after it and the folder outlives the network that was
  // set up from it.
  std::unique_ptr<testing::TempDir> root_;
  // Not owned: it points into the server held by net_, and is null for p2pv1.
  p2pv2::P2PServerV2* v2_ = nullptr;
  std::shared_ptr<network::Network> net_;
  std::shared_ptr<p2p::MessageQueue> queue_;
};

std::shared_ptr<qcontext::QContext> Ctx() {
  return std::make_shared<qcontext::BaseCtx>(
      nullptr, std::make_shared<logs::testing::RecordingLogger>(logs::Lvl::kError),
      timer::NewQTimer());
}

// Sends one request at a time and waits for its reply, so the rate is the inverse of the latency
// and not a measure of parallel throughput.
void BM_RoundTrip(benchmark::State& state) {
  const bool v2 = state.range(0) == 1;
  const std::string module = v2 ? network::kModuleP2PV2 : network::kModuleP2PV1;
  BenchNode server(module, testing::FreePort());
  BenchNode client(module, testing::FreePort());
  // A p2pv1 name already contains the address to dial, whereas a p2pv2 id has to be resolved
  // through the peerstore.
  if (v2) client.Know(server);
  auto ctx = Ctx();
  const std::vector<p2p::OptionFunc> to = {p2p::WithPeerIDs({server.Name()})};
  // The connection and stream are made before the timing starts.
  if (!client.net()
           .SendMessageWithResponse(*ctx, p2p::NewMessage(QovarMessage::GET_BLOCK, nullptr), to)
           .ok()) {
    state.SkipWithError("no reply");
    return;
  }
  for (auto _ : state) {
    auto r = client.net().SendMessageWithResponse(
        *ctx, p2p::NewMessage(QovarMessage::GET_BLOCK, nullptr), to);
    // One peer is asked, so anything but exactly one reply ends the run with an error.
    if (!r.ok() || r->size() != 1) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Times only the SendMessage call. Making the sender, waiting for the peers' queues and tearing
// the sender down all happen while the timer is paused.
void BM_FanOut(benchmark::State& state) {
  const bool unreachable = state.range(0) == 1;
  constexpr int kPeers = 50;
  std::vector<std::unique_ptr<BenchNode>> peers;
  for (int i = 0; i < kPeers; ++i) {
    // The receiving peers run with one peer worker each, while the sender below keeps the default
    // number.
    peers.push_back(std::make_unique<BenchNode>(network::kModuleP2PV2, testing::FreePort(), 1));
  }
  std::vector<std::string> names;
  for (auto& p : peers) names.push_back(p->Name());
  // An id whose address refuses connections: a key nobody runs, a port nobody listens on.
  testing::TempDir ghost("p2pghost");
  (void)p2p::GenerateKeyPairWithPath(ghost.path());
  std::string ghost_id = *p2p::GetPeerIDFromPath(ghost.path());
  int ghost_port = testing::FreePort();
  // With argument 1 the message goes to 51 names, of which 50 can be delivered.
  if (unreachable) names.push_back(ghost_id);

  auto ctx = Ctx();
  for (auto _ : state) {
    state.PauseTiming();
    // A new sender for each iteration has no open connections, so every send includes dialling all
    // the peers. Reusing one would time streams that are already open.
    auto sender = std::make_unique<BenchNode>(network::kModuleP2PV2, testing::FreePort());
    for (auto& p : peers) sender->Know(*p);
    // The sender learns the dead address in both variants; only its presence in names decides
    // whether it is sent to.
    sender->KnowUnreachable(ghost_id, ghost_port);
    state.ResumeTiming();
    (void)sender->net().SendMessage(*ctx, p2p::NewMessage(QovarMessage::POSTTX, nullptr),
                                    {p2p::WithPeerIDs(names)});
    state.PauseTiming();
    // Every peer's envelope is read before the sender goes.
    for (int tries = 0; tries < 500; ++tries) {
      size_t n = 0;
      for (auto& p : peers) n += p->posts().Size();
      if (n >= static_cast<size_t>(kPeers) * (state.iterations() + 1)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Destroying the sender stops its network, which must stay outside the timed section.
    sender.reset();
    state.ResumeTiming();
  }
  size_t got = 0;
  for (auto& p : peers) {
    while (p->posts().TryGet() != nullptr) ++got;
  }
  // Average messages received per send: 250 over 5 iterations gives 50, the full count with or
  // without the unreachable peer. A lower figure means that some sends were lost.
  state.counters["delivered"] = static_cast<double>(got) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FanOut)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace qchain

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
