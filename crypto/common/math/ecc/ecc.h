// Elliptic-curve points carried together with their curve.
#pragma once

#include <string>

#include "crypto/common/math/bigint.h"
#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::ecc {

using math::BigInt;

inline constexpr ErrorCode kErrNotOnCurve{"NewPoint: the given point is not on the elliptic curve"};

// An affine point and its curve. A default point has no curve.
struct Point {
  const math::Curve* curve = nullptr;
  BigInt x, y;

  // The sum on this point's curve, refused (kErrNotOnCurve) when it is not on the curve, as the
  // point at infinity is not.
  Result<Point> Add(const Point& other) const;
  // k·P with k taken by its magnitude; unchecked (infinity, or a point off the curve, comes
  // back as (0, 0)).
  Point ScalarMult(const BigInt& k) const;
  // Both points have a curve and equal coordinates; the curves are not compared.
  bool Equals(const Point& other) const;
  // The JSON of its ECPoint: {"Curvname":...,"X":...,"Y":...} with bare decimal numbers.
  Result<std::string> ToString() const;
};

// (x, y) as a point of `curve`, or kErrNotOnCurve.
Result<Point> NewPoint(const math::Curve& curve, const BigInt& x, const BigInt& y);

// k·G on the curve, k taken by its magnitude.
Point ScalarBaseMult(const math::Curve& curve, const BigInt& k);

// The JSON form of a point.
struct ECPoint {
  std::string Curvname;
  BigInt X, Y;
};

}  // namespace qchain::crypto::ecc
