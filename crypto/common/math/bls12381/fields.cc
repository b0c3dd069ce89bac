#include "crypto/common/math/bls12381/fields.h"

namespace qchain::crypto::bls12381 {
namespace {

// (p + 1) / 4.
Limbs<6> SqrtExponent() {
  Limbs<6> e = Fp::kModulus;
  // p + 1 does not overflow the top limb.
  for (size_t i = 0; i < 6; ++i) {
    if (++e[i] != 0) break;
  }
  return Fp::ShiftRight(Fp::ShiftRight(e, 1), 1);
}

// The Frobenius constants xi^((p-1)/3), xi^(2(p-1)/3) and xi^((p-1)/6), computed once.
struct FrobeniusConstants {
  Fp2 v1, v2, w1;
  FrobeniusConstants() {
    Limbs<6> pm1 = Fp::ModulusMinus(1);
    // (p - 1) / 6 by long division of the limbs.
    Limbs<6> sixth{};
    u128 rem = 0;
    for (size_t i = 6; i-- > 0;) {
      u128 cur = (rem << 64) | pm1[i];
      sixth[i] = static_cast<uint64_t>(cur / 6);
      rem = cur % 6;
    }
    Fp2 xi{Fp::One(), Fp::One()};
    w1 = xi.Pow(sixth);
    v1 = w1.Square();
    v2 = v1.Square();
  }
};

const FrobeniusConstants& Frob() {
  static const FrobeniusConstants c;
  return c;
}

}  // namespace

std::optional<Fp> Sqrt(const Fp& a) {
  static const Limbs<6> e = SqrtExponent();
  Fp s = a.Pow(e);
  if (s.Square() != a) return std::nullopt;
  return s;
}

std::optional<Fp2> Sqrt(const Fp2& a) {
  // With n = sqrt(c0^2 + c1^2), x0^2 = (c0 ± n) / 2 and x1 = c1 / (2·x0).
  static const Fp half = Fp::FromU64(2).Inverse();
  if (a.c1.IsZero()) {
    if (auto s = Sqrt(a.c0)) return Fp2{*s, Fp::Zero()};
    if (auto s = Sqrt(-a.c0)) return Fp2{Fp::Zero(), *s};
    return std::nullopt;
  }
  auto n = Sqrt(a.c0.Square() + a.c1.Square());
  if (!n) return std::nullopt;
  auto x0 = Sqrt((a.c0 + *n) * half);
  if (!x0) x0 = Sqrt((a.c0 - *n) * half);
  if (!x0 || x0->IsZero()) return std::nullopt;
  Fp2 x{*x0, a.c1 * (x0->Double()).Inverse()};
  if (x.Square() != a) return std::nullopt;
  return x;
}

Fp6 operator*(const Fp6& a, const Fp6& b) {
  Fp2 t0 = a.c0 * b.c0, t1 = a.c1 * b.c1, t2 = a.c2 * b.c2;
  return {t0 + ((a.c1 + a.c2) * (b.c1 + b.c2) - t1 - t2).MulByXi(),
          (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1 + t2.MulByXi(),
          (a.c0 + a.c2) * (b.c0 + b.c2) - t0 - t2 + t1};
}

Fp6 Fp6::MulBy01(const Fp2& b0, const Fp2& b1) const {
  Fp2 t0 = c0 * b0, t1 = c1 * b1;
  return {t0 + (c2 * b1).MulByXi(), (c0 + c1) * (b0 + b1) - t0 - t1, c2 * b0 + t1};
}

Fp6 Fp6::Inverse() const {
  Fp2 a = c0.Square() - (c1 * c2).MulByXi();
  Fp2 b = c2.Square().MulByXi() - c0 * c1;
  Fp2 c = c1.Square() - c0 * c2;
  Fp2 f = c0 * a + (c2 * b + c1 * c).MulByXi();
  Fp2 fi = f.Inverse();
  return {a * fi, b * fi, c * fi};
}

Fp6 Fp6::Frobenius() const {
  const FrobeniusConstants& k = Frob();
  return {c0.Conjugate(), c1.Conjugate() * k.v1, c2.Conjugate() * k.v2};
}

Fp12 operator*(const Fp12& a, const Fp12& b) {
  Fp6 t0 = a.c0 * b.c0, t1 = a.c1 * b.c1;
  return {t0 + t1.MulByV(), (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
}

Fp12 Fp12::Square() const {
  Fp6 ab = c0 * c1;
  return {(c0 + c1) * (c0 + c1.MulByV()) - ab - ab.MulByV(), ab + ab};
}

Fp12 Fp12::Inverse() const {
  Fp6 t = (c0.Square() - c1.Square().MulByV()).Inverse();
  return {c0 * t, -(c1 * t)};
}

Fp12 Fp12::Frobenius() const {
  const Fp2& w1 = Frob().w1;
  return {c0.Frobenius(), c1.Frobenius() * w1};
}

Fp12 Fp12::MulByLine(const Fp2& a, const Fp2& b, const Fp2& c) const {
  // Line l0 = a + b·v, l1 = c·v.
  Fp6 t0 = c0.MulBy01(a, b);
  Fp6 t1 = Fp6{c1.c2.MulByXi() * c, c1.c0 * c, c1.c1 * c};  // c1·(c·v)
  Fp6 s = (c0 + c1).MulBy01(a, b + c);
  return {t0 + t1.MulByV(), s - t0 - t1};
}

Fp12 Fp12::CyclotomicSquare() const {
  // f = A0 + A1·w + A2·w^2 over Fp4 = Fp2[s]/(s^2 - xi), s = w^3, with
  // A0 = g0 + g3·s, A1 = g1 + g4·s, A2 = g2 + g5·s (g_i the Fp2 coefficient of w^i).
  auto sq4 = [](const Fp2& a, const Fp2& b, Fp2* r0, Fp2* r1) {
    Fp2 aa = a.Square(), bb = b.Square();
    *r0 = aa + bb.MulByXi();
    *r1 = (a + b).Square() - aa - bb;
  };
  const Fp2 &g0 = c0.c0, &g2 = c0.c1, &g4 = c0.c2, &g1 = c1.c0, &g3 = c1.c1, &g5 = c1.c2;
  Fp2 a0, a3, b1, b4, c2, c5;
  sq4(g0, g3, &a0, &a3);  // A0^2
  sq4(g1, g4, &b1, &b4);  // A1^2
  sq4(g2, g5, &c2, &c5);  // A2^2
  // A0' = 3·A0^2 - 2·conj(A0)
  Fp2 h0 = (a0 - g0).Double() + a0;
  Fp2 h3 = (a3 + g3).Double() + a3;
  // A1' = 3·s·A2^2 + 2·conj(A1); s·(x + y·s) = xi·y + x·s
  Fp2 sc0 = c5.MulByXi(), sc1 = c2;
  Fp2 h1 = (sc0 + g1).Double() + sc0;
  Fp2 h4 = (sc1 - g4).Double() + sc1;
  // A2' = 3·A1^2 - 2·conj(A2)
  Fp2 h2 = (b1 - g2).Double() + b1;
  Fp2 h5 = (b4 + g5).Double() + b4;
  return {{h0, h2, h4}, {h1, h3, h5}};
}

std::string Fp12::ToBytes() const {
  std::string out;
  out.reserve(12 * 48);
  for (const Fp6* s : {&c0, &c1}) {
    for (const Fp2* t : {&s->c0, &s->c1, &s->c2}) {
      out += t->c0.ToBytes();
      out += t->c1.ToBytes();
    }
  }
  return out;
}

}  // namespace qchain::crypto::bls12381
