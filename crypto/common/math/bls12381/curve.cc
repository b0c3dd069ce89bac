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

// Complete doubling on y^2 = x^3 + b in homogeneous coordinates (the same authors,
// a = 0): 6M + 2S and one product by 3b.
template <class F>
void CompleteDouble(const F& x, const F& y, const F& z, const F& b3, F* x3, F* y3, F* z3) {
  F t0 = y.Square();
  F zz = t0.Double().Double().Double();
  F t1 = y * z;
  F t2 = b3 * z.Square();
  F xx = t2 * zz;
  F yy = t0 + t2;
  zz = t1 * zz;
  t1 = t2.Double();
  t2 = t1 + t2;
  t0 = t0 - t2;
  yy = xx + t0 * yy;
  t1 = x * y;
  xx = (t0 * t1).Double();
  *x3 = xx;
  *y3 = yy;
  *z3 = zz;
}

template <class F>
struct Homogeneous {
  F x, y, z;
};

// Homogeneous (X·Z, Y, Z^3) of a Jacobian point, (0, 1, 0) for infinity.
template <class P>
Homogeneous<typename P::Field> ToHomogeneous(const P& p) {
  using F = typename P::Field;
  if (p.IsInfinity()) return {F::Zero(), F::One(), F::Zero()};
  return {p.x() * p.z(), p.y(), p.z().Square() * p.z()};
}

// Back to Jacobian: (X·Z, Y·Z^2, Z).
template <class P>
P FromHomogeneous(const Homogeneous<typename P::Field>& h) {
  return P(h.x * h.z, h.y * h.z.Square(), h.z);
}

template <class F>
Homogeneous<F> Add(const Homogeneous<F>& a, const Homogeneous<F>& b, const F& b3) {
  Homogeneous<F> r;
  CompleteAdd(a.x, a.y, a.z, b.x, b.y, b.z, b3, &r.x, &r.y, &r.z);
  return r;
}
template <class F>
Homogeneous<F> Double(const Homogeneous<F>& a, const F& b3) {
  Homogeneous<F> r;
  CompleteDouble(a.x, a.y, a.z, b3, &r.x, &r.y, &r.z);
  return r;
}

// table[index] of 16 entries by a masked scan of all of them.
template <class F>
Homogeneous<F> Select16(const Homogeneous<F> table[16], uint32_t index) {
  Homogeneous<F> r = table[0];
  for (uint32_t j = 1; j < 16; ++j) {
    const bool hit = j == index;
    r.x = F::Select(r.x, table[j].x, hit);
    r.y = F::Select(r.y, table[j].y, hit);
    r.z = F::Select(r.z, table[j].z, hit);
  }
  return r;
}

// The GLV split of G1: φ(x, y) = (β·x, y) acts on G1 as multiplication by λ = x^2 − 1
// (λ^2 + λ + 1 = r), β being the cube root of unity that matches λ.
constexpr Limbs<2> kLambda = {0x00000000ffffffffull, 0xac45a4010001a402ull};

// (p − 1)/d for a divisor d of p − 1, by long division of the limbs.
Limbs<6> PMinusOneOver(uint64_t d) {
  Limbs<6> e = Fp::ModulusMinus(1);
  u128 rem = 0;
  for (size_t i = 6; i-- > 0;) {
    rem = (rem << 64) | e[i];
    e[i] = static_cast<uint64_t>(rem / d);
    rem %= d;
  }
  return e;
}

const Fp& Beta() {
  static const Fp beta = [] {
    // A cube root of unity g^((p − 1)/3) for the least g that is no cube, or its square:
    // the one whose map sends the generator to λ·G.
    const Limbs<6> e = PMinusOneOver(3);
    Fp w = Fp::One();
    for (uint64_t g = 2; w.IsOne(); ++g) w = Fp::FromU64(g).Pow(e);
    const G1& g = G1::Generator();
    G1 lg = g.Mul(kLambda);
    return G1(w * g.x(), g.y(), g.z()) == lg ? w : w.Square();
  }();
  return beta;
}

