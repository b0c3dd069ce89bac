#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <vector>

#include "crypto/common/math/bls12381/curve.h"
#include "crypto/common/math/bls12381/fields.h"
#include "crypto/common/math/bls12381/hash_to_curve.h"
#include "crypto/common/math/bls12381/pairing.h"

namespace qchain::crypto::bls12381 {
namespace {

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}
Fr RandomFr() { return Fr::FromBytesReduced(RandomBytes(64)); }
Fp RandomFp() { return Fp::FromBytesReduced(RandomBytes(64)); }
Fp2 RandomFp2() { return {RandomFp(), RandomFp()}; }
Fp12 RandomFp12() {
  auto f6 = [] { return Fp6{RandomFp2(), RandomFp2(), RandomFp2()}; };
  return {f6(), f6()};
}

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}
std::string Unhex(std::string_view h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    s.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return s;
}

TEST(FieldTest, MontgomeryArithmetic) {
  // p - 1 squared is 1; p itself is refused as an encoding.
  Fp m1 = -Fp::One();
  EXPECT_TRUE(m1.Square().IsOne());
  std::string p_bytes = Unhex(
      "1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffff"
      "aaab");
  EXPECT_FALSE(Fp::FromBytes(p_bytes).has_value());
  EXPECT_FALSE(Fp::FromBytes("short").has_value());
  EXPECT_TRUE(Fp::FromBytesReduced(p_bytes).IsZero());
  for (int i = 0; i < 20; ++i) {
    Fp a = RandomFp(), b = RandomFp(), c = RandomFp();
    EXPECT_EQ((a + b) * c, a * c + b * c);
    EXPECT_EQ(a - a, Fp::Zero());
    EXPECT_EQ(*Fp::FromBytes(a.ToBytes()), a);
    if (!a.IsZero()) {
      EXPECT_TRUE((a * a.Inverse()).IsOne());
    }
    Fp sq = a.Square();
    auto root = Sqrt(sq);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->Square(), sq);
    EXPECT_TRUE(sq.IsSquare());
    Fp2 x = RandomFp2();
    EXPECT_EQ(x * x.Inverse(), Fp2::One());
    auto r2 = Sqrt(x.Square());
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(r2->Square(), x.Square());
  }
  // -1 is not a square in Fp (p = 3 mod 4) but is one in Fp2.
  EXPECT_FALSE(Sqrt(m1).has_value());
  EXPECT_TRUE(Sqrt(Fp2{m1, Fp::Zero()}).has_value());
  Fr r1 = -Fr::One();
  EXPECT_TRUE((r1 * r1).IsOne());
}

// The assembly and mulx paths of Fp give the portable code's results, on random values and on
// values next to 0 and p (carries through every word).
TEST(FieldTest, MachinePathsAgreeWithPortable) {
  std::vector<Fp> edges = {Fp::Zero(), Fp::One(), -Fp::One(), Fp::FromU64(2), -Fp::FromU64(2),
                           Fp::Raw(Fp::ModulusMinus(1)), Fp::Raw(Fp::ModulusMinus(2)),
                           Fp::Raw(Limbs<6>{1, 0, 0, 0, 0, 0}), Fp::Raw(Fp::HalfOrder())};
  std::string seed = RandomBytes(64 * 2000);
  for (int i = 0; i < 2000; ++i) {
    Fp a = i < 81 ? edges[i % 9] : Fp::FromBytesReduced(seed.substr(64 * i, 64));
    Fp b = i < 81 ? edges[i / 9] : RandomFp();
    ASSERT_EQ(a * b, Fp::MulPortable(a, b)) << i;
    ASSERT_EQ(a + b, Fp::AddPortable(a, b)) << i;
    ASSERT_EQ(a - b, Fp::SubPortable(a, b)) << i;
    ASSERT_EQ(b - a, Fp::SubPortable(b, a)) << i;
  }
}

TEST(FieldTest, TowerInverseAndFrobenius) {
  Fp12 a = RandomFp12(), b = RandomFp12();
  EXPECT_TRUE((a * a.Inverse()).IsOne());
  EXPECT_EQ(a.Square(), a * a);
  EXPECT_EQ((a * b).Frobenius(), a.Frobenius() * b.Frobenius());
  // Twelve Frobenius steps are the identity; six are the conjugation.
  Fp12 f = a;
  for (int i = 0; i < 6; ++i) f = f.Frobenius();
  EXPECT_EQ(f, a.Conjugate());
  for (int i = 0; i < 6; ++i) f = f.Frobenius();
  EXPECT_EQ(f, a);
  // The cyclotomic squaring agrees with the plain one on a^((p^6-1)(p^2+1)).
  Fp12 t = a.Conjugate() * a.Inverse();
  Fp12 c = t.Frobenius().Frobenius() * t;
  EXPECT_EQ(c.CyclotomicSquare(), c.Square());
}

