// Blocks of signed transfers played into the state and walked over, in blocks/s and
// transactions/s:
//   BM_PlayReceived     a received block (PlayAndRepost): its transfers verified in parallel
//                       and applied, one batch written with the tip;
//   BM_PlayMined        the same blocks played with PlayForMiner after their transfers were
//                       posted (posting untimed): the cost of the play alone;
//   BM_WalkBackAndForth a walk down 100 blocks and back up (undo, then verify and apply);
//   BM_RecoverWalkedBack the recovery after a walk down: every transfer of the blocks walked
//                       back over checked again and posted again, one at a time (reuse:0
//                       verifies every signature again, reuse:1 finds the passes of the
//                       first play);
//   BM_BatchWriteFloor  the raw database write of as many keys as a received block's play
//                       writes (each transfer deletes one output and puts one), the storage
//                       bound the plays are compared against.
// Every block spends the outputs of the block before it, so each iteration plays a fresh
// block on the tip; the chains are signed before the timed loop, and each repetition builds
// its own. The plays also report the peak resident memory they add, per transaction played.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "bcs/ledger/qledger/state/engine/testing.h"
#include "kernel/permission/acl/utils/sign.h"
#include "bench/openssl_bound.h"
#include "bench/peak_rss.h"

namespace {

using qchain::state::testing::Coin;
using qchain::state::testing::StateHarness;
using qchain::state::testing::Wallet;
using TxPtr = std::shared_ptr<qldgpb::Transaction>;
using Clock = std::chrono::steady_clock;

constexpr int kWallets = 256;
constexpr int64_t kAmount = 10;

int Workers() { return static_cast<int>(std::max(2u, std::thread::hardware_concurrency())); }

// Runs f(k) for k in [0, n) on every core.
template <typename F>
void ParallelFor(int n, F f) {
  std::vector<std::thread> t;
  const int parts = Workers();
  for (int p = 0; p < parts; ++p) {
    t.emplace_back([&, p] {
      for (int k = p; k < n; k += parts) f(k);
    });
  }
  for (auto& x : t) x.join();
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A state whose tip is a root block paying `width` coins, and a chain of `length` blocks of
// `width` transfers each held by the ledger above it: transfer k of block j spends output 0
// of transfer k of block j-1 (of the root's output k for the first block).
struct Chain {
  StateHarness h;
  std::vector<Wallet> wallets;
  std::string root;
  std::vector<std::string> blocks;      // oldest first
  std::vector<std::vector<TxPtr>> txs;  // the transfers of each block
  std::string error;

  Chain(int width, int length) {
    if (!h.status().ok()) {
      error = h.status().ToString();
      return;
    }
    for (int i = 0; i < kWallets; ++i) wallets.push_back(h.NewWallet("play" + std::to_string(i)));
    auto owner = [&](int gen, int k) -> const Wallet& { return wallets[(k + gen) % kWallets]; };
    std::vector<std::pair<std::string, int64_t>> outs;
    for (int k = 0; k < width; ++k) outs.emplace_back(owner(0, k).addr, kAmount);
    qldgpb::Transaction cb = h.Coinbase(outs);
    root = h.AddBlock("", {cb});
    if (auto st = h.state().Play(root); !st.ok()) {
      error = "root block: " + st.ToString();
      return;
    }
    std::vector<Coin> coins;
    for (int k = 0; k < width; ++k) coins.push_back({cb.txid(), k, kAmount});
    std::string parent = root;
    for (int j = 1; j <= length; ++j) {
      std::vector<TxPtr> gen(width);
      ParallelFor(width, [&](int k) {
        gen[k] = h.Transfer(owner(j - 1, k), {coins[k]}, {{owner(j, k).addr, kAmount}});
      });
      std::vector<qldgpb::Transaction> copies;
      copies.reserve(width);
      for (int k = 0; k < width; ++k) {
        copies.push_back(*gen[k]);
        coins[k] = {gen[k]->txid(), 0, kAmount};
      }
      parent = h.AddBlock(parent, copies);
      blocks.push_back(parent);
      txs.push_back(std::move(gen));
    }
  }
  qchain::state::State& state() { return h.state(); }
  // Plays every block and waits for recovery: empty, or what failed.
  std::string PlayAll() {
    for (const auto& b : blocks) {
      if (auto st = state().PlayAndRepost(b, false, false); !st.ok()) return st.ToString();
    }
    state().WaitRecoveryTasks();
    return "";
  }
};

void SetRates(benchmark::State& state, int64_t blocks, int64_t txs, double seconds) {
  if (seconds <= 0) return;
  state.counters["blocks/s"] = static_cast<double>(blocks) / seconds;
  state.counters["tx/s"] = static_cast<double>(txs) / seconds;
}

// The peak resident memory above `base` while the plays ran, per transaction played.
void SetPeakMemory(benchmark::State& state, int64_t base, int64_t txs) {
  const int64_t peak = qchain::bench::PeakRssBytes();
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / (1 << 20);
  if (txs > 0) {
    state.counters["peak_rss_B/tx"] =
        static_cast<double>(std::max<int64_t>(0, peak - base)) / static_cast<double>(txs);
  }
}

// One block of a chain of as many as the iterations played per iteration: the chain, signed
// beforehand, how many of its blocks were played and their seconds, and the resident memory
// before the first.
struct Plays {
  const int width;
  Chain c;
  size_t next = 0;
  double total = 0;
  int64_t base = 0;

  explicit Plays(benchmark::State& state)
      : width(static_cast<int>(state.range(0))), c(width, static_cast<int>(state.max_iterations)) {
    if (!c.error.empty()) return;
    qchain::bench::ResetPeakRss();
    base = qchain::bench::RssBytes();
  }
  // The next block played, in `s` seconds.
  void Played(benchmark::State& state, double s) {
    ++next;
    total += s;
    state.SetIterationTime(s);
  }
  // The rates and the peak memory of the blocks played.
  void Report(benchmark::State& state) const {
    SetRates(state, static_cast<int64_t>(next), static_cast<int64_t>(next) * width, total);
    SetPeakMemory(state, base, static_cast<int64_t>(next) * width);
  }
};

void BM_PlayReceived(benchmark::State& state) {
  Plays p(state);
  Chain& c = p.c;
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  for (auto _ : state) {
    const auto start = Clock::now();
    auto st = c.state().PlayAndRepost(c.blocks[p.next], false, false);
    const double s = Since(start);
    if (!st.ok()) return state.SkipWithError(st.ToString().c_str());
    p.Played(state, s);
  }
  c.state().WaitRecoveryTasks();
  p.Report(state);
}

void BM_PlayMined(benchmark::State& state) {
  Plays p(state);
  Chain& c = p.c;
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  for (auto _ : state) {
    std::atomic<int> failed{0};
    ParallelFor(p.width, [&](int k) {
      if (!c.state().DoTx(c.txs[p.next][k]).ok()) ++failed;
    });
    if (failed > 0) return state.SkipWithError("posting a transfer failed");
    const auto start = Clock::now();
    auto st = c.state().PlayForMiner(c.blocks[p.next]);
    const double s = Since(start);
    if (!st.ok()) return state.SkipWithError(st.ToString().c_str());
    p.Played(state, s);
  }
  p.Report(state);
}

void BM_WalkBackAndForth(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int depth = static_cast<int>(state.range(1));
  Chain c(width, depth);
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  if (const std::string err = c.PlayAll(); !err.empty()) return state.SkipWithError(err.c_str());
  // The blocks were played just now and are walked over again at every round: the passes
  // remembered from that would leave the walk up nothing to verify, which a walk onto blocks
  // the node has not checked before does not have.
  const qchain::acl::VerifyEverySignature every;
  const std::string tip = c.blocks.back();
  double undo = 0, apply = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto st = c.state().Walk(c.root, false);
    const double down = Since(start);
    if (!st.ok()) return state.SkipWithError(("walk down: " + st.ToString()).c_str());
    // Recovery posts again the transfers of the blocks walked back over; they are taken out
    // of the pool again, untimed, so that the walk up applies the blocks to an empty pool.
    c.state().WaitRecoveryTasks();
    {
      qchain::state::State::WriteLock l(c.state());
      if (auto r = c.state().RollBackUnconfirmedTx(); !r.ok()) {
        return state.SkipWithError(("taking the pool out: " + r.status().ToString()).c_str());
      }
    }
    start = Clock::now();
    st = c.state().Walk(tip, false);
    const double up = Since(start);
    if (!st.ok()) return state.SkipWithError(("walk up: " + st.ToString()).c_str());
    undo += down;
    apply += up;
    ++rounds;
    state.SetIterationTime(down + up);
  }
  c.state().WaitRecoveryTasks();
  if (undo <= 0 || apply <= 0) return;
  const double blocks = static_cast<double>(rounds) * depth;
  state.counters["undo_blocks/s"] = blocks / undo;
  state.counters["undo_tx/s"] = blocks * width / undo;
  state.counters["apply_blocks/s"] = blocks / apply;
  state.counters["apply_tx/s"] = blocks * width / apply;
}

void BM_RecoverWalkedBack(benchmark::State& state) {
  const bool reuse = state.range(0) != 0;
  const int width = static_cast<int>(state.range(1));
  const int depth = static_cast<int>(state.range(2));
  Chain c(width, depth);
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  if (const std::string err = c.PlayAll(); !err.empty()) return state.SkipWithError(err.c_str());
  std::optional<qchain::acl::VerifyEverySignature> every;
  if (!reuse) every.emplace();
  const std::string tip = c.blocks.back();
  double total = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    // The walk down is not timed; the recovery it starts is, up to the last transfer posted.
    if (auto st = c.state().Walk(c.root, false); !st.ok()) {
      return state.SkipWithError(("walk down: " + st.ToString()).c_str());
    }
    const auto start = Clock::now();
    c.state().WaitRecoveryTasks();
    const double s = Since(start);
    {
      qchain::state::State::WriteLock l(c.state());
      auto r = c.state().RollBackUnconfirmedTx();
      if (!r.ok()) return state.SkipWithError(r.status().ToString().c_str());
      if (static_cast<int64_t>(r->undo_list.size()) != int64_t{width} * depth) {
        return state.SkipWithError("recovery did not post every transfer again");
      }
    }
    if (auto st = c.state().Walk(tip, false); !st.ok()) {
      return state.SkipWithError(("walk up: " + st.ToString()).c_str());
    }
    total += s;
    ++rounds;
    state.SetIterationTime(s);
  }
  c.state().WaitRecoveryTasks();
  if (total > 0) state.counters["tx/s"] = static_cast<double>(rounds) * width * depth / total;
}

