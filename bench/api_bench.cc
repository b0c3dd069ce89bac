// The node API on one node: signed transfers posted per second by PostTx from 8 client threads,
// through gRPC and through the HTTP/JSON gateway, beside the P-256 verification rate measured
// in the same run on as many threads, which bounds what admission can reach.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/openssl_bound.h"
#include "bench/p256_fixture.h"
#include "bench/runs.h"
#include "kernel/engines/qovaros/chain.h"
#include "service/common/convert.h"
#include "service/common/record_json.h"
#include "service/pb/qchain.grpc.pb.h"
#include "service/rpc/gateway.h"
#include "service/rpc/serv_mg.h"
#include "test/engine/engine_fixture.h"

namespace {

using namespace qchain;  // NOLINT
using enginetest::NodeDir;

// Also passed to the genesis, so that each transfer has an output of its own to spend.
constexpr int kTxs = 2000;
constexpr int kThreads = 8;

// A node serving gRPC and the gateway on loopback, with kTxs signed transfers ready as
// PostTx requests.
struct Node {
  // Members are destroyed in reverse order: the servers go before the engine that rpc points to,
  // and the engine before its directory.
  NodeDir dir;
  std::shared_ptr<qovaros::common::Engine> engine;
  std::vector<pb::TxStatus> posts;
  std::unique_ptr<rpc::RpcServMG> rpc;
  std::unique_ptr<rpc::Gateway> gw;
  std::thread rpc_run, gw_run;

  Node() {
    if (!dir.CreateChain("qovar", dir.Genesis(100, "", kTxs, "128", 0)).ok()) std::abort();
    engine = *dir.NewEngine();
    auto chain = *engine->Get("qovar");
    auto genesis = *chain->Context()->ledger->QueryBlockByHeight(0);
    const std::string root = genesis->transactions(0).txid();
    posts.resize(kTxs);
    std::vector<std::thread> signers;
    // Thread t signs every eighth transfer: thread 3 takes 3, 11 and so on up to 1995, 250 in all.
    // posts already has its full size and no two threads share an element, so no lock is needed.
    for (int t = 0; t < kThreads; ++t) {
      signers.emplace_back([&, t] {
        for (int i = t; i < kTxs; i += kThreads) {
          // All transfers refer to the genesis transaction, each with its own index and text, so
          // none depends on another and they can be posted in any order.
          auto tx = dir.Transfer(dir.alice(), root, i, 100, {{dir.node().addr, 100}},
                                 "n" + std::to_string(i));
          posts[i].set_bcname("qovar");
          posts[i].set_txid(tx->txid());
          *posts[i].mutable_tx() = *service::TxToQchain(tx.get());
        }
      });
    }
    for (auto& s : signers) s.join();

    servconf::ServConf c;
    // Port 0 lets the system choose a free port; BoundPort gives the real one once the server is
    // up.
    c.rpc_port = 0;
    c.gw_port = 0;
    c.enable_metric = false;
    rpc::RpcServOptions ro;
    ro.listen_host = "127.0.0.1";
    ro.metrics_endpoint = false;
    rpc = std::move(*rpc::RpcServMG::New(c, engine.get(), ro));
    // Run occupies its thread until Exit. The gateway is set up only after the port is known,
    // because its target address contains it.
    rpc_run = std::thread([this] { (void)rpc->Run(); });
    while (rpc->BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rpc::GatewayOptions go;
    go.listen_host = "127.0.0.1";
    go.rpc_target = "127.0.0.1:" + std::to_string(rpc->BoundPort());
    gw = std::move(*rpc::Gateway::New(c, go));
    gw_run = std::thread([this] { (void)gw->Run(); });
    while (gw->BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The gateway stops first because it forwards to the gRPC server, and the engine last because
  // that server uses it. Each Exit must precede its join, or the join would wait for a Run that
  // does not return.
  ~Node() {
    gw->Exit();
    gw_run.join();
    rpc->Exit();
    rpc_run.join();
    engine->Exit();
  }

  // Posts every transfer from kThreads client threads; the seconds it took.
  double PostGrpc() {
    // One channel and stub serve all client threads; gRPC allows concurrent calls on both. The
    // ClientContext below belongs to a single call and cannot be reused.
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(rpc->BoundPort()),
                                       grpc::InsecureChannelCredentials());
    auto stub = pb::Qchain::NewStub(channel);
    return Post([&](const pb::TxStatus& p) {
      grpc::ClientContext ctx;
      pb::CommonReply reply;
      // A call can succeed at the gRPC level and still carry a refusal in the reply's header, so
      // both are checked.
      return stub->PostTx(&ctx, p, &reply).ok() && reply.header().error() == pb::SUCCESS;
    });
  }
  double PostGateway() {
    std::vector<std::string> bodies(kTxs);
    // The JSON is built before Post starts its clock, so the conversion is not part of the
    // measured time.
    for (int i = 0; i < kTxs; ++i) bodies[i] = *service::ToGatewayJson(posts[i]);
    // Each worker thread opens its own HTTP connection at its first post and keeps it for the
    // rest, so connecting is counted once per thread.
    thread_local std::unique_ptr<httplib::Client> cl;
    const int port = gw->BoundPort();
    return Post([&](const pb::TxStatus& p) {
      if (!cl) {
        cl = std::make_unique<httplib::Client>("127.0.0.1", port);
        cl->set_keep_alive(true);
        cl->set_tcp_nodelay(true);
      }
      // The index comes from the element's address, which works only because Post hands over a
      // reference into posts; a copy would give a meaningless index.
      const size_t i = &p - posts.data();
      auto res = cl->Post("/v1/post_tx", bodies[i], "application/json");
      return res && res->status == 200;
    });
  }

  // Calls `one` once for each entry of posts and returns the wall time from before the threads
  // start until the last has ended. A single failed post aborts the process, so no rate is
  // reported for a run with refused transfers.
  template <typename F>
  double Post(F one) {
    std::atomic<int> next{0}, failed{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        // The shared counter gives each index to one thread and lets faster threads take more.
        // Each thread stops on its first index past the end, so next finishes at 2008.
        for (int i = next++; i < kTxs; i = next++) {
          if (!one(posts[i])) ++failed;
        }
      });
    }
    for (auto& w : workers) w.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed > 0) std::abort();
    return s;
  }
};

