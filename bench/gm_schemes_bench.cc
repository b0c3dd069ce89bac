// The national suite's envelope checks as the state runs them (one SM2 signature, Schnorr,
// multi-signatures of 2 and 3 keys, a ring of 3), beside OpenSSL's own double scalar
// multiplication on the SM2 curve (u·G + v·P, the work at the heart of every verification)
// measured in the same run.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include "crypto/gm/hash/hash.h"
#include "crypto/gm/multisign/multisign.h"
#include "crypto/gm/schnorr_ring_sign/schnorr_ring_sign.h"
#include "crypto/gm/schnorr_sign/schnorr_sign.h"
#include "crypto/gm/sign/sign.h"
#include "crypto/gm/signature/signature.h"

namespace {

using namespace qchain::gm;
using qchain::crypto::math::EcPrivateKey;
using qchain::crypto::math::EcPublicKey;

// Times one signature check for each envelope kind, and OpenSSL's double scalar multiplication as
// a yardstick. The Fixture derives three keys from fixed seeds and signs a single digest in every
// scheme, so signing stays outside the measured loops. Each envelope benchmark picks its public
// keys and signature from F() and passes them to Check, which does the timing. The OpenSSL
// benchmark uses none of this and makes its own random scalars and point.
struct Fixture {
  std::vector<EcPrivateKey> keys;
  std::vector<EcPublicKey> pubs;
  std::string digest = hash::HashUsingSM3("benchmark transaction");
  std::string ecdsa, schnorr, multi2, multi3, ring3;

  Fixture() {
    for (const char* s : {"bench a", "bench b", "bench c"}) {
      keys.push_back(*sign::GenerateKeyBySeed(s));
      pubs.push_back(keys.back().pub);
    }
    ecdsa = *sign::SignV2ECDSA(keys[0], digest);
    schnorr = *schnorr_sign::Sign(&keys[0], digest);
    multi2 = *multisign::MultiSign({keys[0], keys[1]}, digest);
    multi3 = *multisign::MultiSign(keys, digest);
    // The signer's own key is not in the list of other members, yet verification takes all three
    // public keys, the signer's first.
    ring3 = *schnorr_ring_sign::Sign({pubs[1], pubs[2]}, &keys[0], digest);
  }
};

Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

// Checks the signature once before timing, because the results inside the loop are not looked at;
// a failure here skips the loop. No argument names the scheme, so QovarSigCheck has only the keys,
// signature and digest to go by.
void Check(benchmark::State& state, const std::vector<EcPublicKey>& keys, const std::string& sig) {
  const std::string& digest = F().digest;
  if (!signature::QovarSigCheck(keys, sig, digest)->valid) state.SkipWithError("not valid");
  for (auto _ : state) benchmark::DoNotOptimize(signature::QovarSigCheck(keys, sig, digest));
  state.counters["verify/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GmEnvelopeEcdsa(benchmark::State& s) { Check(s, {F().pubs[0]}, F().ecdsa); }
void BM_GmEnvelopeSchnorr(benchmark::State& s) { Check(s, {F().pubs[0]}, F().schnorr); }
void BM_GmEnvelopeMultiSig2(benchmark::State& s) {
  Check(s, {F().pubs[0], F().pubs[1]}, F().multi2);
}
void BM_GmEnvelopeMultiSig3(benchmark::State& s) { Check(s, F().pubs, F().multi3); }
void BM_GmEnvelopeRing3(benchmark::State& s) { Check(s, F().pubs, F().ring3); }

// The bound: OpenSSL computes u·G + v·P on SM2 once per iteration.
void BM_OpensslSm2DoubleMult(benchmark::State& state) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* u = BN_new();
  BIGNUM* v = BN_new();
  // The order is borrowed from the group and must not be freed; both scalars fall below it.
  BN_rand_range(u, EC_GROUP_get0_order(group));
  BN_rand_range(v, EC_GROUP_get0_order(group));
  EC_POINT* p = EC_POINT_new(group);
  // With no second point this gives p = v·G, a valid point on the curve to serve as the public
  // key.
  EC_POINT_mul(group, p, v, nullptr, nullptr, ctx);
  EC_POINT* r = EC_POINT_new(group);
  // Computes u·G + v·p. With u = 2 and v = 3, p is 3·G and r is 2·G + 9·G = 11·G. The scalars stay
  // the same for all iterations.
  for (auto _ : state) benchmark::DoNotOptimize(EC_POINT_mul(group, r, u, p, v, ctx));
  state.counters["mult/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  EC_POINT_free(r);
  EC_POINT_free(p);
  BN_free(v);
  BN_free(u);
  BN_CTX_free(ctx);
  EC_GROUP_free(group);
}

BENCHMARK(BM_OpensslSm2DoubleMult);
BENCHMARK(BM_GmEnvelopeEcdsa);
BENCHMARK(BM_GmEnvelopeSchnorr);
BENCHMARK(BM_GmEnvelopeMultiSig2);
BENCHMARK(BM_GmEnvelopeMultiSig3);
BENCHMARK(BM_GmEnvelopeRing3);

}  // namespace

BENCHMARK_MAIN();
