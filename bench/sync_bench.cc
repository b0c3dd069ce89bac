// Block synchronisation over loopback: blocks per second while a fresh node catches up a chain
// of blocks full of signed transfers from three peers (headers by plurality, every transfer
// downloaded by index, each block verified, confirmed and played), beside the P-256
// verification rate of OpenSSL measured in the same run, which bounds how fast the catching-up
// node can check the transfers' signatures.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "bcs/network/p2pv1/server.h"
#include "bench/openssl_bound.h"
#include "bench/p256_fixture.h"
#include "bench/peak_rss.h"
#include "bench/runs.h"
#include "kernel/engines/qovaros/chain.h"
#include "kernel/engines/qovaros/miner/sync.h"
#include "lib/testing/testing.h"
#include "test/engine/engine_fixture.h"

namespace {

using namespace qchain;  // NOLINT
using enginetest::NodeDir;
namespace fs = std::filesystem;

constexpr int kThreads = 8;

using qchain::testing::FreePort;
constexpr int64_t kAmount = 100;

// Kind 0: "single"; 1: "vdpos" with the node as the one proposer, terms of 200 ms so that each
// holds a few dozen blocks and a block's check reads the election's state snapshot.
std::string GenesisOf(const NodeDir& d, int txs, int kind = 0) {
  std::string g = d.Genesis(kAmount, "", txs, "128", 0);
  if (kind == 0) return g;
  const size_t at = g.find(R"("genesis_consensus":)");
  const size_t end = g.find("}}", at) + 2;
  return g.substr(0, at) +
         R"("genesis_consensus":{"name":"vdpos","config":{"proposer_num":"1","period":"1",)"
         R"("alternate_interval":"1","term_interval":"1","block_num":"200","timestamp":"1",)"
         R"("vote_unit_price":"1","init_proposer":{"1":[")" +
         d.node().addr + R"("]}}})" + g.substr(end);
}

// A chain of `blocks` blocks of `txs` transfers each, mined once per shape: transfer i of a
// block spends transfer i of the block before (the genesis outputs for the first block).
class Source {
 public:
  static Source& Get(int blocks, int txs, int kind) {
    static std::map<std::tuple<int, int, int>, std::unique_ptr<Source>> made;
    auto& s = made[{blocks, txs, kind}];
    if (!s) s.reset(new Source(blocks, txs, kind));
    return *s;
  }
  std::string ChainDir() const { return dir_.chain_dir("qovar"); }
  bool ok() const { return ok_; }

 private:
  Source(int blocks, int txs, int kind) {
    enginetest::SetUpProcess();
    if (!dir_.CreateChain("qovar", GenesisOf(dir_, txs, kind)).ok()) return;
    auto engine = *dir_.NewEngine();
    auto chain = std::dynamic_pointer_cast<qovaros::ChainImpl>(*engine->Get("qovar"));
    auto genesis = *chain->Context()->ledger->QueryBlockByHeight(0);
    std::vector<std::pair<std::string, int32_t>> prev(txs);
    for (int i = 0; i < txs; ++i) prev[i] = {genesis->transactions(0).txid(), i};
    std::vector<std::shared_ptr<qldgpb::Transaction>> batch(txs);
    for (int b = 0; b < blocks; ++b) {
      std::atomic<int> failed{0};
      std::vector<std::thread> workers;
      for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
          for (int i = t; i < txs; i += kThreads) {
            batch[i] = dir_.Transfer(dir_.alice(), prev[i].first, prev[i].second, kAmount,
                                     {{dir_.alice().addr, kAmount}},
                                     std::to_string(b) + "/" + std::to_string(i));
          }
        });
      }
      for (auto& w : workers) w.join();
      // The transfers of one block spend different outputs: admitted on several threads.
      std::atomic<int> next{0};
      workers.clear();
      for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&] {
          auto ctx = enginetest::Ctx();
          for (int i = next++; i < txs; i = next++) {
            if (!chain->SubmitTx(ctx.get(), batch[i]).ok()) ++failed;
          }
        });
      }
      for (auto& w : workers) w.join();
      const int64_t before = chain->Context()->ledger->GetMeta()->trunk_height();
      if (failed > 0) return;
      // A turn may fail when its block's instant crossed a term's start: the next one mines.
      bool mined = false;
      for (int attempt = 0; attempt < 3 && !mined; ++attempt) mined = chain->miner()->Step().ok();
      if (!mined) return;
      auto blk = chain->Context()->ledger->QueryBlockByHeight(before + 1);
      if (!blk.ok() || (*blk)->transactions_size() != txs + 1) return;
      for (int i = 0; i < txs; ++i) prev[i] = {batch[i]->txid(), 0};
    }
    engine->Exit();
    ok_ = true;
  }

  NodeDir dir_;
  bool ok_ = false;
};

struct Running {
  std::shared_ptr<qovaros::common::Engine> engine;
  std::thread thread;
  ~Running() {
    if (!engine) return;
    engine->Exit();
    thread.join();
  }
};

