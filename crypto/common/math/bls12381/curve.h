// The groups G1 (on y^2 = x^3 + 4 over Fp) and G2 (on y^2 = x^3 + 4(u + 1) over Fp2) of
// BLS12-381, in Jacobian coordinates (x = X/Z^2, y = Y/Z^3; Z = 0 is the point at infinity),
// with the ZCash point encodings.
//
// Mul is variable time and takes public scalars only (verification, proofs' public parts);
// MulSecret runs the same sequence of field operations for every scalar of the field's size,
// using complete projective formulas and constant-time selection; it splits the scalar by
// the curve's endomorphism, which needs the point in the prime-order subgroup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/math/bls12381/fields.h"
#include "lib/utils/status.h"

namespace qchain::crypto::bls12381 {

inline constexpr ErrorCode kErrPointLength{"bls12-381: point has the wrong length"};
inline constexpr ErrorCode kErrPointFlags{"bls12-381: invalid point flags"};
inline constexpr ErrorCode kErrPointCoordinate{"bls12-381: coordinate not below the field prime"};
inline constexpr ErrorCode kErrPointNotOnCurve{"bls12-381: point is not on the curve"};
inline constexpr ErrorCode kErrPointNotInSubgroup{
    "bls12-381: point is not in the prime-order subgroup"};

// The group order r as little-endian limbs (the modulus of Fr).
inline constexpr Limbs<4> kOrder = FrParams::kModulus;

template <class F>
struct Affine {
  F x, y;
  bool infinity = true;
};

template <class F, class Tag>
class Point {
 public:
  using Field = F;

  Point() : x_(F::Zero()), y_(F::One()), z_(F::Zero()) {}
  Point(const F& x, const F& y, const F& z) : x_(x), y_(y), z_(z) {}
  static Point Infinity() { return Point(); }
  static Point FromAffine(const Affine<F>& a) {
    if (a.infinity) return Infinity();
    return Point(a.x, a.y, F::One());
  }
  static const Point& Generator();
  static F B();

  bool IsInfinity() const { return z_.IsZero(); }
  const F& x() const { return x_; }
  const F& y() const { return y_; }
  const F& z() const { return z_; }

  Affine<F> ToAffine() const {
    if (IsInfinity()) return {};
    F zi = z_.Inverse();
    F zi2 = zi.Square();
    return {x_ * zi2, y_ * zi2 * zi, false};
  }
  bool IsOnCurve() const {
    if (IsInfinity()) return true;
    F z2 = z_.Square();
    F z6 = z2.Square() * z2;
    return y_.Square() == x_.Square() * x_ + B() * z6;
  }
  friend bool operator==(const Point& a, const Point& b) {
    if (a.IsInfinity() || b.IsInfinity()) return a.IsInfinity() == b.IsInfinity();
    F az2 = a.z_.Square(), bz2 = b.z_.Square();
    return a.x_ * bz2 == b.x_ * az2 && a.y_ * bz2 * b.z_ == b.y_ * az2 * a.z_;
  }
  friend bool operator!=(const Point& a, const Point& b) { return !(a == b); }
  Point operator-() const { return Point(x_, -y_, z_); }

  Point Double() const {
    if (IsInfinity()) return *this;
    F a = x_.Square(), b = y_.Square(), c = b.Square();
    F d = ((x_ + b).Square() - a - c).Double();
    F e = a.Double() + a;
    F f = e.Square();
    F x3 = f - d.Double();
    F c8 = c.Double().Double().Double();
    return Point(x3, e * (d - x3) - c8, (y_ * z_).Double());
  }
  friend Point operator+(const Point& p, const Point& q) {
    if (p.IsInfinity()) return q;
    if (q.IsInfinity()) return p;
    F z1z1 = p.z_.Square(), z2z2 = q.z_.Square();
    F u1 = p.x_ * z2z2, u2 = q.x_ * z1z1;
    F s1 = p.y_ * q.z_ * z2z2, s2 = q.y_ * p.z_ * z1z1;
    if (u1 == u2) {
      if (s1 == s2) return p.Double();
      return Infinity();
    }
    F h = u2 - u1, i = h.Double().Square(), j = h * i;
    F rr = (s2 - s1).Double();
    F v = u1 * i;
    F x3 = rr.Square() - j - v.Double();
    F y3 = rr * (v - x3) - (s1 * j).Double();
    F z3 = ((p.z_ + q.z_).Square() - z1z1 - z2z2) * h;
    return Point(x3, y3, z3);
  }
  friend Point operator-(const Point& p, const Point& q) { return p + (-q); }
  Point& operator+=(const Point& q) { return *this = *this + q; }

  // k·P for a public scalar given as little-endian limbs.
  template <size_t M>
  Point Mul(const Limbs<M>& k) const {
    Point r;
    for (size_t i = M; i-- > 0;) {
      for (int b = 63; b >= 0; --b) {
        r = r.Double();
        if ((k[i] >> b) & 1) r += *this;
      }
    }
    return r;
  }
  Point Mul(const Fr& k) const { return Mul(k.ToCanonical()); }
  Point MulU64(uint64_t k) const { return Mul(Limbs<1>{k}); }

  // k·P in constant time for a secret scalar, complete formulas in homogeneous coordinates
  // and masked table scans, split by the endomorphisms, so P must lie in the subgroup (as
  // every decoded, hashed or generated point does): in G1 two 128-bit halves k1 + k2·λ over P
  // and φ(P), in G2 four 64-bit digits of k in base |x| over P and the images of ψ.
  Point MulSecret(const Fr& k) const;

  // r·P = O, by the definition; InSubgroup answers the same through the endomorphisms.
  bool InSubgroupByOrder() const { return Mul(kOrder).IsInfinity(); }
  bool InSubgroup() const;

 private:
  F x_, y_, z_;
};

struct G1Tag {};
struct G2Tag {};
using G1 = Point<Fp, G1Tag>;
using G2 = Point<Fp2, G2Tag>;

template <>
Fp G1::B();
template <>
Fp2 G2::B();
template <>
const G1& G1::Generator();
template <>
const G2& G2::Generator();
template <>
bool G1::InSubgroup() const;
template <>
bool G2::InSubgroup() const;
template <>
G1 G1::MulSecret(const Fr& k) const;
template <>
G2 G2::MulSecret(const Fr& k) const;

// k·B for one base B and many secret scalars: a table of j·16^i·B (i < 64, j < 16) read by
// a masked scan of each row, so each product is 64 complete additions in constant time.
template <class P>
class FixedBase {
 public:
  explicit FixedBase(const P& base);
  P Mul(const Fr& k) const;

 private:
  struct Entry {
    typename P::Field x, y, z;  // homogeneous
  };
  std::vector<Entry> table_;  // row-major, 64 rows of 16
};

// The ZCash serialization: G1 48 bytes compressed / 96 uncompressed, G2 96 / 192 (Fp2 as c1
// then c0). The top three bits of the first byte: compressed, infinity, larger y.
std::string EncodeG1(const G1& p, bool compressed);
std::string EncodeG2(const G2& p, bool compressed);
// Decoding accepts either length, checks flags, coordinates, the curve and the subgroup.
Result<G1> DecodeG1(std::string_view bytes);
Result<G2> DecodeG2(std::string_view bytes);

// Sum of k_i·P_i for public scalars (Pippenger buckets).
G1 MultiMul(const std::vector<G1>& points, const std::vector<Fr>& scalars);
G2 MultiMul(const std::vector<G2>& points, const std::vector<Fr>& scalars);

}  // namespace qchain::crypto::bls12381