// Each iteration deletes the keys the one before put and puts as many new ones, shaped like
// output keys ("U" + address + "_" + 32-byte id + "_0") with an output's stored value.
void BM_BatchWriteFloor(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  StateHarness h;
  if (!h.status().ok()) return state.SkipWithError(h.status().ToString().c_str());
  std::vector<std::string> addrs;
  for (int i = 0; i < kWallets; ++i) addrs.push_back(h.NewWallet("floor" + std::to_string(i)).addr);
  const std::string value = qchain::state::UtxoItem{qchain::bigint::BigInt(kAmount), 0}.Dumps();
  auto keys_of = [&](int64_t gen) {
    std::vector<std::string> keys;
    keys.reserve(width);
    for (int k = 0; k < width; ++k) {
      std::string id(32, '\0');
      const std::string tag = std::to_string(gen) + "/" + std::to_string(k);
      std::copy(tag.begin(), tag.end(), id.begin());
      keys.push_back(qchain::state::MakeUtxoKeyText(addrs[k % kWallets], id, 0));
    }
    return keys;
  };
  std::vector<std::string> previous;
  int64_t gen = 0, blocks = 0;
  double total = 0;
  for (auto _ : state) {
    std::vector<std::string> keys = keys_of(++gen);
    const auto start = Clock::now();
    auto batch = h.state().GetLDB()->NewBatch();
    for (const auto& k : previous) (void)batch->Delete(k);
    for (const auto& k : keys) (void)batch->Put(k, value);
    auto st = batch->Write();
    const double s = Since(start);
    if (!st.ok()) return state.SkipWithError(st.ToString().c_str());
    previous = std::move(keys);
    ++blocks;
    total += s;
    state.SetIterationTime(s);
  }
  SetRates(state, blocks, blocks * width, total);
}

