/*
 * Signed integers of any size on top of OpenSSL's BIGNUM. A BigInt owns at most one BIGNUM, and a
 * null pointer means zero: reads go through get(), which lends a shared zero, and writes go
 * through mut(), which allocates first. Failed OpenSSL allocations and arithmetic abort, while bad
 * text, a zero divisor or a value too wide for int64 is reported to the caller.
 */
#include "lib/bigint/bigint.h"

#include <openssl/bn.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace qchain::bigint {
namespace {

// Allocation failures of OpenSSL are out-of-memory conditions; like operator new, stop.
BIGNUM* Checked(BIGNUM* b) {
  if (b == nullptr) std::abort();
  return b;
}

void Check(int rc) {
  if (rc != 1) std::abort();
}

struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

Ctx NewCtx() {
  BN_CTX* c = BN_CTX_new();
  if (c == nullptr) std::abort();
  return Ctx(c);
}

}  // namespace

void BigInt::Free::operator()(bignum_st* b) const { BN_free(b); }

// Zero holds no number until it is changed in place.
BigInt::BigInt() = default;
BigInt::BigInt(Adopt, bignum_st* owned) : bn_(owned) {}

BigInt::BigInt(int64_t v) : bn_(Checked(BN_new())) {
  // Magnitude computed in unsigned arithmetic so INT64_MIN is representable.
  uint64_t mag = v < 0 ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  unsigned char be[8];
  for (int i = 7; i >= 0; --i) {
    // Filled from the last byte backwards because BN_bin2bn reads the most significant byte first;
    // 258 ends in 0x01 0x02.
    be[i] = static_cast<unsigned char>(mag & 0xff);
    mag >>= 8;
  }
  Checked(BN_bin2bn(be, sizeof be, bn_.get()));
  BN_set_negative(bn_.get(), v < 0 ? 1 : 0);
}

const bignum_st* BigInt::get() const {
  // Made once on first use and not freed, so it can still be read during program exit. It is
  // shared by all zeros and must not be written to.
  static const BIGNUM* const kZero = Checked(BN_new());
  return bn_ ? bn_.get() : kZero;
}

bignum_st* BigInt::mut() {
  if (!bn_) bn_.reset(Checked(BN_new()));
  return bn_.get();
}

BigInt::BigInt(const BigInt& o) : bn_(o.bn_ ? Checked(BN_dup(o.bn_.get())) : nullptr) {}

// The source is left with a null pointer, so it reads as zero afterwards.
BigInt::BigInt(BigInt&& o) noexcept : bn_(std::move(o.bn_)) {}

BigInt& BigInt::operator=(const BigInt& o) {
  if (this == &o) return *this;
  if (!o.bn_) {
    bn_.reset();
  } else if (bn_) {
    Checked(BN_copy(bn_.get(), o.bn_.get()));  // into the number already held
  } else {
    bn_.reset(Checked(BN_dup(o.bn_.get())));
  }
  return *this;
}

BigInt& BigInt::operator=(BigInt&& o) noexcept {
  bn_ = std::move(o.bn_);
  return *this;
}

BigInt::~BigInt() = default;

std::optional<BigInt> BigInt::ParseDecimal(std::string_view text) {
  bool neg = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // BN_dec2bn needs a terminated string, which a string_view does not promise.
  std::string z(digits);
  BIGNUM* b = nullptr;
  // The return value is the number of digits read, so anything other than the full length is a
  // failure.
  if (BN_dec2bn(&b, z.c_str()) != static_cast<int>(z.size()) || b == nullptr) {
    BN_free(b);
    return std::nullopt;
  }
  BigInt out(Adopt{}, b);
  // The sign is skipped for zero, so "-0" parses to plain 0. b is still valid here because out now
  // owns it.
  if (!BN_is_zero(b)) BN_set_negative(b, neg ? 1 : 0);
  return out;
}

Result<BigInt> BigInt::FromDecimal(std::string_view text) {
  auto v = ParseDecimal(text);
  if (!v) return Status::Error(kErrBadDecimal, std::string(text));
  return std::move(*v);
}

BigInt BigInt::FromBytes(std::string_view be) {
  return BigInt(Adopt{}, Checked(BN_bin2bn(reinterpret_cast<const unsigned char*>(be.data()),
                                           static_cast<int>(be.size()), nullptr)));
}

