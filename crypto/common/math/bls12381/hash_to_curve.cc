/*
 * Turns a message and a domain string into a G1 point. The expanded bytes are reduced to two field
 * elements, each is mapped to E' and carried over to E, and the two images are added before a
 * single multiplication clears the cofactor. The isogeny's polynomials are computed with the Poly
 * and IsoAdd helpers on the first mapping, then kept as read-only statics for later calls.
 */
#include "crypto/common/math/bls12381/hash_to_curve.h"

#include <openssl/sha.h>

#include <algorithm>
#include <vector>

namespace qchain::crypto::bls12381 {
namespace {

using Poly = std::vector<Fp>;  // coefficients, lowest degree first

Poly Mul(const Poly& a, const Poly& b) {
  Poly r(a.size() + b.size() - 1);
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < b.size(); ++j) r[i + j] += a[i] * b[j];
  }
  return r;
}
Poly Add(Poly a, const Poly& b) {
  if (a.size() < b.size()) a.resize(b.size());
  for (size_t i = 0; i < b.size(); ++i) a[i] += b[i];
  return a;
}
Poly Scale(Poly a, const Fp& s) {
  for (Fp& c : a) c *= s;
  return a;
}
Poly Derivative(const Poly& a) {
  Poly r;
  for (size_t i = 1; i < a.size(); ++i) r.push_back(a[i] * Fp::FromU64(i));
  return r;
}
// a(n/d)·d^deg(a), from the powers d^0, d^1, ... of d.
Fp EvalHomogeneous(const Poly& a, const Fp& n, const std::vector<Fp>& dpow) {
  // Horner's rule with a power of d brought in at each step: a0 + a1·x + a2·x^2 runs through a2,
  // a2·n + a1·d, then (a2·n + a1·d)·n + a0·d^2. dpow must reach d^k.
  const size_t k = a.size() - 1;
  Fp r = a[k];
  for (size_t i = k; i-- > 0;) r = r * n + a[i] * dpow[k - i];
  return r;
}

Fp FromHex(std::string_view hex) {
  std::string bytes(48, '\0');
  for (size_t i = 0; i < 48; ++i) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    bytes[i] = static_cast<char>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  }
  return *Fp::FromBytes(bytes);
}

// E': y^2 = x^3 + A'x + B', the curve of the suite.
struct IsoCurve {
  Fp a = FromHex(
      "00144698a3b8e9433d693a02c96d4982b0ea985383ee66a8d8e8981aefd881ac98936f8da0e0f97f5cf428082d"
      "584c1d");
  Fp b = FromHex(
      "12e2908d11688030018b12e8753eee3b2016c1f0f24f4070a0b9c14fcef35ef55a23215a316ceaa5d1cc48e98e"
      "172be0");
  Fp z = Fp::FromU64(11);
};

struct AffinePoint {
  Fp x, y;
  bool inf = true;
};

// Affine arithmetic on E', used only while deriving the isogeny.
AffinePoint IsoAdd(const IsoCurve& e, const AffinePoint& p, const AffinePoint& q) {
  if (p.inf) return q;
  if (q.inf) return p;
  Fp l;
  // Equal x means either opposite points, whose sum is infinity (doubling a point with y = 0
  // included), or the same point, which needs the tangent slope.
  if (p.x == q.x) {
    if ((p.y + q.y).IsZero()) return {};
    Fp xx = p.x.Square();
    l = (xx.Double() + xx + e.a) * p.y.Double().Inverse();
  } else {
    l = (q.y - p.y) * (q.x - p.x).Inverse();
  }
  Fp x3 = l.Square() - p.x - q.x;
  return {x3, l * (p.x - x3) - p.y, false};
}

struct Isogeny {
  Poly x_num, x_den, y_num, y_den;

