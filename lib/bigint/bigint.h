// Arbitrary-precision signed integers over OpenSSL's BIGNUM.
//
// Amounts of the native token are non-negative integers of any size: minimal big-endian
// bytes in ledger records (empty for zero), decimal text in configuration and APIs.
// BigInt is a value type (copyable, movable); a moved-from value reads as zero. Zero made by
// the default constructor allocates nothing.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/status.h"

struct bignum_st;

namespace qchain::bigint {

inline constexpr ErrorCode kErrBadDecimal{"invalid decimal integer"};
inline constexpr ErrorCode kErrDivisionByZero{"division by zero"};

class BigInt {
 public:
  BigInt();           // zero
  BigInt(int64_t v);  // NOLINT(google-explicit-constructor)
  BigInt(const BigInt& o);
  BigInt(BigInt&& o) noexcept;
  BigInt& operator=(const BigInt& o);
  BigInt& operator=(BigInt&& o) noexcept;
  ~BigInt();

  // Decimal text: an optional "+" or "-" then one or more ASCII digits, nothing else
  // (no spaces, no underscores, no base prefix). Leading zeros are accepted.
  static Result<BigInt> FromDecimal(std::string_view text);
  // Like FromDecimal, but gives nullopt instead of an error.
  static std::optional<BigInt> ParseDecimal(std::string_view text);
  // Unsigned big-endian bytes of any length (leading zeros allowed); empty is zero.
  static BigInt FromBytes(std::string_view be);

  // Decimal text with a leading "-" when negative; "0" for zero.
  std::string ToDecimal() const;
  // Minimal unsigned big-endian bytes of the absolute value; empty for zero.
  std::string ToBytes() const;
  // The value when it fits a signed 64-bit integer.
  std::optional<int64_t> ToInt64() const;

  int Sign() const;  // -1, 0 or 1
  bool IsZero() const { return Sign() == 0; }
  bool IsNegative() const { return Sign() < 0; }

  BigInt operator+(const BigInt& o) const;
  BigInt operator-(const BigInt& o) const;
  BigInt operator*(const BigInt& o) const;
  BigInt operator-() const;
  // In place: no new value is made.
  BigInt& operator+=(const BigInt& o);
  BigInt& operator-=(const BigInt& o);
  BigInt& operator*=(const BigInt& o) { return *this = *this * o; }

  // Truncated division: the quotient rounds toward zero, the remainder has the sign of the
  // dividend (C++ semantics). A zero divisor is an error.
  Result<BigInt> Quo(const BigInt& d) const;
  Result<BigInt> Rem(const BigInt& d) const;
  // Euclidean division: the remainder is never negative and Div * d + Mod == *this.
  Result<BigInt> Div(const BigInt& d) const;
  Result<BigInt> Mod(const BigInt& d) const;

  int Compare(const BigInt& o) const;  // -1, 0, 1
  friend bool operator==(const BigInt& a, const BigInt& b) { return a.Compare(b) == 0; }
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
    return a.Compare(b) <=> 0;
  }

 private:
  struct Adopt {};
  BigInt(Adopt, bignum_st* owned);
  const bignum_st* get() const;  // never null
  bignum_st* mut();              // never null: makes the number of a zero that has none
  struct Free {
    void operator()(bignum_st* b) const;
  };
  std::unique_ptr<bignum_st, Free> bn_;
};

}  // namespace qchain::bigint
