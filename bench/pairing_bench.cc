// BLS12-381 on one core: the pairing, BLS Sign and Verify, Groth16 prove and verify of the
// MiMC pre-image circuit and MiMC digests. The peers @noble/curves and mcl-wasm run the same
// pairing, sign and verify in the same run (BM_Peers, one node process timing each operation
// in repeated batches), so the ratios are taken under one load; bench/goals.py prints them.
// Every repetition goes to the JSON output (only the console shows aggregates alone). All rates are per second of
// wall time on one thread, as the node script measures them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "crypto/common/math/bls12381/pairing.h"
#include "crypto/common/math/snark/mimc.h"
#include "crypto/core/bls_sign/bls_sign.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/zkp/zk_snark/hash/mimc/mimc.h"

namespace {

using namespace qchain::crypto;

void BM_Pairing(benchmark::State& state) {
  bls12381::G1 p = bls12381::G1::Generator().MulU64(12345);
  bls12381::G2 q = bls12381::G2::Generator().MulU64(67890);
  for (auto _ : state) benchmark::DoNotOptimize(bls12381::Pairing(p, q));
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pairing)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->UseRealTime()
    ->DisplayAggregatesOnly();

void BM_BlsSign(benchmark::State& state) {
  auto kp = *bls_sign::GenerateKeyPair();
  for (auto _ : state) benchmark::DoNotOptimize(*bls_sign::Sign(kp.first, "benchmark message"));
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlsSign)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->UseRealTime()
    ->DisplayAggregatesOnly();

// A key pair: the secret drawn from the OS and its public key in G2 (constant time).
void BM_BlsKeyPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(*bls_sign::GenerateKeyPair());
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlsKeyPair)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->UseRealTime()
    ->DisplayAggregatesOnly();

void BM_BlsVerify(benchmark::State& state) {
  auto kp = *bls_sign::GenerateKeyPair();
  std::string sig = *bls_sign::Sign(kp.first, "benchmark message");
  for (auto _ : state) {
    benchmark::DoNotOptimize(*bls_sign::Verify(kp.second, sig, "benchmark message"));
  }
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlsVerify)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->UseRealTime()
    ->DisplayAggregatesOnly();

struct ProofFixture {
  zkp::ZkpInfo info = *mimc::Setup();
  snark::Proof proof = *mimc::Prove(info.r1cs, info.proving_key, "benchmark secret");
  std::string h = hash::HashUsingDefaultMiMC("benchmark secret");
};
const ProofFixture& Proofs() {
  static const ProofFixture f;
  return f;
}

void BM_Groth16Prove(benchmark::State& state) {
  const ProofFixture& f = Proofs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(*mimc::Prove(f.info.r1cs, f.info.proving_key, "benchmark secret"));
  }
}
BENCHMARK(BM_Groth16Prove)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->UseRealTime()
    ->DisplayAggregatesOnly();

void BM_Groth16Verify(benchmark::State& state) {
  const ProofFixture& f = Proofs();
  for (auto _ : state) {
    benchmark::DoNotOptimize(*mimc::Verify(f.proof, f.info.verifying_key, f.h));
  }
}
BENCHMARK(BM_Groth16Verify)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->UseRealTime()
    ->DisplayAggregatesOnly();

void BM_MiMCDigest(benchmark::State& state) {
  std::string data(32, 'd');
  for (auto _ : state) benchmark::DoNotOptimize(snark::DefaultMiMC().Sum(data));
  state.counters["per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MiMCDigest)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->UseRealTime()
    ->DisplayAggregatesOnly();

// The peers: the node script prints "<peer> <op> <median ops/s> <min> <max>" lines.
void BM_Peers(benchmark::State& state) {
  for (auto _ : state) {
    std::string cmd = std::string("node '") + QCHAIN_SOURCE_DIR + "/bench/pairing_peers.mjs' '" +
                      QCHAIN_NPM_DIR + "' 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) {
      state.SkipWithError("node did not start");
      return;
    }
    char line[256];
    while (fgets(line, sizeof(line), f)) {
      char peer[32], op[32];
      double med = 0, lo = 0, hi = 0;
      if (sscanf(line, "%31s %31s %lf %lf %lf", peer, op, &med, &lo, &hi) == 5) {
        state.counters[std::string(peer) + "_" + op + "_per_s"] = med;
        state.counters[std::string(peer) + "_" + op + "_spread"] = hi - lo;
      } else {
        std::fputs(line, stderr);
      }
    }
    if (pclose(f) != 0)
      state.SkipWithError("peer script failed (install-deps puts the peers under build/npm)");
  }
}
BENCHMARK(BM_Peers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