  Isogeny() {
    IsoCurve e;
    // #E'(Fp) = #E(Fp) = p - x = p + 0xd201000000010000; a point of order 11 is (#E / 11)·P.
    Limbs<6> order = Fp::kModulus;
    u128 carry = 0xd201000000010000;
    for (size_t i = 0; i < 6; ++i) {
      u128 t = static_cast<u128>(order[i]) + carry;
      order[i] = static_cast<uint64_t>(t);
      carry = t >> 64;
    }
    Limbs<6> cofactor{};
    u128 rem = 0;
    // Long division from the top limb: rem is at most 10, so cur stays below 11·2^64 and each
    // quotient digit fits one limb.
    for (size_t i = 6; i-- > 0;) {
      u128 cur = (rem << 64) | order[i];
      cofactor[i] = static_cast<uint64_t>(cur / 11);
      rem = cur % 11;
    }
    AffinePoint gen;
    // An x without a point is skipped, and a multiple that comes out as infinity leaves gen.inf
    // set, so the next x is tried. Either root y will do: it only flips the sign of gen, and the
    // kernel enters below through x and y^2 alone.
    for (uint64_t xi = 1; gen.inf; ++xi) {
      Fp x = Fp::FromU64(xi);
      auto y = Sqrt(x.Square() * x + e.a * x + e.b);
      if (!y) continue;
      AffinePoint p{x, *y, false};
      AffinePoint acc;
      for (size_t i = 6; i-- > 0;) {
        for (int bit = 63; bit >= 0; --bit) {
          acc = IsoAdd(e, acc, acc);
          if ((cofactor[i] >> bit) & 1) acc = IsoAdd(e, acc, p);
        }
      }
      gen = acc;
    }
    // The kernel up to sign: Q, 2Q, ..., 5Q.
    std::vector<AffinePoint> kernel{gen};
    for (int i = 1; i < 5; ++i) kernel.push_back(IsoAdd(e, kernel.back(), gen));
    Poly h{Fp::One()};
    for (const AffinePoint& q : kernel) h = Mul(h, {-q.x, Fp::One()});
    Poly d = Mul(h, h);
    Poly num = Mul({Fp::Zero(), Fp::One()}, d);
    // Each Q adds vq/(x - xQ) + uq/(x - xQ)^2 to the x map, with vq = 2·(3·xQ^2 + A') and uq =
    // 4·yQ^2. Over the common denominator h^2 these become vq·(x - xQ)·rest^2 and uq·rest^2.
    for (const AffinePoint& q : kernel) {
      Poly rest{Fp::One()};
      for (const AffinePoint& o : kernel) {
        if (o.x != q.x) rest = Mul(rest, {-o.x, Fp::One()});
      }
      Poly rest2 = Mul(rest, rest);
      Fp xx = q.x.Square();
      Fp vq = (xx.Double() + xx + e.a).Double();
      Fp uq = q.y.Square().Double().Double();
      num = Add(num, Scale(Mul({-q.x, Fp::One()}, rest2), vq));
      num = Add(num, Scale(rest2, uq));
    }
    // Normalised: y' = y·X'(x) = y·(num'·h - 2·num·h') / h^3.
    Poly ynum = Add(Mul(Derivative(num), h), Scale(Mul(num, Derivative(h)), -Fp::FromU64(2)));
    Fp c2 = Fp::FromU64(121).Inverse();
    Fp c3 = Fp::FromU64(1331).Inverse();
    x_num = Scale(num, c2);
    x_den = d;
    y_num = Scale(ynum, c3);
    y_den = Mul(d, h);
  }
};

const Isogeny& TheIsogeny() {
  static const Isogeny iso;
  return iso;
}

const IsoCurve& TheIsoCurve() {
  static const IsoCurve e;
  return e;
}

bool Sgn0(const Fp& a) { return a.ToCanonical()[0] & 1; }

std::string Sha256(std::string_view a) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

}  // namespace

std::string ExpandMessageXmd(std::string_view msg, std::string_view dst, size_t len) {
  // Outlives the branch below because dst becomes a view into it. Hashing an oversized dst keeps
  // its length within the one byte appended to dst_prime.
  std::string long_dst;
  if (dst.size() > 255) {
    long_dst = Sha256(std::string("H2C-OVERSIZE-DST-") + std::string(dst));
    dst = long_dst;
  }
  size_t ell = (len + 31) / 32;
  if (ell > 255 || len > 65535) return {};
  std::string dst_prime(dst);
  dst_prime.push_back(static_cast<char>(dst.size()));
  std::string m0(64, '\0');
  m0 += msg;
  m0.push_back(static_cast<char>(len >> 8));
  m0.push_back(static_cast<char>(len & 0xff));
  m0.push_back('\0');
  m0 += dst_prime;
  std::string b0 = Sha256(m0);
  std::string out;
  std::string prev;
  for (size_t i = 1; i <= ell; ++i) {
    std::string in = b0;
    // Block 1 hashes b0 itself; each later block hashes b0 xor the previous digest, so the blocks
    // must be made in order.
    if (i > 1) {
      for (size_t j = 0; j < 32; ++j) in[j] = static_cast<char>(in[j] ^ prev[j]);
    }
    in.push_back(static_cast<char>(i));
    in += dst_prime;
    prev = Sha256(in);
    out += prev;
  }
  out.resize(len);
  return out;
}

