// Field and Jacobian point arithmetic of the SM2 curve.
//
// A field element is nine 32-bit limbs of 29, 28, 29, ... bits (bit offsets 0, 29, 57, 86,
// 114, 143, 171, 200, 228) holding x·R mod p in Montgomery form with R = 2^257. Limbs may
// exceed their nominal width by a few bits and values are not kept below p. Every routine
// here is free of secret-dependent branches and memory indices.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace qchain::gm::sm2::field {

using Fe = std::array<uint32_t, 9>;
using U64x4 = std::array<uint64_t, 4>;  // little-endian 64-bit words

// p, little-endian words.
inline constexpr U64x4 kP = {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull,
                             0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull};
// 2^257 mod p = 2^257 − 2p = 2^225 + 2^97 − 2^65 + 2.
inline constexpr U64x4 kR = {2, 0x00000001FFFFFFFEull, 0, 0x0000000200000000ull};

inline constexpr int kOffset[9] = {0, 29, 57, 86, 114, 143, 171, 200, 228};
inline constexpr int kWidth[9] = {29, 28, 29, 28, 29, 28, 29, 28, 29};

// Sum of v's bits [off, off + 64) from a little-endian word array of n words.
constexpr uint64_t Bits64(const uint64_t* w, int n, int off) {
  int i = off / 64, s = off % 64;
  uint64_t lo = i < n ? w[i] >> s : 0;
  uint64_t hi = (s != 0 && i + 1 < n) ? w[i + 1] << (64 - s) : 0;
  return lo | hi;
}

// Limbs of a value below 2^257 given as five words.
constexpr Fe FromWords(const uint64_t w[5]) {
  Fe r{};
#pragma GCC unroll 9
  for (int i = 0; i < 9; ++i)
    r[i] = static_cast<uint32_t>(Bits64(w, 5, kOffset[i]) & ((1ull << kWidth[i]) - 1));
  return r;
}

// Value of the limbs (any widths below 2^32) as five words.
constexpr void ToWords(const Fe& a, uint64_t w[5]) {
  unsigned __int128 acc[6] = {};
#pragma GCC unroll 9
  for (int i = 0; i < 9; ++i) {
    const int k = kOffset[i] / 64, s = kOffset[i] % 64;
    unsigned __int128 v = static_cast<unsigned __int128>(a[i]) << s;
    acc[k] += static_cast<uint64_t>(v);
    acc[k + 1] += static_cast<uint64_t>(v >> 64);
  }
  unsigned __int128 carry = 0;
#pragma GCC unroll 5
  for (int i = 0; i < 5; ++i) {
    carry += acc[i];
    w[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
}

// c·2^257 mod p in limbs, for c = 0..8 (c·(2^257 mod p) is below p).
constexpr Fe SmallMultipleOfR(uint64_t c) {
  uint64_t w[5] = {};
  unsigned __int128 carry = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned __int128 t = static_cast<unsigned __int128>(kR[i]) * c + carry;
    w[i] = static_cast<uint64_t>(t);
    carry = t >> 64;
  }
  w[4] = static_cast<uint64_t>(carry);
  return FromWords(w);
}

struct Tables {
  Fe carry[8];   // c·2^257 mod p: folds a carry out of the top limb
  Fe factor[9];  // Montgomery forms of 0..8
  constexpr Tables() : carry{}, factor{} {
    for (int c = 0; c < 8; ++c) carry[c] = SmallMultipleOfR(c);
    for (int c = 0; c < 9; ++c) factor[c] = SmallMultipleOfR(c);
  }
};
inline constexpr Tables kTables;
inline constexpr const Fe& kOne = kTables.factor[1];

// 8p spread so that every limb exceeds any normal limb of a subtrahend.
inline constexpr Fe kZero31 = {0x7ffffff8, 0x3ffffffc, 0x800003fc, 0x3fffdffc, 0x7ffffffc,
                               0x3ffffffc, 0x7ffffffc, 0x37fffffc, 0x7ffffffc};

// Propagates carries limb to limb and folds the carry out of the top limb.
inline void ReduceCarry(Fe& a) {
  for (int i = 0; i < 8; ++i) {
    a[i + 1] += a[i] >> kWidth[i];
    a[i] &= (1u << kWidth[i]) - 1;
  }
  uint32_t c = a[8] >> 29;
  a[8] &= (1u << 29) - 1;
  // Add carry[c] (c below 8) arithmetically: its only non-zero limbs are 0, 2, 3 and 7.
  uint32_t nz = 0u - ((c | (0u - c)) >> 31);
  a[0] += 2 * c;
  a[2] += ((1u << 29) - 256 * c) & nz;
  a[3] += ((c << 11) - 1) & nz;
  a[7] += c << 25;
}

inline Fe Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 9; ++i) r[i] = a[i] + b[i];
  ReduceCarry(r);
  return r;
}

