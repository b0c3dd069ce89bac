#include "crypto/gm/gmsm/sm2/curve.h"

#include <mutex>

#include "lib/utils/hex.h"

namespace qchain::gm::sm2 {
namespace {

using field::Fe;
using field::Point;
using field::U64x4;

BigInt FromHex(std::string_view hex) { return BigInt::FromBytes(*utils::HexDecode(hex)); }

// All ones when x != 0 (x below 2^31), else zero.
inline uint32_t NonZeroMask(uint32_t x) { return ((x - 1) >> 31) - 1; }
// All ones when a == b (both below 2^31), else zero.
inline uint32_t EqualMask(uint32_t a, uint32_t b) { return 0u - (((a ^ b) - 1u) >> 31); }

// Entry `index` (1..15) of half `half` of the comb table, or zeros for index 0, by a scan of
// every entry of the half.
void SelectAffinePoint(Fe& x, Fe& y, int half, uint32_t index) {
  x = {};
  y = {};
  for (uint32_t e = 1; e < 16; ++e) {
    uint32_t mask = EqualMask(e, index);
    const uint32_t* t = sm2P256Precomputed + 18 * (e + 15 * half);
    for (int i = 0; i < 9; ++i) {
      x[i] |= t[i] & mask;
      y[i] |= t[9 + i] & mask;
    }
  }
}

void SelectJacobianPoint(Point& out, const Point table[16], uint32_t index) {
  out = Point{};
  for (uint32_t e = 0; e < 16; ++e) {
    uint32_t mask = EqualMask(e, index);
    for (int i = 0; i < 9; ++i) {
      out.x[i] |= table[e].x[i] & mask;
      out.y[i] |= table[e].y[i] & mask;
      out.z[i] |= table[e].z[i] & mask;
    }
  }
}

inline uint32_t Bit(const Sm2P256Curve::Scalar& k, int m) { return (k[m >> 3] >> (m & 7)) & 1; }

}  // namespace

Sm2P256Curve::Sm2P256Curve() {
  params_.Name = kCurveName;
  params_.P = FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");
  params_.N = FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
  params_.B = FromHex("28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93");
  params_.Gx = FromHex("32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7");
  params_.Gy = FromHex("BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
  params_.BitSize = 256;
}

U64x4 Sm2P256Curve::ToWords(const BigInt& v) {
  std::string be = v.ToBytes();
  U64x4 w{};
  for (size_t i = 0; i < be.size() && i < 32; ++i) {
    uint64_t byte = static_cast<uint8_t>(be[be.size() - 1 - i]);
    w[i / 8] |= byte << (8 * (i % 8));
  }
  return w;
}

BigInt Sm2P256Curve::FromWords(const U64x4& w) {
  std::string be(32, '\0');
  for (int i = 0; i < 32; ++i) be[31 - i] = static_cast<char>(w[i / 8] >> (8 * (i % 8)));
  return BigInt::FromBytes(be);
}

Fe Sm2P256Curve::FromBig(const BigInt& v) const {
  return field::FromCanonical(ToWords(*v.Mod(params_.P)));
}

BigInt Sm2P256Curve::ToBig(const Fe& a) { return FromWords(field::ToCanonical(a)); }

Sm2P256Curve::Scalar Sm2P256Curve::GetScalar(std::string_view k) const {
  BigInt v = BigInt::FromBytes(k);
  if (v >= params_.N) v = *v.Mod(params_.N);
  U64x4 w = ToWords(v);
  Scalar s{};
  for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
  return s;
}

Point Sm2P256Curve::BaseMult(const Scalar& k) {
  Point out{};
  uint32_t infinity = 0xffffffffu;
  for (int i = 0; i < 32; ++i) {
    if (i > 0) out = field::PointDouble(out);
    for (int half = 0; half < 2; ++half) {
      int j = 32 * half;
      uint32_t index = Bit(k, 31 - i + j) | (Bit(k, 95 - i + j) << 1) |
                       (Bit(k, 159 - i + j) << 2) | (Bit(k, 223 - i + j) << 3);
      Fe px, py;
      SelectAffinePoint(px, py, half, index);
      Point t = field::PointAddMixed(out, px, py);
      Point fresh{px, py, field::kOne};
      field::CopyPoint(out, fresh, infinity);
      uint32_t nonzero = NonZeroMask(index);
      field::CopyPoint(out, t, nonzero & ~infinity);
      infinity &= ~nonzero;
    }
  }
  field::CopyPoint(out, Point{}, infinity);
  return out;
}

Point Sm2P256Curve::PointMult(const Fe& x, const Fe& y, const Scalar& k) {
  Point table[16];
  table[1] = Point{x, y, field::kOne};
  for (int i = 2; i < 16; i += 2) {
    table[i] = field::PointDouble(table[i / 2]);
    table[i + 1] = field::PointAddMixed(table[i], x, y);
  }
  Point out{};
  for (int i = 0; i < 64; ++i) {
    if (i > 0)
      for (int d = 0; d < 4; ++d) out = field::PointDouble(out);
    uint8_t byte = k[31 - i / 2];
    uint32_t w = (i % 2 == 0) ? byte >> 4 : byte & 15;
    Point entry;
    SelectJacobianPoint(entry, table, w);
    Point t = field::PointAdd(out, entry);
    field::CopyPoint(out, t, NonZeroMask(w));
  }
  return out;
}

AffinePoint Sm2P256Curve::ToAffineBig(const Point& p) const {
  U64x4 x, y;
  field::ToAffine(p, x, y);
  return {FromWords(x), FromWords(y)};
}

bool Sm2P256Curve::IsOnCurve(const BigInt& x, const BigInt& y) const {
  Fe fx = FromBig(x), fy = FromBig(y);
  Fe rhs = field::Add(field::Mul(field::Square(fx), fx), field::Mul(field::CurveA(), fx));
  rhs = field::Add(rhs, FromBig(params_.B));
  return field::ToCanonical(rhs) == field::ToCanonical(field::Square(fy));
}

namespace {
Point FromAffine(const Sm2P256Curve& c, const BigInt& x, const BigInt& y) {
  if (x.IsZero() && y.IsZero()) return Point{};
  return Point{c.FromBig(x), c.FromBig(y), field::kOne};
}
}  // namespace

AffinePoint Sm2P256Curve::Add(const BigInt& x1, const BigInt& y1, const BigInt& x2,
                              const BigInt& y2) const {
  Point a = FromAffine(*this, x1, y1), b = FromAffine(*this, x2, y2);
  bool finite = !(x1.IsZero() && y1.IsZero()) && !(x2.IsZero() && y2.IsZero());
  if (finite && *x1.Mod(params_.P) == *x2.Mod(params_.P) &&
      *y1.Mod(params_.P) == *y2.Mod(params_.P))
    return ToAffineBig(field::PointDouble(a));
  return ToAffineBig(field::PointAdd(a, b));
}

AffinePoint Sm2P256Curve::Double(const BigInt& x1, const BigInt& y1) const {
  return ToAffineBig(field::PointDouble(FromAffine(*this, x1, y1)));
}

AffinePoint Sm2P256Curve::ScalarMult(const BigInt& x1, const BigInt& y1,
                                     std::string_view k) const {
  if (x1.IsZero() && y1.IsZero()) return {BigInt(), BigInt()};
  return ToAffineBig(PointMult(FromBig(x1), FromBig(y1), GetScalar(k)));
}

AffinePoint Sm2P256Curve::ScalarBaseMult(std::string_view k) const {
  return ToAffineBig(BaseMult(GetScalar(k)));
}

const Sm2P256Curve& P256Sm2() {
  static std::once_flag initonce;
  static const Sm2P256Curve* curve = nullptr;
  std::call_once(initonce, [] { curve = new Sm2P256Curve(); });
  return *curve;
}

}  // namespace qchain::gm::sm2
