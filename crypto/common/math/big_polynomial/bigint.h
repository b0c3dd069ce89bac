// Arbitrary-precision signed integers over OpenSSL BIGNUM, with value semantics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/status.h"

typedef struct bignum_st BIGNUM;

namespace qchain::crypto::big_polynomial {

inline constexpr ErrorCode kErrBadDecimal{"invalid decimal integer"};

// The value is cleared from memory when the object dies, so it may hold secret scalars.
class BigInt {
 public:
  BigInt();  // zero
  ~BigInt();
  BigInt(const BigInt& other);
  BigInt(BigInt&& other) noexcept;
  BigInt& operator=(const BigInt& other);
  BigInt& operator=(BigInt&& other) noexcept;

  static BigInt FromInt(int64_t v);
  // The unsigned big-endian value of all the bytes (empty is zero).
  static BigInt FromBytes(std::string_view be);
  // Decimal digits with an optional leading '-'; nothing else is accepted.
  static Result<BigInt> FromDecimal(std::string_view text);

  // The minimal big-endian bytes of the magnitude (zero gives the empty string).
  std::string ToBytes() const;
  // The magnitude as exactly n big-endian bytes; false when it does not fit.
  bool ToPaddedBytes(size_t n, std::string* out) const;
  std::string ToDecimal() const;

  bool IsZero() const;
  bool IsNegative() const;
  int BitLength() const;
  int Cmp(const BigInt& o) const;
  BigInt Neg() const;

  BigInt operator+(const BigInt& o) const;
  BigInt operator-(const BigInt& o) const;
  BigInt operator*(const BigInt& o) const;
  // The non-negative residue modulo m (m > 0).
  BigInt Mod(const BigInt& m) const;

  bool operator==(const BigInt& o) const { return Cmp(o) == 0; }
  bool operator!=(const BigInt& o) const { return Cmp(o) != 0; }
  bool operator<(const BigInt& o) const { return Cmp(o) < 0; }

  const BIGNUM* bn() const { return bn_; }

 private:
  BIGNUM* bn_;
};

// The inverse of a modulo m, or nullopt when none exists.
std::optional<BigInt> ModInverse(const BigInt& a, const BigInt& m);

}  // namespace qchain::crypto::big_polynomial
