// Transaction pool: admissions per second from 1 and 16 threads into one pool, against
// the floor of any admission (one locked hash-map insert per transaction) in the same
// run; the packing walk over a pool of 100,000 transactions; and confirming a block's
// transactions that the pool holds (BatchConfirmTx, BatchConfirmTxID); and the peak resident
// memory the pool adds per admitted transaction. Admission runs are repeated so the
// figures are medians with their spread.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bcs/ledger/qledger/tx/mempool.h"
#include "bcs/ledger/qledger/tx/test_util.h"
#include "bench/peak_rss.h"
#include "lib/utils/mutex.h"

namespace {

using qchain::tx::Mempool;
using qchain::tx::TxPtr;
using qchain::tx::testing::FakeLedger;
using qchain::tx::testing::MakeTx;

constexpr int kAdmissions = 160000;  // per run, shared among the threads
constexpr int kChainLength = 1000;
constexpr int kAdmissionChains = kAdmissions / kChainLength;
constexpr int kPackPool = 100000;

std::string Id(int chain, int i) {
  return "tx-" + std::to_string(chain) + "-" + std::to_string(i) + std::string(16, 'x');
}

// Chain c under its own confirmed root: each transaction spends the previous one's first
// output and, every fourth, overwrites a key of the chain.
std::vector<TxPtr> Chain(FakeLedger& ledger, int chain, int count) {
  const std::string root = "root-" + std::to_string(chain);
  const std::string key = "key-" + std::to_string(chain);
  std::vector<TxPtr> txs;
  txs.reserve(count);
  std::string prev = root, writer = root;
  for (int i = 0; i < count; ++i) {
    std::string id = Id(chain, i);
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

// The admission runs' transactions: kAdmissionChains chains, built once for every run, so that the
// pool ends each run in the same shape whatever the number of threads.
struct Workload {
  FakeLedger ledger;
  std::vector<std::vector<TxPtr>> chains;
  Workload() {
    for (int c = 0; c < kAdmissionChains; ++c) chains.push_back(Chain(ledger, c, kChainLength));
  }
};
Workload& Work() {
  static Workload* w = new Workload;
  return *w;
}

// One run: a new pool, and the next chain a thread takes. Threads take whole chains in turn,
// so a thread the machine's load holds back leaves its share to the others instead of
// stretching the run.
struct Run {
  std::unique_ptr<Mempool> pool;
  std::atomic<int> next_chain{0};
  qchain::utils::Mutex mu;
  std::unordered_map<std::string, TxPtr> floor_map GUARDED_BY(mu);
};
Run* g = nullptr;

void Setup(const benchmark::State&) {
  // Every arena keeps what a run freed for the next, as a running node's heap does: with
  // glibc's default, a run's threads regrow their arenas a page at a time, each page a call
  // that holds the kernel's address-space lock against every other thread's page faults.
  static const bool kept =
      getenv("POOL_BENCH_NO_KEEP") != nullptr || mallopt(M_TOP_PAD, 64 << 20) == 1;
  (void)kept;
  Workload& w = Work();
  g = new Run;
  g->pool = std::make_unique<Mempool>(&w.ledger, kAdmissions * 2);
  {
    qchain::utils::MutexLock l(&g->mu);
    g->floor_map.reserve(kAdmissions);
  }
}
void Teardown(const benchmark::State&) {
  delete g;
  g = nullptr;
}

// Admits whole chains until none is left; admit(tx) gives false on a refusal.
template <typename Admit>
void AdmitChains(benchmark::State& state, Admit&& admit) {
  const Workload& w = Work();
  int64_t n = 0;
  for (auto _ : state) {
    for (int c; (c = g->next_chain.fetch_add(1, std::memory_order_relaxed)) < kAdmissionChains;) {
      for (const TxPtr& tx : w.chains[c]) {
        if (!admit(tx)) return state.SkipWithError("refused");
        ++n;
      }
    }
  }
  state.SetItemsProcessed(n);
}

void BM_PutTx(benchmark::State& state) {
  AdmitChains(state, [](const TxPtr& tx) { return g->pool->PutTx(tx).ok(); });
}
// The floor: the same transactions into one mutex-guarded hash map.
void BM_FloorLockedInsert(benchmark::State& state) {
  AdmitChains(state, [](const TxPtr& tx) {
    qchain::utils::MutexLock l(&g->mu);
    g->floor_map.emplace(tx->txid(), tx);
    return true;
  });
}
// One iteration admits all kAdmissions transactions, whatever the number of threads. Nine
// interleaved repetitions per thread count: one lasts a fraction of a second, and the 16/1
// ratio of medians needs more samples than five to hold still on a busy machine.
#define ADMISSION_BENCH(fn, reps) \
  BENCHMARK(fn)                   \
      ->Setup(Setup)              \
      ->Teardown(Teardown)        \
      ->Iterations(1)             \
      ->Threads(1)                \
      ->Threads(16)               \
      ->UseRealTime()             \
      ->Repetitions(reps)         \
      ->Unit(benchmark::kMillisecond)
ADMISSION_BENCH(BM_PutTx, 9);
ADMISSION_BENCH(BM_FloorLockedInsert, 5);

// Peak resident memory the pool adds while admitting kAdmissions transactions on one thread
// (the transactions themselves are built before and not counted).
void BM_PoolPeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ledger = std::make_unique<FakeLedger>();
    std::vector<TxPtr> txs = Chain(*ledger, 0, kAdmissions);
    auto pool = std::make_unique<Mempool>(ledger.get(), kAdmissions * 2);
    qchain::bench::ResetPeakRss();
    const int64_t base = qchain::bench::RssBytes();
    state.ResumeTiming();
    for (const auto& tx : txs)
      if (!pool->PutTx(tx).ok()) return state.SkipWithError("refused");
    state.PauseTiming();
    const int64_t peak = qchain::bench::PeakRssBytes();
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["peak_rss_B/tx"] =
        static_cast<double>(std::max<int64_t>(0, peak - base)) / kAdmissions;
    pool.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PoolPeakMemory)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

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

// Confirmation: the pool holds a block's `count` transactions, each spending an output of
// a ledger transaction of its own (chain length 1, as in a block of plain transfers) or
// in chains of `length` spending the output before (the first one a ledger output), and
// `others` pool transactions unrelated to the block, which stay. One pool serves
// the run, as on a node: each iteration admits the block again (untimed) and times one
// confirming call over it. On a node a block's transactions were admitted long before the
// block arrives, so the caches are emptied between admission and confirmation: otherwise a
// small batch is confirmed from the core's cache and a large one from memory, and their
// ratio measures the cache sizes.
//
// Writing a buffer larger than the last-level cache evicts what was there.
void EvictCaches() {
  static std::vector<char> junk(std::size_t{128} << 20);
  for (std::size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<char>(junk[i] + 1);
  benchmark::DoNotOptimize(junk.data());
  benchmark::ClobberMemory();
}

struct ConfirmFixture {
  FakeLedger ledger;
  std::vector<TxPtr> block, others;
  std::vector<std::string> ids;

  ConfirmFixture(int count, int length, int n_others) {
    auto make = [&](const std::string& tag, int n, std::vector<TxPtr>& out) {
      for (int i = 0; i < n; ++i) {
        const std::string id = tag + std::to_string(i) + std::string(24, 'x');
        std::string prev;
        if (i % length == 0) {
          prev = "L" + id;
          ledger.Add(MakeTx(prev, {}, 1));
        } else {
          prev = out.back()->txid();
        }
        out.push_back(MakeTx(id, {{prev, 0}}, 2));
      }
    };
    make("b", count, block);
    make("o", n_others, others);
    for (const auto& tx : block) ids.push_back(tx->txid());
  }
};

template <bool kByID>
void BM_BatchConfirm(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  ConfirmFixture fx(count, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  Mempool pool(&fx.ledger, count + static_cast<int>(fx.others.size()) + 1);
  for (const auto& tx : fx.others)
    if (!pool.PutTx(tx).ok()) return state.SkipWithError("refused");
  for (auto _ : state) {
    for (const auto& tx : fx.block)
      if (!pool.PutTx(tx).ok()) return state.SkipWithError("refused");
    EvictCaches();
    const auto start = std::chrono::steady_clock::now();
    if constexpr (kByID) {
      pool.BatchConfirmTxID(fx.ids);
    } else {
      pool.BatchConfirmTx(fx.block);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (pool.GetTxCounnt() != static_cast<int64_t>(fx.others.size()))
      return state.SkipWithError("block transactions left in the pool");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
// {transactions, chain length, unrelated pool transactions}: independent transfers, then
// chains of 100, each beside half as many others; then 1,000 transfers in a pool of 100,000
// others, whose time per transaction should match the first row's (linear in the batch, not in
// the pool).
#define CONFIRM_BENCH(fn)            \
  BENCHMARK(fn)                      \
      ->Args({1000, 1, 500})         \
      ->Args({10000, 1, 5000})       \
      ->Args({1000, 100, 500})       \
      ->Args({10000, 100, 5000})     \
      ->Args({1000, 1, 100000})      \
      ->Repetitions(5)               \
      ->UseManualTime()              \
      ->Unit(benchmark::kMillisecond)
CONFIRM_BENCH(BM_BatchConfirm<false>);
CONFIRM_BENCH(BM_BatchConfirm<true>);

}  // namespace

BENCHMARK_MAIN();