// k = k1 + k2·λ with k1 < λ and k2 ≤ (r − 1)/λ, both below 2^128, by a long division of
// k (below r) by λ that runs the same steps for every k.
void SplitScalar(const Limbs<4>& k, Limbs<2>* k1, Limbs<2>* k2) {
  uint64_t rem[3] = {0, 0, 0};
  Limbs<4> q{};
  for (int i = 255; i >= 0; --i) {
    rem[2] = (rem[2] << 1) | (rem[1] >> 63);
    rem[1] = (rem[1] << 1) | (rem[0] >> 63);
    rem[0] = (rem[0] << 1) | ((k[i / 64] >> (i % 64)) & 1);
    // rem − λ, kept when it does not borrow.
    u128 d0 = static_cast<u128>(rem[0]) - kLambda[0];
    uint64_t b = static_cast<uint64_t>(d0 >> 64) & 1;
    u128 d1 = static_cast<u128>(rem[1]) - kLambda[1] - b;
    b = static_cast<uint64_t>(d1 >> 64) & 1;
    u128 d2 = static_cast<u128>(rem[2]) - b;
    b = static_cast<uint64_t>(d2 >> 64) & 1;
    const uint64_t take = b - 1;  // all ones when rem ≥ λ
    rem[0] = (rem[0] & ~take) | (static_cast<uint64_t>(d0) & take);
    rem[1] = (rem[1] & ~take) | (static_cast<uint64_t>(d1) & take);
    rem[2] = (rem[2] & ~take) | (static_cast<uint64_t>(d2) & take);
    q[i / 64] |= (take & 1) << (i % 64);
  }
  *k1 = {rem[0], rem[1]};
  *k2 = {q[0], q[1]};
  rem[0] = rem[1] = rem[2] = 0;
  q = {};
}

