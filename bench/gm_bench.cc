// SM2 sign/verify and SM3 throughput next to OpenSSL's own SM2 and SM3 on the same inputs,
// in one thread and several.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <string>

#include "crypto/gm/gmsm/sm2/sm2.h"
#include "crypto/gm/gmsm/sm3/sm3.h"

namespace {

namespace sm2 = qchain::gm::sm2;

// Times SM2 signing and verification and SM3 hashing in our code and in OpenSSL under matching
// loops. F() builds one Fixture on first use, and the SM2 benchmarks share its key, message and
// signature across all their threads. Its constructor hands the same key pair to OpenSSL, which
// wants the public point as fixed-width bytes; Pad32 supplies them by adding leading zeros, and
// its value must fit in 32 bytes. The SM3 benchmarks need no fixture and hash a buffer of the
// registered size.
std::string Pad32(const qchain::bigint::BigInt& v) {
  std::string b = v.ToBytes();
  return std::string(32 - b.size(), '\0') + b;
}

struct Fixture {
  // Members are initialised in declaration order, which matters here: sig needs key and msg, and
  // der needs sig.
  sm2::PrivateKey key = *sm2::GenerateKey();
  std::string msg = std::string(32, '\x5a');
  sm2::Signature sig = *sm2::Sign(key, msg);
  EVP_PKEY* pkey = nullptr;
  std::string der = sm2::MarshalSignature(sig.R, sig.S);

  Fixture() {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // An uncompressed point is the byte 0x04, then X and Y at full width: 1 + 32 + 32 = 65 bytes.
    std::string pub = "\x04" + Pad32(key.Public.X) + Pad32(key.Public.Y);
    std::string d = key.D.ToBytes();
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const uint8_t*>(d.data()), static_cast<int>(d.size()), nullptr);
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
    // The builder only refers to pub and bn until this call copies them, so both must stay alive
    // up to here.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
  }
};

Fixture& F() {
  // A local static is initialised once even when several benchmark threads arrive together. The
  // object is not freed, so pkey lasts as long as the process.
  static Fixture* f = new Fixture;
  return *f;
}

void BM_Sm2Sign(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) benchmark::DoNotOptimize(sm2::Sign(f.key, f.msg));
  state.counters["sign/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_Sm2Verify(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    if (!sm2::Verify(f.key.Public, f.msg, f.sig.R, f.sig.S)) state.SkipWithError("verify failed");
  }
  state.counters["verify/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// OpenSSL's SM2 signing of the same 32 bytes taken as the digest e.
void BM_OpensslSm2Sign(benchmark::State& state) {
  Fixture& f = F();
  // Each thread makes its own context, because a context holds the state of an operation; only the
  // key is shared.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  unsigned char sig[80];
  for (auto _ : state) {
    // len is the buffer size going in and the signature length coming out, so it is reset every
    // time. A DER signature takes at most 72 bytes here.
    size_t len = sizeof(sig);
    EVP_PKEY_sign(ctx, sig, &len, reinterpret_cast<const uint8_t*>(f.msg.data()), f.msg.size());
  }
  EVP_PKEY_CTX_free(ctx);
  state.counters["sign/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_OpensslSm2Verify(benchmark::State& state) {
  Fixture& f = F();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  for (auto _ : state) {
    // Only 1 means valid; a mismatch and an error return other values. The signature came from
    // sm2::Sign, so this also checks that both libraries agree.
    if (EVP_PKEY_verify(ctx, reinterpret_cast<const uint8_t*>(f.der.data()), f.der.size(),
                        reinterpret_cast<const uint8_t*>(f.msg.data()), f.msg.size()) != 1)
      state.SkipWithError("openssl verify failed");
  }
  EVP_PKEY_CTX_free(ctx);
  state.counters["verify/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Sm3(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(qchain::gm::sm3::Sm3Sum(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_OpensslSm3(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'a');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sm3();
  unsigned char out[32];
  for (auto _ : state) {
    // Finalising ends the digest, so the reused context must be initialised again for each
    // message.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, nullptr);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Wall-clock time makes the per-second counters the combined rate of all threads.
#define THREADS Threads(1)->Threads(2)->Threads(4)->Threads(8)->Threads(15)->UseRealTime()
BENCHMARK(BM_Sm2Sign)->THREADS;
BENCHMARK(BM_OpensslSm2Sign)->THREADS;
BENCHMARK(BM_Sm2Verify)->THREADS;
BENCHMARK(BM_OpensslSm2Verify)->THREADS;
BENCHMARK(BM_Sm3)->Arg(64)->Arg(1024)->Arg(1 << 20);
BENCHMARK(BM_OpensslSm3)->Arg(64)->Arg(1024)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
