// Field and Jacobian point arithmetic of the SM2 curve.
//
// A field element is four little-endian 64-bit words holding x·R mod p in Montgomery form with
// R = 2^256, always fully reduced into [0, p). The reduction uses the prime's form
// p = 2^256 − 2^224 − 2^96 + 2^64 − 1: p ≡ −1 mod 2^64, so each reduction digit is the low
// word itself, and adding that digit times p is a handful of shifts and subtractions (no
// multiplications). Every routine here is free of secret-dependent branches and memory
// indices; the ones named *Var are not and take only public values.
#pragma once

#include <array>
#include <cstdint>

// The assembly paths: x86-64 with gcc (clang's sanitizer builds, with the frame pointer kept
// and position-independent code, have too few free registers for them and take the portable
// code).
#if defined(__x86_64__) && !defined(__clang__)
#define QCHAIN_SM2_X86 1
#include <x86intrin.h>
#else
#define QCHAIN_SM2_X86 0
#endif

#include "lib/utils/cpu.h"

namespace qchain::gm::sm2::field {

using U64x4 = std::array<uint64_t, 4>;  // little-endian 64-bit words
using Fe = U64x4;                        // Montgomery form, in [0, p)
using u128 = unsigned __int128;

// p, little-endian words.
inline constexpr U64x4 kP = {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull,
                             0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull};
// R mod p (the Montgomery form of 1) and R² mod p.
inline constexpr Fe kOne = {0x0000000000000001ull, 0x00000000FFFFFFFFull, 0, 0x0000000100000000ull};
inline constexpr U64x4 kR2 = {0x0000000200000003ull, 0x00000002FFFFFFFFull,
                              0x0000000100000001ull, 0x0000000400000002ull};

// a + b + carry; carry becomes the carry out (0 or 1).
inline uint64_t AddCarry(uint64_t a, uint64_t b, uint64_t& carry) {
#if QCHAIN_SM2_X86
  unsigned long long out;
  carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &out);
  return out;
#else
  u128 s = static_cast<u128>(a) + b + carry;
  carry = static_cast<uint64_t>(s >> 64);
  return static_cast<uint64_t>(s);
#endif
}

// a − b − borrow; borrow becomes the borrow out (0 or 1).
inline uint64_t SubBorrow(uint64_t a, uint64_t b, uint64_t& borrow) {
#if QCHAIN_SM2_X86
  unsigned long long out;
  borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &out);
  return out;
#else
  u128 d = static_cast<u128>(a) - b - borrow;
  borrow = static_cast<uint64_t>(d >> 64) & 1;
  return static_cast<uint64_t>(d);
#endif
}

// r = v − p when v (with the extra top word) is at least p, else v; v below 2p.
inline Fe ReduceOnce(const U64x4& v, uint64_t top) {
  uint64_t b = 0;
  Fe d;
  d[0] = SubBorrow(v[0], kP[0], b);
  d[1] = SubBorrow(v[1], kP[1], b);
  d[2] = SubBorrow(v[2], kP[2], b);
  d[3] = SubBorrow(v[3], kP[3], b);
  SubBorrow(top, 0, b);
  const uint64_t keep = 0 - b;  // all ones when v < p
  Fe r;
  for (int i = 0; i < 4; ++i) r[i] = (v[i] & keep) | (d[i] & ~keep);
  return r;
}