inline Fe Sub(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 9; ++i) r[i] = a[i] + kZero31[i] - b[i];
  ReduceCarry(r);
  return r;
}

inline Fe MontgomeryReduce(uint64_t w[10]);

// Montgomery reduction of the 17 product coefficients: the value times 2^−257 mod p.
inline Fe ReduceDegree(const uint64_t c[17]) {
  // Repack: coefficient k sits at bit (k/2)·57 + (k odd)·29.
  unsigned __int128 lo[10] = {};
#pragma GCC unroll 17
  for (int k = 0; k < 17; ++k) {
    const int off = (k / 2) * 57 + (k & 1) * 29;
    const int wi = off / 64, s = off % 64;
    unsigned __int128 v = static_cast<unsigned __int128>(c[k]) << s;
    lo[wi] += static_cast<uint64_t>(v);
    lo[wi + 1] += static_cast<uint64_t>(v >> 64);
  }
  uint64_t w[10];
  unsigned __int128 carry = 0;
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
    carry += lo[i];
    w[i] = static_cast<uint64_t>(carry);
    carry >>= 64;
  }
  return MontgomeryReduce(w);
}

// w (ten words, below 2^520) times 2^−257 mod p, as limbs below 2^257.
inline Fe MontgomeryReduce(uint64_t w[10]) {
  // p ≡ −1 mod 2^64, so adding w·p at word i clears word i.
  uint64_t extra = 0;  // carry owed to word i + 4
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const uint64_t m = w[i];
    unsigned __int128 cy = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      cy += static_cast<unsigned __int128>(m) * kP[j] + w[i + j];
      w[i + j] = static_cast<uint64_t>(cy);
      cy >>= 64;
    }
    cy += static_cast<unsigned __int128>(w[i + 4]) + extra;
    w[i + 4] = static_cast<uint64_t>(cy);
    extra = static_cast<uint64_t>(cy >> 64);
  }
  uint64_t v[6];
  {
    unsigned __int128 cy = static_cast<unsigned __int128>(w[8]) + extra;
    v[0] = w[4]; v[1] = w[5]; v[2] = w[6]; v[3] = w[7];
    v[4] = static_cast<uint64_t>(cy);
    v[5] = w[9] + static_cast<uint64_t>(cy >> 64);
  }
  // One more bit: make the value even by adding p when odd, then halve.
  const uint64_t odd = 0 - (v[0] & 1);
  unsigned __int128 cy = 0;
#pragma GCC unroll 6
  for (int j = 0; j < 6; ++j) {
    cy += static_cast<unsigned __int128>(v[j]) + (j < 4 ? kP[j] & odd : 0);
    v[j] = static_cast<uint64_t>(cy);
    cy >>= 64;
  }
  for (int j = 0; j < 5; ++j) v[j] = (v[j] >> 1) | (v[j + 1] << 63);
  v[5] >>= 1;
  // Fold everything at and above bit 257 back with 2^257 ≡ kR (twice leaves it below 2^257).
#pragma GCC unroll 2
  for (int round = 0; round < 2; ++round) {
    const uint64_t top = (v[4] >> 1) | (v[5] << 63);
    v[4] &= 1;
    v[5] = 0;
    unsigned __int128 c2 = 0;
#pragma GCC unroll 5
    for (int j = 0; j < 5; ++j) {
      c2 += static_cast<unsigned __int128>(v[j]) +
            (j < 4 ? static_cast<unsigned __int128>(kR[j]) * top : 0);
      v[j] = static_cast<uint64_t>(c2);
      c2 >>= 64;
    }
  }
  return FromWords(v);
}

// The 17 coefficients of a·b (a product of two odd limbs counts twice).
inline void ProductCoefficients(const Fe& a, const Fe& b, uint64_t c[17]) {
  for (int k = 0; k < 17; ++k) c[k] = 0;
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) {
      uint64_t prod = static_cast<uint64_t>(a[i]) * b[j];
      c[i + j] += (i & j & 1) ? prod << 1 : prod;
    }
}

