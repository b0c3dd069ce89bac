// ECDSA P-256 sign and verify per second through CryptoClient, next to the same operations on
// a key OpenSSL holds ready (the library's own bound), so the ratio shows the client's cost.
// The client and OpenSSL benchmarks run many short repetitions, which scripts/run-benchmarks
// interleaves at random, so both sides meet the same load and a median stands on many samples;
// the goals report sets those medians beside `openssl speed`. The paired benchmarks run both
// in one loop, for a ratio that a change of load cannot tilt.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bench/openssl_bound.h"
#include "bench/p256_fixture.h"
#include "crypto/core/sign/sign.h"
#include "lib/crypto/client/registry.h"

namespace {

using qchain::crypto::base::CryptoClient;
using qchain::crypto::base::PrivateKey;

using Fixture = qchain::bench::P256Fixture;

Fixture& F() {
  static Fixture* f = new Fixture("benchmark key seed", "benchmark message", true);
  return *f;
}

// One side of a compared pair: short repetitions, many of them. On a shared machine a single
// repetition's rate moves by ±20% with its neighbours' load (CPU time too, not only wall
// time), so the median needs numbers of samples, not length.
void Compared(benchmark::internal::Benchmark* b) { b->MinTime(0.05)->Repetitions(25); }

void BM_ClientSignECDSA(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.client->SignECDSA(f.key, f.digest));
  state.counters["sign/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientSignECDSA)->Apply(Compared);

void BM_ClientVerifyECDSA(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.client->VerifyECDSA(f.key.pub, f.sig, f.digest));
  state.counters["verify/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientVerifyECDSA)->Apply(Compared);

void BM_ClientVerifyQovarSignature(benchmark::State& state) {
  Fixture& f = F();
  std::vector<qchain::crypto::base::PublicKey> keys = {f.key.pub};
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.client->VerifyQovarSignature(keys, f.sig, f.digest));
  }
  state.counters["verify/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientVerifyQovarSignature)->MinTime(0.2)->Repetitions(5);

void BM_ClientAddressFromPublicKey(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(f.client->GetAddressFromPublicKey(f.key.pub));
  state.counters["addr/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientAddressFromPublicKey)->MinTime(0.2)->Repetitions(5);

// The bound: OpenSSL signing and verifying with a context set up once, as `openssl speed` does.
void BM_OpensslSign(benchmark::State& state) {
  Fixture& f = F();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  unsigned char out[128];
  for (auto _ : state) {
    size_t n = sizeof out;
    benchmark::DoNotOptimize(EVP_PKEY_sign(
        ctx, out, &n, reinterpret_cast<const unsigned char*>(f.digest.data()), f.digest.size()));
  }
  EVP_PKEY_CTX_free(ctx);
  state.counters["sign/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpensslSign)->Apply(Compared);

void BM_OpensslVerify(benchmark::State& state) {
  Fixture& f = F();
  qchain::bench::OpensslVerifyLoop(state, f.pkey, f.sig, f.digest);
}
BENCHMARK(BM_OpensslVerify)->Apply(Compared);

// The client and OpenSSL side by side in one loop: each iteration times one operation of each,
// in alternating order, so both meet the same load. "ratio" is OpenSSL's median time per
// operation over the client's (above 1 when the client is faster): medians, so that the
// operations a busy machine preempts do not decide it; "ratio_of_totals" divides the summed
// times instead. One figure of each per repetition.
template <typename Client, typename Openssl>
void Paired(benchmark::State& state, Client client, Openssl openssl) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> t_client, t_openssl;
  t_client.reserve(1 << 16);
  t_openssl.reserve(1 << 16);
  bool client_first = true;
  for (auto _ : state) {
    const auto a = Clock::now();
    if (client_first) client(); else openssl();
    const auto b = Clock::now();
    if (client_first) openssl(); else client();
    const auto c = Clock::now();
    const double first = std::chrono::duration<double>(b - a).count();
    const double second = std::chrono::duration<double>(c - b).count();
    t_client.push_back(client_first ? first : second);
    t_openssl.push_back(client_first ? second : first);
    client_first = !client_first;
    state.SetIterationTime(first + second);
  }
  if (t_client.empty()) return;
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double total_client = std::accumulate(t_client.begin(), t_client.end(), 0.0);
  const double total_openssl = std::accumulate(t_openssl.begin(), t_openssl.end(), 0.0);
  const double m_client = median(t_client), m_openssl = median(t_openssl);
  if (m_client <= 0 || total_client <= 0) return;
  state.counters["client/s"] = 1 / m_client;
  state.counters["openssl/s"] = 1 / m_openssl;
  state.counters["ratio"] = m_openssl / m_client;
  state.counters["ratio_of_totals"] = total_openssl / total_client;
}

void BM_PairedSignECDSA(benchmark::State& state) {
  Fixture& f = F();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  unsigned char out[128];
  Paired(
      state, [&] { benchmark::DoNotOptimize(f.client->SignECDSA(f.key, f.digest)); },
      [&] {
        size_t n = sizeof out;
        benchmark::DoNotOptimize(EVP_PKEY_sign(
            ctx, out, &n, reinterpret_cast<const unsigned char*>(f.digest.data()),
            f.digest.size()));
      });
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_PairedSignECDSA)->UseManualTime()->MinTime(0.4)->Repetitions(9);

void BM_PairedVerifyECDSA(benchmark::State& state) {
  Fixture& f = F();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  Paired(
      state, [&] { benchmark::DoNotOptimize(f.client->VerifyECDSA(f.key.pub, f.sig, f.digest)); },
      [&] {
        benchmark::DoNotOptimize(EVP_PKEY_verify(
            ctx, reinterpret_cast<const unsigned char*>(f.sig.data()), f.sig.size(),
            reinterpret_cast<const unsigned char*>(f.digest.data()), f.digest.size()));
      });
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_PairedVerifyECDSA)->UseManualTime()->MinTime(0.4)->Repetitions(9);

// --- Many threads in one process ---
// The posting path verifies each transaction with the signer's decoded key, and consecutive
// transactions on one thread come from different signers. These rows do the same on 1 and 8
// threads: each thread walks a ring of keys, so no two calls in a row use one key. Beside them,
// OpenSSL verifying and signing over keys it holds ready, one context per key and thread, which
// is what 8 `openssl speed` processes achieve without sharing anything. Rates are operations
// per wall-clock second over all threads.

constexpr int kRing = 64;

struct Ring {
  std::vector<PrivateKey> keys;
  std::vector<std::string> sigs;
  std::vector<EVP_PKEY*> pkeys;
  std::vector<std::string> json_keys;  // the public keys as transactions carry them
  std::vector<std::string> addresses;
  Ring() {
    Fixture& f = F();
    for (int i = 0; i < kRing; ++i) {
      keys.push_back(*f.client->GenerateKeyBySeed("ring key " + std::to_string(i)));
      sigs.push_back(*f.client->SignECDSA(keys.back(), f.digest));
      json_keys.push_back(*f.client->GetEcdsaPublicKeyJsonFormatStr(keys.back()));
      addresses.push_back(*f.client->GetAddressFromPublicKey(keys.back().pub));
      pkeys.push_back(qchain::bench::OpensslP256Key(keys.back(), true));
    }
  }
};

Ring& R() {
  static Ring* r = new Ring;
  return *r;
}

// Runs `make_op(thread)`'s operation on state.range(0) threads at once, each for the same
// wall-clock span, as `openssl speed -multi` runs its processes, and sets `counter` to the
// operations per second of all threads together. A thread that the load holds back counts
// fewer operations instead of keeping the others waiting, so the rate is what the threads
// achieved in that span.
template <typename MakeOp>
void OnThreads(benchmark::State& state, const char* counter, MakeOp make_op) {
  using Clock = std::chrono::steady_clock;
  const int threads = static_cast<int>(state.range(0));
  double rate = 0;
  for (auto _ : state) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<int64_t> done(threads, 0);
    std::vector<std::thread> t;
    Clock::time_point start, stop;
    for (int i = 0; i < threads; ++i) {
      t.emplace_back([&, i] {
        auto op = make_op(i);
        ++ready;
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        int64_t n = 0;
        while (Clock::now() < stop) {
          op();
          ++n;
        }
        done[i] = n;
      });
    }
    while (ready.load() < threads) std::this_thread::yield();
    start = Clock::now();
    stop = start + std::chrono::milliseconds(300);
    go.store(true, std::memory_order_release);
    for (auto& x : t) x.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rate = static_cast<double>(std::accumulate(done.begin(), done.end(), int64_t{0})) / seconds;
    state.SetIterationTime(seconds);
  }
  state.counters[counter] = rate;
}

void Threaded(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(8)->Iterations(1)->Repetitions(15)->UseManualTime()->Unit(
      benchmark::kMillisecond);
}

// The operation on the ring for thread `t`, walking from key t on.
struct RingWalk {
  int i;
  explicit RingWalk(int t) : i(t % kRing) {}
  int Next() {
    const int k = i;
    i = (i + 1) % kRing;
    return k;
  }
};

void BM_ClientVerifyThreads(benchmark::State& state) {
  Fixture& f = F();
  Ring& r = R();
  OnThreads(state, "verify/s", [&](int t) {
    return [&, w = RingWalk(t)]() mutable {
      const int k = w.Next();
      benchmark::DoNotOptimize(f.client->VerifyECDSA(r.keys[k].pub, r.sigs[k], f.digest));
    };
  });
}
BENCHMARK(BM_ClientVerifyThreads)->Apply(Threaded);

// What a signer new to the thread costs the posting path: its key decoded from the
// transaction's JSON text and checked against its address before the verification.
void BM_ClientVerifyFromJsonThreads(benchmark::State& state) {
  Fixture& f = F();
  Ring& r = R();
  OnThreads(state, "verify/s", [&](int t) {
    return [&, w = RingWalk(t)]() mutable {
      const int k = w.Next();
      auto key = f.client->GetEcdsaPublicKeyFromJsonStr(r.json_keys[k]);
      if (!key.ok() || !f.client->VerifyAddressUsingPublicKey(r.addresses[k], *key).ok) {
        std::abort();
      }
      benchmark::DoNotOptimize(f.client->VerifyECDSA(*key, r.sigs[k], f.digest));
    };
  });
}
BENCHMARK(BM_ClientVerifyFromJsonThreads)->Apply(Threaded);

// One context per key of the ring, made by the thread before the clock starts.
class Contexts {
 public:
  explicit Contexts(bool sign) {
    for (EVP_PKEY* k : R().pkeys) {
      ctx_.push_back(EVP_PKEY_CTX_new(k, nullptr));
      if (sign) {
        EVP_PKEY_sign_init(ctx_.back());
      } else {
        EVP_PKEY_verify_init(ctx_.back());
      }
    }
  }
  Contexts(Contexts&& o) noexcept : ctx_(std::move(o.ctx_)) { o.ctx_.clear(); }
  Contexts(const Contexts&) = delete;
  ~Contexts() {
    for (EVP_PKEY_CTX* c : ctx_) EVP_PKEY_CTX_free(c);
  }
  EVP_PKEY_CTX* operator[](int k) const { return ctx_[k]; }

 private:
  std::vector<EVP_PKEY_CTX*> ctx_;
};

void BM_OpensslVerifyThreads(benchmark::State& state) {
  Fixture& f = F();
  Ring& r = R();
  OnThreads(state, "verify/s", [&](int t) {
    return [&, w = RingWalk(t), ctx = Contexts(false)]() mutable {
      const int k = w.Next();
      benchmark::DoNotOptimize(EVP_PKEY_verify(
          ctx[k], reinterpret_cast<const unsigned char*>(r.sigs[k].data()), r.sigs[k].size(),
          reinterpret_cast<const unsigned char*>(f.digest.data()), f.digest.size()));
    };
  });
}
BENCHMARK(BM_OpensslVerifyThreads)->Apply(Threaded);

void BM_ClientSignThreads(benchmark::State& state) {
  Fixture& f = F();
  Ring& r = R();
  OnThreads(state, "sign/s", [&](int t) {
    return [&, w = RingWalk(t)]() mutable {
      benchmark::DoNotOptimize(f.client->SignECDSA(r.keys[w.Next()], f.digest));
    };
  });
}
BENCHMARK(BM_ClientSignThreads)->Apply(Threaded);

void BM_OpensslSignThreads(benchmark::State& state) {
  Fixture& f = F();
  OnThreads(state, "sign/s", [&](int t) {
    return [&, w = RingWalk(t), ctx = Contexts(true)]() mutable {
      unsigned char out[128];
      size_t n = sizeof out;
      benchmark::DoNotOptimize(EVP_PKEY_sign(
          ctx[w.Next()], out, &n, reinterpret_cast<const unsigned char*>(f.digest.data()),
          f.digest.size()));
    };
  });
}
BENCHMARK(BM_OpensslSignThreads)->Apply(Threaded);

// The ring of signers through the client and through OpenSSL in one loop, as the paired rows
// above: the client's cost of taking a different key on every call, in a ratio the load
// cannot tilt.
void BM_PairedVerifyRing(benchmark::State& state) {
  Fixture& f = F();
  Ring& r = R();
  std::vector<EVP_PKEY_CTX*> ctx;
  for (EVP_PKEY* k : r.pkeys) {
    ctx.push_back(EVP_PKEY_CTX_new(k, nullptr));
    EVP_PKEY_verify_init(ctx.back());
  }
  int i = 0, j = 0;
  Paired(
      state,
      [&] {
        benchmark::DoNotOptimize(f.client->VerifyECDSA(r.keys[i].pub, r.sigs[i], f.digest));
        i = (i + 1) % kRing;
      },
      [&] {
        benchmark::DoNotOptimize(EVP_PKEY_verify(
            ctx[j], reinterpret_cast<const unsigned char*>(r.sigs[j].data()), r.sigs[j].size(),
            reinterpret_cast<const unsigned char*>(f.digest.data()), f.digest.size()));
        j = (j + 1) % kRing;
      });
  for (EVP_PKEY_CTX* c : ctx) EVP_PKEY_CTX_free(c);
}
BENCHMARK(BM_PairedVerifyRing)->UseManualTime()->MinTime(0.4)->Repetitions(9);

// The bound the 8-thread rows are held to: OpenSSL's own `openssl speed ecdsap256` on one core
// and as 8 processes (-multi 8), verifications per wall-clock second (0 when the command is
// missing). Its repetitions interleave with the threaded rows' at random, so both meet the
// same load.
void BM_OpensslSpeedVerify(benchmark::State& state) { qchain::bench::OpensslSpeedVerify(state); }
BENCHMARK(BM_OpensslSpeedVerify)->Apply(qchain::bench::OpensslSpeedVerifyRows);

}  // namespace

BENCHMARK_MAIN();
