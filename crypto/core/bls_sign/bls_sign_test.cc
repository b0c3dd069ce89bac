#include "crypto/core/bls_sign/bls_sign.h"

#include <gtest/gtest.h>

#include "crypto/common/math/bls12381/fields.h"
#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"
#include "lib/json/json.h"
#include "lib/utils/base64.h"

namespace qchain::crypto::bls_sign {
using qchain::Base64Encode;
namespace {

using bls12381::Fp;
using bls12381::Fr;
using bls12381::G1;
using bls12381::G2;

std::string SigJson(std::string_view s) {
  json::Writer w;
  w.BeginObject().Key("S").Bytes(s).EndObject();
  return w.Take();
}

std::string SigBytes(std::string_view json_text) {
  auto v = common::ParseRecord(json_text);
  EXPECT_TRUE(v.ok());
  return *common::ReadBytes(*v, "S");
}

// A point of E(Fp) outside the prime-order subgroup.
G1 PointOffSubgroup() {
  for (uint64_t x = 1;; ++x) {
    Fp fx = Fp::FromU64(x);
    if (auto y = bls12381::Sqrt(fx.Square() * fx + Fp::FromU64(4))) {
      G1 p(fx, *y, Fp::One());
      if (!p.InSubgroup()) return p;
    }
  }
}

TEST(BlsSignTest, SignAndVerify) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp.ok());
  auto other = GenerateKeyPair();
  ASSERT_TRUE(other.ok());
  auto sig = Sign(kp->first, "message");
  ASSERT_TRUE(sig.ok());
  // Deterministic, 96 bytes uncompressed with the three flag bits clear.
  EXPECT_EQ(*Sign(kp->first, "message"), *sig);
  std::string s = SigBytes(*sig);
  ASSERT_EQ(s.size(), 96u);
  EXPECT_EQ(static_cast<uint8_t>(s[0]) & 0xe0, 0);
  EXPECT_EQ(*sig, SigJson(s));

  EXPECT_TRUE(*Verify(kp->second, *sig, "message"));
  EXPECT_FALSE(*Verify(kp->second, *sig, "massage"));
  EXPECT_FALSE(*Verify(other->second, *sig, "message"));
  // The compressed form of the same point verifies too.
  auto point = bls12381::DecodeG1(s);
  ASSERT_TRUE(point.ok());
  EXPECT_TRUE(*Verify(kp->second, SigJson(bls12381::EncodeG1(*point, true)), "message"));
  // The empty message signs like any other.
  EXPECT_TRUE(*Verify(kp->second, *Sign(kp->first, ""), ""));
}

TEST(BlsSignTest, KeysLieInOneToL) {
  for (int i = 0; i < 32; ++i) {
    auto kp = GenerateKeyPair();
    ASSERT_TRUE(kp.ok());
    EXPECT_FALSE(kp->first.x.IsZero());
    EXPECT_TRUE(kp->first.x < KeyRange());
  }
  // L is below r.
  EXPECT_TRUE(KeyRange() < *math::BigInt::FromDecimal(
                               "5243587517512619047944774050818596583769055250052763782260365869993"
                               "8581184513"));
}

TEST(BlsSignTest, MessagePointIsTheHashToCurveNotAMultipleOfG1) {
  // With H(m) = SHA-256(m)·g1 every signature X·H(m) would reveal X·g1 and so sign all
  // messages; the hash to curve has no known discrete logarithm.
  std::string d = hash::HashUsingSha256("message");
  G1 weak = G1::Generator().Mul(Fr::FromBytesReduced(d));
  EXPECT_NE(HashToPoint("message"), weak);
  EXPECT_TRUE(HashToPoint("message").InSubgroup());
  EXPECT_FALSE(HashToPoint("message").IsInfinity());
}

TEST(BlsSignTest, InfinityNeverVerifies) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp.ok());
  std::string inf(96, '\0');
  inf[0] = 0x40;
  auto r = Verify(kp->second, SigJson(inf), "message");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  // A public key at infinity with the signature at infinity satisfies the pairing equation
  // trivially; it is refused.
  r = Verify(PublicKey{G2::Infinity()}, SigJson(inf), "message");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST(BlsSignTest, PrivateKeyRange) {
  for (const char* x :
       {"0", "-5",
        "52435875175126190479447740508185965837690552500527637822603658699938581184513"}) {
    PrivateKey k{*math::BigInt::FromDecimal(x)};
    EXPECT_TRUE(Sign(k, "m").status().Is(kErrPrivateKey)) << x;
  }
}

TEST(BlsSignTest, BadSignaturesAreRefused) {
  auto kp = GenerateKeyPair();
  ASSERT_TRUE(kp.ok());
  std::string good = SigBytes(*Sign(kp->first, "m"));
  G1 off = PointOffSubgroup();
  std::string flagged = good;
  flagged[0] = static_cast<char>(flagged[0] | 0x20);  // sort flag on an uncompressed point
  std::string inf_dirty(96, '\0');
  inf_dirty[0] = 0x40;
  inf_dirty[95] = 1;
  std::string big_x = good;
  for (int i = 0; i < 48; ++i) big_x[i] = static_cast<char>(0x1f);  // x >= p
  std::string compressed_long = good;
  compressed_long[0] = static_cast<char>(compressed_long[0] | 0x80);
  std::string not_on_curve = good;
  not_on_curve[95] = static_cast<char>(not_on_curve[95] ^ 1);
  struct Case {
    const char* what;
    std::string s;
    const ErrorCode* code;
  } cases[] = {
      {"empty", "", &bls12381::kErrPointLength},
      {"short", good.substr(0, 95), &bls12381::kErrPointLength},
      {"long", good + "x", &bls12381::kErrPointLength},
      {"compressed flag on 96 bytes", compressed_long, &bls12381::kErrPointLength},
      {"sort flag uncompressed", flagged, &bls12381::kErrPointFlags},
      {"infinity with data", inf_dirty, &bls12381::kErrPointFlags},
      {"x not below p", big_x, &bls12381::kErrPointCoordinate},
      {"not on curve", not_on_curve, &bls12381::kErrPointNotOnCurve},
      {"off subgroup", bls12381::EncodeG1(off, false), &bls12381::kErrPointNotInSubgroup},
      {"off subgroup compressed", bls12381::EncodeG1(off, true), &bls12381::kErrPointNotInSubgroup},
  };
  for (const Case& c : cases) {
    auto r = Verify(kp->second, SigJson(c.s), "m");
    EXPECT_TRUE(r.status().Is(*c.code)) << c.what << ": " << r.status().ToString();
  }
  // Records that are not JSON of the signature.
  for (const char* text : {"", "[1]", "{\"S\":5}", "{\"S\":\"!!\"}"}) {
    auto r = Verify(kp->second, text, "m");
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.status().Is(kErrUnmarshal));
    EXPECT_EQ(r.status().message().rfind("failed unmashalling bls signature [", 0), 0u)
        << r.status().message();
  }
  // Member names are read in any letter case.
  EXPECT_TRUE(*Verify(kp->second, "{\"s\":\"" + Base64Encode(good) + "\"}", "m"));
}

}  // namespace
}  // namespace qchain::crypto::bls_sign