TEST(CurveTest, GeneratorsAndScalars) {
  const G1& g1 = G1::Generator();
  const G2& g2 = G2::Generator();
  EXPECT_TRUE(g1.IsOnCurve());
  EXPECT_TRUE(g2.IsOnCurve());
  EXPECT_TRUE(g1.InSubgroup());
  EXPECT_TRUE(g2.InSubgroup());
  EXPECT_EQ(g1.Double(), g1 + g1);
  EXPECT_EQ(g1.MulU64(3), g1 + g1 + g1);
  EXPECT_TRUE((g1 - g1).IsInfinity());
  // MulSecret equals Mul for edge and random scalars.
  std::vector<Fr> ks = {Fr::Zero(), Fr::One(), -Fr::One(), Fr::FromU64(2), RandomFr(), RandomFr()};
  for (const Fr& k : ks) {
    EXPECT_EQ(g1.MulSecret(k), g1.Mul(k));
    EXPECT_EQ(g2.MulSecret(k), g2.Mul(k));
  }
  EXPECT_TRUE(G1::Infinity().MulSecret(RandomFr()).IsInfinity());
  // The fixed-base tables agree with both.
  FixedBase<G1> f1(g1);
  FixedBase<G2> f2(g2);
  for (const Fr& k : ks) {
    EXPECT_EQ(f1.Mul(k), g1.Mul(k));
    EXPECT_EQ(f2.Mul(k), g2.Mul(k));
  }
  EXPECT_EQ(g1.Mul(-Fr::One()), -g1);
}

// The constant-time multiplications (split by the endomorphisms of G1 and G2) equal the
// plain double-and-add on random subgroup points, for random scalars and those around the
// splits' λ = x^2 − 1 and powers of |x|, and the group order.
TEST(CurveTest, SecretMultiplicationMatchesPlain) {
  const Limbs<4> lambda = {0x00000000ffffffffull, 0xac45a4010001a402ull, 0, 0};
  auto fr = [](Limbs<4> l) { return Fr::FromCanonical(l); };
  std::vector<Fr> ks = {fr(lambda), fr(lambda) - Fr::One(), fr(lambda) + Fr::One(),
                        fr(lambda) * fr(lambda), fr(lambda) * fr(lambda) - Fr::One(),
                        -fr(lambda), -Fr::One(), -Fr::FromU64(2), Fr::FromU64(3),
                        fr({0, 0, 1, 0}), fr({~0ull, ~0ull, 0, 0})};
  // Around the powers of |x|, the base of G2's split.
  const Fr ax = fr({0xd201000000010000ull, 0, 0, 0});
  for (const Fr& v : {ax, ax * ax, ax * ax * ax}) {
    ks.push_back(v);
    ks.push_back(v - Fr::One());
    ks.push_back(-v);
  }
  ks.push_back(ax * ax * ax * (ax - Fr::One()));
  for (int i = 0; i < 60; ++i) ks.push_back(RandomFr());
  G1 p1 = G1::Generator().Mul(RandomFr());
  G2 p2 = G2::Generator().Mul(RandomFr());
  for (size_t i = 0; i < ks.size(); ++i) {
    ASSERT_EQ(p1.MulSecret(ks[i]), p1.Mul(ks[i])) << i;
    ASSERT_EQ(G1::Generator().MulSecret(ks[i]), G1::Generator().Mul(ks[i])) << i;
    ASSERT_EQ(p2.MulSecret(ks[i]), p2.Mul(ks[i])) << i;
  }
}

TEST(CurveTest, EncodingsRoundTrip) {
  for (int i = 0; i < 8; ++i) {
    G1 p = G1::Generator().Mul(RandomFr());
    G2 q = G2::Generator().Mul(RandomFr());
    for (bool c : {true, false}) {
      std::string e1 = EncodeG1(p, c), e2 = EncodeG2(q, c);
      EXPECT_EQ(e1.size(), c ? 48u : 96u);
      EXPECT_EQ(e2.size(), c ? 96u : 192u);
      auto d1 = DecodeG1(e1);
      auto d2 = DecodeG2(e2);
      ASSERT_TRUE(d1.ok()) << d1.status().ToString();
      ASSERT_TRUE(d2.ok()) << d2.status().ToString();
      EXPECT_EQ(*d1, p);
      EXPECT_EQ(*d2, q);
    }
  }
  EXPECT_EQ(Hex(EncodeG1(G1::Infinity(), false)), "40" + std::string(190, '0'));
  EXPECT_EQ(Hex(EncodeG1(G1::Infinity(), true)), "c0" + std::string(94, '0'));
  EXPECT_TRUE(DecodeG1(EncodeG1(G1::Infinity(), false))->IsInfinity());
  EXPECT_TRUE(DecodeG2(EncodeG2(G2::Infinity(), true))->IsInfinity());
}

