// x86-64 assembly for six-limb Montgomery fields whose top modulus word is below 2^62 (the
// base field of BLS12-381): multiplication with mulx and two carry chains (adcx, adox; BMI2
// and ADX), addition and subtraction with plain carries and cmov. All are free of
// value-dependent branches and indices. Inputs are below the modulus, outputs too.
#pragma once

#include <cstdint>

#include "lib/utils/cpu.h"

// gcc only: clang's sanitizer builds (frame pointer kept, position-independent code) have too
// few free registers for these statements, and take the portable code.
#if defined(__x86_64__) && !defined(__clang__)
#define QCHAIN_FP_X86 1

namespace qchain::crypto::bls12381::x86 {

// Whether this processor has mulx and adcx/adox; the portable code serves the others.
inline const bool kHasMulx = utils::HasMulxAdx();

// The modulus words and −q^−1 mod 2^64 are static constants the instructions read in place
// (rip-relative), so the few registers go to the running value. The asm statements read the
// operands' words through their pointers, hence the memory clobbers.
#define QCHAIN_FP_Q6                                                                       \
  [q0] "m"(P::kModulus[0]), [q1] "m"(P::kModulus[1]), [q2] "m"(P::kModulus[2]),          \
      [q3] "m"(P::kModulus[3]), [q4] "m"(P::kModulus[4]), [q5] "m"(P::kModulus[5])

// r = a·b·2^−384 mod q by word-serial Montgomery multiplication (the "no carry" form: the
// running value stays below 2q and fits seven words). P gives the modulus q, kInv −q^−1.
template <class P, uint64_t kInv>
inline void MontMul6(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]) {
  static constexpr uint64_t inv = kInv;
  uint64_t t0, t1, t2, t3, t4, t5, t6, lo, hi, z, dx;
  uint64_t pa = reinterpret_cast<uint64_t>(a), pb = reinterpret_cast<uint64_t>(b);
  __asm__(
      "xorl %k[t0], %k[t0]\n\t"
      "xorl %k[t1], %k[t1]\n\t"
      "xorl %k[t2], %k[t2]\n\t"
      "xorl %k[t3], %k[t3]\n\t"
      "xorl %k[t4], %k[t4]\n\t"
      "xorl %k[t5], %k[t5]\n\t"
  // t (T0..T5) += a·b[i] into T0..T6, then t = (t + m·q)/2^64 into T1..T6.
#define QCHAIN_FP_ROW(off, T0, T1, T2, T3, T4, T5, T6)                                     \
      "movq " #off "(%[pb]), %%rdx\n\t"                                                     \
      "xorl %k[z], %k[z]\n\t"                                                               \
      "mulxq 0(%[pa]), %[lo], %[hi]\n\t"                                                    \
      "adoxq %[lo], %[" #T0 "]\n\t"                                                         \
      "adcxq %[hi], %[" #T1 "]\n\t"                                                         \
      "mulxq 8(%[pa]), %[lo], %[hi]\n\t"                                                    \
      "adoxq %[lo], %[" #T1 "]\n\t"                                                         \
      "adcxq %[hi], %[" #T2 "]\n\t"                                                         \
      "mulxq 16(%[pa]), %[lo], %[hi]\n\t"                                                   \
      "adoxq %[lo], %[" #T2 "]\n\t"                                                         \
      "adcxq %[hi], %[" #T3 "]\n\t"                                                         \
      "mulxq 24(%[pa]), %[lo], %[hi]\n\t"                                                   \
      "adoxq %[lo], %[" #T3 "]\n\t"                                                         \
      "adcxq %[hi], %[" #T4 "]\n\t"                                                         \
      "mulxq 32(%[pa]), %[lo], %[hi]\n\t"                                                   \
      "adoxq %[lo], %[" #T4 "]\n\t"                                                         \
      "adcxq %[hi], %[" #T5 "]\n\t"                                                         \
      "mulxq 40(%[pa]), %[lo], %[" #T6 "]\n\t"                                              \
      "adoxq %[lo], %[" #T5 "]\n\t"                                                         \
      "adcxq %[z], %[" #T6 "]\n\t"                                                          \
      "adoxq %[z], %[" #T6 "]\n\t"                                                          \
      "movq %[" #T0 "], %%rdx\n\t"                                                          \
      "imulq %[inv], %%rdx\n\t"                                                             \
      "xorl %k[z], %k[z]\n\t"                                                               \
      "mulxq %[q0], %[lo], %[hi]\n\t"                                                     \
      "adoxq %[lo], %[" #T0 "]\n\t"                                                         \
      "adcxq %[hi], %[" #T1 "]\n\t"                                                         \
      "mulxq %[q1], %[lo], %[hi]\n\t"                                                     \
      "adoxq %[lo], %[" #T1 "]\n\t"                                                         \
      "adcxq %[hi], %[" #T2 "]\n\t"                                                         \
      "mulxq %[q2], %[lo], %[hi]\n\t"                                                    \
      "adoxq %[lo], %[" #T2 "]\n\t"                                                         \
      "adcxq %[hi], %[" #T3 "]\n\t"                                                         \
      "mulxq %[q3], %[lo], %[hi]\n\t"                                                    \
      "adoxq %[lo], %[" #T3 "]\n\t"                                                         \
      "adcxq %[hi], %[" #T4 "]\n\t"                                                         \
      "mulxq %[q4], %[lo], %[hi]\n\t"                                                    \
      "adoxq %[lo], %[" #T4 "]\n\t"                                                         \
      "adcxq %[hi], %[" #T5 "]\n\t"                                                         \
      "mulxq %[q5], %[lo], %[hi]\n\t"                                                    \
      "adoxq %[lo], %[" #T5 "]\n\t"                                                         \
      "adcxq %[hi], %[" #T6 "]\n\t"                                                         \
      "adoxq %[z], %[" #T6 "]\n\t"
      QCHAIN_FP_ROW(0, t0, t1, t2, t3, t4, t5, t6)
      QCHAIN_FP_ROW(8, t1, t2, t3, t4, t5, t6, t0)
      QCHAIN_FP_ROW(16, t2, t3, t4, t5, t6, t0, t1)
      QCHAIN_FP_ROW(24, t3, t4, t5, t6, t0, t1, t2)
      QCHAIN_FP_ROW(32, t4, t5, t6, t0, t1, t2, t3)
      QCHAIN_FP_ROW(40, t5, t6, t0, t1, t2, t3, t4)
#undef QCHAIN_FP_ROW
      // The value (t6, t0, t1, t2, t3, t4) is below 2q: subtract q into copies, keep the
      // original when that borrows.
      "movq %[t6], %[t5]\n\t"
      "movq %[t0], %[lo]\n\t"
      "movq %[t1], %[hi]\n\t"
      "movq %[t2], %[z]\n\t"
      "movq %[t3], %[pa]\n\t"
      "movq %[t4], %[pb]\n\t"
      "subq %[q0], %[t5]\n\t"
      "sbbq %[q1], %[lo]\n\t"
      "sbbq %[q2], %[hi]\n\t"
      "sbbq %[q3], %[z]\n\t"
      "sbbq %[q4], %[pa]\n\t"
      "sbbq %[q5], %[pb]\n\t"
      "cmovcq %[t6], %[t5]\n\t"
      "cmovcq %[t0], %[lo]\n\t"
      "cmovcq %[t1], %[hi]\n\t"
      "cmovcq %[t2], %[z]\n\t"
      "cmovcq %[t3], %[pa]\n\t"
      "cmovcq %[t4], %[pb]\n\t"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [lo] "=&r"(lo), [hi] "=&r"(hi), [z] "=&r"(z),
        "=&d"(dx), [pa] "+r"(pa), [pb] "+r"(pb)
      : [inv] "m"(inv), QCHAIN_FP_Q6
      : "cc", "memory");
  r[0] = t5;
  r[1] = lo;
  r[2] = hi;
  r[3] = z;
  r[4] = pa;
  r[5] = pb;
}