// t·2^−256 mod p for an eight-word t below p·2^256.
inline Fe ReducePortable(const uint64_t t[8]) {
  uint64_t r0 = t[0], r1 = t[1], r2 = t[2], r3 = t[3], r4 = 0;
#pragma GCC unroll 4
  for (int round = 0; round < 4; ++round) {
    // (r + m·p)/2^64 with m = r0: r/2^64 + m·(2^192 − 2^160 − 2^32 + 1).
    const uint64_t m = r0, lo = m << 32, hi = m >> 32;
    uint64_t b = 0;
    const uint64_t d0 = SubBorrow(m, lo, b);
    const uint64_t d1 = SubBorrow(0, hi, b);
    const uint64_t d2 = SubBorrow(0, lo, b);
    const uint64_t d3 = SubBorrow(m, hi, b);
    uint64_t c = 0;
    r0 = AddCarry(r1, d0, c);
    r1 = AddCarry(r2, d1, c);
    r2 = AddCarry(r3, d2, c);
    r3 = AddCarry(r4, d3, c);
    r4 = c;
  }
  // The total is below 2p.
  uint64_t c = 0;
  U64x4 v;
  v[0] = AddCarry(r0, t[4], c);
  v[1] = AddCarry(r1, t[5], c);
  v[2] = AddCarry(r2, t[6], c);
  v[3] = AddCarry(r3, t[7], c);
  return ReduceOnce(v, r4 + c);
}

inline Fe Reduce(const uint64_t t[8]);

// The 512-bit product a·b as eight words, portably.
inline void ProductPortable(const Fe& a, const Fe& b, uint64_t t[8]) {
  {
    u128 acc = static_cast<u128>(a[0]) * b[0];
    t[0] = static_cast<uint64_t>(acc);
    uint64_t carry = static_cast<uint64_t>(acc >> 64);
#pragma GCC unroll 3
    for (int j = 1; j < 4; ++j) {
      acc = static_cast<u128>(a[0]) * b[j] + carry;
      t[j] = static_cast<uint64_t>(acc);
      carry = static_cast<uint64_t>(acc >> 64);
    }
    t[4] = carry;
  }
#pragma GCC unroll 3
  for (int i = 1; i < 4; ++i) {
    uint64_t carry = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      u128 acc = static_cast<u128>(a[i]) * b[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(acc);
      carry = static_cast<uint64_t>(acc >> 64);
    }
    t[i + 4] = carry;
  }
}

#if QCHAIN_SM2_X86
// The same product with mulx and two carry chains (adcx, adox): BMI2 and ADX only.
inline void ProductMulx(const Fe& a, const Fe& b, uint64_t t[8]) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
  __asm__(
      "movq 0(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %[t0], %[t1]\n\t"
      "mulxq 8(%[a]), %[lo], %[t2]\n\t"
      "addq %[lo], %[t1]\n\t"
      "mulxq 16(%[a]), %[lo], %[t3]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "mulxq 24(%[a]), %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
#define QCHAIN_SM2_ROW(off, ti, tj, tk, tl, tm)         \
      "movq " #off "(%[b]), %%rdx\n\t"                    \
      "xorq %[" #tm "], %[" #tm "]\n\t"                   \
      "xorq %[lo], %[lo]\n\t"                             \
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"                   \
      "adcxq %[lo], %[" #ti "]\n\t"                       \
      "adoxq %[hi], %[" #tj "]\n\t"                       \
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"                   \
      "adcxq %[lo], %[" #tj "]\n\t"                       \
      "adoxq %[hi], %[" #tk "]\n\t"                       \
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"                  \
      "adcxq %[lo], %[" #tk "]\n\t"                       \
      "adoxq %[hi], %[" #tl "]\n\t"                       \
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"                  \
      "adcxq %[lo], %[" #tl "]\n\t"                       \
      "adoxq %[hi], %[" #tm "]\n\t"                       \
      "movl $0, %k[lo]\n\t"                               \
      "adcxq %[lo], %[" #tm "]\n\t"
      QCHAIN_SM2_ROW(8, t1, t2, t3, t4, t5)
      QCHAIN_SM2_ROW(16, t2, t3, t4, t5, t6)
      QCHAIN_SM2_ROW(24, t3, t4, t5, t6, t7)
#undef QCHAIN_SM2_ROW
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [a] "r"(a.data()), [b] "r"(b.data())
      : "rdx", "cc", "memory");
  t[0] = t0; t[1] = t1; t[2] = t2; t[3] = t3; t[4] = t4; t[5] = t5; t[6] = t6; t[7] = t7;
}

