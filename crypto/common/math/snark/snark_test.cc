#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>

#include "crypto/common/math/snark/groth16.h"
#include "crypto/common/math/snark/mimc.h"
#include "lib/testing/testing.h"

namespace qchain::crypto::snark {
namespace {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

TEST(MiMCTest, Vectors) {
  struct Case {
    std::string input, digest;
  } cases[] = {
      {"", "6eb2b63f83563082fe693943278863b5eab33fc860255c45a0410c212f46d0e8"},
      {"abc", "2b020c83e8c193ec2d38f90c60a5810205ae7a3ef49b7897a882bcc7aaa9f788"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(DefaultMiMC().Sum(c.input)), c.digest) << c.input;
  // The empty input is the single block 0, as is one zero byte or 32 of them.
  EXPECT_EQ(DefaultMiMC().Sum(""), DefaultMiMC().Sum(std::string(1, '\0')));
  EXPECT_EQ(DefaultMiMC().Sum(""), DefaultMiMC().Sum(std::string(32, '\0')));
  // A 33rd byte starts a second block.
  EXPECT_NE(DefaultMiMC().Sum(std::string(32, '\0')), DefaultMiMC().Sum(std::string(33, '\0')));
  EXPECT_EQ(DefaultMiMC().constants().size(), 110u);
}

// The round constants are a chain of `openssl dgst -sha3-256` over "seed" (the command line
// tool, not the library call the code makes).
TEST(MiMCTest, ConstantsMatchOpensslChain) {
  qchain::testing::TempDir dir;
  qchain::testing::WriteFile(dir / "h", "seed");
  for (int i = 0; i < 3; ++i) {
    int rc = 0;
    std::string out = qchain::testing::Run("openssl dgst -sha3-256 -binary '" + (dir / "h") +
                                               "' > '" + (dir / "n") + "' && mv '" + (dir / "n") +
                                               "' '" + (dir / "h") + "'",
                                           &rc);
    ASSERT_EQ(rc, 0) << out;
    std::string digest = qchain::testing::ReadFile(dir / "h");
    EXPECT_EQ(DefaultMiMC().constants()[static_cast<size_t>(i)], Fr::FromBytesReduced(digest)) << i;
  }
}

// An independent model (Python's hashlib and integers) on random inputs of 0 to 100 bytes.
TEST(MiMCTest, MatchesPythonModel) {
  qchain::testing::TempDir dir;
  std::string inputs, expected;
  for (int i = 0; i < 24; ++i) {
    size_t n = static_cast<size_t>(i == 0 ? 0 : (i * 37) % 101);
    std::string data(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(n));
    inputs += Hex(data) + "\n";
    expected += Hex(DefaultMiMC().Sum(data)) + "\n";
  }
  inputs += "616263\n";
  expected += "2b020c83e8c193ec2d38f90c60a5810205ae7a3ef49b7897a882bcc7aaa9f788\n";
  qchain::testing::WriteFile(dir / "in", inputs);
  int rc = 0;
  std::string out = qchain::testing::Run(
      std::string("/usr/bin/python3 '") + QCHAIN_SOURCE_DIR +
          "/crypto/common/math/snark/testdata/mimc_model.py' < '" + (dir / "in") + "'",
      &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_EQ(out, expected);
}

TEST(Groth16Test, RootsOfUnity) {
  for (unsigned k : {1u, 9u, 32u}) {
    Fr w = RootOfUnity(k);
    Fr x = w;
    for (unsigned i = 1; i < k; ++i) x = x.Square();
    EXPECT_EQ(x, -Fr::One()) << k;  // w^(2^(k-1)) = -1: order exactly 2^k
  }
}

// x^3 + x + 5 = out, with out public.
R1CS Cubic() {
  R1CS cs;
  cs.num_public = 1;
  cs.num_variables = 5;  // 1, out, x, x2, x3
  Fr one = Fr::One();
  cs.constraints.push_back({{{2, one}}, {{2, one}}, {{3, one}}});
  cs.constraints.push_back({{{3, one}}, {{2, one}}, {{4, one}}});
  cs.constraints.push_back({{{4, one}, {2, one}, {0, Fr::FromU64(5)}}, {{0, one}}, {{1, one}}});
  return cs;
}

TEST(Groth16Test, ProveAndVerifySmallCircuit) {
  R1CS cs = Cubic();
  std::vector<Fr> w = {Fr::One(), Fr::FromU64(35), Fr::FromU64(3), Fr::FromU64(9), Fr::FromU64(27)};
  ASSERT_TRUE(cs.IsSatisfied(w));
  auto keys = snark::Setup(cs);
  ASSERT_TRUE(keys.ok());
  auto proof = Prove(cs, keys->pk, w);
  ASSERT_TRUE(proof.ok()) << proof.status().ToString();
  EXPECT_TRUE(Verify(keys->vk, *proof, {Fr::FromU64(35)}).ok());
  EXPECT_TRUE(Verify(keys->vk, *proof, {Fr::FromU64(36)}).Is(kErrProofInvalid));
  EXPECT_TRUE(Verify(keys->vk, *proof, {}).Is(kErrInputCount));
  // Two proofs of one witness differ (fresh blinding) and both verify.
  auto again = Prove(cs, keys->pk, w);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->a, proof->a);
  EXPECT_TRUE(Verify(keys->vk, *again, {Fr::FromU64(35)}).ok());
  // Tampered proofs fail.
  Proof bad = *proof;
  bad.c = bad.c + G1::Generator();
  EXPECT_TRUE(Verify(keys->vk, bad, {Fr::FromU64(35)}).Is(kErrProofInvalid));
  bad = *proof;
  bad.a = bad.a.Double();
  EXPECT_TRUE(Verify(keys->vk, bad, {Fr::FromU64(35)}).Is(kErrProofInvalid));
  // A wrong witness is refused by the prover.
  w[2] = Fr::FromU64(4);
  EXPECT_TRUE(Prove(cs, keys->pk, w).status().Is(kErrUnsatisfied));
  w.pop_back();
  EXPECT_TRUE(Prove(cs, keys->pk, w).status().Is(kErrWitnessSize));
}

}  // namespace
}  // namespace qchain::crypto::snark
