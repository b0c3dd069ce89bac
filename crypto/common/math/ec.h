// Short-Weierstrass curves, affine points and the platform's elliptic-curve key records.
//
// Points are affine (X, Y) pairs; the point at infinity is written (0, 0). Encoding is SEC 1
// uncompressed: 0x04 ‖ X ‖ Y, each coordinate big-endian and padded to the field size.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/common/math/bigint.h"
#include "lib/utils/status.h"

namespace qchain::crypto::math {

inline constexpr char kP256Name[] = "P-256";
inline constexpr char kSm2Name[] = "SM2-P-256";
inline constexpr char kSecp256k1Name[] = "secp256k1";

inline constexpr ErrorCode kErrPointNotOnCurve{"point is not on the curve"};
inline constexpr ErrorCode kErrInvalidPointEncoding{"invalid point encoding"};

// A curve known to OpenSSL. Instances are made once and live for the whole process.
class Curve {
 public:
  Curve(int nid, std::string name);
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;

  const std::string& name() const { return name_; }
  int nid() const { return nid_; }
  const EC_GROUP* group() const { return group_.get(); }
  const BigInt& N() const { return n_; }  // group order
  const BigInt& P() const { return p_; }  // field prime
  size_t ByteSize() const { return byte_size_; }
  int BitSize() const { return bit_size_; }

 private:
  int nid_;
  std::string name_;
  EcGroupPtr group_;
  BigInt n_, p_;
  size_t byte_size_;
  int bit_size_;
};

// The shared curve objects, set up on first use.
const Curve& P256();
const Curve& Secp256k1();
// P-256 or secp256k1 by name; nullptr for any other name.
const Curve* CurveByName(std::string_view name);

struct Point {
  BigInt x, y;
  bool IsInfinity() const { return x.IsZero() && y.IsZero(); }
  bool operator==(const Point& o) const { return x == o.x && y == o.y; }
};

bool IsOnCurve(const Curve& c, const Point& p);
// k·G with k reduced modulo N (a negative k counts as its residue).
Point ScalarBaseMult(const Curve& c, const BigInt& k);
// k·p; p must be on the curve or the point at infinity.
Result<Point> ScalarMult(const Curve& c, const Point& p, const BigInt& k);
// a + b; both must be on the curve or the point at infinity.
Result<Point> Add(const Curve& c, const Point& a, const Point& b);
// (x, −y mod P); the point at infinity stays itself.
Point Negate(const Curve& c, const Point& p);
// x mod N.
BigInt ScalarModN(const Curve& c, const BigInt& x);

// 0x04 ‖ X ‖ Y. Coordinates are taken as magnitudes and must fit the field size; false otherwise.
bool EncodePoint(const Curve& c, const Point& p, std::string* out);
// Strict decoding: exactly 1 + 2·field bytes, prefix 0x04, coordinates below P, on the curve.
Result<Point> DecodePoint(const Curve& c, std::string_view bytes);

// Conversions to and from OpenSSL points (infinity is (0, 0)).
Result<EcPointPtr> ToEcPoint(const Curve& c, const Point& p);
Point FromEcPoint(const Curve& c, const EC_POINT* p);

// The platform's key records: a curve name and coordinates; private keys add the scalar D.
// Any member may be absent, as parsed from outside text.
struct EcPublicKey {
  std::string curve;
  std::optional<BigInt> x, y;
};
struct EcPrivateKey {
  EcPublicKey pub;
  std::optional<BigInt> d;
};

}  // namespace qchain::crypto::math
