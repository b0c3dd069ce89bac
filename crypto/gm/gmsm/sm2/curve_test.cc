#include "crypto/gm/gmsm/sm2/curve.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <random>
#include <string>

#include "lib/testing/testing.h"
#include "lib/utils/hex.h"

namespace qchain::gm::sm2 {
namespace {

using field::Fe;

// ---- an independent reference: plain affine arithmetic over OpenSSL BIGNUMs ----

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn MakeBn(const BigInt& v) {
  std::string b = v.ToBytes();
  return Bn(BN_bin2bn(reinterpret_cast<const uint8_t*>(b.data()), static_cast<int>(b.size()), nullptr));
}
BigInt FromBn(const BIGNUM* b) {
  std::string s(BN_num_bytes(b), '\0');
  BN_bn2bin(b, reinterpret_cast<uint8_t*>(s.data()));
  return BigInt::FromBytes(s);
}

class Reference {
 public:
  Reference() : ctx_(BN_CTX_new()) {
    const auto& p = P256Sm2().Params();
    p_ = MakeBn(p.P);
    a_ = MakeBn(p.P - 3);
  }
  ~Reference() { BN_CTX_free(ctx_); }

  BigInt ModP(const BigInt& v) { return *v.Mod(P256Sm2().Params().P); }
  BigInt MulMod(const BigInt& x, const BigInt& y) {
    Bn r(BN_new());
    BN_mod_mul(r.get(), MakeBn(x).get(), MakeBn(y).get(), p_.get(), ctx_);
    return FromBn(r.get());
  }
  BigInt Inv(const BigInt& x) {
    Bn r(BN_new());
    BN_mod_inverse(r.get(), MakeBn(x).get(), p_.get(), ctx_);
    return FromBn(r.get());
  }
  AffinePoint Add(const AffinePoint& a, const AffinePoint& b) {
    if (a.first.IsZero() && a.second.IsZero()) return b;
    if (b.first.IsZero() && b.second.IsZero()) return a;
    BigInt lambda;
    if (a.first == b.first) {
      if (ModP(a.second + b.second).IsZero()) return {BigInt(), BigInt()};
      BigInt num = ModP(MulMod(a.first, a.first) * 3 + FromBn(a_.get()));
      lambda = MulMod(num, Inv(ModP(a.second * 2)));
    } else {
      lambda = MulMod(ModP(b.second - a.second), Inv(ModP(b.first - a.first)));
    }
    BigInt x = ModP(MulMod(lambda, lambda) - a.first - b.first);
    BigInt y = ModP(MulMod(lambda, ModP(a.first - x)) - a.second);
    return {x, y};
  }
  AffinePoint Mult(const AffinePoint& p, const BigInt& k) {
    std::string bytes = k.ToBytes();
    AffinePoint acc{BigInt(), BigInt()};
    for (unsigned char byte : bytes)
      for (int bit = 7; bit >= 0; --bit) {
        acc = Add(acc, acc);
        if ((byte >> bit) & 1) acc = Add(acc, p);
      }
    return acc;
  }

