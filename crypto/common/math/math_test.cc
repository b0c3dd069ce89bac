/*
 * Checks big-integer conversions, then point arithmetic and the point encoding on P-256. Known
 * values are mixed with group identities, such as G + G = 2·G and N·G = infinity, so that separate
 * routines confirm each other.
 */
#include <gtest/gtest.h>

#include "crypto/common/math/bigint.h"
#include "crypto/common/math/ec.h"

namespace qchain::crypto::math {
namespace {

TEST(BigIntTest, DecimalAndBytes) {
  // The bytes carry no sign, so -256 gives 01 00. The last number is 2^128, a one followed by
  // sixteen zero bytes; strings with zero bytes need explicit lengths.
  struct Case {
    const char* dec;
    std::string bytes;  // minimal magnitude
  } cases[] = {
      {"0", ""},
      {"255", "\xff"},
      {"-256", std::string("\x01\x00", 2)},
      {"340282366920938463463374607431768211456", std::string("\x01", 1) + std::string(16, '\0')},
  };
  for (const auto& c : cases) {
    auto v = BigInt::FromDecimal(c.dec);
    ASSERT_TRUE(v.ok()) << c.dec;
    EXPECT_EQ(v->ToDecimal(), c.dec);
    EXPECT_EQ(v->ToBytes(), c.bytes) << c.dec;
  }
  for (const char* bad : {"", "-", "1.0", "1e3", "+1", " 1", "0x10"}) {
    EXPECT_FALSE(BigInt::FromDecimal(bad).ok()) << bad;
  }
  // The remainder is non-negative: -7 = -2·5 + 3, where C++'s % would give -2.
  EXPECT_EQ(BigInt::FromInt(-7).Mod(BigInt::FromInt(5)), BigInt::FromInt(3));
  std::string out;
  // 256 needs two bytes and does not fit in one; 1 is padded with zeros on the left.
  EXPECT_FALSE(BigInt::FromInt(256).ToPaddedBytes(1, &out));
  EXPECT_TRUE(BigInt::FromInt(1).ToPaddedBytes(3, &out));
  EXPECT_EQ(out, std::string("\0\0\x01", 3));
}

TEST(PointTest, EncodeDecodeAndArithmetic) {
  const Curve& c = P256();
  Point g = ScalarBaseMult(c, BigInt::FromInt(1));
  Point two = ScalarBaseMult(c, BigInt::FromInt(2));
  EXPECT_EQ(*Add(c, g, g), two);
  EXPECT_EQ(*ScalarMult(c, g, BigInt::FromInt(2)), two);
  EXPECT_TRUE(Add(c, g, Negate(c, g))->IsInfinity());
  EXPECT_EQ(*Add(c, Point{}, g), g);
  EXPECT_TRUE(ScalarBaseMult(c, c.N()).IsInfinity());
  std::string enc;
  ASSERT_TRUE(EncodePoint(c, g, &enc));
  // One tag byte, then 32 bytes each for x and y.
  ASSERT_EQ(enc.size(), 65u);
  EXPECT_EQ(*DecodePoint(c, enc), g);
  std::string off = enc;
  // Flipping the lowest bit changes y by one while x stays, which takes the point off the curve.
  off[64] ^= 1;
  std::string compressed = enc;
  // The tag 0x02 announces a compressed point, but the length is still that of an uncompressed
  // one.
  compressed[0] = 0x02;
  for (const std::string& bad : {off, compressed, enc.substr(0, 64), enc + "x", std::string()}) {
    EXPECT_FALSE(DecodePoint(c, bad).ok());
  }
  Point not_on{g.x, g.y + BigInt::FromInt(1)};
  EXPECT_FALSE(IsOnCurve(c, not_on));
  EXPECT_FALSE(Add(c, g, not_on).ok());
  EXPECT_EQ(CurveByName("P-256"), &c);
  EXPECT_EQ(CurveByName("SM2-P-256"), nullptr);
  // secp256k1: D = 1 gives its own generator.
  Point k1 = ScalarBaseMult(Secp256k1(), BigInt::FromInt(1));
  EXPECT_EQ(k1.x.ToDecimal(),
            "55066263022277343669578718895168534326250603453777594175500187360389116729240");
}

}  // namespace
}  // namespace qchain::crypto::math
