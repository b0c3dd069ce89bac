#include "crypto/common/math/bls12381/curve.h"

#include <algorithm>

namespace qchain::crypto::bls12381 {
namespace {

Fp FpHex(std::string_view hex) {
  std::string bytes(48, '\0');
  // hex holds exactly 96 digits.
  for (size_t i = 0; i < 48; ++i) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    bytes[i] = static_cast<char>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  }
  return *Fp::FromBytes(bytes);
}

// Complete addition on y^2 = x^3 + b in homogeneous coordinates, valid for every pair of
// inputs on a curve without points of order two (Renes, Costello and Batina, a = 0).
template <class F>
void CompleteAdd(const F& x1, const F& y1, const F& z1, const F& x2, const F& y2, const F& z2,
                 const F& b3, F* x3, F* y3, F* z3) {
  F t0 = x1 * x2, t1 = y1 * y2, t2 = z1 * z2;
  F t3 = (x1 + y1) * (x2 + y2);
  F t4 = t0 + t1;
  t3 = t3 - t4;
  t4 = (y1 + z1) * (y2 + z2);
  F x = t1 + t2;
  t4 = t4 - x;
  x = (x1 + z1) * (x2 + z2);
  F y = t0 + t2;
  y = x - y;
  x = t0 + t0;
  t0 = x + t0;
  t2 = b3 * t2;
  F z = t1 + t2;
  t1 = t1 - t2;
  y = b3 * y;
  x = t4 * y;
  t2 = t3 * t1;
  x = t2 - x;
  y = y * t0;
  t1 = t1 * z;
  y = t1 + y;
  t0 = t0 * t3;
  z = z * t4;
  z = z + t0;
  *x3 = x;
  *y3 = y;
  *z3 = z;
}

template <class F>
F SelectField(const F& a, const F& b, bool flag) {
  return F::Select(a, b, flag);
}

template <class P>
P MulSecretImpl(const P& p, const Fr& k) {
  using F = typename P::Field;
  const F b3 = P::B().Double() + P::B();
  // Homogeneous form of the Jacobian input: (X·Z, Y, Z^3).
  F px = p.x() * p.z(), py = p.y(), pz = p.z().Square() * p.z();
  if (p.IsInfinity()) {
    px = F::Zero();
    py = F::One();
    pz = F::Zero();
  }
  F rx = F::Zero(), ry = F::One(), rz = F::Zero();
  Limbs<4> bits = k.ToCanonical();
  for (int i = 254; i >= 0; --i) {
    CompleteAdd(rx, ry, rz, rx, ry, rz, b3, &rx, &ry, &rz);
    F sx, sy, sz;
    CompleteAdd(rx, ry, rz, px, py, pz, b3, &sx, &sy, &sz);
    bool bit = (bits[i / 64] >> (i % 64)) & 1;
    rx = SelectField(rx, sx, bit);
    ry = SelectField(ry, sy, bit);
    rz = SelectField(rz, sz, bit);
  }
  for (uint64_t& l : bits) l = 0;
  // Back to Jacobian: (X·Z, Y·Z^2, Z).
  return P(rx * rz, ry * rz.Square(), rz);
}

void PutFp(std::string* out, const Fp& f) { *out += f.ToBytes(); }
void PutFp(std::string* out, const Fp2& f) {
  *out += f.c1.ToBytes();
  *out += f.c0.ToBytes();
}

template <class P>
std::string Encode(const P& p, bool compressed) {
  constexpr size_t kSize = std::is_same_v<typename P::Field, Fp> ? 48 : 96;
  std::string out;
  if (p.IsInfinity()) {
    out.assign(compressed ? kSize : 2 * kSize, '\0');
    out[0] = static_cast<char>(compressed ? 0xc0 : 0x40);
    return out;
  }
  Affine<typename P::Field> a = p.ToAffine();
  PutFp(&out, a.x);
  if (compressed) {
    out[0] = static_cast<char>(out[0] | 0x80 | (a.y.LexicographicallyLargest() ? 0x20 : 0));
  } else {
    PutFp(&out, a.y);
  }
  return out;
}

bool ReadFp(std::string_view in, Fp* out) {
  auto f = Fp::FromBytes(in.substr(0, 48));
  if (!f) return false;
  *out = *f;
  return true;
}
bool ReadFp(std::string_view in, Fp2* out) {
  auto c1 = Fp::FromBytes(in.substr(0, 48));
  auto c0 = Fp::FromBytes(in.substr(48, 48));
  if (!c0 || !c1) return false;
  *out = {*c0, *c1};
  return true;
}

template <class P>
Result<P> Decode(std::string_view in) {
  using F = typename P::Field;
  constexpr size_t kSize = std::is_same_v<F, Fp> ? 48 : 96;
  if (in.empty()) return Status(kErrPointLength);
  uint8_t flags = static_cast<uint8_t>(in[0]);
  bool compressed = flags & 0x80, infinity = flags & 0x40, largest = flags & 0x20;
  if (in.size() != (compressed ? kSize : 2 * kSize)) return Status(kErrPointLength);
  std::string body(in);
  body[0] = static_cast<char>(flags & 0x1f);
  if (infinity) {
    bool zero = !largest && std::all_of(body.begin(), body.end(), [](char c) { return c == 0; });
    if (!zero) return Status(kErrPointFlags);
    return P::Infinity();
  }
  if (!compressed && largest) return Status(kErrPointFlags);
  F x, y;
  if (!ReadFp(body, &x)) return Status(kErrPointCoordinate);
  if (compressed) {
    auto root = Sqrt(x.Square() * x + P::B());
    if (!root) return Status(kErrPointNotOnCurve);
    y = root->LexicographicallyLargest() == largest ? *root : -*root;
  } else {
    if (!ReadFp(std::string_view(body).substr(kSize), &y)) return Status(kErrPointCoordinate);
  }
  P p(x, y, F::One());
  if (!p.IsOnCurve()) return Status(kErrPointNotOnCurve);
  if (!p.InSubgroup()) return Status(kErrPointNotInSubgroup);
  return p;
}

template <class P>
P MultiMulImpl(const std::vector<P>& points, const std::vector<Fr>& scalars) {
  size_t n = std::min(points.size(), scalars.size());
  if (n == 0) return P::Infinity();
  size_t c = n < 32 ? 3 : n < 512 ? 6 : n < 8192 ? 9 : 12;
  std::vector<Limbs<4>> ks(n);
  for (size_t i = 0; i < n; ++i) ks[i] = scalars[i].ToCanonical();
  auto window = [&](const Limbs<4>& k, size_t bit) {
    uint64_t v = 0;
    for (size_t j = 0; j < c; ++j) {
      size_t b = bit + j;
      if (b < 256) v |= ((k[b / 64] >> (b % 64)) & 1) << j;
    }
    return v;
  };
  P acc;
  std::vector<P> buckets(size_t{1} << c);
  size_t windows = (255 + c - 1) / c;
  for (size_t w = windows; w-- > 0;) {
    for (size_t j = 0; j < c; ++j) acc = acc.Double();
    std::fill(buckets.begin(), buckets.end(), P::Infinity());
    for (size_t i = 0; i < n; ++i) {
      uint64_t v = window(ks[i], w * c);
      if (v) buckets[v] += points[i];
    }
    P running, sum;
    for (size_t b = buckets.size(); b-- > 1;) {
      running += buckets[b];
      sum += running;
    }
    acc += sum;
  }
  return acc;
}

}  // namespace

