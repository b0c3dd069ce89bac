// Signed P-256 transfers admitted per second (verification and posting, as the chain engine
// admits a client's transaction) on 1 and 8 threads, each repeated on a fresh state; and
// OpenSSL's own P-256 verification on 1 and 8 threads in the same run. scripts/run-benchmarks
// sets the medians beside `openssl speed ecdsap256` on one core and with -multi 8, which this
// binary also samples itself (BM_OpenSSLSpeedVerify) so that one run shows both.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "bcs/ledger/qledger/state/engine/testing.h"

namespace {

using qchain::state::testing::Coin;
using qchain::state::testing::StateHarness;
using qchain::state::testing::Wallet;
using TxPtr = std::shared_ptr<qldgpb::Transaction>;

constexpr int kTxPerThread = 4000;

// CPU seconds this process has used, all threads.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The machine's one-minute load average (0 when unreadable).
double LoadAverage() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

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
  double cpu = 0;
  const double load = LoadAverage();
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::atomic<int64_t> bad{0};
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = ProcessCpuSeconds();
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
    cpu = ProcessCpuSeconds() - cpu_start;
    failed = bad.load();
    state.SetIterationTime(seconds);
  }
  state.counters["tx/s"] = n / seconds;
  state.counters["failed"] = static_cast<double>(failed);
  // Cores the posting threads kept busy, and CPU microseconds per transaction: on a loaded
  // machine a low figure shows threads waiting for a CPU or for one another.
  state.counters["cores"] = cpu / seconds;
  state.counters["cpu_us/tx"] = cpu * 1e6 / n;
  state.counters["load"] = load;
}
BENCHMARK(BM_PostSignedTransfers)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The bound through OpenSSL's API: verifying one signature over a key it holds ready.
void BM_P256VerifyBound(benchmark::State& state) {
  static EVP_PKEY* pkey = [] {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    return k;
  }();
  static const std::string digest(32, '\x5a');
  static const std::string sig = [] {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    EVP_PKEY_sign_init(ctx);
    unsigned char out[128];
    size_t n = sizeof out;
    EVP_PKEY_sign(ctx, out, &n, reinterpret_cast<const unsigned char*>(digest.data()),
                  digest.size());
    EVP_PKEY_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(out), n);
  }();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_PKEY_verify(
        ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
        reinterpret_cast<const unsigned char*>(digest.data()), digest.size()));
  }
  EVP_PKEY_CTX_free(ctx);
  state.counters["verify/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_P256VerifyBound)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5)->Repetitions(5);

// The bounds through OpenSSL's own command in the same run: `openssl speed ecdsap256` on one
// core and with -multi 8, verifications per second (0 when the command is missing). -elapsed
// divides by wall-clock time, as the posting figures do: by default the command divides by its
// own CPU time, which on a loaded machine overstates what it achieves per second.
void BM_OpenSSLSpeedVerify(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  double verify = 0;
  for (auto _ : state) {
    std::string cmd = "openssl speed -elapsed -seconds 1 ";
    if (procs > 1) cmd += "-multi " + std::to_string(procs) + " ";
    cmd += "ecdsap256 2>/dev/null";
    verify = 0;
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string l(line);
        if (l.find("256 bits ecdsa (nistp256)") == std::string::npos) continue;
        // The line ends in "... sign/s verify/s"; with -multi the summary line comes last.
        const size_t end = l.find_last_not_of(" \n");
        const size_t start = l.find_last_of(" ", end);
        verify = std::atof(l.substr(start + 1, end - start).c_str());
      }
      pclose(f);
    }
  }
  state.counters["verify/s"] = verify;
}
BENCHMARK(BM_OpenSSLSpeedVerify)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
