/*
 * Checks the polynomial client with small hand-computed cases modulo 7 and with round trips modulo
 * a 256-bit prime. Randomness is replaced throughout: a scripted source fixes the bytes and
 * records the requested lengths, and a generator with a constant seed supplies varied but
 * repeatable coefficients. The round trip generates a polynomial, evaluates it at enough points
 * and interpolates them, which also ties together the two coefficient orders.
 */
#include "crypto/common/math/big_polynomial/polynomial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qchain::crypto::big_polynomial {
namespace {

const char* kP256Order =
    "115792089210356248762697446949407573529996955224135760342422259061068512044369";

BigInt Dec(const std::string& s) { return *BigInt::FromDecimal(s); }
BigInt I(int64_t v) { return BigInt::FromInt(v); }
using Bytes = std::string;

std::vector<std::string> Texts(const Coefficients& c) {
  std::vector<std::string> out;
  for (const BigInt& v : c) out.push_back(v.ToDecimal());
  return out;
}

// A seed source that records the lengths asked for and hands out scripted bytes.
struct ScriptedSeed {
  std::vector<Bytes> replies;
  std::vector<size_t> asked;
  SeedSource Source() {
    // Captures this, so the ScriptedSeed must outlive the client that holds the function and must
    // not be moved meanwhile.
    return [this](size_t len) -> Result<std::string> {
      asked.push_back(len);
      if (replies.empty()) return Status::Error("exhausted");
      Bytes b = replies.front();
      replies.erase(replies.begin());
      // Pads a short reply with zeros or cuts a long one, so the script may give just the leading
      // bytes: "\7" becomes 07 followed by 31 zero bytes.
      b.resize(len, '\0');
      return b;
    };
  }
};

TEST(PolynomialTest, RandomGenerateDrawsAndReduces) {
  PolynomialClient dummy(Dec(kP256Order),
                         [](size_t n) -> Result<std::string> { return std::string(n, '\1'); });
  ScriptedSeed seed;
  Bytes all_ff(64, '\xff');  // above N in both pieces: must come back reduced
  // In order, these serve the two middle coefficients, a top value of zero that must be refused,
  // and a non-zero top that ends the loop.
  seed.replies = {all_ff, Bytes(32, '\0'), "\7"};
  PolynomialClient client(Dec(kP256Order), seed.Source());
  auto c = client.RandomGenerate(3, "\1\2");
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  // The middle coefficients come from one 64-byte draw; a zero top is drawn again.
  EXPECT_THAT(seed.asked, ::testing::ElementsAre(64, 32, 32));
  ASSERT_EQ(c->size(), 4u);
  // The secret bytes 01 02 are read big-endian: 1 * 256 + 2 = 258.
  EXPECT_EQ((*c)[0].ToDecimal(), "258");
  BigInt expect_mid = BigInt::FromBytes(Bytes(32, '\xff')).Mod(Dec(kP256Order));
  EXPECT_EQ((*c)[1], expect_mid);
  EXPECT_EQ((*c)[2], expect_mid);
  EXPECT_FALSE((*c)[3].IsZero());
  for (const BigInt& v : *c) EXPECT_TRUE(v < Dec(kP256Order));

  ScriptedSeed one;
  one.replies = {"\x09"};
  PolynomialClient line(Dec(kP256Order), one.Source());
  auto l = line.RandomGenerate(1, "\5");
  ASSERT_TRUE(l.ok());
  // A single draw shows that degree 1 asks for the top coefficient only.
  EXPECT_THAT(one.asked, ::testing::ElementsAre(32));
  EXPECT_EQ(l->size(), 2u);

  ScriptedSeed failing;
  PolynomialClient broken(Dec(kP256Order), failing.Source());
  // The script is empty, so the first draw fails, and the source's own message must reach the
  // caller unchanged.
  EXPECT_EQ(broken.RandomGenerate(2, "\1").status().message(), "exhausted");

  for (int degree : {0, -1}) {
    EXPECT_TRUE(dummy.RandomGenerate(degree, "\1").status().Is(kErrDegreeTooSmall));
  }
  EXPECT_TRUE(dummy.RandomGenerate(1, "\1").ok());
  EXPECT_TRUE(
      PolynomialClient(Dec(kP256Order)).RandomGenerate(1, "\1").status().Is(kErrNoSeedSource));
}

TEST(PolynomialTest, ArithmeticTable) {
  PolynomialClient p7(I(7));
  PolynomialClient big(Dec(kP256Order));
  // Evaluation is exact, even past the prime.
  EXPECT_EQ(PolynomialClient::Evaluate({I(5), I(3)}, I(2))->ToDecimal(), "11");
  EXPECT_EQ(p7.prime().ToDecimal(), "7");
  // 6 * 6 + 6 = 42 is 0 modulo 7, so the expected 42 proves that no reduction takes place.
  EXPECT_EQ(PolynomialClient::Evaluate({I(6), I(6)}, I(6))->ToDecimal(), "42");
  EXPECT_TRUE(PolynomialClient::Evaluate({}, I(1)).status().Is(kErrEmptyPolynomial));

  Coefficients a{I(1), I(2)}, b{I(3), I(4)};
  // (1 + 2X)(3 + 4X) = 3 + 10X + 8X^2, with 10 and 8 left above 7 because Multiply is exact.
  EXPECT_THAT(Texts(PolynomialClient::Multiply(a, b)), ::testing::ElementsAre("3", "10", "8"));
  EXPECT_THAT(Texts(a), ::testing::ElementsAre("1", "2"));  // inputs unchanged
  // 5 + 4 = 9 gives 2 and 6 + 1 = 7 gives 0. The extra 9 in the longer second list is ignored.
  EXPECT_THAT(Texts(*p7.Add({I(5), I(6)}, {I(4), I(1), I(9)})), ::testing::ElementsAre("2", "0"));
  EXPECT_TRUE(p7.Add({I(1), I(1)}, {I(1)}).status().Is(kErrLengthMismatch));
  // 15 and 20 leave 1 and 6 modulo 7.
  EXPECT_THAT(Texts(p7.Scale({I(3), I(4)}, I(5))), ::testing::ElementsAre("1", "6"));

  // -X + 2 modulo 7; its last element is l_0(0).
  EXPECT_THAT(Texts(*p7.GetLagrangeBasePolynomial({I(1), I(2)}, 0)),
              ::testing::ElementsAre("6", "2"));
  EXPECT_TRUE(p7.GetLagrangeBasePolynomial({I(1), I(8)}, 0).status().Is(kErrRepeatedX));
  EXPECT_TRUE(p7.GetLagrangeBasePolynomial({I(1)}, 1).status().Is(kErrPositionOutOfRange));

  // The line 2X + 3.
  EXPECT_THAT(Texts(*big.GetPolynomialByPoints({{1, I(5)}, {2, I(7)}})),
              ::testing::ElementsAre("2", "3"));
  EXPECT_TRUE(big.GetPolynomialByPoints({}).status().Is(kErrNoPoints));
  // The map keys 1 and 8 differ as integers but agree modulo 7, so the map cannot catch this
  // repeat and the interpolation must.
  EXPECT_TRUE(p7.GetPolynomialByPoints({{1, I(1)}, {8, I(2)}}).status().Is(kErrRepeatedX));
}

// Pseudo-random bytes, enough to give every coefficient a different value.
Result<std::string> PseudoRandom(size_t n) {
  // Static, so the sequence continues from call to call and later draws do not repeat the first
  // one, while the constant seed keeps a run repeatable.
  static std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(PolynomialTest, InterpolationRecoversTheConstant) {
  PolynomialClient client(Dec(kP256Order), PseudoRandom);
  for (int degree = 1; degree <= 4; ++degree) {
    auto c = client.RandomGenerate(degree, "\x42\x43");
    ASSERT_TRUE(c.ok());
    // Points at negative and positive x alike, one more than the degree.
    std::map<int64_t, BigInt> points;
    // Takes x = -1, 1, 3 and so on until there are degree + 1 points, the least that fixes the
    // polynomial; degree 4 ends at x = 7.
    for (int64_t x = -1; points.size() < static_cast<size_t>(degree) + 1; x += 2) {
      // Evaluate returns the exact value, so it is reduced here to give a share below the prime.
      points.emplace(x, PolynomialClient::Evaluate(*c, BigInt::FromInt(x))->Mod(client.prime()));
    }
    auto f = client.GetPolynomialByPoints(points);
    ASSERT_TRUE(f.ok());
    // The secret bytes 42 43 in hexadecimal are 66 * 256 + 67 = 16963, found at the back because
    // interpolation puts the constant last.
    EXPECT_EQ(f->back().ToDecimal(), "16963") << degree;
    // Highest degree first: the top coefficient is the generated one.
    EXPECT_EQ(f->front(), c->back()) << degree;
  }
}

}  // namespace
}  // namespace qchain::crypto::big_polynomial