 private:
  BN_CTX* ctx_;
  Bn p_, a_;
};

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

BigInt Hex(std::string_view h) { return BigInt::FromBytes(*utils::HexDecode(h)); }

const AffinePoint& G() {
  static const AffinePoint g{P256Sm2().Params().Gx, P256Sm2().Params().Gy};
  return g;
}

TEST(Sm2CurveTest, ParamsAndOnCurve) {
  const auto& c = P256Sm2();
  EXPECT_EQ(&c, &P256Sm2());
  EXPECT_EQ(c.Params().Name, "SM2-P-256");
  EXPECT_EQ(c.Params().BitSize, 256);
  // The parameters agree with OpenSSL's own SM2 group.
  EC_GROUP* grp = EC_GROUP_new_by_curve_name(NID_sm2);
  Bn p(BN_new()), a(BN_new()), b(BN_new());
  EC_GROUP_get_curve(grp, p.get(), a.get(), b.get(), nullptr);
  EXPECT_EQ(FromBn(p.get()), c.Params().P);
  EXPECT_EQ(FromBn(b.get()), c.Params().B);
  EXPECT_EQ(FromBn(a.get()), c.Params().P - 3);
  EXPECT_EQ(FromBn(EC_GROUP_get0_order(grp)), c.Params().N);
  Bn gx(BN_new()), gy(BN_new());
  EC_POINT_get_affine_coordinates(grp, EC_GROUP_get0_generator(grp), gx.get(), gy.get(), nullptr);
  EXPECT_EQ(FromBn(gx.get()), c.Params().Gx);
  EXPECT_EQ(FromBn(gy.get()), c.Params().Gy);
  EC_GROUP_free(grp);

  EXPECT_TRUE(c.IsOnCurve(c.Params().Gx, c.Params().Gy));
  EXPECT_TRUE(c.IsOnCurve(c.Params().Gx + c.Params().P, c.Params().Gy - c.Params().P));
  EXPECT_FALSE(c.IsOnCurve(BigInt(), BigInt()));
  EXPECT_FALSE(c.IsOnCurve(c.Params().Gx, c.Params().Gy + 1));
}

// The constant tables and reduction constants hold the values their comments promise.
TEST(Sm2CurveTest, ConstantTables) {
  const BigInt& p = P256Sm2().Params().P;
  BigInt r = *(BigInt::FromBytes(std::string("\x02", 1) + std::string(32, '\0'))).Mod(p);  // 2^257 mod p
  // Value of the limbs as they stand (no Montgomery conversion).
  auto value = [](const Fe& a) {
    uint64_t w[5];
    field::ToWords(a, w);
    std::string be(40, '\0');
    for (int i = 0; i < 40; ++i) be[39 - i] = static_cast<char>(w[i / 8] >> (8 * (i % 8)));
    return BigInt::FromBytes(be);
  };
  EXPECT_EQ(Sm2P256Curve::FromWords(field::kR), r);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(value(field::kTables.carry[c]), *(r * c).Mod(p)) << c;
  for (int c = 0; c < 9; ++c) EXPECT_EQ(Sm2P256Curve::ToBig(field::kTables.factor[c]), BigInt(c));
  EXPECT_EQ(value(field::kZero31), p * 8);

  // Comb table rule, against OpenSSL's SM2 group.
  EC_GROUP* grp = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  for (int e = 0; e < 32; ++e) {
    Fe x, y;
    for (int i = 0; i < 9; ++i) {
      x[i] = sm2P256Precomputed[18 * e + i];
      y[i] = sm2P256Precomputed[18 * e + 9 + i];
    }
    if (e == 0 || e == 31) {
      EXPECT_EQ(x, Fe{});
      EXPECT_EQ(y, Fe{});
      continue;
    }
    int b = e <= 15 ? e : e - 15;
    BigInt k;
    for (int t = 3; t >= 0; --t) {
      k = k * BigInt::FromBytes(std::string("\x01", 1) + std::string(8, '\0'));  // 2^64
      if ((b >> t) & 1) k += 1;
    }
    if (e > 15) k = k * BigInt(int64_t{1} << 32);
    EC_POINT* pt = EC_POINT_new(grp);
    EC_POINT_mul(grp, pt, MakeBn(k).get(), nullptr, nullptr, ctx);
    Bn wx(BN_new()), wy(BN_new());
    EC_POINT_get_affine_coordinates(grp, pt, wx.get(), wy.get(), ctx);
    EXPECT_EQ(Sm2P256Curve::ToBig(x), FromBn(wx.get())) << e;
    EXPECT_EQ(Sm2P256Curve::ToBig(y), FromBn(wy.get())) << e;
    EC_POINT_free(pt);
  }
  BN_CTX_free(ctx);
  EC_GROUP_free(grp);
}

// Field operations on random and boundary inputs, chained so that unreduced limb forms feed
// later operations, against BIGNUM arithmetic modulo p.
TEST(Sm2CurveTest, FieldAgreesWithBignum) {
  const auto& c = P256Sm2();
  const BigInt& p = c.Params().P;
  Reference ref;
  std::mt19937_64 rng(7);
  BigInt two256 = BigInt::FromBytes(std::string("\x01", 1) + std::string(32, '\0'));
  std::vector<BigInt> edges = {BigInt(0), BigInt(1), BigInt(2), p - 1, p - 2, p, p + 1,
                               two256 - 1, BigInt(-1), p * 5 + 3, Hex("FFFFFFFF00000000")};
  auto random_value = [&]() -> BigInt {
    if (rng() % 8 == 0) return edges[rng() % edges.size()];
    return BigInt::FromBytes(RandomBytes(rng, 32));
  };
  Fe acc = c.FromBig(BigInt(1));
  BigInt acc_ref(1);
  for (int i = 0; i < 100000; ++i) {
    BigInt v = random_value();
    Fe fv = c.FromBig(v);
    BigInt vr = ref.ModP(v);
    switch (rng() % 4) {
      case 0: {
        // The coefficient form of the product reduces to the same value.
        uint64_t coef[17];
        field::ProductCoefficients(acc, fv, coef);
        Fe via_coefficients = field::ReduceDegree(coef);
        acc = field::Mul(acc, fv);
        acc_ref = ref.MulMod(acc_ref, vr);
        ASSERT_EQ(Sm2P256Curve::ToBig(via_coefficients), acc_ref) << "step " << i;
        break;
      }
      case 1: acc = field::Square(field::Add(acc, fv)); acc_ref = ref.ModP(acc_ref + vr); acc_ref = ref.MulMod(acc_ref, acc_ref); break;
      case 2: acc = field::Sub(acc, fv); acc_ref = ref.ModP(acc_ref - vr); break;
      case 3: acc = field::Add(acc, fv); acc_ref = ref.ModP(acc_ref + vr); break;
    }
    ASSERT_EQ(Sm2P256Curve::ToBig(acc), acc_ref) << "step " << i;
  }
  // Round trip of negative and oversized integers.
  for (const BigInt& v : edges) EXPECT_EQ(Sm2P256Curve::ToBig(c.FromBig(v)), ref.ModP(v));
  // Inversion.
  for (int i = 0; i < 50; ++i) {
    BigInt v = ref.ModP(BigInt::FromBytes(RandomBytes(rng, 32)));
    EXPECT_EQ(Sm2P256Curve::ToBig(field::Invert(c.FromBig(v))), ref.Inv(v));
  }
}

TEST(Sm2CurveTest, StandardKeyMatchesOpenssl) {
  const std::string d = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
  // SEC1 private key DER on the SM2 curve, read back by openssl.
  std::string der = *utils::HexDecode("30310201010420" + d + "a00a06082a811ccf5501822d");
  testing::TempDir dir("sm2");
  testing::WriteFile(dir / "key.der", der);
  int rc = 0;
  std::string text = testing::Run(
      "openssl ec -inform DER -in " + testing::ShellQuote(dir / "key.der") + " -text -noout 2>/dev/null", &rc);
  ASSERT_EQ(rc, 0) << text;
  std::string pub_hex;
  size_t pos = text.find("pub:");
  ASSERT_NE(pos, std::string::npos);
  for (size_t i = pos + 4; i < text.size() && text[i] != 'A'; ++i)  // up to "ASN1 OID"
    if (isxdigit(static_cast<unsigned char>(text[i]))) pub_hex += text[i];
  ASSERT_EQ(pub_hex.size(), 130u) << text;
  auto [x, y] = P256Sm2().ScalarBaseMult(*utils::HexDecode(d));
  EXPECT_EQ("04" + utils::HexEncode(Sm2P256Curve::FromWords(Sm2P256Curve::ToWords(x)).ToBytes()) +
                utils::HexEncode(y.ToBytes()),
            pub_hex);
  EXPECT_EQ(x, Hex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"));
  EXPECT_EQ(y, Hex("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13"));
}

TEST(Sm2CurveTest, ScalarEdges) {
  const auto& c = P256Sm2();
  const auto& n = c.Params().N;
  auto nm1 = (n - 1).ToBytes();
  EXPECT_EQ(c.ScalarBaseMult(nm1), AffinePoint(c.Params().Gx, c.Params().P - c.Params().Gy));
  EXPECT_EQ(c.ScalarMult(G().first, G().second, nm1),
            AffinePoint(c.Params().Gx, c.Params().P - c.Params().Gy));
  EXPECT_EQ(c.ScalarBaseMult(std::string(1, '\1')), G());
  EXPECT_EQ(c.ScalarBaseMult(std::string(5, '\0') + std::string(1, '\1')), G());
  // Zero and N give the point at infinity.
  EXPECT_EQ(c.ScalarBaseMult(""), AffinePoint());
  EXPECT_EQ(c.ScalarBaseMult(n.ToBytes()), AffinePoint());
  EXPECT_EQ(c.ScalarMult(G().first, G().second, n.ToBytes()), AffinePoint());
  // k ≥ N acts as k mod N, extra leading zeros change nothing.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20; ++i) {
    BigInt k = BigInt::FromBytes(RandomBytes(rng, 32));
    auto want = c.ScalarBaseMult((*k.Mod(n)).ToBytes());
    EXPECT_EQ(c.ScalarBaseMult((k + n).ToBytes()), want);
    EXPECT_EQ(c.ScalarMult(G().first, G().second, (k + n * 3).ToBytes()), want);
    EXPECT_EQ(c.ScalarBaseMult(std::string(3, '\0') + k.ToBytes()), c.ScalarBaseMult(k.ToBytes()));
  }
}

TEST(Sm2CurveTest, AffineAddAndDouble) {
  const auto& c = P256Sm2();
  std::mt19937_64 rng(11);
  auto p = c.ScalarBaseMult(RandomBytes(rng, 32));
  AffinePoint inf{BigInt(), BigInt()};
  EXPECT_EQ(c.Add(p.first, p.second, BigInt(), BigInt()), p);
  EXPECT_EQ(c.Add(BigInt(), BigInt(), p.first, p.second), p);
  EXPECT_EQ(c.Add(p.first, p.second, p.first, c.Params().P - p.second), inf);
  EXPECT_EQ(c.Add(p.first, p.second, p.first, p.second), c.Double(p.first, p.second));
  EXPECT_EQ(c.Double(BigInt(), BigInt()), inf);
}

// Random point and scalar operations against the plain affine reference: limb carry faults
// show only on rare inputs, so many operations are run.
TEST(Sm2CurveTest, RandomOperationsAgreeWithReference) {
  const auto& c = P256Sm2();
  Reference ref;
  std::mt19937_64 rng(2026);
  // A chain of affine additions and doublings.
  AffinePoint acc = G(), acc_ref = G();
  std::vector<AffinePoint> pool;
  for (int i = 0; i < 16; ++i) pool.push_back(c.ScalarBaseMult(RandomBytes(rng, 32)));
  for (int i = 0; i < 40000; ++i) {
    if (rng() % 3 == 0) {
      acc = c.Double(acc.first, acc.second);
      acc_ref = ref.Add(acc_ref, acc_ref);
    } else {
      const auto& q = pool[rng() % pool.size()];
      acc = c.Add(acc.first, acc.second, q.first, q.second);
      acc_ref = ref.Add(acc_ref, q);
    }
    ASSERT_EQ(acc, acc_ref) << "step " << i;
  }
  // Scalar multiplications: base point and another point, against double-and-add.
  for (int i = 0; i < 100; ++i) {
    std::string k = RandomBytes(rng, 1 + rng() % 32);
    BigInt kv = *BigInt::FromBytes(k).Mod(c.Params().N);
    auto want = ref.Mult(G(), kv);
    ASSERT_EQ(c.ScalarBaseMult(k), want) << utils::HexEncode(k);
    const auto& q = pool[i % pool.size()];
    ASSERT_EQ(c.ScalarMult(q.first, q.second, k), ref.Mult(q, kv)) << utils::HexEncode(k);
  }
}

}  // namespace
}  // namespace qchain::gm::sm2

namespace qchain::bigint {
void PrintTo(const BigInt& v, std::ostream* os) { *os << v.ToDecimal(); }
}  // namespace qchain::bigint