// a·b·2^−257 mod p. The limbs are recombined into 64-bit words and multiplied there, which
// gives the same value as reducing the 17 coefficients, in fewer multiplications.
inline Fe Mul(const Fe& a, const Fe& b) {
  uint64_t x[5], y[5];
  ToWords(a, x);
  ToWords(b, y);
  uint64_t w[10] = {};
#pragma GCC unroll 5
  for (int i = 0; i < 5; ++i) {
    unsigned __int128 cy = 0;
#pragma GCC unroll 5
    for (int j = 0; j < 5; ++j) {
      cy += static_cast<unsigned __int128>(x[i]) * y[j] + w[i + j];
      w[i + j] = static_cast<uint64_t>(cy);
      cy >>= 64;
    }
    w[i + 5] = static_cast<uint64_t>(cy);
  }
  return MontgomeryReduce(w);
}

inline Fe Square(const Fe& a) { return Mul(a, a); }

// Multiplies by the small constant c (0..8).
inline Fe Scalar(const Fe& a, int c) { return Mul(a, kTables.factor[c]); }

// The canonical value in [0, p) of the limbs (still in whatever form they hold).
inline U64x4 Canonical(const Fe& a) {
  uint64_t w[5];
  ToWords(a, w);
  for (int round = 0; round < 2; ++round) {
    uint64_t top = w[4] >> 1;
    w[4] &= 1;
    unsigned __int128 cy = 0;
    for (int j = 0; j < 5; ++j) {
      unsigned __int128 t =
          static_cast<unsigned __int128>(w[j]) + (j < 4 ? static_cast<unsigned __int128>(kR[j]) * top : 0) + cy;
      w[j] = static_cast<uint64_t>(t);
      cy = t >> 64;
    }
  }
  // Now below 2^257 < 3p: subtract p at most twice, under masks.
  for (int round = 0; round < 2; ++round) {
    uint64_t d[5];
    unsigned __int128 borrow = 0;
    for (int j = 0; j < 5; ++j) {
      unsigned __int128 t = static_cast<unsigned __int128>(w[j]) - (j < 4 ? kP[j] : 0) - borrow;
      d[j] = static_cast<uint64_t>(t);
      borrow = (t >> 64) & 1;
    }
    uint64_t keep = 0 - static_cast<uint64_t>(borrow);  // all ones when w < p
    for (int j = 0; j < 5; ++j) w[j] = (w[j] & keep) | (d[j] & ~keep);
  }
  return {w[0], w[1], w[2], w[3]};
}

// All ones when a ≡ 0 mod p, else zero.
inline uint32_t IsZeroMask(const Fe& a) {
  U64x4 c = Canonical(a);
  uint64_t z = c[0] | c[1] | c[2] | c[3];
  return static_cast<uint32_t>(((z | (0 - z)) >> 63) - 1);
}

// Montgomery form of a canonical value below p (little-endian words).
inline Fe FromCanonical(const U64x4& x) {
  // R^2 mod p, in plain limbs, built once by doubling R 257 times.
  static const Fe kR2 = [] {
    uint64_t w[5] = {kR[0], kR[1], kR[2], kR[3], 0};
    Fe r = FromWords(w);
    for (int i = 0; i < 257; ++i) r = Add(r, r);
    U64x4 c = Canonical(r);
    uint64_t cw[5] = {c[0], c[1], c[2], c[3], 0};
    return FromWords(cw);
  }();
  uint64_t w[5] = {x[0], x[1], x[2], x[3], 0};
  return Mul(FromWords(w), kR2);
}

// The canonical value of a Montgomery-form element.
inline U64x4 ToCanonical(const Fe& a) {
  uint64_t w[5] = {1, 0, 0, 0, 0};
  return Canonical(Mul(a, FromWords(w)));
}

inline Fe SquareTimes(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = Square(a);
  return a;
}

// a^(p−2): the inverse of a non-zero element (zero maps to zero). From the top, p − 2 has
// 31 ones, a zero, 128 ones, 32 zeros, 62 ones, a zero and a one.
inline Fe Invert(const Fe& a) {
  Fe x2 = Mul(Square(a), a);
  Fe x3 = Mul(Square(x2), a);
  Fe x6 = Mul(SquareTimes(x3, 3), x3);
  Fe x7 = Mul(Square(x6), a);
  Fe x14 = Mul(SquareTimes(x7, 7), x7);
  Fe x15 = Mul(Square(x14), a);
  Fe x30 = Mul(SquareTimes(x15, 15), x15);
  Fe x31 = Mul(Square(x30), a);
  Fe x32 = Mul(Square(x31), a);
  Fe x62 = Mul(SquareTimes(x31, 31), x31);
  Fe x64 = Mul(SquareTimes(x32, 32), x32);
  Fe x128 = Mul(SquareTimes(x64, 64), x64);
  Fe r = Square(x31);
  r = Mul(SquareTimes(r, 128), x128);
  r = SquareTimes(r, 32);
  r = Mul(SquareTimes(r, 62), x62);
  r = Square(r);
  return Mul(Square(r), a);
}