std::unique_ptr<Running> Run(NodeDir& d) {
  auto r = std::make_unique<Running>();
  r->engine = *d.NewEngine();
  r->thread = std::thread([e = r->engine] { (void)e->Run(); });
  return r;
}

void WriteNet(NodeDir& d, int port, const std::vector<int>& peers) {
  std::string list;
  for (int p : peers)
    list += (list.empty() ? "\"" : ", \"") + ("127.0.0.1:" + std::to_string(p)) + "\"";
  d.Write("network.yaml", "module: p2pv1\naddress: /ip4/127.0.0.1/tcp/" + std::to_string(port) +
                              "\ntimeout: 30\nstaticNodes:\n  qovar: [" + list + "]\n");
}

// The third argument: 1 checks a pulled block's id and signature once (at its header), 0 again
// at confirmation and in the consensus, as before. The fourth: the consensus kind (GenesisOf).
void BM_CatchUpFromThreePeers(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0));
  const int txs = static_cast<int>(state.range(1));
  const int kind = static_cast<int>(state.range(3));
  qovaros::miner::BlockSync::SetVerifyOnce(state.range(2) != 0);
  p2pv1::EnsureRegistered();
  Source& src = Source::Get(blocks, txs, kind);
  if (!src.ok()) {
    state.SkipWithError("the source chain could not be mined");
    return;
  }
  int64_t peak_growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<NodeDir>> dirs;
    std::vector<int> ports;
    for (int i = 0; i < 4; ++i) {
      dirs.push_back(std::make_unique<NodeDir>());
      dirs.back()->WriteKeys(dirs.back()->NewWallet("bench" + std::to_string(i)));
      ports.push_back(FreePort());
    }
    for (int i = 0; i < 4; ++i) {
      if (!dirs[i]->CreateChain("qovar", GenesisOf(*dirs[i], txs, kind)).ok()) std::abort();
    }
    std::vector<std::unique_ptr<Running>> peers;
    for (int i = 0; i < 3; ++i) {
      fs::remove_all(dirs[i]->chain_dir("qovar"));
      fs::copy(src.ChainDir(), dirs[i]->chain_dir("qovar"), fs::copy_options::recursive);
      WriteNet(*dirs[i], ports[i], {});
      peers.push_back(Run(*dirs[i]));
    }
    WriteNet(*dirs[3], ports[3], {ports[0], ports[1], ports[2]});
    qchain::bench::ResetPeakRss();
    const int64_t rss_before = qchain::bench::RssBytes();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto follower = Run(*dirs[3]);
    auto* cc = (*follower->engine->Get("qovar"))->Context();
    while (cc->ledger->GetMeta()->trunk_height() < blocks) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    peak_growth = std::max(peak_growth, qchain::bench::PeakRssBytes() - rss_before);
    follower.reset();
    peers.clear();
    dirs.clear();
    state.ResumeTiming();
  }
  qovaros::miner::BlockSync::SetVerifyOnce(true);
  state.counters["block/s"] = benchmark::Counter(static_cast<double>(blocks) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
  state.counters["tx/s"] = benchmark::Counter(
      static_cast<double>(blocks) * txs * state.iterations(), benchmark::Counter::kIsRate);
  // The process's resident memory grown while the follower caught up (the peers serve from
  // the same process), per transfer caught up.
  state.counters["peak_rss_B/tx"] = static_cast<double>(peak_growth) / (blocks * txs);
}
// Small blocks (the cost per block) and blocks of 1,000 transfers (the cost per transfer), each
// long enough that the follower's start is a small part of its time. A chain of 1,000 full
// blocks mined through this process's own engine grew it past 2.8 GB within its first few
// hundred blocks: that shape needs a source built outside the engine.
// The same chain of small blocks under "vdpos" beside "single".
BENCHMARK(BM_CatchUpFromThreePeers)
    ->ArgNames({"blocks", "txs", "verify_once", "vdpos"})
    ->Args({100, 100, 0, 0})
    ->Args({100, 100, 1, 0})
    ->Args({100, 100, 1, 1})
    ->Args({30, 1000, 0, 0})
    ->Args({30, 1000, 1, 0})
    ->Apply(qchain::bench::ManualRuns);

// The bound: OpenSSL's own P-256 verification of one signature over a key it holds ready.
void BM_P256VerifyBound(benchmark::State& state) {
  static const qchain::bench::P256Fixture* f =
      new qchain::bench::P256Fixture("sync benchmark key seed", "sync benchmark message", false);
  qchain::bench::OpensslVerifyLoop(state, f->pkey, f->sig, f->digest);
}
BENCHMARK(BM_P256VerifyBound)
    ->Threads(1)
    ->Threads(kThreads)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(5);

// The bound at the thread count the catching-up node checks and plays with (its shared
// workers, one per core): `openssl speed -multi` with as many processes.
void BM_OpenSSLSpeedVerify(benchmark::State& state) { qchain::bench::OpensslSpeedVerify(state); }
BENCHMARK(BM_OpenSSLSpeedVerify)
    ->Arg(std::max(1u, std::thread::hardware_concurrency()))
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
