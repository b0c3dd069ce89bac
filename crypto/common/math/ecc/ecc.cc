#include "crypto/common/math/ecc/ecc.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdlib>
#include <memory>

namespace qchain::crypto::ecc {
namespace {

struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;
using CtxPtr = std::unique_ptr<BN_CTX, CtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// An OpenSSL point from affine coordinates; null when they are not on the curve. (0, 0) is
// taken as the point at infinity.
PointPtr ToEc(const Curve& c, const BigInt& x, const BigInt& y, BN_CTX* ctx) {
  PointPtr p(EC_POINT_new(c.group()));
  if (!p) std::abort();
  if (x.IsZero() && y.IsZero()) {
    EC_POINT_set_to_infinity(c.group(), p.get());
    return p;
  }
  if (x.IsNegative() || y.IsNegative() || !(x < c.P()) || !(y < c.P())) return nullptr;
  if (EC_POINT_set_affine_coordinates(c.group(), p.get(), x.bn(), y.bn(), ctx) != 1) {
    return nullptr;
  }
  if (EC_POINT_is_on_curve(c.group(), p.get(), ctx) != 1) return nullptr;
  return p;
}

Point FromEc(const Curve& c, const EC_POINT* p, BN_CTX* ctx) {
  Point out;
  out.curve = &c;
  if (EC_POINT_is_at_infinity(c.group(), p)) return out;
  BnPtr x(BN_new()), y(BN_new());
  if (!x || !y) std::abort();
  EC_POINT_get_affine_coordinates(c.group(), p, x.get(), y.get(), ctx);
  std::string xb(BN_num_bytes(x.get()), '\0'), yb(BN_num_bytes(y.get()), '\0');
  BN_bn2bin(x.get(), reinterpret_cast<unsigned char*>(xb.data()));
  BN_bn2bin(y.get(), reinterpret_cast<unsigned char*>(yb.data()));
  out.x = BigInt::FromBytes(xb);
  out.y = BigInt::FromBytes(yb);
  return out;
}

CtxPtr NewCtx() {
  CtxPtr ctx(BN_CTX_new());
  if (!ctx) std::abort();
  return ctx;
}

// The magnitude of k as an OpenSSL number.
BnPtr Magnitude(const BigInt& k) {
  std::string b = k.ToBytes();
  BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()),
                     nullptr));
  if (!bn) std::abort();
  return bn;
}

}  // namespace

Curve::Curve(int nid, std::string name)
    : name_(std::move(name)), group_(EC_GROUP_new_by_curve_name(nid)) {
  if (group_ == nullptr) std::abort();
  BnPtr p(BN_new()), a(BN_new()), b(BN_new());
  EC_GROUP_get_curve(group_, p.get(), a.get(), b.get(), nullptr);
  std::string pb(BN_num_bytes(p.get()), '\0');
  BN_bn2bin(p.get(), reinterpret_cast<unsigned char*>(pb.data()));
  p_ = BigInt::FromBytes(pb);
  const BIGNUM* order = EC_GROUP_get0_order(group_);
  std::string nb(BN_num_bytes(order), '\0');
  BN_bn2bin(order, reinterpret_cast<unsigned char*>(nb.data()));
  n_ = BigInt::FromBytes(nb);
  byte_size_ = pb.size();
}

const Curve& P256() {
  static const Curve* curve = new Curve(NID_X9_62_prime256v1, kP256Name);
  return *curve;
}

Result<Point> NewPoint(const Curve& curve, const BigInt& x, const BigInt& y) {
  if (x.IsZero() && y.IsZero()) return kErrNotOnCurve;
  CtxPtr ctx = NewCtx();
  if (!ToEc(curve, x, y, ctx.get())) return kErrNotOnCurve;
  return Point{&curve, x, y};
}

Result<Point> Point::Add(const Point& other) const {
  if (curve == nullptr) return kErrNotOnCurve;
  CtxPtr ctx = NewCtx();
  PointPtr a = ToEc(*curve, x, y, ctx.get());
  PointPtr b = ToEc(*curve, other.x, other.y, ctx.get());
  if (!a || !b) return kErrNotOnCurve;
  PointPtr sum(EC_POINT_new(curve->group()));
  if (!sum || EC_POINT_add(curve->group(), sum.get(), a.get(), b.get(), ctx.get()) != 1) {
    return kErrNotOnCurve;
  }
  Point s = FromEc(*curve, sum.get(), ctx.get());
  return NewPoint(*curve, s.x, s.y);
}

Point Point::ScalarMult(const BigInt& k) const {
  Point out;
  out.curve = curve;
  if (curve == nullptr) return out;
  CtxPtr ctx = NewCtx();
  PointPtr p = ToEc(*curve, x, y, ctx.get());
  if (!p) return out;  // not a point of the curve: nothing meaningful to multiply
  PointPtr r(EC_POINT_new(curve->group()));
  BnPtr m = Magnitude(k);
  if (!r || EC_POINT_mul(curve->group(), r.get(), nullptr, p.get(), m.get(), ctx.get()) != 1) {
    return out;
  }
  return FromEc(*curve, r.get(), ctx.get());
}

bool Point::Equals(const Point& other) const {
  return curve != nullptr && other.curve != nullptr && x == other.x && y == other.y;
}

Result<std::string> Point::ToString() const {
  if (curve == nullptr) return Status::Error("point without a curve");
  return "{\"Curvname\":\"" + curve->name() + "\",\"X\":" + x.ToDecimal() +
         ",\"Y\":" + y.ToDecimal() + "}";
}

Point ScalarBaseMult(const Curve& curve, const BigInt& k) {
  CtxPtr ctx = NewCtx();
  PointPtr r(EC_POINT_new(curve.group()));
  BnPtr m = Magnitude(k);
  if (!r || EC_POINT_mul(curve.group(), r.get(), m.get(), nullptr, nullptr, ctx.get()) != 1) {
    std::abort();
  }
  return FromEc(curve, r.get(), ctx.get());
}

Result<std::string> Encode(const Point& p) {
  if (p.curve == nullptr) return kErrBadPointEncoding;
  std::string x, y;
  if (!p.x.ToPaddedBytes(p.curve->ByteSize(), &x) || !p.y.ToPaddedBytes(p.curve->ByteSize(), &y)) {
    return kErrBadPointEncoding;
  }
  return std::string(1, '\x04') + x + y;
}

Result<Point> Decode(const Curve& curve, std::string_view bytes) {
  size_t n = curve.ByteSize();
  if (bytes.size() != 1 + 2 * n || bytes[0] != '\x04') return kErrBadPointEncoding;
  BigInt x = BigInt::FromBytes(bytes.substr(1, n));
  BigInt y = BigInt::FromBytes(bytes.substr(1 + n, n));
  Result<Point> p = NewPoint(curve, x, y);
  if (!p.ok()) return kErrBadPointEncoding;
  return p;
}

}  // namespace qchain::crypto::ecc
