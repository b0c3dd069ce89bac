/*
 * Checks the sharing of a single secret, then of a whole key text, mostly by splitting, rebuilding
 * from chosen shares and comparing with the original. The first group covers share number limits,
 * unreduced values, secrets that change on the way and verification points. The second goes
 * through the hexadecimal JSON form and also rebuilds a key with a separate script, so it needs
 * python3 on the machine. Rebuilding from too few shares is expected to succeed with a wrong
 * value, not to return an error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "crypto/core/secret_share/complex_secret_share.h"
#include "crypto/core/secret_share/private_key_share.h"
#include "crypto/core/testdata/test_util.h"
#include "lib/testing/testing.h"

namespace qchain::crypto::secret_share {
namespace {

using crypto::testing::RunOutput;
using crypto::testing::Subsets;

const math::Curve& Curve() { return math::P256(); }

// A P-256 private key text padded with an unknown member to `len` bytes.
std::string KeyText(size_t len) {
  // D is 1, so X and Y are the coordinates of the P-256 base point.
  std::string head =
      "{\"Curvname\":\"P-256\",\"X\":4843956129390645175905258525279791420276294952604174799584"
      "4080717082404635286,\"Y\":361342509567497957985851279195878819566111066729850150718771"
      "98253568414405109,\"D\":1,\"Note\":\"";
  // The 2 leaves room for the closing quote and brace. `len` must be at least head.size() + 2, or
  // the unsigned subtraction wraps around.
  std::string key = head + std::string(len - head.size() - 2, 'a') + "\"}";
  return key;
}

TEST(ComplexSecretShareTest, ShareNumberChecks) {
  // Two rows break more than one rule and so pin which error wins: 1/1 also has too small a
  // minimum and 0/2 a minimum above the total, yet both must report the total.
  struct Case {
    int total, minimum;
    const ErrorCode* error;  // nullptr: accepted
  } cases[] = {
      {1, 1, &kInvaildTotalShareNumberError},
      {0, 2, &kInvaildTotalShareNumberError},
      {3, 4, &kInvaildShareNumberError},
      {3, 1, &kErrMinimumShareNumberTooSmall},  // a polynomial of degree zero
      {3, 0, &kErrMinimumShareNumberTooSmall},
      {3, 3, nullptr},
      {2, 2, nullptr},
      {5, 3, nullptr},
  };
  for (const auto& c : cases) {
    Result<Shares> r = ComplexSecretSplit(c.total, c.minimum, "secret", Curve());
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.total << "/" << c.minimum << ": " << r.status().ToString();
      EXPECT_EQ(r->size(), static_cast<size_t>(c.total));
    } else {
      EXPECT_TRUE(r.status().Is(*c.error)) << c.total << "/" << c.minimum;
    }
  }
}

TEST(ComplexSecretShareTest, AnyMinimumRebuildsFewerDoNot) {
  const std::string secret = "the quick brown fox";
  Result<Shares> shares = ComplexSecretSplit(5, 3, secret, Curve());
  ASSERT_TRUE(shares.ok());
  std::vector<int64_t> xs;
  for (const auto& [x, v] : *shares) {
    xs.push_back(x);
    EXPECT_TRUE(v < Curve().N()) << "share " << x << " is not reduced";
  }
  for (size_t k = 1; k <= 5; ++k) {
    for (const auto& pick : Subsets(xs, k)) {
      Shares some;
      for (int64_t x : pick) some.emplace(x, shares->at(x));
      Result<std::string> got = ComplexSecretRetrieve(some, Curve());
      ASSERT_TRUE(got.ok());
      // A minimum of 3 means a polynomial of degree 2, which one or two points do not determine.
      // They still interpolate to some number, so the call is ok and only the comparison shows the
      // difference.
      EXPECT_EQ(*got == secret, k >= 3) << k << " shares";
    }
  }
  EXPECT_TRUE(ComplexSecretRetrieve({}, Curve()).status().Is(kErrNoShares));
}

TEST(ComplexSecretShareTest, UnreducedSharesStillRebuild) {
  // Shares evaluated over the integers, as older splits made them, with multiples of N added.
  Result<Coefficients> c = ComplexSecretToPolynomial(4, 2, "old", Curve());
  ASSERT_TRUE(c.ok());
  Shares unreduced;
  // Two shares meet the minimum of 2. Leaving a gap between them gives the first the Lagrange
  // weight 3 / (3 - 1) at zero, which is no integer, so the division has to be done modulo N.
  for (int64_t x : {1, 3}) {
    BigInt exact = *big_polynomial::PolynomialClient::Evaluate(*c, BigInt::FromInt(x));
    // Adds 8N to the share at 1 and 10N to the share at 3. These offsets vanish only if the
    // rebuilding reduces modulo N.
    unreduced.emplace(x, exact + Curve().N() * BigInt::FromInt(x + 7));
  }
  EXPECT_EQ(*ComplexSecretRetrieve(unreduced, Curve()), "old");
}

// A secret travels as a big-endian number and comes back in its shortest byte form. A leading zero
// byte leaves no trace in the number, and a value of N or more is replaced by its remainder.
TEST(ComplexSecretShareTest, SecretsThatDoNotComeBackByteForByte) {
  struct Case {
    const char* what;
    std::string secret;
    std::string expect;
  } cases[] = {
      {"leading zero dropped", std::string("\0ab", 3), "ab"},
      {"33 bytes reduced modulo N", std::string(33, '\xff'),
       BigInt::FromBytes(std::string(33, '\xff')).Mod(Curve().N()).ToBytes()},
      {"plain text", "plain", "plain"},
  };
  for (const auto& c : cases) {
    Result<Shares> s = ComplexSecretSplit(3, 2, c.secret, Curve());
    ASSERT_TRUE(s.ok()) << c.what;
    EXPECT_EQ(*ComplexSecretRetrieve(*s, Curve()), c.expect) << c.what;
  }
}

TEST(ComplexSecretShareTest, VerificationPoints) {
  const std::string secret = "verifiable";
  Result<SharesWithPoints> r = ComplexSecretSplitWithVerifyPoints(5, 3, secret, Curve());
  ASSERT_TRUE(r.ok());
  // One point per coefficient, and a minimum of 3 gives three coefficients.
  ASSERT_EQ(r->points.size(), 3u);
  // The constant term is the secret, so the first point is the secret times the base point.
  EXPECT_TRUE(r->points[0].Equals(ecc::ScalarBaseMult(Curve(), BigInt::FromBytes(secret))));
  for (const auto& [x, v] : r->shares) {
    EXPECT_TRUE(VerifyShare(x, v, r->points)) << x;
    // A value off by one, and a correct value paired with the next x, must both fail: the points
    // bind a value to its own x.
    EXPECT_FALSE(VerifyShare(x, v + BigInt::FromInt(1), r->points)) << x;
    EXPECT_FALSE(VerifyShare(x + 1, v, r->points)) << x;
  }
  EXPECT_FALSE(VerifyShare(1, BigInt::FromInt(1), {}));

  // Only the constant term decides this point, so a polynomial that shares just its constant with
  // the one above must give the same result.
  Coefficients c = {BigInt::FromBytes(secret), BigInt::FromInt(5)};
  EXPECT_TRUE(GetVerifyPointByPolynomial(c, Curve())->Equals(r->points[0]));
  EXPECT_TRUE(
      GetVerifyPointByPolynomial({}, Curve()).status().Is(big_polynomial::kErrEmptyPolynomial));
  // A zero constant has the point at infinity, which is not a point of the curve.
  EXPECT_TRUE(GetVerifyPointByPolynomial({BigInt(), BigInt::FromInt(1)}, Curve())
                  .status()
                  .Is(ecc::kErrNotOnCurve));
  // The polynomial N + 2x at x = 3 is N + 6, so a result of 6 shows that the share is reduced
  // modulo N.
  EXPECT_EQ(GetSpecifiedSecretShareByPolynomial({Curve().N(), BigInt::FromInt(2)},
                                                BigInt::FromInt(3), Curve())
                ->ToDecimal(),
            "6");
}

TEST(PrivateKeyShareTest, ThreeOfFiveKeyText) {
  const std::string key = KeyText(300);
  ASSERT_EQ(key.size(), 300u);
  Result<std::vector<std::string>> texts = SplitPrivateKey(key, 5, 3);
  ASSERT_TRUE(texts.ok()) << texts.status().ToString();
  ASSERT_EQ(texts->size(), 5u);
  for (const std::string& t : *texts) {
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  for (size_t k = 1; k <= 5; ++k) {
    for (const auto& pick : Subsets(*texts, k)) {
      Result<std::string> got = RetrievePrivateKeyByShares(pick);
      ASSERT_TRUE(got.ok()) << got.status().ToString();
      EXPECT_EQ(*got == key, k >= 3) << k << " shares";
    }
  }
  // A repeated share does not count twice.
  std::vector<std::string> twice = {(*texts)[0], (*texts)[1], (*texts)[0]};
  EXPECT_NE(*RetrievePrivateKeyByShares(twice), key);

  // An independent decoder: hexadecimal of JSON, Lagrange interpolation at zero modulo N.
  std::string script =
      "import json,sys\n"
      "N=" +
      Curve().N().ToDecimal() +
      "\n"
      "sh=[json.loads(bytes.fromhex(t)) for t in sys.argv[1:]]\n"
      "assert all(list(s.keys())==['Index','ComplexShares'] for s in sh)\n"
      "out=b''\n"
      "for c in range(len(sh[0]['ComplexShares'])):\n"
      "  acc=0\n"
      "  for s in sh:\n"
      "    w=1\n"
      "    for o in sh:\n"
      "      if o is not s: w=w*o['Index']*pow(o['Index']-s['Index'],-1,N)%N\n"
      "    acc=(acc+w*s['ComplexShares'][c])%N\n"
      "  out+=acc.to_bytes((acc.bit_length()+7)//8,'big')\n"
      "print(len(sh[0]['ComplexShares']),out.decode())\n";
  qchain::testing::TempDir tmp("secret_share_test");
  const std::string dir = tmp.path();
  std::string path = dir + "/retrieve.py";
  {
    // The inner scope closes the file, which flushes the script to disk before python3 reads it.
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path.c_str(), "w"), fclose);
    ASSERT_TRUE(f);
    fputs(script.c_str(), f.get());
  }
  // Three texts out of order, since neither the choice nor the order of shares may matter.
  std::string cmd = "python3 " + path + " " + (*texts)[4] + " " + (*texts)[1] + " " + (*texts)[2];
  // 300 bytes make nine chunks of 32 and one of 12, hence the 10 printed before the key.
  EXPECT_EQ(RunOutput(cmd), "10 " + key + "\n");
}

TEST(PrivateKeyShareTest, BadInput) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    const char* error_prefix;
  } cases[] = {
      {"not hexadecimal", {"zz"}, "encoding/hex: invalid byte"},
      {"odd length", {"7b7"}, "encoding/hex: odd length"},
      {"hexadecimal of something not JSON", {"6869"}, ""},
      {"Index not a number", {"7b22696e646578223a2231227d"}, "json: value of wrong type"},
      {"no shares", {}, "no shares"},
  };
  // The rows cover hexadecimal decoding, JSON parsing, a member's type and the empty list.
  // Prefixes are compared because a message may go on with details such as the offset of the bad
  // byte.
  for (const auto& c : cases) {
    Result<std::string> r = RetrievePrivateKeyByShares(c.texts);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_THAT(r.status().message(), ::testing::StartsWith(c.error_prefix)) << c.what;
  }
  EXPECT_EQ(SplitPrivateKey("{\"Curvname\":\"SM2-P-256\",\"D\":1}", 3, 2).status().message(),
            "curve [SM2-P-256] is not supported yet.");
  EXPECT_FALSE(SplitPrivateKey("not json", 3, 2).ok());
  // The key is valid here, so the refusal comes from sharing its first chunk, and SplitText must
  // pass that error on unchanged.
  EXPECT_TRUE(SplitPrivateKey(KeyText(250), 1, 1).status().Is(kInvaildTotalShareNumberError));
}

}  // namespace
}  // namespace qchain::crypto::secret_share
