// Transaction pool: admissions per second from 1 and 16 threads into one pool, against
// the floor of any admission (one locked hash-map insert per transaction) in the same
// run; and the packing walk over a pool of 100,000 transactions.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bcs/ledger/qledger/tx/mempool.h"
#include "bcs/ledger/qledger/tx/test_util.h"

namespace {

using qchain::tx::Mempool;
using qchain::tx::TxPtr;
using qchain::tx::testing::FakeLedger;
using qchain::tx::testing::MakeTx;

constexpr int kAdmissions = 160000;  // per run, shared among the threads
constexpr int kPackPool = 100000;

std::string Id(int thread, int i) {
  return "tx-" + std::to_string(thread) + "-" + std::to_string(i) + std::string(16, 'x');
}

// Thread t builds chains under its own confirmed root: each transaction spends the
// previous one's first output and, every fourth, overwrites a key of the thread.
std::vector<TxPtr> Chain(FakeLedger& ledger, int thread, int count) {
  const std::string root = "root-" + std::to_string(thread);
  const std::string key = "key-" + std::to_string(thread);
  std::vector<TxPtr> txs;
  txs.reserve(count);
  std::string prev = root, writer = root;
  for (int i = 0; i < count; ++i) {
    std::string id = Id(thread, i);
    if (i % 4 == 0) {
      txs.push_back(MakeTx(id, {{prev, 0}}, 2, {{"bench", key, writer, 0}}, {{"bench", key}}));
      writer = id;
    } else {
      txs.push_back(MakeTx(id, {{prev, 0}}, 2));
    }
    prev = id;
  }
  ledger.Add(MakeTx(root, {}, 1, {}, {{"bench", key}}));
  return txs;
}

struct Shared {
  FakeLedger ledger;
  std::unique_ptr<Mempool> pool;
  std::vector<std::vector<TxPtr>> per_thread;
  std::mutex mu;
  std::unordered_map<std::string, TxPtr> floor_map;
};
Shared* g = nullptr;

void Setup(const benchmark::State& state) {
  g = new Shared;
  const int threads = state.threads();
  g->pool = std::make_unique<Mempool>(&g->ledger, kAdmissions * 2);
  for (int t = 0; t < threads; ++t)
    g->per_thread.push_back(Chain(g->ledger, t, kAdmissions / threads));
  g->floor_map.reserve(kAdmissions);
}
void Teardown(const benchmark::State&) {
  delete g;
  g = nullptr;
}

void BM_PutTx(benchmark::State& state) {
  const auto& txs = g->per_thread[state.thread_index()];
  size_t i = 0;
  for (auto _ : state) {
    if (!g->pool->PutTx(txs[i++]).ok()) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_PutTx)
    ->Setup(Setup)
    ->Teardown(Teardown)
    ->Iterations(kAdmissions)
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_PutTx)
    ->Setup(Setup)
    ->Teardown(Teardown)
    ->Iterations(kAdmissions / 16)
    ->Threads(16)
    ->UseRealTime();

// The floor: the same transactions into one mutex-guarded hash map.
void BM_FloorLockedInsert(benchmark::State& state) {
  const auto& txs = g->per_thread[state.thread_index()];
  size_t i = 0;
  for (auto _ : state) {
    const TxPtr& tx = txs[i++];
    std::lock_guard<std::mutex> l(g->mu);
    g->floor_map.emplace(tx->txid(), tx);
  }
  state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_FloorLockedInsert)
    ->Setup(Setup)
    ->Teardown(Teardown)
    ->Iterations(kAdmissions)
    ->Threads(1)
    ->UseRealTime();
BENCHMARK(BM_FloorLockedInsert)
    ->Setup(Setup)
    ->Teardown(Teardown)
    ->Iterations(kAdmissions / 16)
    ->Threads(16)
    ->UseRealTime();

// Packing: walk a pool of 100,000 transactions (50 chains with key overwrites) in
// dependency order, summing encoded sizes up to a budget as the miner does.
void BM_PackingWalk(benchmark::State& state) {
  FakeLedger ledger;
  Mempool pool(&ledger, kPackPool);
  constexpr int kChains = 50;
  for (int t = 0; t < kChains; ++t)
    for (const auto& tx : Chain(ledger, t, kPackPool / kChains))
      if (!pool.PutTx(tx).ok()) state.SkipWithError("refused");
  const int64_t budget = state.range(0);
  int64_t walked = 0;
  for (auto _ : state) {
    int64_t sum = 0, n = 0;
    pool.Range([&](const TxPtr& tx) {
      sum += static_cast<int64_t>(tx->ByteSizeLong());
      if (budget > 0 && sum > budget) return false;
      ++n;
      return true;
    });
    benchmark::DoNotOptimize(n);
    walked += n;
  }
  state.SetItemsProcessed(walked);
  state.counters["pool"] = static_cast<double>(pool.GetTxCounnt());
  state.counters["per_walk"] =
      static_cast<double>(walked) / static_cast<double>(state.iterations());
}
// The whole pool, then a 1 MiB budget that ends the walk early.
BENCHMARK(BM_PackingWalk)->Arg(0)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
