// The fields of BLS12-381: the base field Fp (six 64-bit limbs), the scalar field Fr (four
// limbs) and the tower Fp2 = Fp[u]/(u^2 + 1), Fp6 = Fp2[v]/(v^3 - (u + 1)),
// Fp12 = Fp6[w]/(w^2 - v).
//
// Representation: an element is its Montgomery form a·R mod m (R = 2^(64·limbs)), always fully
// reduced, so equal elements have equal limbs. Addition, subtraction, multiplication and
// selection run in time independent of the values (no branch or index depends on them); the
// exponentiations take public exponents only, so inversion and square roots are constant time
// too. Conversions from bytes and the sqrt-existence answers are the only value-dependent
// results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/common/math/bls12381/fp_x86.h"

namespace qchain::crypto::bls12381 {

using u128 = unsigned __int128;

template <size_t N>
using Limbs = std::array<uint64_t, N>;

namespace internal {

template <size_t N>
constexpr bool GreaterOrEqual(const Limbs<N>& a, const Limbs<N>& b) {
  for (size_t i = N; i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

template <size_t N>
constexpr Limbs<N> SubNoBorrow(const Limbs<N>& a, const Limbs<N>& b) {
  Limbs<N> r{};
  uint64_t borrow = 0;
  for (size_t i = 0; i < N; ++i) {
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return r;
}

// 2^bits mod m by doubling, for the Montgomery constants (compile time).
template <size_t N>
constexpr Limbs<N> PowerOfTwoMod(const Limbs<N>& m, size_t bits) {
  Limbs<N> x{};
  x[0] = 1;
  for (size_t k = 0; k < bits; ++k) {
    uint64_t carry = 0;
    for (size_t i = 0; i < N; ++i) {
      uint64_t nc = x[i] >> 63;
      x[i] = (x[i] << 1) | carry;
      carry = nc;
    }
    if (carry || GreaterOrEqual(x, m)) x = SubNoBorrow(x, m);
  }
  return x;
}

constexpr uint64_t NegInverse64(uint64_t m0) {
  uint64_t inv = 1;
  for (int i = 0; i < 7; ++i) inv *= 2 - m0 * inv;  // Newton: doubles correct bits
  return ~inv + 1;
}

}  // namespace internal

// A prime field of N limbs with modulus P::kModulus (little-endian limbs, top bit clear).
template <class P>
class MontField {
 public:
  static constexpr size_t kLimbs = P::kLimbs;
  static constexpr size_t kBytes = P::kBytes;
  using L = Limbs<kLimbs>;
  static constexpr L kModulus = P::kModulus;
  static constexpr uint64_t kInv = internal::NegInverse64(kModulus[0]);
  static constexpr L kR = internal::PowerOfTwoMod(kModulus, 64 * kLimbs);
  static constexpr L kR2 = internal::PowerOfTwoMod(kModulus, 128 * kLimbs);

  constexpr MontField() = default;

  static MontField Zero() { return MontField(); }
  static MontField One() { return Raw(kR); }
  static MontField FromU64(uint64_t v) {
    L l{};
    l[0] = v;
    return FromCanonical(l);
  }
  // A canonical value (below the modulus) into Montgomery form.
  static MontField FromCanonical(const L& v) { return Raw(v) * Raw(kR2); }
  // Any value below 2^(64·N) reduced modulo m (constant time).
  static MontField FromLimbsReduced(const L& v) {
    // v·R2·R^-1 = v·R: Montgomery form of v mod m, valid for any v < 2^(64N) since the
    // multiplication reduces inputs up to R·m.
    return Mont(v, kR2);
  }
  // Big-endian bytes of exactly kBytes; nullopt when the value is not below the modulus.
  static std::optional<MontField> FromBytes(std::string_view be) {
    if (be.size() != kBytes) return std::nullopt;
    L v{};
    for (size_t i = 0; i < kBytes; ++i) {
      size_t bit = 8 * (kBytes - 1 - i);
      v[bit / 64] |= static_cast<uint64_t>(static_cast<uint8_t>(be[i])) << (bit % 64);
    }
    if (internal::GreaterOrEqual(v, kModulus)) return std::nullopt;
    return FromCanonical(v);
  }
  // Big-endian bytes of any length read as an integer and reduced modulo m.
  static MontField FromBytesReduced(std::string_view be);

  static MontField Raw(const L& v) {
    MontField f;
    f.v_ = v;
    return f;
  }
  const L& mont() const { return v_; }

  L ToCanonical() const {
    L one{};
    one[0] = 1;
    return Mont(v_, one).v_;
  }
  std::string ToBytes() const {
    L c = ToCanonical();
    std::string out(kBytes, '\0');
    for (size_t i = 0; i < kBytes; ++i) {
      size_t bit = 8 * (kBytes - 1 - i);
      out[i] = static_cast<char>(c[bit / 64] >> (bit % 64));
    }
    return out;
  }

  bool IsZero() const {
    uint64_t acc = 0;
    for (uint64_t x : v_) acc |= x;
    return acc == 0;
  }
  bool IsOne() const { return *this == One(); }
  friend bool operator==(const MontField& a, const MontField& b) {
    uint64_t acc = 0;
    for (size_t i = 0; i < kLimbs; ++i) acc |= a.v_[i] ^ b.v_[i];
    return acc == 0;
  }
  friend bool operator!=(const MontField& a, const MontField& b) { return !(a == b); }

  friend MontField operator+(const MontField& a, const MontField& b) {
#ifdef QCHAIN_FP_X86
    if constexpr (kLimbs == 6) {
      MontField r;
      x86::Add6<P>(r.v_.data(), a.v_.data(), b.v_.data());
      return r;
    }
#endif
    return AddPortable(a, b);
  }
  friend MontField operator-(const MontField& a, const MontField& b) {
#ifdef QCHAIN_FP_X86
    if constexpr (kLimbs == 6) {
      MontField r;
      x86::Sub6<P>(r.v_.data(), a.v_.data(), b.v_.data());
      return r;
    }
#endif
    return SubPortable(a, b);
  }
  MontField operator-() const { return Zero() - *this; }
  friend MontField operator*(const MontField& a, const MontField& b) {
#ifdef QCHAIN_FP_X86
    // Six limbs with a top word below 2^62 keep the running value of the mulx code within
    // seven words.
    if constexpr (kLimbs == 6 && kModulus[5] < (uint64_t{1} << 62)) {
      if (x86::kHasMulx) {
        MontField r;
        x86::MontMul6<P, kInv>(r.v_.data(), a.v_.data(), b.v_.data());
        return r;
      }
    }
#endif
    return Mont(a.v_, b.v_);
  }
  // The portable operations, which the machine paths must agree with.
  static MontField AddPortable(const MontField& a, const MontField& b) {
    L s{};
    uint64_t carry = 0;
    for (size_t i = 0; i < kLimbs; ++i) {
      u128 t = static_cast<u128>(a.v_[i]) + b.v_[i] + carry;
      s[i] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    return Raw(ReduceOnce(s, carry));
  }
  static MontField SubPortable(const MontField& a, const MontField& b) {
    L d{};
    uint64_t borrow = 0;
    for (size_t i = 0; i < kLimbs; ++i) {
      u128 t = static_cast<u128>(a.v_[i]) - b.v_[i] - borrow;
      d[i] = static_cast<uint64_t>(t);
      borrow = static_cast<uint64_t>(t >> 64) & 1;
    }
    uint64_t mask = 0 - borrow;
    uint64_t carry = 0;
    for (size_t i = 0; i < kLimbs; ++i) {
      u128 t = static_cast<u128>(d[i]) + (kModulus[i] & mask) + carry;
      d[i] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    return Raw(d);
  }
  static MontField MulPortable(const MontField& a, const MontField& b) { return Mont(a.v_, b.v_); }
  MontField& operator+=(const MontField& b) { return *this = *this + b; }
  MontField& operator-=(const MontField& b) { return *this = *this - b; }
  MontField& operator*=(const MontField& b) { return *this = *this * b; }
  MontField Square() const { return *this * *this; }
  MontField Double() const { return *this + *this; }

  // a^e for a public exponent (little-endian limbs of any count), by fixed 4-bit windows.
  template <size_t M>
  MontField Pow(const Limbs<M>& e) const {
    MontField table[16];
    table[0] = One();
    for (int j = 1; j < 16; ++j) table[j] = table[j - 1] * *this;
    MontField r = One();
    bool started = false;
    for (size_t i = M; i-- > 0;) {
      for (int w = 15; w >= 0; --w) {
        if (started) r = r.Square().Square().Square().Square();
        const unsigned digit = (e[i] >> (4 * w)) & 15;
        if (digit != 0) {
          r = started ? r * table[digit] : table[digit];
          started = true;
        }
      }
    }
    return r;
  }
  // The inverse; zero maps to zero.
  MontField Inverse() const { return Pow(ModulusMinus(2)); }
  // a^((m-1)/2) is 1 or 0: a is a square in the field.
  bool IsSquare() const {
    MontField l = Pow(HalfOrder());
    return l.IsZero() || l.IsOne();
  }
  // The element in [0, m) is larger than m - 1 - it (its negative), as an integer.
  bool LexicographicallyLargest() const {
    return internal::GreaterOrEqual(ToCanonical(), HalfPlusOne());
  }
  // Constant-time choice: b when flag, else a.
  static MontField Select(const MontField& a, const MontField& b, bool flag) {
    uint64_t mask = 0 - static_cast<uint64_t>(flag);
    L r{};
    for (size_t i = 0; i < kLimbs; ++i) r[i] = a.v_[i] ^ ((a.v_[i] ^ b.v_[i]) & mask);
    return Raw(r);
  }

  static L ModulusMinus(uint64_t k) {
    L k_limbs{};
    k_limbs[0] = k;
    return internal::SubNoBorrow(kModulus, k_limbs);
  }
  // (m - 1) / 2.
  static L HalfOrder() { return ShiftRight(ModulusMinus(1), 1); }
  static L HalfPlusOne() {
    L h = HalfOrder();
    L one{};
    one[0] = 1;
    L r{};
    uint64_t carry = 0;
    for (size_t i = 0; i < kLimbs; ++i) {
      u128 t = static_cast<u128>(h[i]) + one[i] + carry;
      r[i] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    return r;
  }
  static L ShiftRight(L v, unsigned s) {
    for (size_t i = 0; i < kLimbs; ++i) {
      v[i] = (v[i] >> s) | (i + 1 < kLimbs && s ? v[i + 1] << (64 - s) : 0);
    }
    return v;
  }

 private:
  // Subtracts the modulus when (carry, s) >= m, without branching on the value.
  static L ReduceOnce(const L& s, uint64_t carry) {
    L d{};
    uint64_t borrow = 0;
    for (size_t i = 0; i < kLimbs; ++i) {
      u128 t = static_cast<u128>(s[i]) - kModulus[i] - borrow;
      d[i] = static_cast<uint64_t>(t);
      borrow = static_cast<uint64_t>(t >> 64) & 1;
    }
    // Keep s when the subtraction borrowed beyond the carry word.
    uint64_t keep = 0 - static_cast<uint64_t>(borrow > carry);
    L r{};
    for (size_t i = 0; i < kLimbs; ++i) r[i] = d[i] ^ ((d[i] ^ s[i]) & keep);
    return r;
  }

  // Montgomery product a·b·R^-1 mod m (CIOS), for a·b < R·m.
  static MontField Mont(const L& a, const L& b) {
    uint64_t t[kLimbs + 2] = {};
#pragma GCC unroll 8
    for (size_t i = 0; i < kLimbs; ++i) {
      uint64_t carry = 0;
#pragma GCC unroll 8
      for (size_t j = 0; j < kLimbs; ++j) {
        u128 x = static_cast<u128>(a[j]) * b[i] + t[j] + carry;
        t[j] = static_cast<uint64_t>(x);
        carry = static_cast<uint64_t>(x >> 64);
      }
      u128 x = static_cast<u128>(t[kLimbs]) + carry;
      t[kLimbs] = static_cast<uint64_t>(x);
      t[kLimbs + 1] = static_cast<uint64_t>(x >> 64);
      uint64_t m = t[0] * kInv;
      x = static_cast<u128>(m) * kModulus[0] + t[0];
      carry = static_cast<uint64_t>(x >> 64);
#pragma GCC unroll 8
      for (size_t j = 1; j < kLimbs; ++j) {
        x = static_cast<u128>(m) * kModulus[j] + t[j] + carry;
        t[j - 1] = static_cast<uint64_t>(x);
        carry = static_cast<uint64_t>(x >> 64);
      }
      x = static_cast<u128>(t[kLimbs]) + carry;
      t[kLimbs - 1] = static_cast<uint64_t>(x);
      t[kLimbs] = t[kLimbs + 1] + static_cast<uint64_t>(x >> 64);
    }
    L s{};
    for (size_t i = 0; i < kLimbs; ++i) s[i] = t[i];
    return Raw(ReduceOnce(s, t[kLimbs]));
  }

  L v_{};
};

template <class P>
MontField<P> MontField<P>::FromBytesReduced(std::string_view be) {
  // Horner over 8-byte words: acc = acc·2^64 + word.
  MontField two64 = FromLimbsReduced([] {
    L l{};
    l[1 % kLimbs] = 1;
    return l;
  }());
  MontField acc;
  size_t first = be.size() % 8;
  auto word = [&](size_t from, size_t n) {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w = (w << 8) | static_cast<uint8_t>(be[from + i]);
    return w;
  };
  size_t pos = 0;
  if (first) {
    acc = FromU64(word(0, first));
    pos = first;
  }
  for (; pos < be.size(); pos += 8) acc = acc * two64 + FromU64(word(pos, 8));
  return acc;
}

struct FpParams {
  static constexpr size_t kLimbs = 6;
  static constexpr size_t kBytes = 48;
  static constexpr Limbs<6> kModulus = {0xb9feffffffffaaab, 0x1eabfffeb153ffff, 0x6730d2a0f6b0f624,
                                        0x64774b84f38512bf, 0x4b1ba7b6434bacd7, 0x1a0111ea397fe69a};
};
struct FrParams {
  static constexpr size_t kLimbs = 4;
  static constexpr size_t kBytes = 32;
  static constexpr Limbs<4> kModulus = {0xffffffff00000001, 0x53bda402fffe5bfe, 0x3339d80809a1d805,
                                        0x73eda753299d7d48};
};

using Fp = MontField<FpParams>;
using Fr = MontField<FrParams>;

// Square root in Fp (p = 3 mod 4), nullopt when there is none.
std::optional<Fp> Sqrt(const Fp& a);

struct Fp2 {
  Fp c0, c1;  // c0 + c1·u

  static Fp2 Zero() { return {}; }
  static Fp2 One() { return {Fp::One(), Fp::Zero()}; }
  bool IsZero() const { return c0.IsZero() && c1.IsZero(); }
  friend bool operator==(const Fp2& a, const Fp2& b) { return a.c0 == b.c0 && a.c1 == b.c1; }
  friend bool operator!=(const Fp2& a, const Fp2& b) { return !(a == b); }
  friend Fp2 operator+(const Fp2& a, const Fp2& b) { return {a.c0 + b.c0, a.c1 + b.c1}; }
  friend Fp2 operator-(const Fp2& a, const Fp2& b) { return {a.c0 - b.c0, a.c1 - b.c1}; }
  Fp2 operator-() const { return {-c0, -c1}; }
  friend Fp2 operator*(const Fp2& a, const Fp2& b) {
    Fp t0 = a.c0 * b.c0, t1 = a.c1 * b.c1;
    return {t0 - t1, (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
  }
  friend Fp2 operator*(const Fp2& a, const Fp& s) { return {a.c0 * s, a.c1 * s}; }
  Fp2& operator+=(const Fp2& b) { return *this = *this + b; }
  Fp2& operator-=(const Fp2& b) { return *this = *this - b; }
  Fp2& operator*=(const Fp2& b) { return *this = *this * b; }
  Fp2 Square() const {
    Fp t = c0 * c1;
    return {(c0 + c1) * (c0 - c1), t + t};
  }
  Fp2 Double() const { return *this + *this; }
  Fp2 Conjugate() const { return {c0, -c1}; }
  // Multiplication by the non-residue xi = 1 + u.
  Fp2 MulByXi() const { return {c0 - c1, c0 + c1}; }
  Fp2 Inverse() const {
    Fp n = (c0.Square() + c1.Square()).Inverse();
    return {c0 * n, -(c1 * n)};
  }
  template <size_t M>
  Fp2 Pow(const Limbs<M>& e) const {
    Fp2 r = One();
    for (size_t i = M; i-- > 0;) {
      for (int b = 63; b >= 0; --b) {
        r = r.Square();
        if ((e[i] >> b) & 1) r *= *this;
      }
    }
    return r;
  }
  // The ZCash order: c1 decides unless zero, then c0.
  bool LexicographicallyLargest() const {
    return c1.IsZero() ? c0.LexicographicallyLargest() : c1.LexicographicallyLargest();
  }
  static Fp2 Select(const Fp2& a, const Fp2& b, bool flag) {
    return {Fp::Select(a.c0, b.c0, flag), Fp::Select(a.c1, b.c1, flag)};
  }
};

std::optional<Fp2> Sqrt(const Fp2& a);

struct Fp6 {
  Fp2 c0, c1, c2;  // c0 + c1·v + c2·v^2

  static Fp6 Zero() { return {}; }
  static Fp6 One() { return {Fp2::One(), {}, {}}; }
  bool IsZero() const { return c0.IsZero() && c1.IsZero() && c2.IsZero(); }
  friend bool operator==(const Fp6& a, const Fp6& b) {
    return a.c0 == b.c0 && a.c1 == b.c1 && a.c2 == b.c2;
  }
  friend Fp6 operator+(const Fp6& a, const Fp6& b) {
    return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2};
  }
  friend Fp6 operator-(const Fp6& a, const Fp6& b) {
    return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2};
  }
  Fp6 operator-() const { return {-c0, -c1, -c2}; }
  friend Fp6 operator*(const Fp6& a, const Fp6& b);
  friend Fp6 operator*(const Fp6& a, const Fp2& s) { return {a.c0 * s, a.c1 * s, a.c2 * s}; }
  Fp6 Square() const { return *this * *this; }
  // Multiplication by v: (c0, c1, c2) -> (xi·c2, c0, c1).
  Fp6 MulByV() const { return {c2.MulByXi(), c0, c1}; }
  // Multiplication by b0 + b1·v.
  Fp6 MulBy01(const Fp2& b0, const Fp2& b1) const;
  Fp6 Inverse() const;
  Fp6 Frobenius() const;
};

struct Fp12 {
  Fp6 c0, c1;  // c0 + c1·w

  static Fp12 One() { return {Fp6::One(), {}}; }
  bool IsOne() const { return c0 == Fp6::One() && c1.IsZero(); }
  friend bool operator==(const Fp12& a, const Fp12& b) { return a.c0 == b.c0 && a.c1 == b.c1; }
  friend bool operator!=(const Fp12& a, const Fp12& b) { return !(a == b); }
  friend Fp12 operator*(const Fp12& a, const Fp12& b);
  Fp12& operator*=(const Fp12& b) { return *this = *this * b; }
  Fp12 Square() const;
  Fp12 Conjugate() const { return {c0, -c1}; }
  Fp12 Inverse() const;
  Fp12 Frobenius() const;
  // Multiplication by the sparse line value (a + b·v) + (c·v)·w.
  Fp12 MulByLine(const Fp2& a, const Fp2& b, const Fp2& c) const;
  // Squaring for elements of the cyclotomic subgroup (after the easy part of the final
  // exponentiation).
  Fp12 CyclotomicSquare() const;
  // 48·12 bytes: c0.c0.c0, c0.c0.c1, c0.c1.c0, ... each 48 bytes big-endian.
  std::string ToBytes() const;
};

}  // namespace qchain::crypto::bls12381
