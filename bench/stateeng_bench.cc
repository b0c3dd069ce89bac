// Signed P-256 transfers admitted per second (verification and posting, as the chain engine
// admits a client's transaction) on 1 and 8 threads. bench/stateeng.sh prints the figures
// beside `openssl speed -multi 8 ecdsap256`, the verification bound.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bcs/ledger/qledger/state/engine/testing.h"

namespace {

using qchain::state::testing::Coin;
using qchain::state::testing::StateHarness;
using qchain::state::testing::Wallet;
using TxPtr = std::shared_ptr<qldgpb::Transaction>;

constexpr int kTxPerThread = 2000;

// A fresh state with `n` signed transfers of distinct coins ready to post.
struct Env {
  StateHarness h;
  std::vector<TxPtr> txs;
  explicit Env(int n) {
    std::vector<Wallet> w;
    for (int i = 0; i < 64; ++i) w.push_back(h.NewWallet("bench" + std::to_string(i)));
    std::vector<std::pair<std::string, int64_t>> outs;
    for (int k = 0; k < n; ++k) outs.emplace_back(w[k % 64].addr, 10);
    std::vector<Coin> coins = h.Fund(outs);
    txs.resize(n);
    std::vector<std::thread> t;
    const int parts = 8;
    for (int p = 0; p < parts; ++p) {
      t.emplace_back([&, p] {
        for (int k = p; k < n; k += parts) {
          txs[k] = h.Transfer(w[k % 64], {coins[k]}, {{w[(k + 1) % 64].addr, 10}});
        }
      });
    }
    for (auto& x : t) x.join();
  }
};

void BM_PostSignedTransfers(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int n = threads * kTxPerThread;
  Env env(n);
  int64_t failed = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::atomic<int64_t> bad{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> t;
    for (int i = 0; i < threads; ++i) {
      t.emplace_back([&] {
        for (int k = next++; k < n; k = next++) {
          const auto& tx = env.txs[k];
          if (!env.h.state().VerifyTx(*tx).first || !env.h.state().DoTx(tx).ok()) ++bad;
        }
      });
    }
    for (auto& x : t) x.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    failed = bad.load();
    state.SetIterationTime(seconds);
  }
  state.counters["tx/s"] = n / seconds;
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_PostSignedTransfers)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
