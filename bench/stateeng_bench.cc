// Signed P-256 transfers admitted per second (verification and posting, as the chain engine
// admits a client's transaction) on 1 and 8 threads, each repeated on a fresh state, each
// thread verifying its next transfer while its previous post's write is in flight, and on 8
// threads taking each answer before the next verification; the same
// transfers posted unverified on 8 threads, the post's own work apart from verification; and
// OpenSSL's own P-256 verification on 1 and 8 threads in the same run. scripts/run-benchmarks
// sets the medians beside `openssl speed ecdsap256` on one core and with -multi 8, which this
// binary also samples itself (BM_OpenSSLSpeedVerify) so that one run shows both. It allocates
// through the node's allocator, as the posts it runs do in the node.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bcs/ledger/qledger/state/engine/post_commit.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "bench/engine_store.h"
#include "bench/openssl_bound.h"
#include "bench/post_writes.h"
#include "bench/raw_leveldb.h"
#include "bench/runs.h"
#include "lib/testing/testing.h"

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

// This thread's time on a CPU and waiting for one, in nanoseconds, from the scheduler's own
// count (zeros when unreadable).
std::pair<int64_t, int64_t> ThreadSchedNs() {
  long long run = 0, queued = 0;
  if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    if (std::fscanf(f, "%lld %lld", &run, &queued) != 2) run = queued = 0;
    std::fclose(f);
  }
  return {run, queued};
}

// This thread's CPU time, in nanoseconds.
int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Every this many transfers a posting thread times its verification on its own CPU clock.
constexpr int kVerifySample = 8;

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

// Arg: posting threads. With `verify` each post is verified first, as the chain engine admits
// a client's transaction; without, the run measures the post's own work alone. With `overlap`
// a thread verifies its next transfer while its previous post's write is in flight, and takes
// that post's answer after (StartTx); without, it takes each answer before it goes on (DoTx).
void PostTransfers(benchmark::State& state, bool verify, bool overlap) {
  const int threads = static_cast<int>(state.range(0));
  const int n = threads * kTxPerThread;
  Env env(n);
  int64_t failed = 0;
  double seconds = 0;
  double cpu = 0;
  double ran = 0, queued = 0;  // the posting threads' seconds on a CPU and waiting for one
  double verify_us = 0;        // CPU microseconds of one verification, sampled
  const double load = LoadAverage();
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::atomic<int64_t> bad{0};
    std::atomic<int64_t> ran_ns{0}, queued_ns{0};
    std::atomic<int64_t> verify_ns{0}, verify_sampled{0};
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = ProcessCpuSeconds();
    std::vector<std::thread> t;
    for (int i = 0; i < threads; ++i) {
      t.emplace_back([&] {
        const auto [run0, queued0] = ThreadSchedNs();
        qchain::state::State& s = env.h.state();
        qchain::state::PendingTx pending;
        for (int k = next++; k < n; k = next++) {
          const auto& tx = env.txs[k];
          const bool sampled = verify && k % kVerifySample == 0;
          const int64_t before = sampled ? ThreadCpuNs() : 0;
          const bool valid = !verify || s.VerifyTx(*tx).first;
          if (sampled) {
            verify_ns += ThreadCpuNs() - before;
            ++verify_sampled;
          }
          if (pending.pending() && !pending.Wait().ok()) ++bad;
          if (!valid) {
            ++bad;
          } else if (overlap) {
            s.StartTx(tx, &pending);
          } else if (!s.DoTx(tx).ok()) {
            ++bad;
          }
        }
        if (pending.pending() && !pending.Wait().ok()) ++bad;
        const auto [run1, queued1] = ThreadSchedNs();
        ran_ns += run1 - run0;
        queued_ns += queued1 - queued0;
      });
    }
    for (auto& x : t) x.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = ProcessCpuSeconds() - cpu_start;
    failed = bad.load();
    ran = static_cast<double>(ran_ns.load()) / 1e9;
    queued = static_cast<double>(queued_ns.load()) / 1e9;
    verify_us = verify_sampled.load() == 0 ? 0
                                           : static_cast<double>(verify_ns.load()) / 1e3 /
                                                 static_cast<double>(verify_sampled.load());
    state.SetIterationTime(seconds);
  }
  state.counters["tx/s"] = n / seconds;
  state.counters["failed"] = static_cast<double>(failed);
  // Cores the posting threads kept busy, and CPU microseconds per transaction: on a loaded
  // machine a low figure shows threads waiting for a CPU or for one another.
  state.counters["cores"] = cpu / seconds;
  state.counters["cpu_us/tx"] = cpu * 1e6 / n;
  // Of it, the verification's (VerifyTx on its thread's CPU clock, one transfer in
  // kVerifySample timed), and the share of the rest: the post's own work.
  if (verify) {
    state.counters["verify_cpu_us/tx"] = verify_us;
    state.counters["outside_verify"] = cpu > 0 ? (cpu * 1e6 / n - verify_us) / (cpu * 1e6 / n) : 0;
  }
  // Of the posting threads' time: on a CPU, runnable and waiting for one, and asleep (waiting
  // for a write or a lock), in threads' worth of the run.
  state.counters["threads_running"] = ran / seconds;
  state.counters["threads_runnable"] = queued / seconds;
  state.counters["threads_asleep"] = threads - (ran + queued) / seconds;
  state.counters["load"] = load;
}

void BM_PostSignedTransfers(benchmark::State& state) { PostTransfers(state, true, true); }
BENCHMARK(BM_PostSignedTransfers)->Arg(1)->Arg(8)->Apply(qchain::bench::ManualRuns);

