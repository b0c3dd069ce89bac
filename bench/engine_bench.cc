// The chain engine end to end on one node: signed transfers admitted per second through a
// chain on 8 threads, and blocks of 10,000 transfers produced per second (admit, then pack,
// format and sign, confirm, play), each beside the P-256 verification rate measured in the
// same run on as many threads, which bounds what admission can reach.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/openssl_bound.h"
#include "bench/p256_fixture.h"
#include "bench/runs.h"
#include "kernel/engines/qovaros/chain.h"
#include "test/engine/engine_fixture.h"

namespace {

using namespace qchain;  // NOLINT
using enginetest::NodeDir;

constexpr int kTxs = 10000;
constexpr int kThreads = 8;

// A node whose root chain holds kTxs outputs of alice and kTxs signed transfers spending them.
struct Node {
  NodeDir dir;
  std::shared_ptr<qovaros::common::Engine> engine;
  std::shared_ptr<qovaros::ChainImpl> chain;
  std::vector<std::shared_ptr<qldgpb::Transaction>> txs;

  Node() {
    if (!dir.CreateChain("qovar", dir.Genesis(100, "", kTxs, "128", 0)).ok()) std::abort();
    engine = *dir.NewEngine();
    chain = std::dynamic_pointer_cast<qovaros::ChainImpl>(*engine->Get("qovar"));
    auto genesis = *chain->Context()->ledger->QueryBlockByHeight(0);
    const std::string root = genesis->transactions(0).txid();
    txs.resize(kTxs);
    std::vector<std::thread> signers;
    for (int t = 0; t < kThreads; ++t) {
      signers.emplace_back([&, t] {
        for (int i = t; i < kTxs; i += kThreads) {
          txs[i] = dir.Transfer(dir.alice(), root, i, 100, {{dir.node().addr, 100}},
                                "n" + std::to_string(i));
        }
      });
    }
    for (auto& s : signers) s.join();
  }
  ~Node() { engine->Exit(); }

  // Admits every transfer on kThreads threads; the seconds it took.
  double Admit() {
    std::atomic<int> next{0}, failed{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        auto ctx = enginetest::Ctx();
        for (int i = next++; i < kTxs; i = next++) {
          if (!chain->SubmitTx(ctx.get(), txs[i]).ok()) ++failed;
        }
      });
    }
    for (auto& w : workers) w.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed > 0) std::abort();
    return s;
  }
};

void BM_AdmitTransfers8Threads(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<Node>();
    state.ResumeTiming();
    state.SetIterationTime(node->Admit());
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(kTxs) * state.iterations(),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AdmitTransfers8Threads)->Apply(qchain::bench::ManualRuns);

// The state's verification alone of the same transfers on as many threads: the share of
// admission that parallelises, beside the admission figure above.
void BM_VerifyTransfers8Threads(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<Node>();
    state.ResumeTiming();
    std::atomic<int> next{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        for (int i = next++; i < kTxs; i = next++) {
          benchmark::DoNotOptimize(node->chain->Context()->state->VerifyTx(*node->txs[i]));
        }
      });
    }
    for (auto& w : workers) w.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  state.counters["tx/s"] = benchmark::Counter(static_cast<double>(kTxs) * state.iterations(),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyTransfers8Threads)->Apply(qchain::bench::ManualRuns);

// What a miner does for a block of 10,000 transfers: admitting them (each verified and applied
// to the state when posted, on kThreads threads), then one miner step that packs them, formats
// and signs the block, confirms it in the ledger and plays it. Timed as a whole; the two parts
// are reported beside it (admit_ms, step_ms).
void BM_MineBlockOf10000Transfers(benchmark::State& state) {
  double admit = 0, step = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<Node>();
    auto* cc = node->chain->Context();
    const int64_t before = cc->ledger->GetMeta()->trunk_height();
    state.ResumeTiming();
    const double a = node->Admit();
    auto start = std::chrono::steady_clock::now();
    Status st = node->chain->miner()->Step();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(a + s);
    admit += a;
    step += s;
    state.PauseTiming();
    auto blk = cc->ledger->QueryBlockByHeight(before + 1);
    if (!st.ok() || !blk.ok() || (*blk)->transactions_size() != kTxs + 1) {
      state.SkipWithError("the block does not hold every transfer");
    }
    node.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["block/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["tx/s"] = benchmark::Counter(kTxs * n, benchmark::Counter::kIsRate);
  if (n > 0) {
    state.counters["admit_ms"] = admit / n * 1e3;
    state.counters["step_ms"] = step / n * 1e3;
  }
}
BENCHMARK(BM_MineBlockOf10000Transfers)->Apply(qchain::bench::ManualRuns);

// The bound: OpenSSL's own P-256 verification of one signature over a key it holds ready.
void BM_P256VerifyBound(benchmark::State& state) {
  static const qchain::bench::P256Fixture* f = new qchain::bench::P256Fixture(
      "engine benchmark key seed", "engine benchmark message", false);
  qchain::bench::OpensslVerifyLoop(state, f->pkey, f->sig, f->digest);
}
BENCHMARK(BM_P256VerifyBound)->Threads(1)->Threads(kThreads)->UseRealTime()->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
