/*
 * Checks the SM2 curve, field and scalar code against affine formulas over OpenSSL BIGNUMs
 * (Reference), OpenSSL's own SM2 group (Group) and the openssl command, and the machine-specific
 * field code against the portable one. Values cross between the sides as BigInt: MakeBn and FromBn
 * serve OpenSSL, while FromBig and ToBig handle Montgomery-form field elements and ToWords and
 * FromWords plain words, so the converter must suit the value. Random inputs come from generators
 * with fixed seeds, so a failing step repeats on each run.
 */
#include "crypto/gm/gmsm/sm2/curve.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "lib/testing/testing.h"
#include "crypto/gm/gmsm/sm2/scalar.h"
#include "lib/utils/hex.h"

namespace qchain::gm::sm2 {
namespace {

using field::Fe;

// ---- an independent reference: plain affine arithmetic over OpenSSL BIGNUMs ----

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// BN_bin2bn reads unsigned bytes, so v must not be negative; callers reduce differences with ModP
// first.
Bn MakeBn(const BigInt& v) {
  std::string b = v.ToBytes();
  return Bn(BN_bin2bn(reinterpret_cast<const uint8_t*>(b.data()), static_cast<int>(b.size()), nullptr));
}
BigInt FromBn(const BIGNUM* b) {
  // Zero has no bytes in a BIGNUM, so it passes through as the empty string and comes back as
  // zero.
  std::string s(BN_num_bytes(b), '\0');
  BN_bn2bin(b, reinterpret_cast<uint8_t*>(s.data()));
  return BigInt::FromBytes(s);
}

// Affine points with coordinates in [0, P) and (0, 0) as infinity, the same convention as the
// curve object, so results compare directly. One BN_CTX is shared by all calls on an object.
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
  // x must not be zero modulo P, as zero has no inverse. Add keeps to this by handling opposite
  // points before it divides.
  BigInt Inv(const BigInt& x) {
    Bn r(BN_new());
    BN_mod_inverse(r.get(), MakeBn(x).get(), p_.get(), ctx_);
    return FromBn(r.get());
  }
  AffinePoint Add(const AffinePoint& a, const AffinePoint& b) {
    if (a.first.IsZero() && a.second.IsZero()) return b;
    if (b.first.IsZero() && b.second.IsZero()) return a;
    BigInt lambda;
    // With equal x the points are either opposite, which gives infinity, or the same, which needs
    // the tangent slope (3x² + a) / 2y. The chord slope below would divide by zero in both cases.
    if (a.first == b.first) {
      if (ModP(a.second + b.second).IsZero()) return {BigInt(), BigInt()};
      BigInt num = ModP(MulMod(a.first, a.first) * 3 + FromBn(a_.get()));
      lambda = MulMod(num, Inv(ModP(a.second * 2)));
    } else {
      lambda = MulMod(ModP(b.second - a.second), Inv(ModP(b.first - a.first)));
    }
    // The differences can be negative, so ModP brings each coordinate back into [0, P) before it
    // is used again or compared.
    BigInt x = ModP(MulMod(lambda, lambda) - a.first - b.first);
    BigInt y = ModP(MulMod(lambda, ModP(a.first - x)) - a.second);
    return {x, y};
  }
  // Double-and-add from the top bit. For k = 5 (binary 101) the leading zeros keep acc at
  // infinity, then acc becomes p, 2p, and 4p + p = 5p. A zero k leaves infinity.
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
  // The cast keeps the low 8 bits of each draw, one draw per byte.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

BigInt Hex(std::string_view h) { return BigInt::FromBytes(*utils::HexDecode(h)); }

// Restores the leading zeros that ToBytes drops. v must fit in 32 bytes, or the unsigned length
// subtraction wraps.
std::string Pad32ForTest(const BigInt& v) {
  std::string b = v.ToBytes();
  return std::string(32 - b.size(), '\0') + b;
}

const AffinePoint& G() {
  static const AffinePoint g{P256Sm2().Params().Gx, P256Sm2().Params().Gy};
  return g;
}

TEST(Sm2CurveTest, ParamsAndOnCurve) {
  const auto& c = P256Sm2();
  // Both calls must return the same object, not an equal copy.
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
  // IsOnCurve reduces its inputs modulo P, so shifting x up and y down by P, which makes y
  // negative, still names the base point.
  EXPECT_TRUE(c.IsOnCurve(c.Params().Gx + c.Params().P, c.Params().Gy - c.Params().P));
  // At (0, 0) the equation asks for B = 0, so infinity fails without a special case.
  EXPECT_FALSE(c.IsOnCurve(BigInt(), BigInt()));
  EXPECT_FALSE(c.IsOnCurve(c.Params().Gx, c.Params().Gy + 1));
}

BigInt Two256() { return BigInt::FromBytes(std::string("\x01", 1) + std::string(32, '\0')); }

// An OpenSSL point of the SM2 group and its affine coordinates.
struct Group {
  EC_GROUP* grp = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  ~Group() {
    BN_CTX_free(ctx);
    EC_GROUP_free(grp);
  }
  // a·G + b·(x, y); b may be omitted.
  AffinePoint Mul(const BigInt& a, const AffinePoint* q = nullptr, const BigInt& b = BigInt()) {
    EC_POINT* pt = EC_POINT_new(grp);
    EC_POINT* in = nullptr;
    if (q != nullptr) {
      in = EC_POINT_new(grp);
      EXPECT_EQ(EC_POINT_set_affine_coordinates(grp, in, MakeBn(q->first).get(),
                                                MakeBn(q->second).get(), ctx), 1);
    }
    // With no input point OpenSSL computes a·G alone, which is why the second scalar is null
    // exactly when q is.
    EC_POINT_mul(grp, pt, MakeBn(a).get(), in, q ? MakeBn(b).get() : nullptr, ctx);
    AffinePoint out{BigInt(), BigInt()};
    // Infinity has no affine coordinates to fetch, so out keeps the (0, 0) it started with.
    if (!EC_POINT_is_at_infinity(grp, pt)) {
      Bn wx(BN_new()), wy(BN_new());
      EC_POINT_get_affine_coordinates(grp, pt, wx.get(), wy.get(), ctx);
      out = {FromBn(wx.get()), FromBn(wy.get())};
    }
    // Does nothing when in is still null.
    EC_POINT_free(in);
    EC_POINT_free(pt);
    return out;
  }
};

// Divides out the Jacobian z. ToAffine already yields plain words, so FromWords is the right
// converter here, not ToBig.
AffinePoint Affine(const field::Point& p) {
  field::U64x4 x, y;
  field::ToAffine(p, x, y);
  return {Sm2P256Curve::FromWords(x), Sm2P256Curve::FromWords(y)};
}

// The constants and the generated tables hold the values their comments promise.
TEST(Sm2CurveTest, ConstantTables) {
  const auto& c = P256Sm2();
  const BigInt& p = c.Params().P;
  const BigInt& n = c.Params().N;
  BigInt r = Two256();
  EXPECT_EQ(Sm2P256Curve::FromWords(field::kP), p);
  // Montgomery form with R = 2^256 stores 1 as R mod p, so the raw words are compared. The next
  // constant, R² mod p, is what converts a plain value into that form.
  EXPECT_EQ(Sm2P256Curve::FromWords(field::kOne), *r.Mod(p));
  EXPECT_EQ(Sm2P256Curve::FromWords(field::kR2), *(r * r).Mod(p));
  EXPECT_EQ(Sm2P256Curve::ToBig(field::CurveA()), p - 3);
  EXPECT_EQ(Sm2P256Curve::FromWords(scalar::kN), n);
  EXPECT_EQ(Sm2P256Curve::FromWords(scalar::kRR), *(r * r).Mod(n));
  EXPECT_EQ(scalar::kN[0] * scalar::kN0, ~0ull);  // N·N0 ≡ −1 mod 2^64

  // Every table point, against OpenSSL's SM2 group.
  Group g;
  // Table coordinates are stored in Montgomery form, so they need ToBig.
  auto entry = [](const field::Affine& a) {
    return AffinePoint(Sm2P256Curve::ToBig(a.x), Sm2P256Curve::ToBig(a.y));
  };
  for (int i = 0; i < kCombWindows; ++i) {
    // The weight of window i is 2^(6i): window 2 starts at 4096·G. The last window (i = 42)
    // reaches 32·2^252 = 2^257, above N, which still names the right point because N·G is
    // infinity.
    BigInt weight(1);
    for (int s = 0; s < kCombBits * i; ++s) weight = weight * 2;
    for (int j = 0; j < kCombEntries; ++j)
      ASSERT_EQ(entry(sm2P256Comb[i][j]), g.Mul(weight * (j + 1))) << i << " " << j;
  }
  for (int j = 0; j < kOddEntries; ++j)
    ASSERT_EQ(entry(sm2P256OddG[j]), g.Mul(BigInt(2 * j + 1))) << j;
}

// Field operations on random and boundary inputs, chained, against BIGNUM arithmetic modulo p;
// the scalar operations modulo N likewise.
TEST(Sm2CurveTest, FieldAgreesWithBignum) {
  const auto& c = P256Sm2();
  const BigInt& p = c.Params().P;
  Reference ref;
  std::mt19937_64 rng(7);
  // Values around 0, p and 2^256, where a carry, borrow or final subtraction changes course, with
  // -1 and 5p + 3 lying outside the range of four words.
  std::vector<BigInt> edges = {BigInt(0), BigInt(1), BigInt(2), p - 1, p - 2, p, p + 1,
                               Two256() - 1, BigInt(-1), p * 5 + 3, Hex("FFFFFFFF00000000"),
                               Hex("FFFFFFFF"), p - Hex("FFFFFFFF00000000")};
  auto random_value = [&]() -> BigInt {
    // About one draw in eight is an edge value, so edges also meet arbitrary accumulator states.
    if (rng() % 8 == 0) return edges[rng() % edges.size()];
    return BigInt::FromBytes(RandomBytes(rng, 32));
  };
  // The accumulator feeds each result into the next operation, so outputs of one routine are
  // tested as inputs of another. acc_ref stays in [0, P) throughout.
  Fe acc = c.FromBig(BigInt(1));
  BigInt acc_ref(1);
  for (int i = 0; i < 100000; ++i) {
    BigInt v = random_value();
    Fe fv = c.FromBig(v);
    BigInt vr = ref.ModP(v);
    switch (rng() % 5) {
      case 0: acc = field::Mul(acc, fv); acc_ref = ref.MulMod(acc_ref, vr); break;
      case 1: acc = field::Square(field::Add(acc, fv)); acc_ref = ref.ModP(acc_ref + vr); acc_ref = ref.MulMod(acc_ref, acc_ref); break;
      case 2: acc = field::Sub(acc, fv); acc_ref = ref.ModP(acc_ref - vr); break;
      case 3: acc = field::Add(acc, fv); acc_ref = ref.ModP(acc_ref + vr); break;
      case 4: acc = field::Negate(field::Mul(acc, acc)); acc_ref = ref.ModP(-ref.MulMod(acc_ref, acc_ref)); break;
    }
    ASSERT_EQ(Sm2P256Curve::ToBig(acc), acc_ref) << "step " << i;
    // The zero test must agree in both directions. Zero does occur in the chain, for example when
    // acc is multiplied by the edge values 0 or p.
    ASSERT_EQ(field::IsZeroMask(acc) != 0, acc_ref.IsZero()) << "step " << i;
  }
  // Any 256-bit word value converts, reduced modulo p.
  for (const BigInt& v : edges) {
    EXPECT_EQ(Sm2P256Curve::ToBig(c.FromBig(v)), ref.ModP(v));
    // FromBig reduces before converting, so this passes the raw words to FromCanonical instead and
    // covers values from p up to 2^256 - 1. Other values do not fit in four words.
    if (!v.IsNegative() && v < Two256()) {
      EXPECT_EQ(Sm2P256Curve::ToBig(field::FromCanonical(Sm2P256Curve::ToWords(v))), ref.ModP(v));
    }
  }
  for (int i = 0; i < 50; ++i) {
    BigInt v = ref.ModP(BigInt::FromBytes(RandomBytes(rng, 32)));
    EXPECT_EQ(Sm2P256Curve::ToBig(field::Invert(c.FromBig(v))), ref.Inv(v));
  }

  const BigInt& n = c.Params().N;
  auto w = [](const BigInt& v) { return Sm2P256Curve::ToWords(v); };
  auto big = [](const field::U64x4& v) { return Sm2P256Curve::FromWords(v); };
  std::vector<BigInt> nedges = {BigInt(0), BigInt(1), n - 1, n - 2, Hex("FFFFFFFFFFFFFFFF")};
  for (int i = 0; i < 20000; ++i) {
    // The first 25 rounds take every pair of the five edges: i = 13 gives a = nedges[3] = n - 2
    // and b = nedges[2] = n - 1. Both inputs are below N in every round.
    BigInt a = i < 25 ? nedges[i % 5] : *BigInt::FromBytes(RandomBytes(rng, 32)).Mod(n);
    BigInt b = i < 25 ? nedges[i / 5] : *BigInt::FromBytes(RandomBytes(rng, 32)).Mod(n);
    ASSERT_EQ(big(scalar::Mul(w(a), w(b))), *(a * b).Mod(n)) << i;
    ASSERT_EQ(big(scalar::Add(w(a), w(b))), *(a + b).Mod(n)) << i;
    ASSERT_EQ(big(scalar::Sub(w(a), w(b))), *(a - b).Mod(n)) << i;
    // Zero has no inverse, and inverting on each hundredth round is enough to sample it.
    if (i % 100 == 0 && !a.IsZero()) {
      // MontMul divides by R, which cancels the factor R carried by the Montgomery-form inverse.
      // Multiplying by the plain a therefore gives a plain 1.
      ASSERT_EQ(big(scalar::MontMul(scalar::InvertMont(scalar::ToMont(w(a))), w(a))), BigInt(1));
    }
  }
  // Nonce bytes: (b mod (N − 1)) + 1, the top bytes included.
  for (int i = 0; i < 2000; ++i) {
    std::string b = RandomBytes(rng, 40);
    // Even rounds give all zero bytes and odd rounds all ones, except that rounds 2 and 3 are
    // replaced below.
    if (i < 8) b = std::string(40, i % 2 ? '\xff' : '\0');
    // These two sit on either side of the wrap: N - 2 maps to N - 1, the largest nonce, while N -
    // 1 reduces to 0 and maps to 1. The result is never zero.
    if (i == 2) b = std::string(8, '\0') + Pad32ForTest(n - 2);
    if (i == 3) b = std::string(8, '\0') + Pad32ForTest(n - 1);
    BigInt want = *BigInt::FromBytes(b).Mod(n - 1) + 1;
    ASSERT_EQ(big(scalar::FromNonceBytes(reinterpret_cast<const uint8_t*>(b.data()))), want) << i;
  }
}

// The assembly and mulx paths give the portable code's results on random and boundary words.
TEST(Sm2CurveTest, MachinePathsAgreeWithPortable) {
  std::mt19937_64 rng(17);
  // The last entry is p - 1: p is odd, so lowering its low word cannot borrow from the next.
  const field::Fe edges[] = {{}, field::kOne, field::kP, {~0ull, ~0ull, ~0ull, ~0ull},
                             {field::kP[0] - 1, field::kP[1], field::kP[2], field::kP[3]}};
  auto random_fe = [&]() -> field::Fe {
    if (rng() % 8 == 0) {
      field::Fe e = edges[rng() % 5];
      if (e == field::Fe{~0ull, ~0ull, ~0ull, ~0ull} || e == field::kP) e = {};  // not below p
      return e;
    }
    field::Fe v{rng(), rng(), rng(), rng()};
    // Four random words can reach p but stay below 2p, because p is above 2^255, so a single
    // conditional subtraction is enough.
    return field::ReduceOnce(v, 0);
  };
  for (int i = 0; i < 200000; ++i) {
    field::Fe a = random_fe(), b = random_fe();
    uint64_t t[8];
    // t holds the full 512-bit product, which the reductions below share as input.
    field::ProductPortable(a, b, t);
    ASSERT_EQ(field::Mul(a, b), field::ReducePortable(t)) << i;
    ASSERT_EQ(field::Square(a), field::SquarePortable(a)) << i;
    ASSERT_EQ(field::Add(a, b), field::AddPortable(a, b)) << i;
    ASSERT_EQ(field::Sub(a, b), field::SubPortable(a, b)) << i;
#if QCHAIN_SM2_X86
    ASSERT_EQ(field::ReduceAsm(t), field::ReducePortable(t)) << i;
    // The mulx instructions fault on a processor that lacks them, so this path runs only when the
    // flag is set.
    if (field::kHasMulx) {
      uint64_t u[8];
      field::ProductMulx(a, b, u);
      ASSERT_TRUE(std::equal(t, t + 8, u)) << i;
    }
#endif
  }
}

// Constant-time base and variable-base multiplication and verification's double
// multiplication against OpenSSL on random and edge scalars, and points related to G (so the
// double multiplication meets doublings and cancellations).
TEST(Sm2CurveTest, MultiplicationAgreesWithOpenssl) {
  const auto& c = P256Sm2();
  const BigInt& n = c.Params().N;
  Group g;
  std::mt19937_64 rng(99);
  // Indices below 12 give the fixed edges, later ones a random scalar of 1 to 32 bytes. Zero is
  // replaced by 1 because t must have an inverse and q must not be infinity.
  auto scalar_of = [&](int i) -> BigInt {
    static const BigInt fixed[] = {BigInt(1), BigInt(2), BigInt(3), n - 1, n - 2,
                                   Hex("FFFFFFFFFFFFFFFF"), Two256() - n, n - (Two256() - n),
                                   BigInt(63), BigInt(64), BigInt(65), Hex("80000000")};
    if (i < 12) return fixed[i];
    BigInt k = *BigInt::FromBytes(RandomBytes(rng, 1 + rng() % 32)).Mod(n);
    return k.IsZero() ? BigInt(1) : k;
  };
  for (int i = 0; i < 300; ++i) {
    // 7 and 13 share no factor with 300, so each index comes up once in every role and the edges
    // meet varied partners. Round 0 has s = 1, t = n - 1 and q = (2^64 - 1)·G.
    BigInt s = scalar_of(i), t = scalar_of((i * 7 + 3) % 300);
    AffinePoint q = g.Mul(scalar_of((i * 13 + 5) % 300));
    // Points tied to G: q = ±G, and q = m·G with t·m ≡ ±s (a sum of infinity, a double).
    BigInt tinv = FromBn(Bn(BN_mod_inverse(nullptr, MakeBn(t).get(), MakeBn(n).get(), g.ctx)).get());
    if (i % 10 == 1) q = G();
    if (i % 10 == 2) q = AffinePoint(G().first, c.Params().P - G().second);
    // Here t·q = -s·G, so the two shares cancel to infinity.
    if (i % 10 == 3) q = g.Mul(*((n - s) * tinv).Mod(n));
    // Here t·q = s·G, so the sum is 2s·G.
    if (i % 10 == 4) q = g.Mul(*(s * tinv).Mod(n));
    ASSERT_EQ(Affine(Sm2P256Curve::BaseMult(Sm2P256Curve::ToWords(s))), g.Mul(s)) << i;
    Fe qx = c.FromBig(q.first), qy = c.FromBig(q.second);
    // The zero scalar removes the share of G and leaves t·q.
    ASSERT_EQ(Affine(Sm2P256Curve::PointMult(qx, qy, Sm2P256Curve::ToWords(t))), g.Mul(BigInt(), &q, t))
        << i;
    ASSERT_EQ(Affine(Sm2P256Curve::DoubleMultVar(Sm2P256Curve::ToWords(s), qx, qy,
                                                 Sm2P256Curve::ToWords(t))),
              g.Mul(s, &q, t))
        << i;
  }
}

TEST(Sm2CurveTest, StandardKeyMatchesOpenssl) {
  // The DER below fixes its lengths at 0x31 = 49 content bytes and 0x20 = 32 key bytes, so another
  // scalar must also have 64 digits, and the expected coordinates at the end change with it.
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
  // The key is printed as lower-case hex pairs with colons and line breaks. The filter drops the
  // separators, and the first capital A marks the end of the key.
  for (size_t i = pos + 4; i < text.size() && text[i] != 'A'; ++i)  // up to "ASN1 OID"
    if (isxdigit(static_cast<unsigned char>(text[i]))) pub_hex += text[i];
  // 65 bytes, 0x04 with X and Y, make 130 digits.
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
  // (N - 1)·G is -G, which has the same x and the y coordinate P - Gy.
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
    // k may itself be at or above N. Adding N or 3N can take the scalar past 32 bytes, so this
    // also covers longer input.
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
  // A point plus its negative must come out as exactly (0, 0).
  EXPECT_EQ(c.Add(p.first, p.second, p.first, c.Params().P - p.second), inf);
  // Equal inputs make Add take its doubling branch.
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
  // Sixteen fixed addends serve the whole chain and later act as base points for ScalarMult.
  std::vector<AffinePoint> pool;
  for (int i = 0; i < 16; ++i) pool.push_back(c.ScalarBaseMult(RandomBytes(rng, 32)));
  for (int i = 0; i < 40000; ++i) {
    // About a third of the steps double, and the rest add a point from the pool.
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
    // GetScalar reduces k in the same way, so both sides multiply by the same value.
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
// GoogleTest finds PrintTo through the namespace of its argument, so it has to live in
// qchain::bigint. Failed comparisons then show decimal numbers.
void PrintTo(const BigInt& v, std::ostream* os) { *os << v.ToDecimal(); }
}  // namespace qchain::bigint
