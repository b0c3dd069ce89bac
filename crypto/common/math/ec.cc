/*
 * Runs elliptic-curve arithmetic on affine BigInt points by converting them to OpenSSL points,
 * calling OpenSSL and converting back. ToEcPoint is where input points are checked, so the
 * operations built on it return an error for a bad point, while Negate and EncodePoint do not
 * check the curve equation. Failed allocations abort the process instead of returning a status.
 */
#include "crypto/common/math/ec.h"

#include <openssl/obj_mac.h>

#include <cstdlib>

namespace qchain::crypto::math {

Curve::Curve(int nid, std::string name) : nid_(nid), name_(std::move(name)) {
  group_.reset(EC_GROUP_new_by_curve_name(nid));
  if (!group_) std::abort();
  BnCtxPtr ctx = NewBnCtx();
  EC_GROUP_get_curve(group_.get(), p_.mutable_bn(), nullptr, nullptr, ctx.get());
  EC_GROUP_get_order(group_.get(), n_.mutable_bn(), ctx.get());
  bit_size_ = EC_GROUP_get_degree(group_.get());
  byte_size_ = static_cast<size_t>((bit_size_ + 7) / 8);
}

const Curve& P256() {
  // Allocated and not deleted, so references handed out stay valid even while other statics are
  // destroyed at exit.
  static const Curve* c = new Curve(NID_X9_62_prime256v1, kP256Name);
  return *c;
}

const Curve& Secp256k1() {
  static const Curve* c = new Curve(NID_secp256k1, kSecp256k1Name);
  return *c;
}

const Curve* CurveByName(std::string_view name) {
  if (name == kP256Name) return &P256();
  if (name == kSecp256k1Name) return &Secp256k1();
  return nullptr;
}

Result<EcPointPtr> ToEcPoint(const Curve& c, const Point& p) {
  EcPointPtr pt(EC_POINT_new(c.group()));
  if (!pt) std::abort();
  // (0, 0) can stand for infinity because it solves y^2 = x^3 + ax + b only when b = 0, and
  // neither curve here has b = 0.
  if (p.IsInfinity()) {
    EC_POINT_set_to_infinity(c.group(), pt.get());
    return pt;
  }
  // Coordinates must already be reduced: x + P would name the same residue as x, and one point
  // would then have several accepted forms.
  if (p.x.IsNegative() || p.y.IsNegative() || !(p.x < c.P()) || !(p.y < c.P())) {
    return Status(kErrPointNotOnCurve);
  }
  BnCtxPtr ctx = NewBnCtx();
  // OpenSSL refuses coordinates that do not satisfy the curve equation.
  if (EC_POINT_set_affine_coordinates(c.group(), pt.get(), p.x.bn(), p.y.bn(), ctx.get()) != 1) {
    return Status(kErrPointNotOnCurve);
  }
  return pt;
}

Point FromEcPoint(const Curve& c, const EC_POINT* p) {
  Point out;
  if (EC_POINT_is_at_infinity(c.group(), p)) return out;
  BnCtxPtr ctx = NewBnCtx();
  EC_POINT_get_affine_coordinates(c.group(), p, out.x.mutable_bn(), out.y.mutable_bn(), ctx.get());
  return out;
}

bool IsOnCurve(const Curve& c, const Point& p) {
  // ToEcPoint accepts infinity, so it is ruled out first; true here means a finite point.
  if (p.IsInfinity()) return false;
  return ToEcPoint(c, p).ok();
}

BigInt ScalarModN(const Curve& c, const BigInt& x) { return x.Mod(c.N()); }

Point ScalarBaseMult(const Curve& c, const BigInt& k) {
  // k = -1 becomes N - 1, and any multiple of N becomes 0, which yields infinity, returned as (0,
  // 0).
  BigInt kk = ScalarModN(c, k);
  EcPointPtr r(EC_POINT_new(c.group()));
  if (!r) std::abort();
  BnCtxPtr ctx = NewBnCtx();
  EC_POINT_mul(c.group(), r.get(), kk.bn(), nullptr, nullptr, ctx.get());
  return FromEcPoint(c, r.get());
}

Result<Point> ScalarMult(const Curve& c, const Point& p, const BigInt& k) {
  QC_ASSIGN_OR_RETURN(EcPointPtr pt, ToEcPoint(c, p));
  BigInt kk = ScalarModN(c, k);
  EcPointPtr r(EC_POINT_new(c.group()));
  if (!r) std::abort();
  BnCtxPtr ctx = NewBnCtx();
  // The null second scalar slot leaves out the generator term, so the result is kk·p alone;
  // ScalarBaseMult fills that slot instead.
  EC_POINT_mul(c.group(), r.get(), nullptr, pt.get(), kk.bn(), ctx.get());
  return FromEcPoint(c, r.get());
}

Result<Point> Add(const Curve& c, const Point& a, const Point& b) {
  QC_ASSIGN_OR_RETURN(EcPointPtr pa, ToEcPoint(c, a));
  QC_ASSIGN_OR_RETURN(EcPointPtr pb, ToEcPoint(c, b));
  EcPointPtr r(EC_POINT_new(c.group()));
  if (!r) std::abort();
  BnCtxPtr ctx = NewBnCtx();
  EC_POINT_add(c.group(), r.get(), pa.get(), pb.get(), ctx.get());
  return FromEcPoint(c, r.get());
}

Point Negate(const Curve& c, const Point& p) {
  if (p.IsInfinity()) return p;
  Point out{p.x, p.y.Neg().Mod(c.P())};
  return out;
}

bool EncodePoint(const Curve& c, const Point& p, std::string* out) {
  std::string x, y;
  // Both coordinates are converted before out is touched, so a false return leaves the caller's
  // string as it was.
  if (!p.x.ToPaddedBytes(c.ByteSize(), &x) || !p.y.ToPaddedBytes(c.ByteSize(), &y)) return false;
  out->clear();
  out->reserve(1 + 2 * c.ByteSize());
  out->push_back('\x04');
  *out += x;
  *out += y;
  return true;
}

Result<Point> DecodePoint(const Curve& c, std::string_view bytes) {
  const size_t n = c.ByteSize();
  // For a 32-byte field this means 65 bytes; the size test comes first, so bytes[0] is not read
  // from an empty view.
  if (bytes.size() != 1 + 2 * n || bytes[0] != '\x04') return Status(kErrInvalidPointEncoding);
  Point p{BigInt::FromBytes(bytes.substr(1, n)), BigInt::FromBytes(bytes.substr(1 + n, n))};
  // A point off the curve is reported as an encoding error too, so callers see one error code for
  // every rejected input.
  if (p.IsInfinity() || !IsOnCurve(c, p)) return Status(kErrInvalidPointEncoding);
  return p;
}

}  // namespace qchain::crypto::math
