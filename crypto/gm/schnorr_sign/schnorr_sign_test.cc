/*
 * Checks the signature in three ways: against values recomputed from the formulas, against altered
 * inputs that must give false, and against inputs that must give an error. Records are unpacked
 * from a genuine envelope and marshalled again after a change, so the altered ones still parse and
 * reach the checks in Verify.
 */
#include "crypto/gm/schnorr_sign/schnorr_sign.h"

#include <gtest/gtest.h>

#include "crypto/gm/common/common.h"
#include "crypto/gm/hash/hash.h"
#include "crypto/gm/sign/sign.h"

namespace qchain::gm::schnorr_sign {
namespace {

using crypto::math::BigInt;
using crypto::math::EcPrivateKey;

EcPrivateKey Key(const std::string& seed) { return *sign::GenerateKeyBySeed(seed); }

std::string Content(const std::string& envelope) {
  auto env = common::UnmarshalEnvelope(envelope);
  EXPECT_EQ(env->sig_type, "Schnorr");
  return env->sig_content;
}

TEST(GmSchnorrTest, SignsDeterministicallyAndVerifies) {
  EcPrivateKey k = Key("schnorr");
  std::string msg = hash::HashUsingSM3("pay");
  std::string env = *Sign(&k, msg);
  EXPECT_EQ(*Sign(&k, msg), env);  // the nonce is a function of key and message
  EXPECT_TRUE(*Verify(k.pub, Content(env), msg));
  // An empty message is signed too.
  EXPECT_TRUE(*Verify(k.pub, Content(*Sign(&k, "")), ""));

  // The record holds e = SM3(M ‖ R) and s = k − e·d mod N, with k = SM3(M ‖ d).
  auto rec = *common::UnmarshalSchnorrSignatureRecord(Content(env));
  // Rebuilds the nonce from its parts instead of trusting a round trip: signing and verifying
  // could agree with each other while both departed from the formula. The message comes first and
  // the scalar's bytes second, and swapping them would give another nonce.
  BigInt nonce = BigInt::FromBytes(hash::HashUsingSM3(msg + k.d->ToBytes()));
  std::string r = common::EncodePoint(common::ScalarBaseMult(nonce));
  EXPECT_EQ(*rec.e, BigInt::FromBytes(hash::HashUsingSM3(msg + r)));
  EXPECT_EQ(*rec.s, (nonce - *rec.e * *k.d).Mod(common::N()));
}

TEST(GmSchnorrTest, TamperingIsRefused) {
  EcPrivateKey k = Key("schnorr"), other = Key("other");
  std::string msg = "pay 10";
  std::string content = Content(*Sign(&k, msg));
  auto rec = *common::UnmarshalSchnorrSignatureRecord(content);
  const BigInt one = BigInt::FromInt(1);
  // Each case alters the key, the message or one part of the record and leaves the rest genuine.
  // The E and S cases add 1, the smallest change possible.
  struct Case {
    const char* name;
    crypto::math::EcPublicKey key;
    std::string record, message;
  } cases[] = {
      {"other message", k.pub, content, "pay 11"},
      {"other key", other.pub, content, msg},
      {"E changed", k.pub, common::MarshalSchnorrSignatureRecord({*rec.e + one, rec.s}), msg},
      {"S changed", k.pub, common::MarshalSchnorrSignatureRecord({rec.e, *rec.s + one}), msg},
      {"E absent", k.pub, common::MarshalSchnorrSignatureRecord({std::nullopt, rec.s}), msg},
      {"S absent", k.pub, R"({"E":1})", msg},
      // The same S moved by the group order: it names the same residue, but is another form.
      {"S + N", k.pub, common::MarshalSchnorrSignatureRecord({rec.e, *rec.s + common::N()}), msg},
      {"S - N", k.pub, common::MarshalSchnorrSignatureRecord({rec.e, *rec.s - common::N()}), msg},
      {"S zero", k.pub, common::MarshalSchnorrSignatureRecord({rec.e, BigInt()}), msg},
  };
  for (const auto& c : cases) {
    auto v = Verify(c.key, c.record, c.message);
    // A tampered signature must be an answer, not an error, so the status is checked before the
    // value is read.
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.status().ToString();
    EXPECT_FALSE(*v) << c.name;
  }
}

TEST(GmSchnorrTest, Errors) {
  EcPrivateKey k = Key("schnorr");
  EXPECT_TRUE(Sign(nullptr, "m").status().Is(kErrSchnorrKeyNil));
  EcPrivateKey no_d = k;
  // The key object is there but its scalar is empty, which gives the same error as a null pointer.
  no_d.d.reset();
  EXPECT_TRUE(Sign(&no_d, "m").status().Is(kErrSchnorrKeyNil));
  EcPrivateKey nist = k;
  nist.pub.curve = "P-256";
  EXPECT_FALSE(Sign(&nist, "m").ok());
  std::string content = Content(*Sign(&k, "m"));
  // The record is a genuine one, so parsing and the range check on S pass and the message comes
  // from the key's curve name.
  EXPECT_EQ(Verify(nist.pub, content, "m").status().message(),
            "This cryptography curve[P-256] has not been supported yet.");
  // Valid JSON, but an array and not an object with E and S, so it fails while being read.
  auto bad = Verify(k.pub, "[1]", "m");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().rfind("Failed unmashalling schnorr signature [", 0), 0u);
  // s = 0 is refused.
  EXPECT_TRUE(ComputeSByKEX(BigInt::FromInt(6), BigInt::FromInt(2), BigInt::FromInt(3))
                  .status()
                  .Is(kErrGenerateSignature));
  // 1 − 1·2 = −1, which becomes N − 1, the largest response Verify accepts.
  EXPECT_EQ(*ComputeSByKEX(BigInt::FromInt(1), BigInt::FromInt(1), BigInt::FromInt(2)),
            common::N() - BigInt::FromInt(1));
}

}  // namespace
}  // namespace qchain::gm::schnorr_sign