// Whether this processor has mulx and adcx/adox; the portable path serves the others.
inline const bool kHasMulx = utils::HasMulxAdx();
#endif

// a·b·2^−256 mod p; one factor below p, the other below 2^256.
inline Fe Mul(const Fe& a, const Fe& b) {
  uint64_t t[8];
#if QCHAIN_SM2_X86
  if (kHasMulx)
    ProductMulx(a, b, t);
  else
#endif
    ProductPortable(a, b, t);
  return Reduce(t);
}

// a²·2^−256 mod p: the cross products once, doubled, plus the squares.
inline Fe SquarePortable(const Fe& a) {
  uint64_t t[8];
  u128 acc;
  // Cross products a_i·a_j, i < j, at word i + j.
  acc = static_cast<u128>(a[0]) * a[1];
  t[1] = static_cast<uint64_t>(acc);
  acc = static_cast<u128>(a[0]) * a[2] + static_cast<uint64_t>(acc >> 64);
  t[2] = static_cast<uint64_t>(acc);
  acc = static_cast<u128>(a[0]) * a[3] + static_cast<uint64_t>(acc >> 64);
  t[3] = static_cast<uint64_t>(acc);
  t[4] = static_cast<uint64_t>(acc >> 64);
  acc = static_cast<u128>(a[1]) * a[2] + t[3];
  t[3] = static_cast<uint64_t>(acc);
  acc = static_cast<u128>(a[1]) * a[3] + t[4] + static_cast<uint64_t>(acc >> 64);
  t[4] = static_cast<uint64_t>(acc);
  t[5] = static_cast<uint64_t>(acc >> 64);
  acc = static_cast<u128>(a[2]) * a[3] + t[5];
  t[5] = static_cast<uint64_t>(acc);
  t[6] = static_cast<uint64_t>(acc >> 64);
  // Doubled.
  t[7] = t[6] >> 63;
  t[6] = (t[6] << 1) | (t[5] >> 63);
  t[5] = (t[5] << 1) | (t[4] >> 63);
  t[4] = (t[4] << 1) | (t[3] >> 63);
  t[3] = (t[3] << 1) | (t[2] >> 63);
  t[2] = (t[2] << 1) | (t[1] >> 63);
  t[1] = t[1] << 1;
  // Plus the squares a_i² at word 2i.
  uint64_t sq[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    acc = static_cast<u128>(a[i]) * a[i];
    sq[2 * i] = static_cast<uint64_t>(acc);
    sq[2 * i + 1] = static_cast<uint64_t>(acc >> 64);
  }
  uint64_t c = 0;
  t[0] = sq[0];
  t[1] = AddCarry(t[1], sq[1], c);
#pragma GCC unroll 6
  for (int i = 2; i < 8; ++i) t[i] = AddCarry(t[i], sq[i], c);
  return Reduce(t);
}

// a²·2^−256 mod p (the mulx product serves as is where it runs).
inline Fe Square(const Fe& a) {
#if QCHAIN_SM2_X86
  if (kHasMulx) {
    uint64_t t[8];
    ProductMulx(a, a, t);
    return Reduce(t);
  }
#endif
  return SquarePortable(a);
}

inline Fe AddPortable(const Fe& a, const Fe& b) {
  uint64_t c = 0;
  U64x4 s;
  s[0] = AddCarry(a[0], b[0], c);
  s[1] = AddCarry(a[1], b[1], c);
  s[2] = AddCarry(a[2], b[2], c);
  s[3] = AddCarry(a[3], b[3], c);
  return ReduceOnce(s, c);
}

