// Arithmetic modulo the SM2 group order N on four little-endian 64-bit words, for the
// signature code. Values are kept in [0, N); nothing here branches on or indexes by a value.
#pragma once

#include <cstdint>

#include "crypto/gm/gmsm/sm2/field.h"

namespace qchain::gm::sm2::scalar {

using field::U64x4;

inline constexpr U64x4 kN = {0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull,
                             0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull};
inline constexpr uint64_t kN0 = 0x327F9E8872350975ull;  // −N^−1 mod 2^64
// R² mod N for R = 2^256: converts into Montgomery form.
inline constexpr U64x4 kRR = {0x901192AF7C114F20ull, 0x3464504ADE6FA2FAull,
                              0x620FC84C3AFFE0D4ull, 0x1EB5E412A22B3D3Bull};

// v − m when v (with its top word) is at least m, else v.
inline U64x4 SubIfAtLeast(const U64x4& v, uint64_t top, const U64x4& m) {
  uint64_t b = 0;
  U64x4 d;
  for (int i = 0; i < 4; ++i) d[i] = field::SubBorrow(v[i], m[i], b);
  field::SubBorrow(top, 0, b);
  const uint64_t keep = 0 - b;
  U64x4 r;
  for (int i = 0; i < 4; ++i) r[i] = (v[i] & keep) | (d[i] & ~keep);
  return r;
}

// All ones when a is zero, else zero.
inline uint64_t IsZeroMask(const U64x4& a) { return field::IsZeroMask(a); }

inline U64x4 Add(const U64x4& a, const U64x4& b) {
  uint64_t c = 0;
  U64x4 s;
  for (int i = 0; i < 4; ++i) s[i] = field::AddCarry(a[i], b[i], c);
  return SubIfAtLeast(s, c, kN);
}

inline U64x4 Sub(const U64x4& a, const U64x4& b) {
  uint64_t borrow = 0;
  U64x4 d;
  for (int i = 0; i < 4; ++i) d[i] = field::SubBorrow(a[i], b[i], borrow);
  const uint64_t mask = 0 - borrow;
  uint64_t c = 0;
  for (int i = 0; i < 4; ++i) d[i] = field::AddCarry(d[i], kN[i] & mask, c);
  return d;
}

// a·b·2^−256 mod N (a, b below N), by word-serial Montgomery multiplication.
inline U64x4 MontMul(const U64x4& a, const U64x4& b) {
  uint64_t t[6] = {};
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      field::u128 acc = static_cast<field::u128>(a[j]) * b[i] + t[j] + carry;
      t[j] = static_cast<uint64_t>(acc);
      carry = static_cast<uint64_t>(acc >> 64);
    }
    uint64_t c = 0;
    t[4] = field::AddCarry(t[4], carry, c);
    t[5] = c;
    const uint64_t m = t[0] * kN0;
    field::u128 acc = static_cast<field::u128>(m) * kN[0] + t[0];
    carry = static_cast<uint64_t>(acc >> 64);
#pragma GCC unroll 3
    for (int j = 1; j < 4; ++j) {
      acc = static_cast<field::u128>(m) * kN[j] + t[j] + carry;
      t[j - 1] = static_cast<uint64_t>(acc);
      carry = static_cast<uint64_t>(acc >> 64);
    }
    c = 0;
    t[3] = field::AddCarry(t[4], carry, c);
    t[4] = t[5] + c;
  }
  return SubIfAtLeast(U64x4{t[0], t[1], t[2], t[3]}, t[4], kN);
}

inline U64x4 ToMont(const U64x4& a) { return MontMul(a, kRR); }
inline U64x4 FromMont(const U64x4& a) { return MontMul(a, U64x4{1, 0, 0, 0}); }

// a·b mod N of plain values.
inline U64x4 Mul(const U64x4& a, const U64x4& b) { return ToMont(MontMul(a, b)); }

// The inverse of a Montgomery-form a (not zero), in Montgomery form: a^(N−2), by fixed 4-bit
// windows of the public exponent.
inline U64x4 InvertMont(const U64x4& a) {
  constexpr U64x4 kE = {kN[0] - 2, kN[1], kN[2], kN[3]};
  U64x4 pow[16];
  pow[0] = ToMont(U64x4{1, 0, 0, 0});
  for (int i = 1; i < 16; ++i) pow[i] = MontMul(pow[i - 1], a);
  U64x4 r = pow[0];
  for (int i = 63; i >= 0; --i) {
    for (int s = 0; s < 4; ++s) r = MontMul(r, r);
    r = MontMul(r, pow[(kE[i / 16] >> (4 * (i % 16))) & 15]);
  }
  return r;
}

// (b mod (N − 1)) + 1 for 40 bytes b read big-endian, in constant time.
inline U64x4 FromNonceBytes(const uint8_t b[40]) {
  constexpr U64x4 kM = {kN[0] - 1, kN[1], kN[2], kN[3]};
  uint64_t w[5] = {};  // little-endian words of b
  for (int i = 0; i < 40; ++i) w[4 - i / 8] |= static_cast<uint64_t>(b[i]) << (8 * (7 - i % 8));
  // The top 256 bits first (below 2m), then the low word's bits one at a time.
  U64x4 r = SubIfAtLeast(U64x4{w[1], w[2], w[3], w[4]}, 0, kM);
  for (int bit = 63; bit >= 0; --bit) {
    const uint64_t top = r[3] >> 63;
    r[3] = (r[3] << 1) | (r[2] >> 63);
    r[2] = (r[2] << 1) | (r[1] >> 63);
    r[1] = (r[1] << 1) | (r[0] >> 63);
    r[0] = (r[0] << 1) | ((w[0] >> bit) & 1);
    r = SubIfAtLeast(r, top, kM);
  }
  uint64_t c = 1;
  for (int i = 0; i < 4; ++i) r[i] = field::AddCarry(r[i], 0, c);
  return r;
}

}  // namespace qchain::gm::sm2::scalar
