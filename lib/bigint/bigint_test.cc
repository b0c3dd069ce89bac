/*
 * Checks BigInt from the outside: text and byte conversions, the signed 64-bit limits, arithmetic,
 * ordering, and copy and move behaviour. The conversion and division tests run tables that print
 * the case on failure, so a new case is usually one more row. Results come back mostly through
 * ToDecimal or ToInt64, so a break there shows up in the arithmetic tests too. The tests share no
 * state, but in the move tests later lines rely on values that earlier ones emptied.
 */
#include "lib/bigint/bigint.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/utils/hex.h"

namespace qchain::bigint {
namespace {

std::string Hex(const std::string& b) { return utils::HexEncode(b); }

TEST(BigIntTest, DecimalTextRoundTrips) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},                                       // no negative zero
      {"+17", "17"},                                     // explicit plus sign
      {"000123", "123"},                                 // leading zeros dropped
      {"-9223372036854775809", "-9223372036854775809"},  // below int64
      {"18446744073709551615", "18446744073709551615"},  // 2^64 - 1, the widest word
      {"-18446744073709551615", "-18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},  // 2^64, past a word
      {"-18446744073709551616", "-18446744073709551616"},
      {"123456789012345678901234567890123456789", "123456789012345678901234567890123456789"},
      {"", nullptr},
      {"-", nullptr},
      {"12a", nullptr},    // trailing letter
      {" 12", nullptr},    // no white space
      {"1_000", nullptr},  // no separators
      {"0x10", nullptr},   // no base prefix
      {"1.5", nullptr},
  };
  for (const auto& c : cases) {
    auto v = BigInt::FromDecimal(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(v.ok()) << c.in;
      // EXPECT_FALSE does not stop the test, so the status is read only when there really is an
      // error.
      if (!v.ok()) {
        EXPECT_TRUE(v.status().Is(kErrBadDecimal)) << c.in;
      }
      EXPECT_FALSE(BigInt::ParseDecimal(c.in).has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(v->ToDecimal(), c.out) << c.in;
  }
}

TEST(BigIntTest, MinimalBigEndianBytes) {
  struct Case {
    const char* dec;
    const char* hex;
  } cases[] = {
      {"0", ""},  // zero is the empty string
      {"1", "01"},
      {"100", "64"},
      {"255", "ff"},
      {"256", "0100"},
      {"18446744073709551616", "010000000000000000"},  // 2^64, nine bytes
  };
  for (const auto& c : cases) {
    BigInt v = *BigInt::FromDecimal(c.dec);
    EXPECT_EQ(Hex(v.ToBytes()), c.hex) << c.dec;
    // Negative values keep only the magnitude in bytes.
    EXPECT_EQ(Hex((-v).ToBytes()), c.hex) << c.dec;
  }
  // The length is explicit because a C string would end at the first NUL byte. The four bytes 00
  // 00 01 00 read as 1 * 256.
  EXPECT_EQ(BigInt::FromBytes(std::string("\x00\x00\x01\x00", 4)).ToDecimal(), "256");
  EXPECT_TRUE(BigInt::FromBytes("").IsZero());
}

TEST(BigIntTest, Int64Boundaries) {
  // The magnitude here is 2^63, one more than INT64_MAX, so it cannot be reached by negating an
  // int64_t.
  EXPECT_EQ(BigInt(INT64_MIN).ToDecimal(), "-9223372036854775808");
  EXPECT_EQ(BigInt(INT64_MAX).ToDecimal(), "9223372036854775807");
  EXPECT_EQ(BigInt(-1).ToDecimal(), "-1");
  EXPECT_EQ(BigInt(INT64_MIN).ToInt64(), INT64_MIN);
  EXPECT_EQ(BigInt(INT64_MAX).ToInt64(), INT64_MAX);
  // One step past either end must give nullopt, not a wrapped value. The sum itself is a BigInt,
  // since 1 converts implicitly.
  EXPECT_FALSE((BigInt(INT64_MAX) + 1).ToInt64().has_value());
  EXPECT_FALSE((BigInt(INT64_MIN) - 1).ToInt64().has_value());
  EXPECT_EQ(BigInt(0).ToInt64(), 0);
}

TEST(BigIntTest, Arithmetic) {
  BigInt big = *BigInt::FromDecimal("340282366920938463463374607431768211456");  // 2^128
  EXPECT_EQ((big + 1).ToDecimal(), "340282366920938463463374607431768211457");
  EXPECT_EQ((BigInt(3) - 5).ToDecimal(), "-2");
  EXPECT_EQ((big * big).ToDecimal(),
            "115792089237316195423570985008687907853269984665640564039457584007913129639936");
  EXPECT_EQ(big.Quo(BigInt(1) + 0)->ToDecimal(), big.ToDecimal());
  EXPECT_TRUE(big.Quo(0).status().Is(kErrDivisionByZero));
  EXPECT_TRUE(big.Mod(0).status().Is(kErrDivisionByZero));

  // Truncated and Euclidean division differ only for negative operands.
  struct Case {
    // In every row quo * d + rem and div * d + mod give back a. For -7 and 2, -3 * 2 - 1 and -4 *
    // 2 + 1 are both -7.
    int64_t a, d, quo, rem, div, mod;
  } cases[] = {
      {7, 2, 3, 1, 3, 1},    {-7, 2, -3, -1, -4, 1}, {7, -2, -3, 1, -3, 1},
      {-7, -2, 3, -1, 4, 1}, {6, 3, 2, 0, 2, 0},
  };
  for (const auto& c : cases) {
    BigInt a(c.a), d(c.d);
    EXPECT_EQ(*a.Quo(d)->ToInt64(), c.quo) << c.a << "/" << c.d;
    EXPECT_EQ(*a.Rem(d)->ToInt64(), c.rem) << c.a << "%" << c.d;
    EXPECT_EQ(*a.Div(d)->ToInt64(), c.div) << c.a << " div " << c.d;
    EXPECT_EQ(*a.Mod(d)->ToInt64(), c.mod) << c.a << " mod " << c.d;
  }
}

TEST(BigIntTest, CompareAndValueSemantics) {
  BigInt a(5), b(7);
  EXPECT_LT(a, b);
  EXPECT_GT(b, a);
  EXPECT_EQ(a, BigInt(5));
  // Both are negative, so comparing magnitudes alone would get the order backwards.
  EXPECT_LT(BigInt(-8), BigInt(-7));
  BigInt c = a;
  c += 1;
  EXPECT_EQ(a, BigInt(5));  // copies are independent
  EXPECT_EQ(c, BigInt(6));
  BigInt moved = std::move(c);
  EXPECT_EQ(moved, BigInt(6));
  EXPECT_TRUE(c.IsZero());  // NOLINT(bugprone-use-after-move): moved-from reads as zero
  c = moved;
  EXPECT_EQ(c, BigInt(6));
  EXPECT_EQ(BigInt(-3).Sign(), -1);
  EXPECT_EQ(BigInt(0).Sign(), 0);
}

// Adding and subtracting in place: onto itself, onto and from a moved-from value, across
// zero and past one machine word.
TEST(BigIntTest, InPlaceAddAndSubtract) {
  BigInt x(21);
  const BigInt& self = x;  // the same value through a second name
  // Operand and destination are one object, so the addition must not spoil its operand midway: 21
  // + 21 is 42, and 42 - 42 below is 0.
  x += self;
  EXPECT_EQ(x, BigInt(42));
  x -= self;
  EXPECT_TRUE(x.IsZero());
  BigInt gone(9);
  BigInt keep = std::move(gone);
  gone += BigInt(4);  // NOLINT(bugprone-use-after-move): moved-from reads as zero
  EXPECT_EQ(gone, BigInt(4));
  BigInt other = std::move(keep);
  keep -= BigInt(3);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(keep, BigInt(-3));
  BigInt empty = std::move(other);
  x = BigInt(5);
  // The 9 in other has moved on to empty, so other counts as zero and x stays 5.
  x += other;  // NOLINT(bugprone-use-after-move)
  x -= other;  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(x, BigInt(5));
  BigInt big(INT64_MAX);
  big += BigInt(INT64_MAX);
  // Twice 2^63 - 1 is 2^64 - 2, still within 64 unsigned bits; taking away 2^64 - 1 next crosses
  // zero to -1.
  EXPECT_EQ(big.ToDecimal(), "18446744073709551614");
  big -= *BigInt::FromDecimal("18446744073709551615");
  EXPECT_EQ(big, BigInt(-1));
  // The 9 came from gone through keep and other, and later use of those emptied values must not
  // disturb it.
  EXPECT_EQ(empty, BigInt(9));
}

}  // namespace
}  // namespace qchain::bigint