template <double (Node::*kPost)()>
void BM_PostTx8Clients(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh node for each iteration, because the same signed transfers cannot spend their
    // outputs twice on one chain.
    auto node = std::make_unique<Node>();
    state.ResumeTiming();
    // The time comes from Post's own clock, which leaves out making and stopping the node.
    state.SetIterationTime(((*node).*kPost)());
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  // kIsRate divides the total by the elapsed time: one iteration of 2000 transfers in 0.5 s gives
  // 4000 tx/s.
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(kTxs) * state.iterations(),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK_TEMPLATE(BM_PostTx8Clients, &Node::PostGrpc)
    ->Name("BM_PostTxGrpc8Clients")
    ->Apply(qchain::bench::ManualRuns);
BENCHMARK_TEMPLATE(BM_PostTx8Clients, &Node::PostGateway)
    ->Name("BM_PostTxGateway8Clients")
    ->Apply(qchain::bench::ManualRuns);

// The bound: OpenSSL's own P-256 verification of one signature over a key it holds ready.
void BM_P256VerifyBound(benchmark::State& state) {
  // Made once, on first use, and shared by all benchmark threads; initialization of a local static
  // is thread-safe.
  static const qchain::bench::P256Fixture* f = new qchain::bench::P256Fixture(
      "api benchmark key seed 0123456789", "api benchmark message", false);
  qchain::bench::OpensslVerifyLoop(state, f->pkey, f->sig, f->digest);
}
// Real time makes the rate at kThreads threads the combined one, comparable with the posting rates
// of as many clients.
BENCHMARK(BM_P256VerifyBound)->Threads(1)->Threads(kThreads)->UseRealTime()->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