inline void CopyConditional(Fe& out, const Fe& in, uint32_t mask) {
  for (int i = 0; i < 9; ++i) out[i] ^= (out[i] ^ in[i]) & mask;
}

// Jacobian point (X/Z², Y/Z³); Z ≡ 0 is the point at infinity.
struct Point {
  Fe x{}, y{}, z{};
};

inline void CopyPoint(Point& out, const Point& in, uint32_t mask) {
  CopyConditional(out.x, in.x, mask);
  CopyConditional(out.y, in.y, mask);
  CopyConditional(out.z, in.z, mask);
}

// a = −3 given in Montgomery form.
inline const Fe& CurveA() {
  static const Fe a = [] {
    U64x4 am = kP;
    am[0] -= 3;
    return FromCanonical(am);
  }();
  return a;
}

inline Fe Twice(const Fe& a) { return Add(a, a); }

// Doubling with a = −3: M = 3·XX + a·Z⁴ = 3·(X − Z²)·(X + Z²); small multiples by additions.
inline Point PointDouble(const Point& p) {
  Fe yy = Square(p.y);
  Fe zz = Square(p.z);
  Fe y4 = Twice(Twice(Twice(Square(yy))));
  Fe s = Twice(Twice(Mul(p.x, yy)));
  Fe m0 = Mul(Sub(p.x, zz), Add(p.x, zz));
  Fe m = Add(Twice(m0), m0);
  Point r;
  r.z = Sub(Sub(Square(Add(p.y, p.z)), zz), yy);
  r.x = Sub(Square(m), Twice(s));
  r.y = Sub(Mul(m, Sub(s, r.x)), y4);
  return r;
}

// General addition; infinity on either side gives the other point. Equal inputs are not
// handled (the result is then the point at infinity).
inline Point PointAdd(const Point& a, const Point& b) {
  Fe z1z1 = Square(a.z), z2z2 = Square(b.z);
  Fe u1 = Mul(a.x, z2z2), u2 = Mul(b.x, z1z1);
  Fe s1 = Mul(a.y, Mul(b.z, z2z2)), s2 = Mul(b.y, Mul(a.z, z1z1));
  Fe h = Sub(u2, u1), r = Sub(s2, s1);
  Fe hh = Square(h), hhh = Mul(h, hh);
  Fe v = Mul(u1, hh);
  Point o;
  o.x = Sub(Sub(Square(r), hhh), Add(v, v));
  o.y = Sub(Mul(r, Sub(v, o.x)), Mul(s1, hhh));
  o.z = Mul(Mul(a.z, b.z), h);
  uint32_t za = IsZeroMask(a.z), zb = IsZeroMask(b.z);
  CopyPoint(o, b, za);
  CopyPoint(o, a, zb & ~za);
  return o;
}

// Mixed addition of a and the affine (x2, y2); a must not be infinity or equal to it.
inline Point PointAddMixed(const Point& a, const Fe& x2, const Fe& y2) {
  Fe zz = Square(a.z);
  Fe u2 = Mul(x2, zz);
  Fe s2 = Mul(y2, Mul(a.z, zz));
  Fe h = Sub(u2, a.x);
  Fe i = Square(Add(h, h));
  Fe j = Mul(h, i);
  Fe r = Sub(s2, a.y);
  r = Add(r, r);
  Fe v = Mul(a.x, i);
  Point o;
  o.z = Mul(Add(a.z, a.z), h);
  o.x = Sub(Sub(Square(r), j), Add(v, v));
  Fe yj = Mul(a.y, j);
  o.y = Sub(Mul(r, Sub(v, o.x)), Add(yj, yj));
  return o;
}

// Affine canonical coordinates; infinity gives (0, 0).
inline void ToAffine(const Point& p, U64x4& x, U64x4& y) {
  Fe zi = Invert(p.z);
  Fe zi2 = Square(zi);
  x = ToCanonical(Mul(p.x, zi2));
  y = ToCanonical(Mul(p.y, Mul(zi2, zi)));
}

}  // namespace qchain::gm::sm2::field
