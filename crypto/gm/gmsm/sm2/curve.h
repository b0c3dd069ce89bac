// The SM2 recommended curve "SM2-P-256" (GM/T 0003-2012) behind the generic elliptic-curve
// interface: parameters, on-curve test, affine addition and doubling, scalar multiplication.
//
// Points outside the curve object are affine pairs of integers; (0, 0) is the point at
// infinity. Scalars are big-endian unsigned bytes and are reduced modulo N.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "crypto/gm/gmsm/sm2/field.h"
#include "lib/bigint/bigint.h"

namespace qchain::gm::sm2 {

using bigint::BigInt;

inline constexpr const char* kCurveName = "SM2-P-256";

struct CurveParams {
  std::string Name;
  BigInt P, N, B, Gx, Gy;
  int BitSize = 256;
};

using AffinePoint = std::pair<BigInt, BigInt>;

class Sm2P256Curve {
 public:
  Sm2P256Curve();

  const CurveParams& Params() const { return params_; }
  bool IsOnCurve(const BigInt& x, const BigInt& y) const;
  AffinePoint Add(const BigInt& x1, const BigInt& y1, const BigInt& x2, const BigInt& y2) const;
  AffinePoint Double(const BigInt& x1, const BigInt& y1) const;
  // k·(x1, y1); the point is not checked to lie on the curve.
  AffinePoint ScalarMult(const BigInt& x1, const BigInt& y1, std::string_view k) const;
  AffinePoint ScalarBaseMult(std::string_view k) const;

  // Fast paths on canonical little-endian words, for the signature code. The scalar is 32
  // bytes little-endian and already below N.
  using Scalar = std::array<uint8_t, 32>;
  static field::Point BaseMult(const Scalar& k);
  static field::Point PointMult(const field::Fe& x, const field::Fe& y, const Scalar& k);
  // Reads big-endian bytes of any length as a scalar reduced modulo N.
  Scalar GetScalar(std::string_view k) const;

  static field::U64x4 ToWords(const BigInt& v);  // v must lie in [0, 2^256)
  static BigInt FromWords(const field::U64x4& w);
  field::Fe FromBig(const BigInt& v) const;       // any integer, reduced modulo P first
  static BigInt ToBig(const field::Fe& a);        // canonical, in [0, P)

 private:
  AffinePoint ToAffineBig(const field::Point& p) const;

  CurveParams params_;
};

// The one curve object, built on first use (thread-safe).
const Sm2P256Curve& P256Sm2();

// The base-point comb table.
extern const uint32_t sm2P256Precomputed[576];

}  // namespace qchain::gm::sm2
