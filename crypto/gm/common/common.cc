/*
 * Runs point arithmetic, point encoding and key checks for the SM2 schemes by converting platform
 * integers to the curve object's integers and back. The curve object reduces coordinates modulo P
 * and does its arithmetic without an on-curve check, so points from outside should enter through
 * DecodePoint or KeyPoint, which both rely on IsOnCurve.
 */
#include "crypto/gm/common/common.h"

#include "crypto/core/common/errors.h"
#include "crypto/gm/gmsm/sm2/curve.h"
#include "crypto/gm/hash/hash.h"
#include "crypto/gm/hdwallet/rand/mnemonic.h"
#include "crypto/gm/sign/keys.h"

namespace qchain::gm::common {
namespace {

constexpr int kRandomStrength = 2;  // 256 bits drawn, then stretched to the length asked for

const sm2::Sm2P256Curve& Curve() { return sm2::P256Sm2(); }

const BigInt& Order() {
  // Never freed, so the reference stays valid until the process ends.
  static const BigInt* n = new BigInt(keys::FromSm2Int(Curve().Params().N));
  return *n;
}

const BigInt& Prime() {
  static const BigInt* p = new BigInt(keys::FromSm2Int(Curve().Params().P));
  return *p;
}

// The scalar bytes of k modulo N.
std::string ScalarOf(const BigInt& k) {
  // A negative k is replaced by its residue because the curve object reads the bytes as unsigned.
  // A non-negative k may exceed N here, since the curve object reduces scalars itself.
  return k.IsNegative() ? k.Mod(Order()).ToBytes() : k.ToBytes();
}

Point FromAffine(const sm2::AffinePoint& p) {
  return Point{keys::FromSm2Int(p.first), keys::FromSm2Int(p.second)};
}

}  // namespace

const BigInt& N() { return Order(); }
const BigInt& P() { return Prime(); }

bool IsOnCurve(const Point& p) {
  // The curve object would reduce x + P to x and accept it, so this range check leaves each point
  // one valid form.
  if (p.x.IsNegative() || p.y.IsNegative() || !(p.x < Prime()) || !(p.y < Prime())) return false;
  return Curve().IsOnCurve(keys::ToSm2Int(p.x), keys::ToSm2Int(p.y));
}

Point ScalarBaseMult(const BigInt& k) { return FromAffine(Curve().ScalarBaseMult(ScalarOf(k))); }

Point ScalarMult(const Point& p, const BigInt& k) {
  return FromAffine(Curve().ScalarMult(keys::ToSm2Int(p.x), keys::ToSm2Int(p.y), ScalarOf(k)));
}

Point Add(const Point& a, const Point& b) {
  return FromAffine(Curve().Add(keys::ToSm2Int(a.x), keys::ToSm2Int(a.y), keys::ToSm2Int(b.x),
                                keys::ToSm2Int(b.y)));
}

Point Negate(const Point& p) {
  if (p.IsInfinity()) return p;
  // The outer Mod maps y = 0 to 0 instead of P.
  return Point{p.x, (Prime() - p.y).Mod(Prime())};
}

std::string EncodePoint(const Point& p) {
  std::string x, y;
  // Coordinates of curve results are below P and always fit; anything else encodes as zeros.
  if (!p.x.ToPaddedBytes(kScalarBytes, &x)) x.assign(kScalarBytes, '\0');
  if (!p.y.ToPaddedBytes(kScalarBytes, &y)) y.assign(kScalarBytes, '\0');
  // Infinity becomes 0x04 and 64 zero bytes, which DecodePoint rejects because (0, 0) is not on
  // the curve.
  return std::string(1, '\x04') + x + y;
}

Result<Point> DecodePoint(std::string_view bytes) {
  if (bytes.size() != kPointBytes || bytes[0] != '\x04') {
    return Status(crypto::math::kErrInvalidPointEncoding);
  }
  Point p{BigInt::FromBytes(bytes.substr(1, kScalarBytes)),
          BigInt::FromBytes(bytes.substr(1 + kScalarBytes, kScalarBytes))};
  if (!IsOnCurve(p)) return Status(crypto::math::kErrPointNotOnCurve);
  return p;
}

Result<Point> KeyPoint(const crypto::math::EcPublicKey& key) {
  if (key.curve != sm2::kCurveName) return crypto::CurveNotSupported(key.curve);
  // Both coordinates are optional in the record, so they are checked before being dereferenced.
  if (!key.x || !key.y) return Status(crypto::kErrKeyCoordinates);
  Point p{*key.x, *key.y};
  if (!IsOnCurve(p)) return Status(crypto::math::kErrPointNotOnCurve);
  return p;
}

Result<std::string> RandomBytes(size_t n) {
  return rand::GenerateSeedWithStrengthAndKeyLen(kRandomStrength, n);
}

BigInt HashToInt(std::string_view data) { return BigInt::FromBytes(hash::HashUsingSM3(data)); }

}  // namespace qchain::gm::common
