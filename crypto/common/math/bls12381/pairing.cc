#include "crypto/common/math/bls12381/pairing.h"

namespace qchain::crypto::bls12381 {
namespace {

constexpr uint64_t kAbsX = 0xd201000000010000;

struct Pair {
  Fp xp, yp;       // G1 point, affine
  Fp2 xq, yq;      // G2 point, affine
  Fp2 tx, ty, tz;  // running point T, Jacobian
};

// T = 2T and f = f·l_{T,T}(P). The line, scaled by 2·Y·Z^3 (an Fp2 factor the final
// exponentiation removes), is (3X^3 - 2Y^2) + (-3X^2·Z^2·xP)·v + (2Y·Z^3·yP)·v·w.
void DoublingStep(Pair* s, Fp12* f) {
  Fp2 xx = s->tx.Square(), yy = s->ty.Square(), zz = s->tz.Square();
  Fp2 xx3 = xx.Double() + xx;
  Fp2 a = xx3 * s->tx - yy.Double();
  Fp2 b = -(xx3 * zz) * s->xp;
  // Jacobian doubling.
  Fp2 c = yy.Square();
  Fp2 d = ((s->tx + yy).Square() - xx - c).Double();
  Fp2 x3 = xx3.Square() - d.Double();
  Fp2 y3 = xx3 * (d - x3) - c.Double().Double().Double();
  Fp2 z3 = (s->ty * s->tz).Double();
  Fp2 lc = z3 * zz * s->yp;
  s->tx = x3;
  s->ty = y3;
  s->tz = z3;
  *f = f->MulByLine(a, b, lc);
}

// T = T + Q and f = f·l_{T,Q}(P), the line scaled by Z·H.
void AdditionStep(Pair* s, Fp12* f) {
  Fp2 zz = s->tz.Square();
  Fp2 u2 = s->xq * zz;
  Fp2 s2 = s->yq * s->tz * zz;
  Fp2 h = u2 - s->tx;
  Fp2 n = s2 - s->ty;
  Fp2 d = s->tz * h;
  Fp2 a = n * s->xq - s->yq * d;
  Fp2 b = -n * s->xp;
  Fp2 lc = d * s->yp;
  Fp2 hh = h.Square();
  Fp2 hhh = h * hh;
  Fp2 v = s->tx * hh;
  Fp2 x3 = n.Square() - hhh - v.Double();
  Fp2 y3 = n * (v - x3) - s->ty * hhh;
  s->tx = x3;
  s->ty = y3;
  s->tz = d;
  *f = f->MulByLine(a, b, lc);
}

// a^k for an element of the cyclotomic subgroup and a positive 64-bit k.
Fp12 CyclotomicPow(const Fp12& a, uint64_t k) {
  Fp12 r = Fp12::One();
  bool started = false;
  for (int b = 63; b >= 0; --b) {
    if (started) r = r.CyclotomicSquare();
    if ((k >> b) & 1) {
      r = started ? r * a : a;
      started = true;
    }
  }
  return r;
}

// a^x for x = -|x| (the inverse of a cyclotomic element is its conjugate).
Fp12 PowX(const Fp12& a) { return CyclotomicPow(a, kAbsX).Conjugate(); }

}  // namespace

Fp12 MillerLoop(const std::vector<std::pair<G1, G2>>& pairs) {
  std::vector<Pair> live;
  live.reserve(pairs.size());
  for (const auto& [p, q] : pairs) {
    if (p.IsInfinity() || q.IsInfinity()) continue;
    Affine<Fp> pa = p.ToAffine();
    Affine<Fp2> qa = q.ToAffine();
    live.push_back({pa.x, pa.y, qa.x, qa.y, qa.x, qa.y, Fp2::One()});
  }
  Fp12 f = Fp12::One();
  if (live.empty()) return f;
  for (int bit = 62; bit >= 0; --bit) {
    f = f.Square();
    for (Pair& s : live) DoublingStep(&s, &f);
    if ((kAbsX >> bit) & 1) {
      for (Pair& s : live) AdditionStep(&s, &f);
    }
  }
  // x < 0: the inverse, which the final exponentiation makes the conjugate.
  return f.Conjugate();
}

Fp12 FinalExponentiation(const Fp12& f) {
  // Easy part: f^((p^6 - 1)(p^2 + 1)).
  Fp12 t = f.Conjugate() * f.Inverse();
  Fp12 m = t.Frobenius().Frobenius() * t;
  // Hard part to 3·(p^4 - p^2 + 1) / r = l0 + l1·p + l2·p^2 + l3·p^3 with
  // l3 = (x - 1)^2, l2 = l3·x, l1 = l2·x - l3, l0 = l1·x + 3. The factor 3 (prime to r)
  // keeps the pairing bilinear and non-degenerate and is the common convention for
  // BLS12-381's target group, so values compare equal across libraries.
  Fp12 a = PowX(m) * m.Conjugate();               // m^(x-1)
  Fp12 t3 = PowX(a) * a.Conjugate();              // m^l3
  Fp12 t2 = PowX(t3);                             // m^l2
  Fp12 t1 = PowX(t2) * t3.Conjugate();            // m^l1
  Fp12 t0 = PowX(t1) * m.CyclotomicSquare() * m;  // m^l0
  return t0 * t1.Frobenius() * t2.Frobenius().Frobenius() * t3.Frobenius().Frobenius().Frobenius();
}

Fp12 MultiPairing(const std::vector<std::pair<G1, G2>>& pairs) {
  return FinalExponentiation(MillerLoop(pairs));
}

Fp12 Pairing(const G1& p, const G2& q) { return MultiPairing({{p, q}}); }

}  // namespace qchain::crypto::bls12381
