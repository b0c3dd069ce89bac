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

  // Fast paths on Montgomery-form coordinates, for the signature code. A scalar is four
  // little-endian words, already below N.
  using Scalar = field::U64x4;
  // k·G and k·(x, y) in constant time.
  static field::Point BaseMult(const Scalar& k);
  static field::Point PointMult(const field::Fe& x, const field::Fe& y, const Scalar& k);
  // s·G + t·(x, y) for public inputs (verification), in variable time.
  static field::Point DoubleMultVar(const Scalar& s, const field::Fe& x, const field::Fe& y,
                                    const Scalar& t);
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

// The base-point tables, generated at build time. The comb has one window per kCombBits bits
// of a scalar: sm2P256Comb[i][j] = (j + 1)·2^(kCombBits·i)·G, which signed digits of
// −32..32 select with no doublings. sm2P256OddG[j] = (2j + 1)·G serves the width-8 digits
// of verification.
inline constexpr int kCombBits = 6, kCombWindows = 43, kCombEntries = 32, kOddEntries = 64;
extern const field::Affine sm2P256Comb[kCombWindows][kCombEntries];
extern const field::Affine sm2P256OddG[kOddEntries];

}  // namespace qchain::gm::sm2