inline Fe SubPortable(const Fe& a, const Fe& b) {
  uint64_t borrow = 0;
  Fe d;
  d[0] = SubBorrow(a[0], b[0], borrow);
  d[1] = SubBorrow(a[1], b[1], borrow);
  d[2] = SubBorrow(a[2], b[2], borrow);
  d[3] = SubBorrow(a[3], b[3], borrow);
  const uint64_t mask = 0 - borrow;  // add p back when a < b
  uint64_t c = 0;
  d[0] = AddCarry(d[0], kP[0] & mask, c);
  d[1] = AddCarry(d[1], kP[1] & mask, c);
  d[2] = AddCarry(d[2], kP[2] & mask, c);
  d[3] = AddCarry(d[3], kP[3] & mask, c);
  return d;
}

#if QCHAIN_SM2_X86
// The same operations in x86-64 assembly (no extension needed): the compiler's carry chains
// and masked selections cost several times more. The final selections are cmov.
#define QCHAIN_SM2_IN(p) "m"(*reinterpret_cast<const uint64_t(*)[4]>((p).data()))

inline Fe ReduceAsm(const uint64_t t[8]) {
  uint64_t A, B, C, D, E, lo, hi, d1, d2, d3;
  const uint64_t* tp = t;
  __asm__(
      "movq 0(%[t]), %[A]\n\t"
      "movq 8(%[t]), %[B]\n\t"
      "movq 16(%[t]), %[C]\n\t"
      "movq 24(%[t]), %[D]\n\t"
      "xorl %k[E], %k[E]\n\t"
  // One round: m = w0; (w1, w2, w3, w4) += m·(2^192 − 2^160 − 2^32 + 1); w0 = the carry.
#define QCHAIN_SM2_RED(w0, w1, w2, w3, w4)      \
      "movq %[" #w0 "], %[d3]\n\t"              \
      "movq %[" #w0 "], %[lo]\n\t"              \
      "shlq $32, %[lo]\n\t"                     \
      "movq %[" #w0 "], %[hi]\n\t"              \
      "shrq $32, %[hi]\n\t"                     \
      "subq %[lo], %[" #w0 "]\n\t"              \
      "movl $0, %k[d1]\n\t"                     \
      "sbbq %[hi], %[d1]\n\t"                   \
      "movl $0, %k[d2]\n\t"                     \
      "sbbq %[lo], %[d2]\n\t"                   \
      "sbbq %[hi], %[d3]\n\t"                   \
      "addq %[" #w0 "], %[" #w1 "]\n\t"         \
      "adcq %[d1], %[" #w2 "]\n\t"              \
      "adcq %[d2], %[" #w3 "]\n\t"              \
      "adcq %[d3], %[" #w4 "]\n\t"              \
      "movl $0, %k[" #w0 "]\n\t"                \
      "adcq $0, %[" #w0 "]\n\t"
      QCHAIN_SM2_RED(A, B, C, D, E)
      QCHAIN_SM2_RED(B, C, D, E, A)
      QCHAIN_SM2_RED(C, D, E, A, B)
      QCHAIN_SM2_RED(D, E, A, B, C)
#undef QCHAIN_SM2_RED
      // Plus the high half: (E, A, B, C) with top word D, below 2p.
      "addq 32(%[t]), %[E]\n\t"
      "adcq 40(%[t]), %[A]\n\t"
      "adcq 48(%[t]), %[B]\n\t"
      "adcq 56(%[t]), %[C]\n\t"
      "adcq $0, %[D]\n\t"
      "movq %[E], %[lo]\n\t"
      "movq %[A], %[hi]\n\t"
      "movq %[B], %[d1]\n\t"
      "movq %[C], %[d2]\n\t"
      "movabsq $0xFFFFFFFF00000000, %[d3]\n\t"
      "movabsq $0xFFFFFFFEFFFFFFFF, %[t]\n\t"
      "subq $-1, %[lo]\n\t"
      "sbbq %[d3], %[hi]\n\t"
      "sbbq $-1, %[d1]\n\t"
      "sbbq %[t], %[d2]\n\t"
      "sbbq $0, %[D]\n\t"
      "cmovncq %[lo], %[E]\n\t"
      "cmovncq %[hi], %[A]\n\t"
      "cmovncq %[d1], %[B]\n\t"
      "cmovncq %[d2], %[C]\n\t"
      : [A] "=&r"(A), [B] "=&r"(B), [C] "=&r"(C), [D] "=&r"(D), [E] "=&r"(E), [lo] "=&r"(lo),
        [hi] "=&r"(hi), [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3), [t] "+r"(tp)
      : "m"(*reinterpret_cast<const uint64_t(*)[8]>(t))
      : "cc");
  return Fe{E, A, B, C};
}