// k·P for P in G1, in constant time: k1·P + k2·φ(P) over 2-bit windows of both halves, a
// table of a·P + b·φ(P) (a, b < 4), 128 complete doublings and 64 complete additions.
G1 MulSecretGlv(const G1& p, const Fr& k) {
  const Fp b3 = G1::B().Double() + G1::B();
  const Fp& beta = Beta();
  Homogeneous<Fp> table[16];
  table[0] = {Fp::Zero(), Fp::One(), Fp::Zero()};
  table[1] = ToHomogeneous(p);
  table[2] = Double(table[1], b3);
  table[3] = Add(table[2], table[1], b3);
  for (int b = 1; b < 4; ++b) {
    const Homogeneous<Fp>& m = table[b];
    table[4 * b] = {beta * m.x, m.y, m.z};  // φ(b·P)
    for (int a = 1; a < 4; ++a) table[4 * b + a] = Add(table[4 * b], table[a], b3);
  }
  Limbs<2> k1, k2;
  {
    Limbs<4> bits = k.ToCanonical();
    SplitScalar(bits, &k1, &k2);
    bits = {};
  }
  Homogeneous<Fp> r = table[0];
  for (int w = 63; w >= 0; --w) {
    r = Double(Double(r, b3), b3);
    const int word = w / 32, shift = 2 * (w % 32);
    const uint32_t index = static_cast<uint32_t>((k1[word] >> shift) & 3) |
                           (static_cast<uint32_t>((k2[word] >> shift) & 3) << 2);
    r = Add(r, Select16(table, index), b3);
  }
  k1 = {};
  k2 = {};
  return FromHomogeneous<G1>(r);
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

// |x| for the BLS parameter x = −0xd201000000010000.
constexpr Limbs<1> kAbsX = {0xd201000000010000ull};

// G1 membership by the endomorphism (Scott): with β² as cube root, (β²·x, y) = −x²·P holds
// exactly for the points of the prime-order subgroup. Two 64-bit multiplications instead of
// one by r.
template <>
bool G1::InSubgroup() const {
  if (IsInfinity()) return true;
  const Fp beta2 = Beta().Square();
  G1 xxp = Mul(kAbsX).Mul(kAbsX);
  return G1(beta2 * x_, y_, z_) == -xxp;
}

// The untwist-Frobenius-twist map ψ(x, y) = (x^p·ξ^−(p−1)/3, y^p·ξ^−(p−1)/2), ξ = 1 + u (x^p
// is the conjugate): its constants. On G2 it is multiplication by p ≡ x (mod r).
const std::pair<Fp2, Fp2>& PsiConstants() {
  static const std::pair<Fp2, Fp2> c = [] {
    Fp2 w = Fp2{Fp::One(), Fp::One()}.Pow(PMinusOneOver(6));  // ξ^((p−1)/6)
    Fp2 w2 = w.Square();
    return std::make_pair(w2.Inverse(), (w2 * w).Inverse());
  }();
  return c;
}

// ψ of a point given by (X, Y, Z) with x = X/Z^i, y = Y/Z^j (Jacobian or homogeneous alike).
void Psi(const Fp2& x, const Fp2& y, const Fp2& z, Fp2* ox, Fp2* oy, Fp2* oz) {
  const auto& c = PsiConstants();
  *ox = x.Conjugate() * c.first;
  *oy = y.Conjugate() * c.second;
  *oz = z.Conjugate();
}

// G2 membership through ψ (Scott; El Housni, Guillevic and Piellard): ψ(P) = x·P = −|x|·P
// holds exactly for the points of the subgroup.
template <>
bool G2::InSubgroup() const {
  if (IsInfinity()) return true;
  Fp2 px, py, pz;
  Psi(x_, y_, z_, &px, &py, &pz);
  return G2(px, py, pz) == -Mul(kAbsX);
}

// k = d0 + d1·|x| + d2·|x|^2 + d3·|x|^3 with 64-bit digits (k < r < |x|^4), by long divisions
// by |x| that run the same steps for every k.
void SplitBaseAbsX(const Limbs<4>& k, uint64_t d[4]) {
  Limbs<4> n = k;
  for (int digit = 0; digit < 3; ++digit) {
    Limbs<4> q{};
    uint64_t rem_lo = 0, rem_hi = 0;  // below 2^65
    for (int i = 255; i >= 0; --i) {
      rem_hi = (rem_hi << 1) | (rem_lo >> 63);
      rem_lo = (rem_lo << 1) | ((n[i / 64] >> (i % 64)) & 1);
      u128 d0 = static_cast<u128>(rem_lo) - kAbsX[0];
      uint64_t b = static_cast<uint64_t>(d0 >> 64) & 1;
      u128 d1 = static_cast<u128>(rem_hi) - b;
      b = static_cast<uint64_t>(d1 >> 64) & 1;
      const uint64_t take = b - 1;  // all ones when rem ≥ |x|
      rem_lo = (rem_lo & ~take) | (static_cast<uint64_t>(d0) & take);
      rem_hi = (rem_hi & ~take) | (static_cast<uint64_t>(d1) & take);
      q[i / 64] |= (take & 1) << (i % 64);
    }
    d[digit] = rem_lo;
    n = q;
  }
  d[3] = n[0];
  n = {};
}

// k·P for P in G2, in constant time: with Q_i = |x|^i·P = (−1)^i·ψ^i(P), k·P = Σ d_i·Q_i over
// the 64-bit digits of k in base |x|; a table of the 16 sums of the Q_i, 64 complete doublings
// and 64 complete additions.
G2 MulSecretGls(const G2& p, const Fr& k) {
  const Fp2 b3 = G2::B().Double() + G2::B();
  Homogeneous<Fp2> q[4];
  q[0] = ToHomogeneous(p);
  for (int i = 1; i < 4; ++i) {
    Psi(q[i - 1].x, q[i - 1].y, q[i - 1].z, &q[i].x, &q[i].y, &q[i].z);
    q[i].y = -q[i].y;  // ψ(−Q) = −ψ(Q): one more factor −1 a step
  }
  Homogeneous<Fp2> table[16];
  table[0] = {Fp2::Zero(), Fp2::One(), Fp2::Zero()};
  for (int j = 1; j < 16; ++j) {
    const int low = j & (j - 1), bit = j ^ low;  // j = low + one set bit
    const int i = bit == 1 ? 0 : bit == 2 ? 1 : bit == 4 ? 2 : 3;
    table[j] = low == 0 ? q[i] : Add(table[low], q[i], b3);
  }
  uint64_t d[4];
  {
    Limbs<4> bits = k.ToCanonical();
    SplitBaseAbsX(bits, d);
    bits = {};
  }
  Homogeneous<Fp2> r = table[0];
  for (int b = 63; b >= 0; --b) {
    r = Double(r, b3);
    const uint32_t index = static_cast<uint32_t>(((d[0] >> b) & 1) | (((d[1] >> b) & 1) << 1) |
                                                 (((d[2] >> b) & 1) << 2) |
                                                 (((d[3] >> b) & 1) << 3));
    r = Add(r, Select16(table, index), b3);
  }
  d[0] = d[1] = d[2] = d[3] = 0;
  return FromHomogeneous<G2>(r);
}

template <>
G1 G1::MulSecret(const Fr& k) const {
  return MulSecretGlv(*this, k);
}
template <>
G2 G2::MulSecret(const Fr& k) const {
  return MulSecretGls(*this, k);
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
