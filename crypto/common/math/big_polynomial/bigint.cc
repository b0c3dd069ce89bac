/*
 * Wraps one owned OpenSSL BIGNUM per object and keeps that pointer non-null from construction to
 * destruction, even in a moved-from object, so no method tests it. Construction and copying abort
 * when allocation fails. Arithmetic writes into a fresh result and leaves its operands alone;
 * multiplication, reduction and inversion also create a scratch context for the duration of the
 * call. Conversions to bytes drop the sign, while decimal text keeps it.
 */
#include "crypto/common/math/big_polynomial/bigint.h"

#include <openssl/bn.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace qchain::crypto::big_polynomial {
namespace {

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;

BIGNUM* NewOrDie() {
  BIGNUM* bn = BN_new();
  if (bn == nullptr) std::abort();  // the allocator itself failed
  return bn;
}

CtxPtr NewCtx() {
  CtxPtr ctx(BN_CTX_new());
  if (!ctx) std::abort();
  return ctx;
}

}  // namespace

BigInt::BigInt() : bn_(NewOrDie()) {}
// Wipes the digits before releasing them, which plain BN_free does not promise.
BigInt::~BigInt() { BN_clear_free(bn_); }
BigInt::BigInt(const BigInt& other) : bn_(BN_dup(other.bn_)) {
  if (bn_ == nullptr) std::abort();
}
// Swaps with a new zero so that the source stays a usable number. The cost is one allocation per
// move.
BigInt::BigInt(BigInt&& other) noexcept : bn_(NewOrDie()) { std::swap(bn_, other.bn_); }
BigInt& BigInt::operator=(const BigInt& other) {
  if (this != &other && BN_copy(bn_, other.bn_) == nullptr) std::abort();
  return *this;
}
BigInt& BigInt::operator=(BigInt&& other) noexcept {
  // The source receives this object's old value, which therefore stays in memory until the source
  // is destroyed or overwritten.
  std::swap(bn_, other.bn_);
  return *this;
}

BigInt BigInt::FromInt(int64_t v) {
  BigInt r;
  // Negating INT64_MIN directly would overflow. Adding one first avoids that: -5 gives 4 + 1 = 5,
  // and INT64_MIN gives 9223372036854775807 + 1 in unsigned arithmetic.
  uint64_t mag = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  BN_set_word(r.bn_, mag);
  if (v < 0) BN_set_negative(r.bn_, 1);
  return r;
}

BigInt BigInt::FromBytes(std::string_view be) {
  BigInt r;
  if (!be.empty()) {
    BN_bin2bn(reinterpret_cast<const unsigned char*>(be.data()), static_cast<int>(be.size()),
              r.bn_);
  }
  return r;
}

Result<BigInt> BigInt::FromDecimal(std::string_view text) {
  size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
  // Rejects both the empty text and a lone "-".
  if (i == text.size()) return kErrBadDecimal;
  // BN_dec2bn stops at the first non-digit and accepts what came before, so "12x" would be read as
  // 12 without this loop.
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return kErrBadDecimal;
  }
  std::string digits(text.substr(i));
  BIGNUM* bn = nullptr;
  if (BN_dec2bn(&bn, digits.c_str()) == 0 || bn == nullptr) return kErrBadDecimal;
  BigInt r;
  // Releases the zero made by the constructor before r takes over the parsed number.
  BN_free(r.bn_);
  r.bn_ = bn;
  if (i == 1 && !r.IsZero()) BN_set_negative(r.bn_, 1);
  return r;
}

std::string BigInt::ToBytes() const {
  std::string out(BN_num_bytes(bn_), '\0');
  if (!out.empty()) BN_bn2bin(bn_, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

bool BigInt::ToPaddedBytes(size_t n, std::string* out) const {
  // Tested before the write, so out keeps its content on failure. The value 258 with n = 4 gives
  // 00 00 01 02, and with n = 1 it gives false.
  if (static_cast<size_t>(BN_num_bytes(bn_)) > n) return false;
  out->assign(n, '\0');
  if (n > 0) BN_bn2binpad(bn_, reinterpret_cast<unsigned char*>(out->data()), static_cast<int>(n));
  return true;
}

std::string BigInt::ToDecimal() const {
  char* s = BN_bn2dec(bn_);
  if (s == nullptr) std::abort();
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

bool BigInt::IsZero() const { return BN_is_zero(bn_); }
bool BigInt::IsNegative() const { return BN_is_negative(bn_) != 0; }
int BigInt::BitLength() const { return BN_num_bits(bn_); }
int BigInt::Cmp(const BigInt& o) const { return BN_cmp(bn_, o.bn_); }

BigInt BigInt::Neg() const {
  BigInt r(*this);
  if (!r.IsZero()) BN_set_negative(r.bn_, !IsNegative());
  return r;
}

BigInt BigInt::operator+(const BigInt& o) const {
  BigInt r;
  BN_add(r.bn_, bn_, o.bn_);
  return r;
}
BigInt BigInt::operator-(const BigInt& o) const {
  BigInt r;
  BN_sub(r.bn_, bn_, o.bn_);
  return r;
}
BigInt BigInt::operator*(const BigInt& o) const {
  CtxPtr ctx = NewCtx();
  BigInt r;
  BN_mul(r.bn_, bn_, o.bn_, ctx.get());
  return r;
}
BigInt BigInt::Mod(const BigInt& m) const {
  CtxPtr ctx = NewCtx();
  BigInt r;
  // BN_nnmod keeps the result in 0 to m - 1 for negative values too: -3 modulo 7 is 4, where
  // BN_mod would give -3.
  BN_nnmod(r.bn_, bn_, m.bn_, ctx.get());
  return r;
}

std::optional<BigInt> ModInverse(const BigInt& a, const BigInt& m) {
  CtxPtr ctx = NewCtx();
  BigInt reduced = a.Mod(m);
  BIGNUM* inv = BN_mod_inverse(nullptr, reduced.bn(), m.bn(), ctx.get());
  // Null means that a and m share a factor, as with 14 modulo 7, or that OpenSSL failed; the
  // caller cannot tell which.
  if (inv == nullptr) return std::nullopt;
  BigInt r = BigInt::FromInt(0);
  BN_copy(const_cast<BIGNUM*>(r.bn()), inv);
  BN_clear_free(inv);
  return r;
}

}  // namespace qchain::crypto::big_polynomial
