// Arbitrary-precision signed integers over OpenSSL's BIGNUM, and RAII owners of OpenSSL objects.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/utils/status.h"

namespace qchain::crypto::math {

struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct EcPointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct EcGroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointFree>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, EcGroupFree>;

// A fresh BIGNUM / BN_CTX; aborts only when the allocator itself fails.
BnPtr NewBn();
BnCtxPtr NewBnCtx();

// A signed integer of any size with value semantics. The value is cleared from memory when
// the object dies, so it may hold secret scalars.
class BigInt {
 public:
  BigInt();  // zero
  BigInt(const BigInt& o);
  BigInt& operator=(const BigInt& o);
  BigInt(BigInt&&) noexcept = default;
  BigInt& operator=(BigInt&&) noexcept = default;
  explicit BigInt(BnPtr bn) : bn_(std::move(bn)) {}

  static BigInt FromInt(int64_t v);
  // The unsigned big-endian value of all the bytes (empty = 0).
  static BigInt FromBytes(std::string_view be);
  // Decimal digits with an optional leading '-'; nothing else is accepted.
  static Result<BigInt> FromDecimal(std::string_view text);

  std::string ToDecimal() const;
  // Minimal big-endian bytes of the magnitude (zero gives the empty string).
  std::string ToBytes() const;
  // The magnitude as exactly n big-endian bytes; false when it does not fit.
  bool ToPaddedBytes(size_t n, std::string* out) const;

  bool IsZero() const { return BN_is_zero(bn_.get()); }
  bool IsNegative() const { return BN_is_negative(bn_.get()); }
  int BitLength() const { return BN_num_bits(bn_.get()); }
  int Cmp(const BigInt& o) const { return BN_cmp(bn_.get(), o.bn_.get()); }
  BigInt Abs() const;
  BigInt Neg() const;

  BigInt operator+(const BigInt& o) const;
  BigInt operator-(const BigInt& o) const;
  BigInt operator*(const BigInt& o) const;
  // The non-negative residue modulo m (m > 0).
  BigInt Mod(const BigInt& m) const;
  // Integer quotient (truncated), for non-negative operands.
  BigInt Div(const BigInt& d) const;

  bool operator==(const BigInt& o) const { return Cmp(o) == 0; }
  bool operator!=(const BigInt& o) const { return Cmp(o) != 0; }
  bool operator<(const BigInt& o) const { return Cmp(o) < 0; }

  const BIGNUM* bn() const { return bn_.get(); }
  BIGNUM* mutable_bn() { return bn_.get(); }

 private:
  BnPtr bn_;
};

}  // namespace qchain::crypto::math