TEST(CurveTest, DecodersRefuseGarbage) {
  // Random buffers of every interesting length, flags included, decode to an error or to a
  // point of the subgroup; none crashes.
  for (size_t len : {0u, 1u, 47u, 48u, 49u, 95u, 96u, 97u, 191u, 192u, 193u}) {
    for (int i = 0; i < 40; ++i) {
      std::string b = RandomBytes(len);
      if (auto p = DecodeG1(b); p.ok()) {
        EXPECT_TRUE(p->InSubgroup());
      }
      if (auto q = DecodeG2(b); q.ok()) {
        EXPECT_TRUE(q->InSubgroup());
      }
    }
  }
  // A G2 point on the twist but outside the subgroup.
  for (uint64_t k = 1;; ++k) {
    Fp2 x{Fp::FromU64(k), Fp::One()};
    auto y = Sqrt(x.Square() * x + G2::B());
    if (!y) continue;
    G2 q(x, *y, Fp2::One());
    ASSERT_TRUE(q.IsOnCurve());
    ASSERT_FALSE(q.InSubgroup());
    for (bool c : {true, false}) {
      EXPECT_TRUE(DecodeG2(EncodeG2(q, c)).status().Is(kErrPointNotInSubgroup));
    }
    break;
  }
  // The compressed infinity with the sort flag set is refused.
  std::string inf = EncodeG2(G2::Infinity(), true);
  inf[0] = static_cast<char>(0xe0);
  EXPECT_TRUE(DecodeG2(inf).status().Is(kErrPointFlags));
}

// Membership through the endomorphisms answers as r·P = O does: on subgroup points, on
// random curve points, on points of the cofactor torsion (r·Q) and on their sums with
// subgroup points.
TEST(CurveTest, SubgroupChecksMatchTheOrder) {
  auto check = [](const auto& pt, const char* what, int i) {
    ASSERT_TRUE(pt.IsOnCurve()) << what << i;
    ASSERT_EQ(pt.InSubgroup(), pt.InSubgroupByOrder()) << what << i;
  };
  int outside1 = 0, outside2 = 0;
  for (int i = 0; i < 24; ++i) {
    Fp x = RandomFp();
    auto y = Sqrt(x.Square() * x + G1::B());
    if (y) {
      G1 q(x, *y, Fp::One());
      G1 torsion = q.Mul(kOrder);
      G1 inside = G1::Generator().Mul(RandomFr());
      for (const G1& pt : {q, torsion, inside, inside + torsion, -q}) check(pt, "g1 ", i);
      outside1 += !q.InSubgroupByOrder();
    }
    Fp2 x2 = RandomFp2();
    auto y2 = Sqrt(x2.Square() * x2 + G2::B());
    if (y2) {
      G2 q(x2, *y2, Fp2::One());
      G2 torsion = q.Mul(kOrder);
      G2 inside = G2::Generator().Mul(RandomFr());
      for (const G2& pt : {q, torsion, inside, inside + torsion}) check(pt, "g2 ", i);
      outside2 += !q.InSubgroupByOrder();
    }
  }
  EXPECT_GT(outside1, 0);
  EXPECT_GT(outside2, 0);
}

TEST(PairingTest, Bilinear) {
  const G1& p = G1::Generator();
  const G2& q = G2::Generator();
  Fp12 e = Pairing(p, q);
  EXPECT_FALSE(e.IsOne());
  Fr a = RandomFr(), b = RandomFr();
  Fp12 lhs = Pairing(p.Mul(a), q.Mul(b));
  Limbs<4> ab = (a * b).ToCanonical();
  Fp12 rhs = Fp12::One();
  for (size_t i = 4; i-- > 0;) {
    for (int bit = 63; bit >= 0; --bit) {
      rhs = rhs.Square();
      if ((ab[i] >> bit) & 1) rhs *= e;
    }
  }
  EXPECT_EQ(lhs, rhs);
  EXPECT_TRUE(MultiPairing({{p.Mul(a), q}, {-p, q.Mul(a)}}).IsOne());
  EXPECT_TRUE(Pairing(G1::Infinity(), q).IsOne());
  EXPECT_TRUE(Pairing(p, G2::Infinity()).IsOne());
}

TEST(HashToCurveTest, SuiteVector) {
  // The suite's published vector for the empty message.
  G1 p = HashToG1("", "QUUX-V01-CS02-with-BLS12381G1_XMD:SHA-256_SSWU_RO_");
  Affine<Fp> a = p.ToAffine();
  EXPECT_EQ(Hex(a.x.ToBytes()),
            "052926add2207b76ca4fa57a8734416c8dc95e24501772c814278700eed6d1e4e8cf62d9c09db0fac3"
            "49612b759e79a1");
  EXPECT_EQ(Hex(a.y.ToBytes()),
            "08ba738453bfed09cb546dbb0783dbb3a5f1f566ed67bb6be0e8c67e2e81a4cc68ee29813bb7994998"
            "f3eae0c9c6a265");
  EXPECT_TRUE(p.InSubgroup());
}

}  // namespace
}  // namespace qchain::crypto::bls12381
