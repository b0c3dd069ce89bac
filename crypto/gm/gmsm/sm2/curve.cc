#include "crypto/gm/gmsm/sm2/curve.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "lib/utils/hex.h"

namespace qchain::gm::sm2 {
namespace {

using field::Fe;
using field::Point;
using field::U64x4;

BigInt FromHex(std::string_view hex) { return BigInt::FromBytes(*utils::HexDecode(hex)); }

// All ones when x != 0 (x below 2^31), else zero.
inline uint64_t NonZeroMask(uint32_t x) { return 0 - static_cast<uint64_t>((0u - x) >> 31); }
// All ones when a == b (both below 2^31), else zero.
inline uint64_t EqualMask(uint32_t a, uint32_t b) {
  return 0 - static_cast<uint64_t>(((a ^ b) - 1u) >> 31);
}

// n bits (n < 32) of k from bit position pos (which may be −1: bit −1 reads as 0); bits past
// the top read as 0. The position is public.
inline uint32_t Bits(const field::U64x4& k, int pos, int n) {
  if (pos < 0) return Bits(k, 0, n - 1) << 1;
  const int w = pos / 64, s = pos % 64;
  uint64_t v = w < 4 ? k[w] >> s : 0;
  if (s + n > 64 && w + 1 < 4) v |= k[w + 1] << (64 - s);
  return static_cast<uint32_t>(v) & ((1u << n) - 1);
}

// Entry `index` (1..32) of comb window `window`, or zeros for 0, by a scan of the window.
void SelectComb(field::Affine& out, int window, uint32_t index) {
  out = {};
  const field::Affine* t = sm2P256Comb[window];
  for (uint32_t e = 0; e < kCombEntries; ++e) {
    const uint64_t mask = EqualMask(e + 1, index);
    for (int i = 0; i < 4; ++i) {
      out.x[i] |= t[e].x[i] & mask;
      out.y[i] |= t[e].y[i] & mask;
    }
  }
}

void SelectJacobianPoint(Point& out, const Point table[16], uint32_t index) {
  out = Point{};
  for (uint32_t e = 0; e < 16; ++e) {
    const uint64_t mask = EqualMask(e, index);
    for (int i = 0; i < 4; ++i) {
      out.x[i] |= table[e].x[i] & mask;
      out.y[i] |= table[e].y[i] & mask;
      out.z[i] |= table[e].z[i] & mask;
    }
  }
}

// Width-w NAF digits of k (least significant first); returns the digit count (at most 257).
int WNaf(const U64x4& k, int w, int8_t out[257]) {
  uint64_t d[5] = {k[0], k[1], k[2], k[3], 0};
  const int full = 1 << w, half = 1 << (w - 1);
  int len = 0;
  while ((d[0] | d[1] | d[2] | d[3] | d[4]) != 0) {
    int z = 0;
    if (d[0] & 1) {
      z = static_cast<int>(d[0] & (full - 1));
      if (z >= half) z -= full;
      // d −= z: the low bits become zero, so only a carry or borrow moves up.
      uint64_t c = 0;
      if (z > 0) {
        d[0] = field::SubBorrow(d[0], static_cast<uint64_t>(z), c);
        for (int i = 1; i < 5; ++i) d[i] = field::SubBorrow(d[i], 0, c);
      } else {
        d[0] = field::AddCarry(d[0], static_cast<uint64_t>(-z), c);
        for (int i = 1; i < 5; ++i) d[i] = field::AddCarry(d[i], 0, c);
      }
    }
    out[len++] = static_cast<int8_t>(z);
    for (int i = 0; i < 4; ++i) d[i] = (d[i] >> 1) | (d[i + 1] << 63);
    d[4] >>= 1;
  }
  return len;
}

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
  return ToWords(v);
}

// Fixed-base comb: k (below N) in signed digits of kCombBits bits, each selecting one table
// point by a full scan, one mixed addition per window and no doublings. For k below N no sum
// meets its addend or the addend's negative (every partial sum is smaller than the window's
// weight), so the accumulator only needs its infinity tracked.
Point Sm2P256Curve::BaseMult(const Scalar& k) {
  Point out{};
  uint64_t infinity = ~0ull;
  for (int i = 0; i < kCombWindows; ++i) {
    // Digit −32·b5 + 16·b4 + 8·b3 + 4·b2 + 2·b1 + b0 + b−1 of bits 6i − 1 .. 6i + 5.
    const uint32_t v = Bits(k, kCombBits * i - 1, kCombBits + 1);
    const uint32_t sign = v >> kCombBits, d = (v + 1) >> 1;
    const uint32_t smask = 0u - sign;
    const uint32_t index = (d & ~smask) | ((64 - d) & smask);
    field::Affine t;
    SelectComb(t, i, index);
    field::CopyConditional(t.y, field::Negate(t.y), 0 - static_cast<uint64_t>(sign));
    Point sum = field::PointAddMixed(out, t.x, t.y);
    const uint64_t nonzero = NonZeroMask(index);
    field::CopyPoint(out, sum, nonzero & ~infinity);
    field::CopyPoint(out, Point{t.x, t.y, field::kOne}, nonzero & infinity);
    infinity &= ~nonzero;
  }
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
  for (int i = 63; i >= 0; --i) {
    if (i < 63)
      for (int d = 0; d < 4; ++d) out = field::PointDouble(out);
    const uint32_t w = Bits(k, 4 * i, 4);
    Point entry;
    SelectJacobianPoint(entry, table, w);
    Point t = field::PointAdd(out, entry);
    field::CopyPoint(out, t, NonZeroMask(w));
  }
  return out;
}

// Interleaved wNAF: width-8 digits of s over the odd multiples of G, width-5 digits of t over
// the odd multiples of (x, y), sharing one chain of doublings.
Point Sm2P256Curve::DoubleMultVar(const Scalar& s, const Fe& x, const Fe& y, const Scalar& t) {
  int8_t ns[257], nt[257];
  const int ls = WNaf(s, 8, ns), lt = WNaf(t, 5, nt);
  Point odd[8];
  odd[0] = Point{x, y, field::kOne};
  const Point twice = field::PointDouble(odd[0]);
  for (int i = 1; i < 8; ++i) odd[i] = field::PointAddVar(odd[i - 1], twice);
  Point out{};
  for (int i = std::max(ls, lt) - 1; i >= 0; --i) {
    out = field::PointDouble(out);
    if (i < ls && ns[i] != 0) {
      const field::Affine& g = sm2P256OddG[(std::abs(ns[i]) - 1) / 2];
      out = field::PointAddMixedVar(out, g.x, ns[i] > 0 ? g.y : field::Negate(g.y));
    }
    if (i < lt && nt[i] != 0) {
      const Point& q = odd[(std::abs(nt[i]) - 1) / 2];
      out = field::PointAddVar(out, nt[i] > 0 ? q : field::NegateVar(q));
    }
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