inline Fe AddAsm(const Fe& a, const Fe& b) {
  uint64_t r0, r1, r2, r3, s0, s1, s2, s3, top;
  __asm__(
      "movq 0(%[a]), %[r0]\n\t"
      "movq 8(%[a]), %[r1]\n\t"
      "movq 16(%[a]), %[r2]\n\t"
      "movq 24(%[a]), %[r3]\n\t"
      "xorl %k[top], %k[top]\n\t"
      "addq 0(%[b]), %[r0]\n\t"
      "adcq 8(%[b]), %[r1]\n\t"
      "adcq 16(%[b]), %[r2]\n\t"
      "adcq 24(%[b]), %[r3]\n\t"
      "adcq $0, %[top]\n\t"
      "movq %[r0], %[s0]\n\t"
      "movq %[r1], %[s1]\n\t"
      "movq %[r2], %[s2]\n\t"
      "movq %[r3], %[s3]\n\t"
      "subq $-1, %[s0]\n\t"
      "sbbq %[k1], %[s1]\n\t"
      "sbbq $-1, %[s2]\n\t"
      "sbbq %[k3], %[s3]\n\t"
      "sbbq $0, %[top]\n\t"
      "cmovncq %[s0], %[r0]\n\t"
      "cmovncq %[s1], %[r1]\n\t"
      "cmovncq %[s2], %[r2]\n\t"
      "cmovncq %[s3], %[r3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [s0] "=&r"(s0),
        [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3), [top] "=&r"(top)
      : [a] "r"(a.data()), [b] "r"(b.data()), [k1] "m"(kP[1]), [k3] "m"(kP[3]),
        QCHAIN_SM2_IN(a), QCHAIN_SM2_IN(b)
      : "cc");
  return Fe{r0, r1, r2, r3};
}

inline Fe SubAsm(const Fe& a, const Fe& b) {
  uint64_t r0, r1, r2, r3, mask, m1, m3;
  __asm__(
      "movq 0(%[a]), %[r0]\n\t"
      "movq 8(%[a]), %[r1]\n\t"
      "movq 16(%[a]), %[r2]\n\t"
      "movq 24(%[a]), %[r3]\n\t"
      "subq 0(%[b]), %[r0]\n\t"
      "sbbq 8(%[b]), %[r1]\n\t"
      "sbbq 16(%[b]), %[r2]\n\t"
      "sbbq 24(%[b]), %[r3]\n\t"
      "sbbq %[mask], %[mask]\n\t"
      "movabsq $0xFFFFFFFF00000000, %[m1]\n\t"
      "movabsq $0xFFFFFFFEFFFFFFFF, %[m3]\n\t"
      "andq %[mask], %[m1]\n\t"
      "andq %[mask], %[m3]\n\t"
      "addq %[mask], %[r0]\n\t"
      "adcq %[m1], %[r1]\n\t"
      "adcq %[mask], %[r2]\n\t"
      "adcq %[m3], %[r3]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [mask] "=&r"(mask),
        [m1] "=&r"(m1), [m3] "=&r"(m3)
      : [a] "r"(a.data()), [b] "r"(b.data()), QCHAIN_SM2_IN(a), QCHAIN_SM2_IN(b)
      : "cc");
  return Fe{r0, r1, r2, r3};
}
#undef QCHAIN_SM2_IN
#endif

inline Fe Reduce(const uint64_t t[8]) {
#if QCHAIN_SM2_X86
  return ReduceAsm(t);
#else
  return ReducePortable(t);
#endif
}