// r = a + b mod q.
template <class P>
inline void Add6(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]) {
  uint64_t r0, r1, r2, r3, r4, r5, s0, s1, s2, s3;
  uint64_t pa = reinterpret_cast<uint64_t>(a), pb = reinterpret_cast<uint64_t>(b);
  __asm__(
      "movq 0(%[pa]), %[r0]\n\t"
      "movq 8(%[pa]), %[r1]\n\t"
      "movq 16(%[pa]), %[r2]\n\t"
      "movq 24(%[pa]), %[r3]\n\t"
      "movq 32(%[pa]), %[r4]\n\t"
      "movq 40(%[pa]), %[r5]\n\t"
      "addq 0(%[pb]), %[r0]\n\t"
      "adcq 8(%[pb]), %[r1]\n\t"
      "adcq 16(%[pb]), %[r2]\n\t"
      "adcq 24(%[pb]), %[r3]\n\t"
      "adcq 32(%[pb]), %[r4]\n\t"
      "adcq 40(%[pb]), %[r5]\n\t"
      // Below 2q < 2^384: no carry out. Subtract q into copies.
      "movq %[r0], %[s0]\n\t"
      "movq %[r1], %[s1]\n\t"
      "movq %[r2], %[s2]\n\t"
      "movq %[r3], %[s3]\n\t"
      "movq %[r4], %[pa]\n\t"
      "movq %[r5], %[pb]\n\t"
      "subq %[q0], %[s0]\n\t"
      "sbbq %[q1], %[s1]\n\t"
      "sbbq %[q2], %[s2]\n\t"
      "sbbq %[q3], %[s3]\n\t"
      "sbbq %[q4], %[pa]\n\t"
      "sbbq %[q5], %[pb]\n\t"
      "cmovcq %[r0], %[s0]\n\t"
      "cmovcq %[r1], %[s1]\n\t"
      "cmovcq %[r2], %[s2]\n\t"
      "cmovcq %[r3], %[s3]\n\t"
      "cmovcq %[r4], %[pa]\n\t"
      "cmovcq %[r5], %[pb]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [s0] "=&r"(s0), [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3),
        [pa] "+r"(pa), [pb] "+r"(pb)
      : QCHAIN_FP_Q6
      : "cc", "memory");
  r[0] = s0;
  r[1] = s1;
  r[2] = s2;
  r[3] = s3;
  r[4] = pa;
  r[5] = pb;
}