// The same, each post's answer taken before the next transfer's verification.
void BM_PostSignedTransfersInTurn(benchmark::State& state) {
  PostTransfers(state, true, false);
}
BENCHMARK(BM_PostSignedTransfersInTurn)->Arg(8)->Apply(qchain::bench::ManualRuns);

// The same posts without their verification: what a post costs besides it, on 8 threads.
void BM_PostUnverifiedTransfers(benchmark::State& state) { PostTransfers(state, false, true); }
BENCHMARK(BM_PostUnverifiedTransfers)->Arg(8)->Apply(qchain::bench::ManualRuns);

// The database writes of posting alone: posts of the shape a transfer writes (its input's
// entry deleted, its output's entry put, its unconfirmed record put), each in a batch of its
// own, into a state database holding the spent entries; 32,000 posts, as the 8-thread posting
// benchmark makes. BM_PostCommitterWrites commits them from 1 and 8 threads through the posting
// committer over our LevelDB engine; BM_RawLevelDBPostWrites writes the same batches from one
// thread through LevelDB's own API with the engine's options for the state's budget (128 MB:
// 64 MiB block cache, 32 MiB write buffer). One database writes one batch at a time, so the
// raw figure is the ceiling of posting into one state database, whatever the verification.
constexpr int kWritePosts = 32000;
using qchain::bench::kStateBudgetMb;

struct PostShapes : qchain::bench::PostWrites {
  PostShapes() {
    std::mt19937_64 rnd(7);
    auto hex = [&](int n) {
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string h;
      for (int i = 0; i < n; ++i) h += kDigits[rnd() % 16];
      return h;
    };
    std::vector<std::string> addrs;
    for (int i = 0; i < 64; ++i) addrs.push_back("U" + hex(33) + "_");
    for (int k = 0; k < kWritePosts; ++k) {
      const std::string txid = hex(64);
      spent.push_back(addrs[k % 64] + hex(64) + "_0");
      made.push_back(addrs[(k + 1) % 64] + txid + "_0");
      unconfirmed.push_back("N" + txid);
    }
  }
};

// The rate of the last repetition's kWritePosts writes, which took `seconds`.
void ReportPostWrites(benchmark::State& state, double seconds) {
  state.counters["posts/s"] = kWritePosts / seconds;
  state.counters["us/post"] = seconds * 1e6 / kWritePosts;
  state.counters["load"] = LoadAverage();
}

const PostShapes& Shapes() {
  static const PostShapes* s = new PostShapes();
  return *s;
}

void BM_PostCommitterWrites(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const PostShapes& p = Shapes();
  double seconds = 0;
  for (auto _ : state) {
    qchain::testing::TempDir dir("qchain_bench");
    auto db = qchain::bench::OpenEngineStore(dir.path(), kStateBudgetMb);
    if (!db.ok()) {
      state.SkipWithError(db.status().ToString().c_str());
      return;
    }
    {
      auto fill = (*db)->NewBatch();
      for (const auto& k : p.spent) (void)fill->Put(k, p.small_value);
      if (!fill->Write().ok()) std::abort();
    }
    std::atomic<int64_t> failed{0};
    {
      qchain::state::PostCommitter committer(db->get());
      // Built beforehand in the committer's batches, as a post builds its own.
      std::vector<std::unique_ptr<qchain::state::RecordingBatch>> posts;
      for (int k = 0; k < kWritePosts; ++k) {
        posts.push_back(committer.NewPostBatch());
        p.Into(*posts[k], k);
      }
      std::atomic<int> next{0};
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> t;
      for (int i = 0; i < threads; ++i) {
        t.emplace_back([&] {
          for (int k = next++; k < kWritePosts; k = next++) {
            if (!committer.Commit(*posts[k]).ok()) ++failed;
          }
        });
      }
      for (auto& x : t) x.join();
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (failed.load() != 0) state.SkipWithError("a post's write failed");
    state.SetIterationTime(seconds);
  }
  ReportPostWrites(state, seconds);
}
BENCHMARK(BM_PostCommitterWrites)->Arg(1)->Arg(8)->Apply(qchain::bench::ManualRuns);

void BM_RawLevelDBPostWrites(benchmark::State& state) {
  const PostShapes& p = Shapes();
  double seconds = 0;
  for (auto _ : state) {
    qchain::testing::TempDir dir("qchain_bench");
    qchain::bench::RawLevelDB raw(dir.path() + "/db", kStateBudgetMb);
    leveldb::DB* const db = raw.db.get();
    {
      leveldb::WriteBatch fill;
      for (const auto& k : p.spent) fill.Put(k, p.small_value);
      if (!db->Write(leveldb::WriteOptions(), &fill).ok()) std::abort();
    }
    std::vector<leveldb::WriteBatch> posts(kWritePosts);
    for (int k = 0; k < kWritePosts; ++k) p.Into(posts[k], k);
    const auto start = std::chrono::steady_clock::now();
    for (auto& b : posts) {
      if (!db->Write(leveldb::WriteOptions(), &b).ok()) std::abort();
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  ReportPostWrites(state, seconds);
}
BENCHMARK(BM_RawLevelDBPostWrites)->Apply(qchain::bench::ManualRuns);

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
  qchain::bench::OpensslVerifyLoop(state, pkey, sig, digest);
}
BENCHMARK(BM_P256VerifyBound)->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.5)->Repetitions(5);

// The bounds through OpenSSL's own command in the same run: `openssl speed ecdsap256` on one
// core and with -multi 8, verifications per wall-clock second (0 when the command is missing).
void BM_OpenSSLSpeedVerify(benchmark::State& state) { qchain::bench::OpensslSpeedVerify(state); }
BENCHMARK(BM_OpenSSLSpeedVerify)->Apply(qchain::bench::OpensslSpeedVerifyRows);

}  // namespace

BENCHMARK_MAIN();