inline Fe Add(const Fe& a, const Fe& b) {
#if QCHAIN_SM2_X86
  return AddAsm(a, b);
#else
  return AddPortable(a, b);
#endif
}

inline Fe Sub(const Fe& a, const Fe& b) {
#if QCHAIN_SM2_X86
  return SubAsm(a, b);
#else
  return SubPortable(a, b);
#endif
}

inline Fe Twice(const Fe& a) { return Add(a, a); }
inline Fe Negate(const Fe& a) { return Sub(Fe{}, a); }

// Montgomery form of a value below 2^256 (reduced modulo p on the way).
inline Fe FromCanonical(const U64x4& x) { return Mul(x, kR2); }

// The canonical value in [0, p) of a Montgomery-form element.
inline U64x4 ToCanonical(const Fe& a) {
  uint64_t t[8] = {a[0], a[1], a[2], a[3], 0, 0, 0, 0};
  return Reduce(t);
}

// All ones when a is zero, else zero (a is reduced, so zero is the one form of 0 mod p).
inline uint64_t IsZeroMask(const Fe& a) {
  const uint64_t z = a[0] | a[1] | a[2] | a[3];
  return ((z | (0 - z)) >> 63) - 1;
}

inline bool IsZeroVar(const Fe& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }
inline bool EqualVar(const Fe& a, const Fe& b) {
  return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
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

inline void CopyConditional(Fe& out, const Fe& in, uint64_t mask) {
  for (int i = 0; i < 4; ++i) out[i] ^= (out[i] ^ in[i]) & mask;
}

// Jacobian point (X/Z², Y/Z³); Z = 0 is the point at infinity.
struct Point {
  Fe x{}, y{}, z{};
};

// An affine point (x, y), both Montgomery form.
struct Affine {
  Fe x{}, y{};
};

inline void CopyPoint(Point& out, const Point& in, uint64_t mask) {
  CopyConditional(out.x, in.x, mask);
  CopyConditional(out.y, in.y, mask);
  CopyConditional(out.z, in.z, mask);
}

// a = −3 in Montgomery form.
inline const Fe& CurveA() {
  static const Fe a = FromCanonical(U64x4{kP[0] - 3, kP[1], kP[2], kP[3]});
  return a;
}

// Doubling with a = −3: α = 3·(X − Z²)·(X + Z²), β = X·Y²; 3M + 5S. Infinity stays infinity.
inline Point PointDouble(const Point& p) {
  Fe delta = Square(p.z);
  Fe gamma = Square(p.y);
  Fe beta = Mul(p.x, gamma);
  Fe m0 = Mul(Sub(p.x, delta), Add(p.x, delta));
  Fe alpha = Add(Twice(m0), m0);
  Point r;
  Fe beta4 = Twice(Twice(beta));
  r.x = Sub(Square(alpha), Twice(beta4));
  r.z = Sub(Sub(Square(Add(p.y, p.z)), gamma), delta);
  Fe gamma2 = Square(gamma);
  r.y = Sub(Mul(alpha, Sub(beta4, r.x)), Twice(Twice(Twice(gamma2))));
  return r;
}

// General addition of distinct points; infinity on either side gives the other point. Equal
// inputs are not handled (the result is then the point at infinity).
inline Point PointAdd(const Point& a, const Point& b) {
  Fe z1z1 = Square(a.z), z2z2 = Square(b.z);
  Fe u1 = Mul(a.x, z2z2), u2 = Mul(b.x, z1z1);
  Fe s1 = Mul(a.y, Mul(b.z, z2z2)), s2 = Mul(b.y, Mul(a.z, z1z1));
  Fe h = Sub(u2, u1), r = Twice(Sub(s2, s1));
  Fe i = Square(Twice(h)), j = Mul(h, i);
  Fe v = Mul(u1, i);
  Point o;
  o.x = Sub(Sub(Square(r), j), Twice(v));
  o.y = Sub(Mul(r, Sub(v, o.x)), Twice(Mul(s1, j)));
  o.z = Mul(Sub(Sub(Square(Add(a.z, b.z)), z1z1), z2z2), h);
  const uint64_t za = IsZeroMask(a.z), zb = IsZeroMask(b.z);
  CopyPoint(o, b, za);
  CopyPoint(o, a, zb & ~za);
  return o;
}

// Mixed addition of a and the affine q; a must not be infinity, q nor −q. 7M + 4S.
inline Point PointAddMixed(const Point& a, const Fe& x2, const Fe& y2) {
  Fe z1z1 = Square(a.z);
  Fe u2 = Mul(x2, z1z1);
  Fe s2 = Mul(y2, Mul(a.z, z1z1));
  Fe h = Sub(u2, a.x);
  Fe hh = Square(h);
  Fe i = Twice(Twice(hh));
  Fe j = Mul(h, i);
  Fe r = Twice(Sub(s2, a.y));
  Fe v = Mul(a.x, i);
  Point o;
  o.x = Sub(Sub(Square(r), j), Twice(v));
  o.y = Sub(Mul(r, Sub(v, o.x)), Twice(Mul(a.y, j)));
  o.z = Sub(Sub(Square(Add(a.z, h)), z1z1), hh);
  return o;
}

// Additions for public inputs only: every case, by branches. a + (x2, y2) affine.
inline Point PointAddMixedVar(const Point& a, const Fe& x2, const Fe& y2) {
  if (IsZeroVar(a.z)) return Point{x2, y2, kOne};
  Fe z1z1 = Square(a.z);
  Fe u2 = Mul(x2, z1z1);
  Fe s2 = Mul(y2, Mul(a.z, z1z1));
  Fe h = Sub(u2, a.x);
  Fe r = Twice(Sub(s2, a.y));
  if (IsZeroVar(h)) return IsZeroVar(r) ? PointDouble(a) : Point{};
  Fe hh = Square(h);
  Fe i = Twice(Twice(hh));
  Fe j = Mul(h, i);
  Fe v = Mul(a.x, i);
  Point o;
  o.x = Sub(Sub(Square(r), j), Twice(v));
  o.y = Sub(Mul(r, Sub(v, o.x)), Twice(Mul(a.y, j)));
  o.z = Sub(Sub(Square(Add(a.z, h)), z1z1), hh);
  return o;
}

inline Point PointAddVar(const Point& a, const Point& b) {
  if (IsZeroVar(a.z)) return b;
  if (IsZeroVar(b.z)) return a;
  Fe z1z1 = Square(a.z), z2z2 = Square(b.z);
  Fe u1 = Mul(a.x, z2z2), u2 = Mul(b.x, z1z1);
  Fe s1 = Mul(a.y, Mul(b.z, z2z2)), s2 = Mul(b.y, Mul(a.z, z1z1));
  Fe h = Sub(u2, u1), r = Twice(Sub(s2, s1));
  if (IsZeroVar(h)) return IsZeroVar(r) ? PointDouble(a) : Point{};
  Fe i = Square(Twice(h)), j = Mul(h, i);
  Fe v = Mul(u1, i);
  Point o;
  o.x = Sub(Sub(Square(r), j), Twice(v));
  o.y = Sub(Mul(r, Sub(v, o.x)), Twice(Mul(s1, j)));
  o.z = Mul(Sub(Sub(Square(Add(a.z, b.z)), z1z1), z2z2), h);
  return o;
}

inline Point NegateVar(const Point& p) { return Point{p.x, Negate(p.y), p.z}; }

// Affine canonical coordinates; infinity gives (0, 0).
inline void ToAffine(const Point& p, U64x4& x, U64x4& y) {
  Fe zi = Invert(p.z);
  Fe zi2 = Square(zi);
  x = ToCanonical(Mul(p.x, zi2));
  y = ToCanonical(Mul(p.y, Mul(zi2, zi)));
}

}  // namespace qchain::gm::sm2::field