std::string BigInt::ToDecimal() const {
  // A magnitude of one word is printed without OpenSSL's allocations.
  if (BN_num_bits(get()) <= static_cast<int>(8 * sizeof(BN_ULONG))) {
    const uint64_t mag = BN_get_word(get());
    // Room for a sign and the 20 digits of the largest 64-bit value.
    char buf[24];
    char* p = buf;
    if (BN_is_negative(get()) && mag != 0) *p++ = '-';
    return std::string(buf, std::to_chars(p, buf + sizeof buf, mag).ptr);
  }
  char* s = BN_bn2dec(get());
  if (s == nullptr) std::abort();
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

std::string BigInt::ToBytes() const {
  // The sign is not written: 5 and -5 both give the byte 0x05, and zero gives an empty string.
  std::string out(static_cast<size_t>(BN_num_bytes(get())), '\0');
  BN_bn2bin(get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::optional<int64_t> BigInt::ToInt64() const {
  if (BN_num_bytes(get()) > 8) return std::nullopt;
  unsigned char be[8] = {0};
  // Pads with zeros on the left, so shorter numbers fold correctly in the loop below.
  BN_bn2binpad(get(), be, sizeof be);
  uint64_t mag = 0;
  for (unsigned char c : be) mag = (mag << 8) | c;
  if (BN_is_negative(get())) {
    // A magnitude of exactly 2^63 is allowed on the negative side alone, where it is INT64_MIN.
    if (mag > (uint64_t{1} << 63)) return std::nullopt;
    return static_cast<int64_t>(~mag + 1);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

int BigInt::Sign() const {
  if (BN_is_zero(get())) return 0;
  return BN_is_negative(get()) ? -1 : 1;
}

BigInt BigInt::operator+(const BigInt& o) const {
  BigInt r;
  Check(BN_add(r.mut(), get(), o.get()));
  return r;
}

BigInt BigInt::operator-(const BigInt& o) const {
  BigInt r;
  Check(BN_sub(r.mut(), get(), o.get()));
  return r;
}

BigInt& BigInt::operator+=(const BigInt& o) {
  bignum_st* r = mut();
  // BN_add accepts its result as an operand, so x += x works.
  Check(BN_add(r, r, o.get()));
  return *this;
}

BigInt& BigInt::operator-=(const BigInt& o) {
  bignum_st* r = mut();
  Check(BN_sub(r, r, o.get()));
  return *this;
}

BigInt BigInt::operator*(const BigInt& o) const {
  BigInt r;
  auto ctx = NewCtx();
  Check(BN_mul(r.mut(), get(), o.get(), ctx.get()));
  return r;
}

BigInt BigInt::operator-() const {
  BigInt r(*this);
  if (!BN_is_zero(r.get())) BN_set_negative(r.mut(), !BN_is_negative(r.get()));
  return r;
}

Result<BigInt> BigInt::Quo(const BigInt& d) const {
  if (d.IsZero()) return Status(kErrDivisionByZero);
  BigInt q;
  auto ctx = NewCtx();
  // BN_div truncates toward zero: -7 by 2 gives -3.
  Check(BN_div(q.mut(), nullptr, get(), d.get(), ctx.get()));
  return q;
}

Result<BigInt> BigInt::Rem(const BigInt& d) const {
  if (d.IsZero()) return Status(kErrDivisionByZero);
  BigInt r;
  auto ctx = NewCtx();
  // The remainder takes the sign of the dividend: -7 by 2 leaves -1.
  Check(BN_div(nullptr, r.mut(), get(), d.get(), ctx.get()));
  return r;
}

Result<BigInt> BigInt::Mod(const BigInt& d) const {
  if (d.IsZero()) return Status(kErrDivisionByZero);
  BigInt r;
  auto ctx = NewCtx();
  // Gives a value from 0 to |d| - 1, so -7 by 2 leaves 1.
  Check(BN_nnmod(r.mut(), get(), d.get(), ctx.get()));
  return r;
}

Result<BigInt> BigInt::Div(const BigInt& d) const {
  // Mod also reports a zero divisor. For -7 by 2, m is 1 and -8 / 2 gives -4; for 7 by -2, m is 1
  // and 6 / -2 gives -3.
  QC_ASSIGN_OR_RETURN(BigInt m, Mod(d));
  // (a - m) is an exact multiple of d.
  return (*this - m).Quo(d);
}

int BigInt::Compare(const BigInt& o) const {
  int c = BN_cmp(get(), o.get());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace qchain::bigint