template <>
Fp G1::B() {
  return Fp::FromU64(4);
}
template <>
Fp2 G2::B() {
  return {Fp::FromU64(4), Fp::FromU64(4)};
}

template <>
const G1& G1::Generator() {
  static const G1 g(FpHex("17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e8"
                          "3ff97a1aeffb3af00adb22c6bb"),
                    FpHex("08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc7"
                          "44a2888ae40caa232946c5e7e1"),
                    Fp::One());
  return g;
}
template <>
const G2& G2::Generator() {
  static const G2 g(
      Fp2{FpHex("024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bb"
                "efd48056c8c121bdb8"),
          FpHex("13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d"
                "57e5ac7d055d042b7e")},
      Fp2{FpHex("0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca2"
                "89e193548608b82801"),
          FpHex("0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1d"
                "a1aaa9075ff05f79be")},
      Fp2::One());
  return g;
}

template <>
G1 G1::MulSecret(const Fr& k) const {
  return MulSecretImpl(*this, k);
}
template <>
G2 G2::MulSecret(const Fr& k) const {
  return MulSecretImpl(*this, k);
}

template <class P>
FixedBase<P>::FixedBase(const P& base) {
  using F = typename P::Field;
  const F b3 = P::B().Double() + P::B();
  table_.reserve(64 * 16);
  F bx = base.x() * base.z(), by = base.y(), bz = base.z().Square() * base.z();
  if (base.IsInfinity()) {
    bx = F::Zero();
    by = F::One();
    bz = F::Zero();
  }
  for (int i = 0; i < 64; ++i) {
    Entry acc{F::Zero(), F::One(), F::Zero()};
    for (int j = 0; j < 16; ++j) {
      table_.push_back(acc);
      CompleteAdd(acc.x, acc.y, acc.z, bx, by, bz, b3, &acc.x, &acc.y, &acc.z);
    }
    // acc = 16·base: the next row's base.
    bx = acc.x;
    by = acc.y;
    bz = acc.z;
  }
}

template <class P>
P FixedBase<P>::Mul(const Fr& k) const {
  using F = typename P::Field;
  const F b3 = P::B().Double() + P::B();
  Limbs<4> bits = k.ToCanonical();
  F rx = F::Zero(), ry = F::One(), rz = F::Zero();
  for (int i = 0; i < 64; ++i) {
    unsigned digit = static_cast<unsigned>(bits[i / 16] >> (4 * (i % 16))) & 15;
    Entry e{F::Zero(), F::One(), F::Zero()};
    for (unsigned j = 0; j < 16; ++j) {
      const Entry& t = table_[16 * static_cast<size_t>(i) + j];
      bool hit = j == digit;
      e.x = F::Select(e.x, t.x, hit);
      e.y = F::Select(e.y, t.y, hit);
      e.z = F::Select(e.z, t.z, hit);
    }
    CompleteAdd(rx, ry, rz, e.x, e.y, e.z, b3, &rx, &ry, &rz);
  }
  for (uint64_t& l : bits) l = 0;
  return P(rx * rz, ry * rz.Square(), rz);
}

template class FixedBase<G1>;
template class FixedBase<G2>;

std::string EncodeG1(const G1& p, bool compressed) { return Encode(p, compressed); }
std::string EncodeG2(const G2& p, bool compressed) { return Encode(p, compressed); }
Result<G1> DecodeG1(std::string_view bytes) { return Decode<G1>(bytes); }
Result<G2> DecodeG2(std::string_view bytes) { return Decode<G2>(bytes); }

G1 MultiMul(const std::vector<G1>& points, const std::vector<Fr>& scalars) {
  return MultiMulImpl(points, scalars);
}
G2 MultiMul(const std::vector<G2>& points, const std::vector<Fr>& scalars) {
  return MultiMulImpl(points, scalars);
}

}  // namespace qchain::crypto::bls12381