// r = a − b mod q.
template <class P>
inline void Sub6(uint64_t r[6], const uint64_t a[6], const uint64_t b[6]) {
  uint64_t r0, r1, r2, r3, r4, r5, s0, s1, s2, s3, mask;
  uint64_t pa = reinterpret_cast<uint64_t>(a), pb = reinterpret_cast<uint64_t>(b);
  __asm__(
      "movq 0(%[pa]), %[r0]\n\t"
      "movq 8(%[pa]), %[r1]\n\t"
      "movq 16(%[pa]), %[r2]\n\t"
      "movq 24(%[pa]), %[r3]\n\t"
      "movq 32(%[pa]), %[r4]\n\t"
      "movq 40(%[pa]), %[r5]\n\t"
      "subq 0(%[pb]), %[r0]\n\t"
      "sbbq 8(%[pb]), %[r1]\n\t"
      "sbbq 16(%[pb]), %[r2]\n\t"
      "sbbq 24(%[pb]), %[r3]\n\t"
      "sbbq 32(%[pb]), %[r4]\n\t"
      "sbbq 40(%[pb]), %[r5]\n\t"
      "sbbq %[mask], %[mask]\n\t"
      // Copies plus q; the copies when the subtraction borrowed.
      "movq %[r0], %[s0]\n\t"
      "movq %[r1], %[s1]\n\t"
      "movq %[r2], %[s2]\n\t"
      "movq %[r3], %[s3]\n\t"
      "movq %[r4], %[pa]\n\t"
      "movq %[r5], %[pb]\n\t"
      "addq %[q0], %[s0]\n\t"
      "adcq %[q1], %[s1]\n\t"
      "adcq %[q2], %[s2]\n\t"
      "adcq %[q3], %[s3]\n\t"
      "adcq %[q4], %[pa]\n\t"
      "adcq %[q5], %[pb]\n\t"
      "testq %[mask], %[mask]\n\t"
      "cmovzq %[r0], %[s0]\n\t"
      "cmovzq %[r1], %[s1]\n\t"
      "cmovzq %[r2], %[s2]\n\t"
      "cmovzq %[r3], %[s3]\n\t"
      "cmovzq %[r4], %[pa]\n\t"
      "cmovzq %[r5], %[pb]\n\t"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
        [r5] "=&r"(r5), [s0] "=&r"(s0), [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3),
        [mask] "=&r"(mask), [pa] "+r"(pa), [pb] "+r"(pb)
      : QCHAIN_FP_Q6
      : "cc", "memory");
  r[0] = s0;
  r[1] = s1;
  r[2] = s2;
  r[3] = s3;
  r[4] = pa;
  r[5] = pb;
}

#undef QCHAIN_FP_Q6

}  // namespace qchain::crypto::bls12381::x86
#endif
