/*
 * Turns difficulty settings into inclusive upper bounds on an id, and adjusts a setting to a
 * measured time span. A setting is either a count of leading zero bits, where more is harder, or a
 * compact target, where smaller is harder; a flag picks the form. Numbers pass between functions
 * as big-endian byte strings and become GMP integers only for arithmetic. Easing and retargeting a
 * compact setting decode it, scale it, apply limits and encode it again.
 */
#include "bcs/consensus/pow/target.h"

#include <gmp.h>

#include <algorithm>
#include <cstring>

namespace qchain::consensus::pow {
namespace {

// An mpz_t owned for one scope.
class Z {
 public:
  Z() { mpz_init(v_); }
  explicit Z(std::string_view be) {
    mpz_init(v_);
    if (!be.empty()) mpz_import(v_, be.size(), 1, 1, 1, 0, be.data());
  }
  ~Z() { mpz_clear(v_); }
  // A bitwise copy would share the mpz_t's storage, and both destructors would free it.
  Z(const Z&) = delete;
  Z& operator=(const Z&) = delete;

  mpz_ptr get() { return v_; }
  mpz_srcptr get() const { return v_; }
  bool zero() const { return mpz_sgn(v_) == 0; }
  // Bits needed to write the value; 0 for 0.
  size_t bit_len() const { return zero() ? 0 : mpz_sizeinbase(v_, 2); }
  // Gives the shortest big-endian form, so zero is an empty string.
  std::string Bytes() const {
    std::string out((bit_len() + 7) / 8, '\0');
    size_t n = 0;
    if (!out.empty()) mpz_export(out.data(), &n, 1, 1, 1, 0, v_);
    out.resize(n);
    return out;
  }
  // The low 64 bits.
  uint64_t Low64() const {
    Z low;
    mpz_fdiv_r_2exp(low.v_, v_, 64);
    uint64_t out = 0;
    unsigned char buf[8] = {};
    size_t n = 0;
    mpz_export(buf, &n, 1, 1, 1, 0, low.v_);
    for (size_t i = 0; i < n; ++i) out = (out << 8) | buf[i];
    return out;
  }

