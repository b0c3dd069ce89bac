/*
 * Implements signed big-integer arithmetic by allocating a fresh BIGNUM for each result and
 * letting OpenSSL fill it, so operands stay unchanged. Multiplication, reduction and division also
 * borrow a scratch BN_CTX that lives for one call. The byte conversions carry the magnitude alone;
 * the decimal form keeps the sign. A moved-from value holds a null pointer and must be assigned
 * before it is used again.
 */
#include "crypto/common/math/bigint.h"

#include <cstdlib>

namespace qchain::crypto::math {

BnPtr NewBn() {
  BIGNUM* b = BN_new();
  if (b == nullptr) std::abort();
  return BnPtr(b);
}

BnCtxPtr NewBnCtx() {
  BN_CTX* c = BN_CTX_new();
  if (c == nullptr) std::abort();
  return BnCtxPtr(c);
}

BigInt::BigInt() : bn_(NewBn()) {}

BigInt::BigInt(const BigInt& o) : bn_(NewBn()) { BN_copy(bn_.get(), o.bn_.get()); }

BigInt& BigInt::operator=(const BigInt& o) {
  if (this != &o) {
    // A moved-from target has no BIGNUM, and BN_copy needs an existing destination.
    if (!bn_) bn_ = NewBn();
    BN_copy(bn_.get(), o.bn_.get());
  }
  return *this;
}

BigInt BigInt::FromInt(int64_t v) {
  BigInt r;
  // Negating in unsigned arithmetic avoids signed overflow: INT64_MIN gives 2^63.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  BN_set_word(r.bn_.get(), mag);
  if (v < 0) BN_set_negative(r.bn_.get(), 1);
  return r;
}

BigInt BigInt::FromBytes(std::string_view be) {
  BigInt r;
  BN_bin2bn(reinterpret_cast<const unsigned char*>(be.data()), static_cast<int>(be.size()),
            r.bn_.get());
  return r;
}

Result<BigInt> BigInt::FromDecimal(std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  // Checked after the sign is stripped, so a lone "-" is refused; the cap bounds the conversion's
  // cost.
  if (digits.empty() || digits.size() > 100000) return Status::Error("invalid decimal integer");
  for (char c : digits) {
    if (c < '0' || c > '9') return Status::Error("invalid decimal integer");
  }
  std::string s(digits);
  // Starting from null makes BN_dec2bn allocate the number, which r then owns.
  BIGNUM* b = nullptr;
  if (BN_dec2bn(&b, s.c_str()) == 0 || b == nullptr) {
    return Status::Error("invalid decimal integer");
  }
  BigInt r{BnPtr(b)};
  // "-0" becomes plain zero.
  if (neg && !r.IsZero()) BN_set_negative(r.bn_.get(), 1);
  return r;
}

std::string BigInt::ToDecimal() const {
  char* s = BN_bn2dec(bn_.get());
  if (s == nullptr) std::abort();
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

std::string BigInt::ToBytes() const {
  std::string out(static_cast<size_t>(BN_num_bytes(bn_.get())), '\0');
  BN_bn2bin(bn_.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

bool BigInt::ToPaddedBytes(size_t n, std::string* out) const {
  // On failure out is left untouched: 256 needs two bytes, so n = 1 returns false.
  if (static_cast<size_t>(BN_num_bytes(bn_.get())) > n) return false;
  out->assign(n, '\0');
  BN_bn2binpad(bn_.get(), reinterpret_cast<unsigned char*>(out->data()), static_cast<int>(n));
  return true;
}

BigInt BigInt::Abs() const {
  BigInt r(*this);
  BN_set_negative(r.bn_.get(), 0);
  return r;
}

BigInt BigInt::Neg() const {
  BigInt r(*this);
  if (!r.IsZero()) BN_set_negative(r.bn_.get(), !IsNegative());
  return r;
}

BigInt BigInt::operator+(const BigInt& o) const {
  BigInt r;
  BN_add(r.bn_.get(), bn_.get(), o.bn_.get());
  return r;
}

BigInt BigInt::operator-(const BigInt& o) const {
  BigInt r;
  BN_sub(r.bn_.get(), bn_.get(), o.bn_.get());
  return r;
}

BigInt BigInt::operator*(const BigInt& o) const {
  BigInt r;
  BnCtxPtr ctx = NewBnCtx();
  BN_mul(r.bn_.get(), bn_.get(), o.bn_.get(), ctx.get());
  return r;
}

BigInt BigInt::Mod(const BigInt& m) const {
  BigInt r;
  BnCtxPtr ctx = NewBnCtx();
  // Unlike a truncated remainder, the result is never negative: -7 mod 3 gives 2, not -1.
  BN_nnmod(r.bn_.get(), bn_.get(), m.bn_.get(), ctx.get());
  return r;
}

BigInt BigInt::Div(const BigInt& d) const {
  BigInt r;
  BnCtxPtr ctx = NewBnCtx();
  // The null argument discards the remainder: 7 / 2 gives 3.
  BN_div(r.bn_.get(), nullptr, bn_.get(), d.bn_.get(), ctx.get());
  return r;
}

}  // namespace qchain::crypto::math
