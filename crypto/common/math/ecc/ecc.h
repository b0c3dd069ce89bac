// Elliptic-curve points carried together with their curve.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/common/math/big_polynomial/bigint.h"
#include "lib/utils/status.h"

typedef struct ec_group_st EC_GROUP;

namespace qchain::crypto::ecc {

using big_polynomial::BigInt;

inline constexpr ErrorCode kErrNotOnCurve{"NewPoint: the given point is not on the elliptic curve"};
inline constexpr ErrorCode kErrBadPointEncoding{"invalid point encoding"};

inline constexpr char kP256Name[] = "P-256";

// A curve known to OpenSSL; instances live for the whole process.
class Curve {
 public:
  Curve(int nid, std::string name);
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;

  const std::string& name() const { return name_; }
  const EC_GROUP* group() const { return group_; }
  const BigInt& N() const { return n_; }  // group order
  const BigInt& P() const { return p_; }  // field prime
  size_t ByteSize() const { return byte_size_; }

 private:
  std::string name_;
  EC_GROUP* group_;
  BigInt n_, p_;
  size_t byte_size_;
};

// The shared NIST P-256 curve, set up on first use.
const Curve& P256();

// An affine point and its curve. A default point has no curve.
struct Point {
  const Curve* curve = nullptr;
  BigInt x, y;

  // The sum on this point's curve, refused (kErrNotOnCurve) when it is not on the curve, as the
  // point at infinity is not.
  Result<Point> Add(const Point& other) const;
  // k·P with k taken as the magnitude of k; unchecked (infinity comes back as (0, 0)).
  Point ScalarMult(const BigInt& k) const;
  // Both points have a curve and equal coordinates; the curves are not compared.
  bool Equals(const Point& other) const;
  // {"Curvname":...,"X":...,"Y":...} with bare decimal numbers.
  Result<std::string> ToString() const;
};

// (x, y) as a point of `curve`, or kErrNotOnCurve.
Result<Point> NewPoint(const Curve& curve, const BigInt& x, const BigInt& y);

// k·G on the curve, k taken as its magnitude.
Point ScalarBaseMult(const Curve& curve, const BigInt& k);

// The SEC 1 uncompressed form 0x04 ‖ X ‖ Y; coordinates must fit the field size.
Result<std::string> Encode(const Point& p);
// Strict decoding of the uncompressed form: length, prefix, coordinates below P, on the curve.
Result<Point> Decode(const Curve& curve, std::string_view bytes);

// The JSON form of a point.
struct ECPoint {
  std::string Curvname;
  BigInt X, Y;
};

}  // namespace qchain::crypto::ecc
