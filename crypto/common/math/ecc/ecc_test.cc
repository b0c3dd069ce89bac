#include "crypto/common/math/ecc/ecc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "crypto/common/math/ecc/json_bigint.h"

namespace qchain::crypto::ecc {
namespace {

BigInt I(int64_t v) { return BigInt::FromInt(v); }

const char* kGx = "48439561293906451759052585252797914202762949526041747995844080717082404635286";
const char* kGy = "36134250956749795798585127919587881956611106672985015071877198253568414405109";

Point G() { return *NewPoint(P256(), *BigInt::FromDecimal(kGx), *BigInt::FromDecimal(kGy)); }

std::string RunCommand(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 512> buf;
  while (pipe && fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  return out;
}

TEST(EccTest, PointsRefusedOffTheCurve) {
  struct Case {
    const char* what;
    BigInt x, y;
  } cases[] = {
      {"origin", I(0), I(0)},
      {"x only", *BigInt::FromDecimal(kGx), I(1)},
      {"negative y", *BigInt::FromDecimal(kGx), BigInt::FromDecimal(kGy)->Neg()},
      {"y plus the field prime", *BigInt::FromDecimal(kGx), *BigInt::FromDecimal(kGy) + P256().P()},
  };
  for (const auto& c : cases) {
    Result<Point> p = NewPoint(P256(), c.x, c.y);
    ASSERT_FALSE(p.ok()) << c.what;
    EXPECT_EQ(p.status().message(), "NewPoint: the given point is not on the elliptic curve");
  }
  Point g = G();
  Point neg{&P256(), g.x, (P256().P() - g.y)};
  EXPECT_TRUE(g.Add(neg).status().Is(kErrNotOnCurve));
}

TEST(EccTest, ArithmeticAgreesWithPythonCryptography) {
  Point g = G();
  Point two = *g.Add(g);
  Point three = *two.Add(g);
  EXPECT_TRUE(three.Equals(g.ScalarMult(I(3))));
  EXPECT_TRUE(three.Equals(ScalarBaseMult(P256(), I(3))));
  // Scalars act by their magnitude and modulo N.
  EXPECT_TRUE(three.Equals(ScalarBaseMult(P256(), I(-3))));
  EXPECT_TRUE(three.Equals(ScalarBaseMult(P256(), P256().N() + I(3))));
  EXPECT_FALSE(three.Equals(Point{}));

  BigInt k = *BigInt::FromDecimal("98765432109876543210987654321");
  Point kg = ScalarBaseMult(P256(), k);
  std::string py = RunCommand(
      "python3 -c 'from cryptography.hazmat.primitives.asymmetric import ec\n"
      "n=ec.derive_private_key(98765432109876543210987654321, ec.SECP256R1()).public_key()"
      ".public_numbers()\nprint(n.x, n.y)'");
  EXPECT_EQ(py, kg.x.ToDecimal() + " " + kg.y.ToDecimal() + "\n");
}

TEST(EccTest, JsonAndEncoding) {
  Point g = G();
  EXPECT_EQ(*g.ToString(),
            std::string("{\"Curvname\":\"P-256\",\"X\":") + kGx + ",\"Y\":" + kGy + "}");
  std::string enc = *Encode(g);
  ASSERT_EQ(enc.size(), 65u);
  EXPECT_EQ(enc[0], '\x04');
  EXPECT_TRUE(Decode(P256(), enc)->Equals(g));
  struct Case {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"short", enc.substr(0, 64)},
      {"long", enc + '\0'},
      {"compressed prefix", "\x02" + enc.substr(1)},
      {"off the curve", enc.substr(0, 64) + static_cast<char>(enc[64] ^ 1)},
      {"empty", ""},
  };
  for (const auto& c : bad) EXPECT_FALSE(Decode(P256(), c.bytes).ok()) << c.what;
}

TEST(JsonBigIntTest, LenientReading) {
  const std::string big = P256().N().ToDecimal() + "123";
  auto doc = ParseLenientJson("{\"x\":1,\"BIG\":" + big +
                              ",\"Neg\":-7,\"X\":2,\"f\":1.5,\"e\":1e3,\"s\":\"9\",\"n\":null,"
                              "\"list\":[[3],{\"In\":4}]}");
  ASSERT_TRUE(doc.ok()) << doc.status().ToString();
  struct Case {
    const char* name;
    const char* value;  // nullptr: not an integer
  } cases[] = {
      {"x", "2"},  // names in any case, the last one wins
      {"big", nullptr}, {"neg", "-7"},  {"f", nullptr},
      {"e", nullptr},   {"s", nullptr},  // a quoted number is a text
  };
  for (const auto& c : cases) {
    const nlohmann::json* m = Member(*doc, c.name);
    ASSERT_NE(m, nullptr) << c.name;
    Result<BigInt> v = JsonBigInt(*m);
    EXPECT_EQ(v.ok(), c.value != nullptr || std::string(c.name) == "big") << c.name;
    if (c.value != nullptr && v.ok()) EXPECT_EQ(v->ToDecimal(), c.value) << c.name;
  }
  EXPECT_EQ(JsonBigInt(*Member(*doc, "big"))->ToDecimal(), big);
  EXPECT_EQ(Member(*doc, "n"), nullptr);
  EXPECT_EQ(Member(*doc, "missing"), nullptr);
  const nlohmann::json& list = *Member(*doc, "list");
  EXPECT_EQ(JsonBigInt(list[0][0])->ToDecimal(), "3");
  EXPECT_EQ(JsonBigInt(*Member(list[1], "in"))->ToDecimal(), "4");

  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "{} x"}) {
    EXPECT_FALSE(ParseLenientJson(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qchain::crypto::ecc
