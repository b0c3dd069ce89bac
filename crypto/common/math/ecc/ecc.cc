/*
 * Wraps the affine curve arithmetic of math in points that carry a pointer to their curve.
 * NewPoint is the checked way in and Add sends its sum back through it, while the two scalar
 * multiplications fill a Point directly, without that check. A point holds only the curve's
 * address, so the curve must outlive the points made from it.
 */
#include "crypto/common/math/ecc/ecc.h"

#include "lib/json/json.h"

namespace qchain::crypto::ecc {

Result<Point> NewPoint(const math::Curve& curve, const BigInt& x, const BigInt& y) {
  if (!math::IsOnCurve(curve, math::Point{x, y})) return kErrNotOnCurve;
  return Point{&curve, x, y};
}

Result<Point> Point::Add(const Point& other) const {
  if (curve == nullptr) return kErrNotOnCurve;
  // The other point's coordinates are read on this point's curve; its own curve pointer is not
  // consulted.
  Result<math::Point> sum = math::Add(*curve, math::Point{x, y}, math::Point{other.x, other.y});
  if (!sum.ok()) return kErrNotOnCurve;
  return NewPoint(*curve, sum->x, sum->y);
}

Point Point::ScalarMult(const BigInt& k) const {
  Point out{curve, BigInt(), BigInt()};
  if (curve == nullptr) return out;
  Result<math::Point> p = math::ScalarMult(*curve, math::Point{x, y}, k.Abs());
  if (p.ok()) {
    out.x = p->x;
    out.y = p->y;
  }
  return out;
}

bool Point::Equals(const Point& other) const {
  return curve != nullptr && other.curve != nullptr && x == other.x && y == other.y;
}

Result<std::string> Point::ToString() const {
  if (curve == nullptr) return Status::Error("point without a curve");
  json::Writer w;
  w.BeginObject();
  w.Key("Curvname").String(curve->name());
  // Coordinates are written from decimal text because a 256-bit value fits no built-in integer
  // type.
  w.Key("X").Number(x.ToDecimal());
  w.Key("Y").Number(y.ToDecimal());
  w.EndObject();
  if (!w.status().ok()) return w.status();
  return w.Take();
}

Point ScalarBaseMult(const math::Curve& curve, const BigInt& k) {
  math::Point p = math::ScalarBaseMult(curve, k.Abs());
  return Point{&curve, std::move(p.x), std::move(p.y)};
}

}  // namespace qchain::crypto::ecc
