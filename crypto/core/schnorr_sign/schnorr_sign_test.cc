/*
 * Checks the signature scheme through full sign and verify round trips, then the arithmetic of
 * ComputeSByKEX on small numbers. Keys come from fixed seeds, so every run works on the same keys
 * and signatures.
 */
#include "crypto/core/schnorr_sign/schnorr_sign.h"

#include <gtest/gtest.h>

#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/core/sign/sign.h"

namespace qchain::crypto::schnorr_sign {
namespace {

using math::BigInt;

math::EcPrivateKey Key(const char* s) { return sign::GenerateKeyBySeed(math::P256(), s); }

TEST(SchnorrTest, DeterministicAndBoundToKeyAndMessage) {
  math::EcPrivateKey k = Key("schnorr");
  // The empty message is signed and verified like any other.
  for (std::string msg : {std::string("hello"), std::string()}) {
    auto env = Sign(&k, msg);
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(*Sign(&k, msg), *env);
    auto e = common::UnmarshalEnvelope(*env);
    EXPECT_EQ(e->sig_type, "Schnorr");
    EXPECT_TRUE(*Verify(k.pub, e->sig_content, msg));
    EXPECT_FALSE(*Verify(k.pub, e->sig_content, msg + "x"));
    EXPECT_FALSE(*Verify(Key("other").pub, e->sig_content, msg));
    // A negative S verifies as its magnitude would.
    auto rec = *common::UnmarshalSchnorrSignatureRecord(e->sig_content);
    common::SchnorrSignature neg{rec.e, rec.s->Neg()};
    EXPECT_TRUE(*Verify(k.pub, common::MarshalSchnorrSignatureRecord(neg), msg));
  }
  EXPECT_TRUE(Sign(nullptr, "m").status().Is(kErrSchnorrKeyNil));
  EXPECT_EQ(Verify(k.pub, "not json", "m")
                .status()
                .message()
                .rfind("Failed unmashalling schnorr signature [", 0),
            0u);
  // A readable record without E is an ok result holding false, in contrast to the unreadable text
  // above, which is an error.
  auto no_e = Verify(k.pub, R"({"S":5})", "m");
  ASSERT_TRUE(no_e.ok());
  EXPECT_FALSE(*no_e);
}

TEST(SchnorrTest, ComputeSBranches) {
  const math::Curve& c = math::P256();
  // k ≥ e·x: the plain difference, even above N.
  BigInt k = c.N() + BigInt::FromInt(10);
  // N + 10 - 2·3 = N + 4, left unreduced because only negative differences are taken modulo N.
  EXPECT_EQ(*ComputeSByKEX(c, k, BigInt::FromInt(2), BigInt::FromInt(3)),
            c.N() + BigInt::FromInt(4));
  // Negative: the residue modulo N.
  EXPECT_EQ(*ComputeSByKEX(c, BigInt::FromInt(1), BigInt::FromInt(1), BigInt::FromInt(2)),
            c.N() - BigInt::FromInt(1));
  // 6 - 2·3 = 0, and a zero s is refused.
  EXPECT_TRUE(ComputeSByKEX(c, BigInt::FromInt(6), BigInt::FromInt(2), BigInt::FromInt(3))
                  .status()
                  .Is(kErrGenerateSignature));
}

}  // namespace
}  // namespace qchain::crypto::schnorr_sign
