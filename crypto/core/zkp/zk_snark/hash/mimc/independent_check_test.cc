// MiMC pre-image proofs checked outside this library: the verifying key and proofs are written
// in snarkjs's JSON layout and checked by `snarkjs groth16 verify` (curve bls12381) and by a
// short @noble/curves script evaluating the Groth16 equation; tampered proofs fail in both.
#include <gtest/gtest.h>

#include "crypto/common/math/bigint.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/zkp/zk_snark/hash/mimc/mimc.h"
#include "lib/json/json.h"
#include "lib/testing/testing.h"

namespace qchain::crypto::mimc {
namespace {

using bls12381::Fp;
using bls12381::G1;
using bls12381::G2;

// The JSON layout carries field elements as decimal strings, as they are far too wide for a JSON
// number.
std::string Dec(const Fp& f) { return math::BigInt::FromBytes(f.ToBytes()).ToDecimal(); }

// The third coordinate is the projective z, which is 1 once the point has been made affine.
void WriteG1(json::Writer& w, const G1& p) {
  auto a = p.ToAffine();
  w.BeginArray().String(Dec(a.x)).String(Dec(a.y)).String("1").EndArray();
}
// Each G2 coordinate is a pair from the quadratic extension field, written c0 before c1. Swapping
// them would describe a different point. The closing pair "1", "0" is z = 1 in that field.
void WriteG2(json::Writer& w, const G2& p) {
  auto a = p.ToAffine();
  w.BeginArray();
  w.BeginArray().String(Dec(a.x.c0)).String(Dec(a.x.c1)).EndArray();
  w.BeginArray().String(Dec(a.y.c0)).String(Dec(a.y.c1)).EndArray();
  w.BeginArray().String("1").String("0").EndArray();
  w.EndArray();
}

std::string VerifyingKeyJson(const snark::VerifyingKey& vk) {
  json::Writer w;
  w.BeginObject().Key("protocol").String("groth16").Key("curve").String("bls12381");
  // Groth16 has one IC point for the constant term and one for each public input, so the count of
  // inputs is one less. The single hash used here needs two points and gives nPublic = 1.
  w.Key("nPublic").Number(std::to_string(vk.ic.size() - 1));
  w.Key("vk_alpha_1");
  WriteG1(w, vk.alpha1);
  w.Key("vk_beta_2");
  WriteG2(w, vk.beta2);
  w.Key("vk_gamma_2");
  WriteG2(w, vk.gamma2);
  w.Key("vk_delta_2");
  WriteG2(w, vk.delta2);
  w.Key("IC").BeginArray();
  for (const G1& p : vk.ic) WriteG1(w, p);
  w.EndArray().EndObject();
  return w.Take();
}

std::string ProofJson(const snark::Proof& p) {
  json::Writer w;
  w.BeginObject().Key("pi_a");
  WriteG1(w, p.a);
  w.Key("pi_b");
  WriteG2(w, p.b);
  w.Key("pi_c");
  WriteG1(w, p.c);
  w.Key("protocol").String("groth16").Key("curve").String("bls12381").EndObject();
  return w.Take();
}

// The MiMC hash is the only public input, so the array has one element.
std::string PublicJson(std::string_view h) {
  json::Writer w;
  w.BeginArray().String(math::BigInt::FromBytes(h).ToDecimal()).EndArray();
  return w.Take();
}

TEST(MiMCProofIndependentCheck, SnarkjsAndNobleAccept) {
  auto info = mimc::Setup();
  ASSERT_TRUE(info.ok());
  std::string secret = "a pre-image";
  std::string h = hash::HashUsingDefaultMiMC(secret);
  auto proof = Prove(info->r1cs, info->proving_key, secret);
  ASSERT_TRUE(proof.ok());
  snark::Proof tampered = *proof;
  // Doubling keeps C a valid curve point, so the proof should fail on the pairing equation and not
  // on the parsing of its points.
  tampered.c = tampered.c.Double();

  qchain::testing::TempDir dir;
  qchain::testing::WriteFile(dir / "vk.json", VerifyingKeyJson(info->verifying_key));
  qchain::testing::WriteFile(dir / "public.json", PublicJson(h));
  // The hash of another input, so that an untouched proof is also tried against a statement it
  // doesn't prove.
  qchain::testing::WriteFile(dir / "other.json", PublicJson(hash::HashUsingDefaultMiMC("x")));
  qchain::testing::WriteFile(dir / "proof.json", ProofJson(*proof));
  qchain::testing::WriteFile(dir / "bad.json", ProofJson(tampered));
  std::string npm = QCHAIN_NPM_DIR;
  struct Case {
    const char* proof;
    const char* pub;
    bool valid;
  } cases[] = {
      {"proof.json", "public.json", true},
      {"bad.json", "public.json", false},
      {"proof.json", "other.json", false},
  };
  for (const Case& c : cases) {
    int rc = 0;
    std::string out = qchain::testing::Run(
        "node '" + npm + "/node_modules/snarkjs/cli.js' groth16 verify '" + (dir / "vk.json") +
            "' '" + (dir / c.pub) + "' '" + (dir / c.proof) + "' 2>&1",
        &rc);
    // The exit status and the printed OK! are checked separately, so both must agree with the
    // expected outcome.
    EXPECT_EQ(rc == 0, c.valid) << c.proof << " " << c.pub << ": " << out;
    EXPECT_EQ(out.find("OK!") != std::string::npos, c.valid) << out;
    out = qchain::testing::Run(std::string("node '") + QCHAIN_SOURCE_DIR +
                                   "/crypto/core/testdata/groth16_noble.mjs' '" + npm + "' '" +
                                   (dir / "vk.json") + "' '" + (dir / c.pub) + "' '" +
                                   (dir / c.proof) + "' 2>&1",
                               &rc);
    // The script has to exit with 0 for a rejected proof too; any other status means that it
    // failed to run. Its verdict is in the output, compared whole and with standard error mixed
    // in, so a stray warning fails the test.
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out, c.valid ? "VALID\n" : "INVALID\n") << c.proof << " " << c.pub;
  }
}

}  // namespace
}  // namespace qchain::crypto::mimc
