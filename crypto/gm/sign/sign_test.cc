/*
 * Signs with keys derived from fixed seeds and checks both encodings, then damages one part of a
 * key at a time to see which check refuses it. Exact messages are compared where the order of
 * checks matters. Boundary seeds computed from the group order N pin down the seed-to-D mapping.
 */
#include "crypto/gm/sign/sign.h"

#include <gtest/gtest.h>

#include "crypto/core/common/records.h"
#include "crypto/gm/gmsm/sm2/sm2.h"
#include "crypto/gm/sign/keys.h"

namespace qchain::gm::sign {
namespace {

using crypto::math::BigInt;

BigInt N() { return keys::FromSm2Int(sm2::P256Sm2().Params().N); }

TEST(GmSignTest, DerAndEnvelopeRoundTrip) {
  auto key = *GenerateKeyBySeed("seed one");
  std::string msg = "a message longer than thirty-two bytes, signed as one integer";
  auto der = *SignECDSA(key, msg);
  EXPECT_TRUE(*VerifyECDSA(key.pub, der, msg));
  EXPECT_FALSE(*VerifyECDSA(key.pub, der, msg + "x"));

  auto env = *SignV2ECDSA(key, msg);
  auto parsed = *crypto::common::UnmarshalEnvelope(env);
  EXPECT_EQ(parsed.sig_type, "ECDSA");
  EXPECT_TRUE(*VerifyV2ECDSA(key.pub, parsed.sig_content, msg));
  // The whole envelope is not a content record, and either an error or false is acceptable. The &&
  // keeps a failed result from being dereferenced.
  EXPECT_FALSE(VerifyV2ECDSA(key.pub, env, msg).ok() && *VerifyV2ECDSA(key.pub, env, msg));
  EXPECT_FALSE(*VerifyV2ECDSA(key.pub, "{\"R\":null,\"S\":null}", msg));
  EXPECT_EQ(VerifyV2ECDSA(key.pub, "not json", msg).status().message().rfind(
                "Failed to unmarshal the ecdsa signature [", 0),
            0u);
  EXPECT_EQ(VerifyECDSA(key.pub, "\x30\x00", msg).status().message().rfind(
                "Failed to unmarshal the ecdsa signature [", 0),
            0u);
}

TEST(GmSignTest, RefusesForeignAndBrokenKeys) {
  auto key = *GenerateKeyBySeed("seed two");
  std::string msg(32, 'm');
  auto der = *SignECDSA(key, msg);
  const std::string p256 = "This cryptography curve[P-256] has not been supported yet.";
  auto nist = key;
  nist.pub.curve = "P-256";
  EXPECT_EQ(SignECDSA(nist, msg).status().message(), p256);
  EXPECT_EQ(SignV2ECDSA(nist, msg).status().message(), p256);
  EXPECT_EQ(VerifyECDSA(nist.pub, der, msg).status().message(), p256);
  // The empty record is never decoded here, because the curve is checked first.
  EXPECT_EQ(VerifyV2ECDSA(nist.pub, "{}", msg).status().message(), p256);

  auto no_d = key;
  no_d.d.reset();
  EXPECT_EQ(SignECDSA(no_d, msg).status().message(), "Param D cannot be nil.");

  // A public point off the curve (as a key read from JSON might carry) is refused before use.
  auto off = key;
  off.pub.y = *off.pub.y + BigInt::FromInt(1);
  EXPECT_EQ(VerifyECDSA(off.pub, der, msg).status().message(), sm2::kErrPointNotOnCurve.text);
  EXPECT_FALSE(SignECDSA(off, msg).ok());

  // D = N − 1 is refused, even with its matching public point.
  auto last = key;
  last.d = N() - BigInt::FromInt(1);
  // (N − 1)·G = −G, whose coordinates are (Gx, P − Gy). The pair is therefore consistent, and only
  // the range of D can cause the refusal.
  last.pub.x = keys::FromSm2Int(sm2::P256Sm2().Params().Gx);
  last.pub.y = keys::FromSm2Int(sm2::P256Sm2().Params().P - sm2::P256Sm2().Params().Gy);
  EXPECT_EQ(SignECDSA(last, msg).status().message(), sm2::kErrBadPrivateKey.text);
  // A D that does not belong to the public point is refused.
  auto other = *GenerateKeyBySeed("seed three");
  auto mixed = key;
  mixed.d = other.d;
  // D and the point are each valid alone, so it is the comparison with D·G that fails.
  EXPECT_FALSE(SignECDSA(mixed, msg).ok());
}

TEST(GmSignTest, KeyFromSeed) {
  auto a = *GenerateKeyBySeed("same seed");
  auto b = *GenerateKeyBySeed("same seed");
  EXPECT_EQ(*a.d, *b.d);
  EXPECT_EQ(*a.pub.x, *b.pub.x);
  EXPECT_EQ(a.pub.curve, "SM2-P-256");
  // (N − 1) mod (N − 1) is 0, so D becomes 1 and the public point is the generator itself.
  auto one = *GenerateKeyBySeed((N() - BigInt::FromInt(1)).ToBytes());
  EXPECT_EQ(*one.d, BigInt::FromInt(1));
  EXPECT_EQ(keys::ToSm2Int(*one.pub.x), sm2::P256Sm2().Params().Gx);
  EXPECT_TRUE(GenerateKeyBySeed("").ok());
  // The one residue that would give D = N − 1.
  EXPECT_EQ(GenerateKeyBySeed((N() - BigInt::FromInt(2)).ToBytes()).status().message(),
            sm2::kErrBadPrivateKey.text);
}

}  // namespace
}  // namespace qchain::gm::sign