std::pair<Fp, Fp> HashToFieldFp(std::string_view msg, std::string_view dst) {
  std::string u = ExpandMessageXmd(msg, dst, 128);
  std::string_view v(u);
  // Reducing 512 bits modulo a 381-bit prime leaves the result very close to uniform.
  return {Fp::FromBytesReduced(v.substr(0, 64)), Fp::FromBytesReduced(v.substr(64, 64))};
}

G1 MapToCurveG1(const Fp& u) {
  const IsoCurve& e = TheIsoCurve();
  const Isogeny& iso = TheIsogeny();
  // (p − 3)/4, and sqrt(−Z^3) (−Z is a square: Z and −1 are not).
  static const Limbs<6> kC1 = [] {
    Limbs<6> c = Fp::ModulusMinus(3);
    return Fp::ShiftRight(Fp::ShiftRight(c, 1), 1);
  }();
  static const Fp kC2 = *Sqrt(-(e.z.Square() * e.z));
  // Simplified SWU on E' with x1 = n/d, gx1 = U/V, and one exponentiation for both the
  // square root of U/V and whether it exists (p = 3 mod 4): y1 = U·V·(U·V^3)^((p−3)/4).
  Fp uu = u.Square();
  Fp zu2 = e.z * uu;
  Fp tv1 = zu2.Square() + zu2;
  Fp n = e.b * (tv1 + Fp::One());
  // x1 = -(B'/A')·(1 + 1/tv1) has no value at tv1 = 0, which u = 0 gives; there n = B' and d =
  // Z·A' stand for x1 = B'/(Z·A'), so d is never zero.
  Fp d = tv1.IsZero() ? e.z * e.a : -(e.a * tv1);
  Fp dd = d.Square();
  Fp v = dd * d;
  Fp un = (n.Square() + e.a * dd) * n + e.b * v;
  Fp uv = un * v;
  // Squaring gives y1^2·V = U·(U·V^3)^((p-1)/2), which is U or -U by Euler's criterion, so the
  // comparison below tells whether U/V is a square.
  Fp y1 = uv * (uv * v.Square()).Pow(kC1);
  Fp y = y1;
  if (y1.Square() * v != un) {
    // gx1 is no square, so y1^2 = −gx1; x2 = Z·u^2·x1 and gx2 = Z^3·u^6·gx1 = (y1·u^3·kC2)^2.
    n = zu2 * n;
    y = y1 * kC2 * uu * u;
  }
  // p is odd, so y and p - y differ in parity; matching u's parity makes the result independent of
  // which root the exponentiation gave.
  if (Sgn0(u) != Sgn0(y)) y = -y;
  // The isogeny at x = n/d into Jacobian coordinates without an inversion.
  size_t top = std::max({iso.x_num.size(), iso.x_den.size(), iso.y_num.size(), iso.y_den.size()});
  std::vector<Fp> dpow(top);
  dpow[0] = Fp::One();
  for (size_t i = 1; i < top; ++i) dpow[i] = dpow[i - 1] * d;
  // num(x)/den(x) = N·d^deg(den) / (D·d^deg(num)), the common power of d cancelled.
  auto ratio = [&](const Poly& num, const Poly& den, Fp* nr, Fp* dr) {
    // For x the degrees are 11 and 10, so the denominator gains one factor d; for y both are 15
    // and neither side gains any.
    size_t kn = num.size() - 1, kd = den.size() - 1, m = std::min(kn, kd);
    *nr = EvalHomogeneous(num, n, dpow) * dpow[kd - m];
    *dr = EvalHomogeneous(den, n, dpow) * dpow[kn - m];
  };
  Fp nx, dx, ny, dy;
  ratio(iso.x_num, iso.x_den, &nx, &dx);
  ratio(iso.y_num, iso.y_den, &ny, &dy);
  Fp dy2 = dy.Square();
  // With Z = dx·dy, X/Z^2 = nx/dx and Y/Z^3 = y·ny/dy. A kernel point makes a denominator zero,
  // hence Z = 0, the point at infinity it should map to.
  return G1(nx * dx * dy2, y * ny * dx.Square() * dx * dy2, dx * dy);
}

G1 HashToG1(std::string_view msg, std::string_view dst) {
  auto [u0, u1] = HashToFieldFp(msg, dst);
  G1 r = MapToCurveG1(u0) + MapToCurveG1(u1);
  // Multiplication distributes over the sum, so clearing the cofactor once here serves both mapped
  // points.
  return r.MulU64(0xd201000000010001);
}

}  // namespace qchain::crypto::bls12381
