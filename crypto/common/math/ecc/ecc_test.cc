/*
 * Tests the curve-carrying points on P-256, starting from the base point given by its two decimal
 * coordinates. Sums, scalar multiples and refusals are checked against each other by group
 * identities, and one large multiple against Python's cryptography package, so python3 with that
 * package must be installed.
 */
#include "crypto/common/math/ecc/ecc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace qchain::crypto::ecc {
namespace {

BigInt I(int64_t v) { return BigInt::FromInt(v); }

const char* kGx = "48439561293906451759052585252797914202762949526041747995844080717082404635286";
const char* kGy = "36134250956749795798585127919587881956611106672985015071877198253568414405109";

Point G() { return *NewPoint(math::P256(), *BigInt::FromDecimal(kGx), *BigInt::FromDecimal(kGy)); }

std::string RunCommand(const std::string& cmd) {
  // A failed popen leaves the pointer null: the loop is skipped, pclose is not called and the
  // result is an empty string.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 512> buf;
  while (pipe && fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  return out;
}

TEST(EccTest, PointsRefusedOffTheCurve) {
  // The last case is congruent to the base point modulo the field prime, so it is refused only
  // because coordinates must already be reduced.
  struct Case {
    const char* what;
    BigInt x, y;
  } cases[] = {
      {"origin", I(0), I(0)},
      {"x only", *BigInt::FromDecimal(kGx), I(1)},
      {"negative y", *BigInt::FromDecimal(kGx), BigInt::FromDecimal(kGy)->Neg()},
      {"y plus the field prime", *BigInt::FromDecimal(kGx),
       *BigInt::FromDecimal(kGy) + math::P256().P()},
  };
  for (const auto& c : cases) {
    Result<Point> p = NewPoint(math::P256(), c.x, c.y);
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.status().message(), "NewPoint: the given point is not on the elliptic curve");
  }
  Point g = G();
  // P - y is the y of -G, so the sum is the point at infinity, which Add refuses.
  Point neg{&math::P256(), g.x, (math::P256().P() - g.y)};
  EXPECT_TRUE(g.Add(neg).status().Is(kErrNotOnCurve));
}

TEST(EccTest, ArithmeticAgreesWithPythonCryptography) {
  Point g = G();
  Point two = *g.Add(g);
  Point three = *two.Add(g);
  EXPECT_TRUE(three.Equals(g.ScalarMult(I(3))));
  EXPECT_TRUE(three.Equals(ecc::ScalarBaseMult(math::P256(), I(3))));
  // Scalars act by their magnitude and modulo N.
  EXPECT_TRUE(three.Equals(ecc::ScalarBaseMult(math::P256(), I(-3))));
  // N·G is the point at infinity, so (N + 3)·G equals 3·G.
  EXPECT_TRUE(three.Equals(ecc::ScalarBaseMult(math::P256(), math::P256().N() + I(3))));
  EXPECT_FALSE(three.Equals(Point{}));

  BigInt k = *BigInt::FromDecimal("98765432109876543210987654321");
  Point kg = ecc::ScalarBaseMult(math::P256(), k);
  // The scalar is written out again inside the command and must stay equal to k; print separates x
  // and y by a space and ends with a newline, as the expected text does.
  std::string py = RunCommand(
      "python3 -c 'from cryptography.hazmat.primitives.asymmetric import ec\n"
      "n=ec.derive_private_key(98765432109876543210987654321, ec.SECP256R1()).public_key()"
      ".public_numbers()\nprint(n.x, n.y)'");
  EXPECT_EQ(py, kg.x.ToDecimal() + " " + kg.y.ToDecimal() + "\n");
}

TEST(EccTest, Json) {
  EXPECT_EQ(*G().ToString(),
            std::string("{\"Curvname\":\"P-256\",\"X\":") + kGx + ",\"Y\":" + kGy + "}");
  EXPECT_FALSE(Point{}.ToString().ok());
}

}  // namespace
}  // namespace qchain::crypto::ecc