 private:
  mpz_t v_;
};

std::string_view StripZeros(std::string_view be) {
  size_t i = 0;
  while (i < be.size() && be[i] == '\0') ++i;
  return be.substr(i);
}

// -1, 0 or 1 as big-endian magnitudes compare.
int CompareBE(std::string_view a, std::string_view b) {
  a = StripZeros(a);
  b = StripZeros(b);
  // With leading zeros stripped, the longer magnitude is the larger; only equal lengths need their
  // bytes compared.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.empty() ? 0 : std::memcmp(a.data(), b.data(), a.size());
  return (c > 0) - (c < 0);
}

}  // namespace

// Decodes mantissa * 256^(size - 3), rounded down: 0x04123456 gives 0x12345600, and 0x01123456
// gives 0x12.
CompactValue SetCompact(uint32_t compact) {
  const uint32_t size = compact >> 24;
  const uint32_t word = compact & 0x007fffffu;
  CompactValue out;
  Z v;
  if (size <= 3) {
    mpz_set_ui(v.get(), word >> (8 * (3 - size)));
  } else {
    mpz_set_ui(v.get(), word);
    mpz_mul_2exp(v.get(), v.get(), 8 * (size - 3));
  }
  // The shifted value is tested, so an encoding that truncates to zero is not negative.
  out.negative = !v.zero() && (compact & 0x00800000u) != 0;
  // Set when the value exceeds 32 bytes: a one-byte mantissa still fits at size 34, two bytes at
  // 33, three at 32.
  out.overflow =
      word != 0 && (size > 34 || (word > 0xff && size > 33) || (word > 0xffff && size > 32));
  out.value = v.Bytes();
  return out;
}

CompactBits GetCompact(std::string_view value) {
  const Z v(value);
  uint64_t size = (v.bit_len() + 7) / 8;
  uint64_t word;
  if (size <= 3) {
    word = static_cast<uint32_t>(v.Low64() << (8 * (3 - size)));
  } else {
    Z shifted;
    mpz_fdiv_q_2exp(shifted.get(), v.get(), 8 * (size - 3));
    word = static_cast<uint32_t>(shifted.Low64());
  }
  // Bit 23 is the sign, so a mantissa reaching it moves down a byte: 0x80 encodes as 0x02008000.
  if ((word & 0x00800000u) != 0) {
    word >>= 8;
    ++size;
  }
  CompactBits out;
  out.valid = size <= 0xff;
  out.bits = static_cast<uint32_t>(word | ((size & 0xff) << 24));
  return out;
}

ProofBound ProofBound::AtMost(std::string_view value) {
  ProofBound b;
  b.impossible_ = false;
  b.bound_ = std::string(StripZeros(value));
  return b;
}

bool ProofBound::Met(std::string_view id) const {
  return !impossible_ && CompareBE(id, bound_) <= 0;
}

ProofBound LeadingZeroBound(uint32_t t) {
  if (t > kMaxLeadingZeroBits) return ProofBound();
  const uint32_t exp = kMaxLeadingZeroBits - t;
  // Builds 2^exp: exp 10 gives the two bytes 04 00.
  std::string v(exp / 8 + 1, '\0');
  v[0] = static_cast<char>(1u << (exp % 8));
  return ProofBound::AtMost(v);
}

ProofBound CompactBound(uint32_t t, std::string_view min_target) {
  const CompactValue c = SetCompact(t);
  if (!c.valid() || CompareBE(c.value, min_target) < 0) return ProofBound();
  return ProofBound::AtMost(c.value);
}

// Subtracts from a bit count, stopping at 0, or doubles a compact target once per bit, up to
// kEasiestCompact.
uint32_t EaseBits(bool compact_flag, uint32_t t, uint32_t bits) {
  if (!compact_flag) return t > bits ? t - bits : 0;
  Z v(SetCompact(t).value);
  mpz_mul_2exp(v.get(), v.get(), bits);
  const std::string eased = v.Bytes();
  if (CompareBE(eased, SetCompact(kEasiestCompact).value) > 0) return kEasiestCompact;
  return GetCompact(eased).bits;
}

RetargetResult Retarget(const RetargetRule& rule, uint32_t prev, int64_t actual_ms) {
  // The rule's limits are checked where it is configured; the floors below only keep a bad
  // rule from dividing by zero.
  const int64_t expected = std::max<int64_t>(rule.expected_ms, 1);
  // The floor matters when expected is below 4 and the division gives 0.
  const int64_t lo = std::max<int64_t>(expected / 4, 1);
  const int64_t hi = 4 * expected;
  RetargetResult r;
  r.clamped_ms = std::clamp(actual_ms, lo, hi);
  if (!rule.compact_flag) {
    // q >= 2^(prev - 2) once clamped: far above any allowed maximum.
    if (prev > kMaxLeadingZeroBits + 8) {
      r.bits = rule.max_target;
      r.outcome = RetargetResult::kMaxTarget;
      return r;
    }
    // The new count is floor(log2(2^prev * expected / clamped)). With prev 20 and expected 1000, a
    // span of 500 gives 21, while 600 stays at 20.
    Z q;
    mpz_set_ui(q.get(), 1);
    mpz_mul_2exp(q.get(), q.get(), prev);
    mpz_mul_ui(q.get(), q.get(), static_cast<unsigned long>(expected));
    mpz_tdiv_q_ui(q.get(), q.get(), static_cast<unsigned long>(r.clamped_ms));
    const size_t len = q.bit_len();
    // q is 0 when prev is 0 and the span exceeds expected; len - 1 would then wrap.
    const uint64_t bits = len == 0 ? 0 : len - 1;
    if (bits > rule.max_target) {
      r.bits = rule.max_target;
      r.outcome = RetargetResult::kMaxTarget;
      return r;
    }
    r.bits = static_cast<uint32_t>(bits);
    return r;
  }
  // The target grows with the span: twice the expected time doubles it. Multiplying before
  // dividing limits rounding loss.
  Z t(SetCompact(prev).value);
  mpz_mul_ui(t.get(), t.get(), static_cast<unsigned long>(r.clamped_ms));
  mpz_tdiv_q_ui(t.get(), t.get(), static_cast<unsigned long>(expected));
  const std::string next = t.Bytes();
  if (CompareBE(next, rule.max_difficulty) < 0) {
    r.bits = rule.max_target;
    r.outcome = RetargetResult::kMaxTarget;
    return r;
  }
  // Above the easiest target that decodes back the form would overflow, and no block could
  // be proved: the easiest is taken.
  if (CompareBE(next, SetCompact(kEasiestCompact).value) > 0) {
    r.bits = kEasiestCompact;
    r.outcome = RetargetResult::kEasiest;
    return r;
  }
  const CompactBits enc = GetCompact(next);
  r.bits = enc.bits;
  return r;
}

}  // namespace qchain::consensus::pow