// Iterations are fixed: each plays one block of a chain signed beforehand. Repeated so the
// figures are medians with their spread.
#define PLAY_BENCH(fn, width, iters) \
  BENCHMARK(fn)                      \
      ->Arg(width)                   \
      ->Iterations(iters)            \
      ->Repetitions(5)               \
      ->UseManualTime()              \
      ->Unit(benchmark::kMillisecond)
PLAY_BENCH(BM_PlayReceived, 1000, 20);
PLAY_BENCH(BM_PlayReceived, 10000, 5);
PLAY_BENCH(BM_PlayMined, 1000, 20);
PLAY_BENCH(BM_PlayMined, 10000, 5);
PLAY_BENCH(BM_BatchWriteFloor, 1000, 20);
PLAY_BENCH(BM_BatchWriteFloor, 10000, 5);
// Three round trips per repetition and nine repetitions: one walk up lasts a quarter of a
// second, and single trips spread by up to 2x on a busy machine.
BENCHMARK(BM_WalkBackAndForth)
    ->Args({100, 100})
    ->Iterations(3)
    ->Repetitions(9)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Interleaved with each other at random (--benchmark_enable_random_interleaving).
BENCHMARK(BM_RecoverWalkedBack)
    ->ArgNames({"reuse", "width", "depth"})
    ->Args({0, 1000, 4})
    ->Args({1, 1000, 4})
    ->Iterations(2)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The bound at the thread count play and walks use (the shared workers, one per core):
// `openssl speed -multi` with as many processes, in the same run.
void BM_OpenSSLSpeedVerify(benchmark::State& state) { qchain::bench::OpensslSpeedVerify(state); }
BENCHMARK(BM_OpenSSLSpeedVerify)
    ->Arg(std::max(1u, std::thread::hardware_concurrency()))
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
