#include "crypto/core/zkp/zk_snark/hash/mimc/mimc.h"

#include <gtest/gtest.h>

#include "crypto/core/hash/hash.h"

namespace qchain::crypto::mimc {
namespace {

class MiMCProofTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = mimc::Setup();
    ASSERT_TRUE(a.ok()) << a.status().ToString();
    info_ = new zkp::ZkpInfo(std::move(*a));
    auto b = mimc::Setup();
    ASSERT_TRUE(b.ok());
    other_ = new zkp::ZkpInfo(std::move(*b));
  }
  static void TearDownTestSuite() {
    delete info_;
    delete other_;
  }
  static zkp::ZkpInfo* info_;
  static zkp::ZkpInfo* other_;
};
zkp::ZkpInfo* MiMCProofTest::info_ = nullptr;
zkp::ZkpInfo* MiMCProofTest::other_ = nullptr;

TEST_F(MiMCProofTest, CircuitShape) {
  auto cs = NewCircuit();
  ASSERT_TRUE(cs.ok());
  EXPECT_EQ(cs->constraints.size(), 3u * 110 + 1);
  EXPECT_EQ(cs->num_public, 1u);
}

TEST_F(MiMCProofTest, RoundTrip) {
  // Secrets of every length the circuit takes, including the empty one and 32 bytes of 0xff
  // (a value above r, read modulo r on both sides).
  for (std::string secret : {std::string(), std::string("abc"), std::string(1, '\0'),
                             std::string(31, 'z'), std::string(32, '\xff')}) {
    auto proof = Prove(info_->r1cs, info_->proving_key, secret);
    ASSERT_TRUE(proof.ok()) << proof.status().ToString();
    auto ok = Verify(*proof, info_->verifying_key, hash::HashUsingDefaultMiMC(secret));
    ASSERT_TRUE(ok.ok()) << ok.status().ToString();
    EXPECT_TRUE(*ok);
  }
}

TEST_F(MiMCProofTest, WrongHashOrKeyFailsWithAnError) {
  auto proof = Prove(info_->r1cs, info_->proving_key, "secret");
  ASSERT_TRUE(proof.ok());
  auto r = Verify(*proof, info_->verifying_key, hash::HashUsingDefaultMiMC("secreT"));
  EXPECT_TRUE(r.status().Is(snark::kErrProofInvalid));
  r = Verify(*proof, other_->verifying_key, hash::HashUsingDefaultMiMC("secret"));
  EXPECT_TRUE(r.status().Is(snark::kErrProofInvalid));
  // A hash not below r (or longer than 32 bytes) is refused before any pairing.
  std::string big(32, '\xff');
  EXPECT_TRUE(Verify(*proof, info_->verifying_key, big).status().Is(snark::kErrPublicInput));
  EXPECT_TRUE(Verify(*proof, info_->verifying_key, std::string(33, '\0'))
                  .status()
                  .Is(snark::kErrPublicInput));
  // Short hashes are big-endian numbers: the empty one is 0, a valid input that fails here.
  EXPECT_TRUE(Verify(*proof, info_->verifying_key, "").status().Is(snark::kErrProofInvalid));
}

TEST_F(MiMCProofTest, LongSecretCannotBeProven) {
  auto proof = Prove(info_->r1cs, info_->proving_key, std::string(33, 'a'));
  EXPECT_TRUE(proof.status().Is(snark::kErrUnsatisfied)) << proof.status().ToString();
}

}  // namespace
}  // namespace qchain::crypto::mimc
