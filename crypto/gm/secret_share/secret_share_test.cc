/*
 * Exercises the sharing at two levels: single secrets through ComplexSecretSplit and
 * ComplexSecretRetrieve, and whole key texts through SplitPrivateKey and
 * RetrievePrivateKeyByShares. Rebuilding is tried over subsets of the shares, where a subset below
 * the minimum must still return a value, only a wrong one. Further tests fix the share text
 * layout, the outcome for malformed records, and compatibility with unreduced shares. That last
 * one also recomputes the secret in Python, so the C++ interpolation is not its own judge.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/core/testdata/test_util.h"
#include "crypto/gm/account/account.h"
#include "crypto/gm/hdwallet/rand/mnemonic.h"
#include "crypto/gm/secret_share/big_polynomial.h"
#include "crypto/gm/secret_share/complex_secret_share.h"
#include "crypto/gm/secret_share/private_key_share.h"
#include "crypto/gm/sign/sign.h"
#include "lib/json/json.h"
#include "lib/utils/hex.h"

namespace qchain::gm::secret_share {
namespace {

namespace testing = crypto::testing;
using big_polynomial::Coefficients;
using big_polynomial::Prime;
using testing::Subsets;

// An SM2 private key text of this suite (about 270 bytes: nine groups).
std::string KeyText() {
  // The seed is fixed, so separate calls describe the same key.
  return *account::GetEcdsaPrivateKeyJsonFormat(*sign::GenerateKeyBySeed("secret share key"));
}

TEST(GmComplexSecretShareTest, ShareNumberChecks) {
  struct Case {
    int total, minimum;
    const ErrorCode* error;  // nullptr: accepted
  } cases[] = {
      {1, 1, &kInvaildTotalShareNumberError},
      {0, 2, &kInvaildTotalShareNumberError},
      {3, 4, &kInvaildShareNumberError},
      {3, 1, &kErrMinimumShareNumberTooSmall},  // every share would be the secret
      {3, 0, &kErrMinimumShareNumberTooSmall},
      {3, 3, nullptr},
      {2, 2, nullptr},
      {5, 3, nullptr},
  };
  for (const auto& c : cases) {
    // The total is checked before the minimum, which is why {1, 1} expects the total error
    // although its minimum is also too small.
    Result<Shares> r = ComplexSecretSplit(c.total, c.minimum, "secret");
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.total << "/" << c.minimum << ": " << r.status().ToString();
      EXPECT_EQ(r->size(), static_cast<size_t>(c.total));
    } else {
      EXPECT_TRUE(r.status().Is(*c.error)) << c.total << "/" << c.minimum;
    }
  }
  // 47 bytes of 0xff make a 376-bit number, above the 374-bit prime, while 46 bytes make 368 bits
  // and fit.
  EXPECT_TRUE(ComplexSecretSplit(3, 2, std::string(47, '\xff'))
                  .status()
                  .Is(big_polynomial::kErrSecretTooLarge));
  EXPECT_TRUE(ComplexSecretSplit(3, 2, std::string(46, '\xff')).ok());
  EXPECT_TRUE(ComplexSecretRetrieve({}).status().Is(kErrNoShares));
}

TEST(GmComplexSecretShareTest, CoefficientsAndSharesAreUniformBelowThePrime) {
  // Draws of 32 bytes (the old coefficients) never exceed 256 bits; uniform draws below the
  // 374-bit prime almost always do.
  int wide = 0, count = 0;
  for (int i = 0; i < 20; ++i) {
    auto f = big_polynomial::RandomGenerate(4, "s");
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(f->size(), 5u);
    EXPECT_EQ(f->front(), BigInt::FromBytes("s"));
    EXPECT_FALSE(f->back().IsZero());
    // Starts at 1 because entry 0 is the secret itself. Twenty rounds of four drawn coefficients
    // bring count to 80.
    for (size_t k = 1; k < f->size(); ++k, ++count) {
      EXPECT_TRUE((*f)[k] < Prime());
      if ((*f)[k].BitLength() > 300) ++wide;
    }
  }
  // A uniform draw has at most 300 bits with a chance of no more than 2^300 / 2^373 = 2^-73, so
  // tolerating one narrow value in 80 makes a chance failure negligible.
  EXPECT_GE(wide, count - 1);
  // Degree 0 draws nothing and leaves the secret as the sole coefficient.
  EXPECT_EQ(big_polynomial::RandomGenerate(0, "s")->size(), 1u);
  auto shares = ComplexSecretSplit(6, 4, "secret");
  ASSERT_TRUE(shares.ok());
  for (const auto& [x, v] : *shares) EXPECT_TRUE(v < Prime()) << "share " << x;
}

TEST(GmComplexSecretShareTest, AnyMinimumRebuildsFewerDoNot) {
  // The two leading zero bytes vanish when the secret is read as an integer, so the comparisons
  // below use substr(2).
  const std::string secret = std::string(2, '\0') + "the quick brown fox";
  for (auto [total, minimum] : {std::pair{3, 2}, std::pair{3, 3}, std::pair{5, 3}}) {
    Result<Shares> shares = ComplexSecretSplit(total, minimum, secret);
    ASSERT_TRUE(shares.ok());
    std::vector<int64_t> xs;
    for (const auto& [x, v] : *shares) xs.push_back(x);
    for (size_t k = 1; k <= xs.size(); ++k) {
      for (const auto& pick : Subsets(xs, k)) {
        Shares some;
        for (int64_t x : pick) some.emplace(x, shares->at(x));
        auto back = ComplexSecretRetrieve(some);
        // Too few shares are not reported as an error, so retrieval must succeed for each subset
        // size and only the value tells the cases apart.
        ASSERT_TRUE(back.ok());
        if (k >= static_cast<size_t>(minimum)) {
          EXPECT_EQ(*back, secret.substr(2)) << "leading zero bytes are not kept";
        } else {
          // With minimum 2 and one share the result is s + a·x, which cannot equal s because the
          // top coefficient a is non-zero. With minimum 3 a match is possible but has a negligible
          // chance.
          EXPECT_NE(*back, secret.substr(2));
        }
      }
    }
  }
  // One point determines a constant polynomial, so x = 5 has no influence and the single
  // coefficient is the value 7.
  EXPECT_EQ(*big_polynomial::GetPolynomialByPoints({{5, BigInt::FromInt(7)}}),
            Coefficients{BigInt::FromInt(7)});
}

TEST(GmPrivateKeyShareTest, TwoOfThreeAndThreeOfThreeRebuildTheKeyText) {
  const std::string key = KeyText();
  // Makes sure the text spans several 32-byte groups, so that joining the groups is tested as
  // well.
  ASSERT_GT(key.size(), 200u);
  for (int minimum : {2, 3}) {
    auto texts = SplitPrivateKey(key, 3, minimum);
    ASSERT_TRUE(texts.ok()) << texts.status().ToString();
    ASSERT_EQ(texts->size(), 3u);
    for (size_t k = 1; k <= 3; ++k) {
      // Taken by value because the subset is reversed in place.
      for (auto pick : Subsets(*texts, k)) {
        std::reverse(pick.begin(), pick.end());  // order does not matter
        auto back = RetrievePrivateKeyByShares(pick);
        ASSERT_TRUE(back.ok()) << back.status().ToString();
        if (k >= static_cast<size_t>(minimum)) {
          EXPECT_EQ(*back, key) << minimum << " of 3, given " << k;
          EXPECT_TRUE(account::GetEcdsaPrivateKeyFromJson(*back).ok());
        } else {
          EXPECT_NE(*back, key) << minimum << " of 3, given " << k;
        }
      }
    }
    // Upper-case hexadecimal and a repeated share are accepted.
    std::vector<std::string> upper = *texts;
    for (auto& t : upper) std::transform(t.begin(), t.end(), t.begin(), ::toupper);
    // The copy carries an Index already present and replaces that entry. Were both kept, two equal
    // x values would give the interpolation a zero denominator.
    upper.push_back(upper[0]);
    EXPECT_EQ(*RetrievePrivateKeyByShares(upper), key);
  }
}

TEST(GmPrivateKeyShareTest, ShareTextLayout) {
  // 140 = 4 · 32 + 12, hence the five ComplexShares entries expected in each text below.
  std::string key = KeyText().substr(0, 140);  // 4 groups of 32 bytes and one of 12
  auto texts = SplitPrivateKey(key, 4, 2);
  ASSERT_TRUE(texts.ok());
  std::vector<int64_t> indices;
  for (const std::string& t : *texts) {
    auto raw = utils::HexDecode(t);
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(t, utils::HexEncode(*raw)) << "lower case";
    // rfind with position 0 can match only at the start, so this is a prefix test: Index has to be
    // the first member written.
    ASSERT_EQ(raw->rfind("{\"Index\":", 0), 0u) << *raw;
    auto doc = json::Parse(*raw);
    ASSERT_TRUE(doc.ok());
    const json::Value* shares = nullptr;
    for (const auto& [name, v] : doc->members()) {
      if (name == "Index") indices.push_back(*v.AsInt64());
      if (name == "ComplexShares") shares = &v;
    }
    ASSERT_NE(shares, nullptr);
    EXPECT_EQ(shares->elements().size(), 5u);
  }
  // Sorting keeps the test independent of the order in which the texts are returned.
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, (std::vector<int64_t>{1, 2, 3, 4}));

  // The first and last texts have an odd number of digits; the middle one has an even length but
  // contains characters that are not hexadecimal. One bad text fails the whole call even beside a
  // good one.
  for (const std::string& bad : {(*texts)[0] + "a", "zz" + (*texts)[0], std::string("7b7d7")}) {
    EXPECT_FALSE(RetrievePrivateKeyByShares({bad, (*texts)[1]}).ok()) << bad;
  }
  // Dropping one digit leaves an odd length, and the decoder's own error code must reach the
  // caller unchanged.
  EXPECT_TRUE(
      RetrievePrivateKeyByShares({(*texts)[0].substr(1)}).status().Is(utils::kErrHexLength));
  EXPECT_FALSE(RetrievePrivateKeyByShares({}).ok());
  // A minimum of 3 out of 2 shares is refused for key texts just as it is for single secrets.
  EXPECT_FALSE(SplitPrivateKey(key, 2, 3).ok());
}

TEST(GmPrivateKeyShareTest, HostileShareTextsGiveErrorsOrAnyText) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  } cases[] = {
      {"empty record", "{}", true},
      {"null", "null", true},
      {"null shares", R"({"Index":1,"ComplexShares":null})", true},
      {"negative and huge values",
       R"({"Index":-5,"ComplexShares":[-1,)" + std::string(400, '9') + "]}", true},
      {"null value", R"({"Index":1,"ComplexShares":[null]})", false},
      {"fraction", R"({"Index":1,"ComplexShares":[1.5]})", false},
      {"text value", R"({"Index":1,"ComplexShares":["1"]})", false},
      {"index too large", R"({"Index":1e30,"ComplexShares":[1]})", false},
      {"list", "[1,2]", false},
      {"not json", "{", false},
  };
  for (const auto& c : cases) {
    // Only success or failure is compared. Accepted records may rebuild to any text, since
    // out-of-range values are reduced modulo the prime rather than refused.
    auto r = RetrievePrivateKeyByShares({utils::HexEncode(c.json)});
    EXPECT_EQ(r.ok(), c.ok) << c.name << ": " << r.status().ToString();
  }
}

// Shares made before coefficients and shares were reduced: 32-byte coefficients and exact
// values. They rebuild the key text as they did, also by an independent interpolation.
TEST(GmPrivateKeyShareTest, SharesMadeTheOldWayStillRetrieve) {
  const std::string key = KeyText();
  const int total = 3, minimum = 2;
  // The same values are kept in two arrangements: old gathers one entry per group for each x, as
  // the share texts need, while groups holds the points of each group for the interpolation below.
  std::map<int64_t, PrivateKeyShare> old;
  std::vector<Shares> groups;
  for (size_t off = 0; off < key.size(); off += 32) {
    Coefficients f{BigInt::FromBytes(key.substr(off, 32))};
    // With minimum 2 this adds a single coefficient of 32 bytes, giving a straight line per group.
    for (int i = 1; i < minimum; ++i) {
      f.push_back(BigInt::FromBytes(*rand::GenerateSeedWithStrengthAndKeyLen(2, 32)));
    }
    Shares group;
    for (int x = 1; x <= total; ++x) {
      // The exact value is stored with no Mod step, unlike in ComplexSecretSplit.
      BigInt v = *big_polynomial::Evaluate(f, BigInt::FromInt(x));
      old[x].Index = x;
      old[x].ComplexShares.push_back(v);
      group.emplace(x, v);
    }
    groups.push_back(group);
  }
  std::vector<std::string> texts;
  for (const auto& [x, s] : old) texts.push_back(utils::HexEncode(s.ToJson()));
  for (const auto& pick : Subsets(texts, 2)) EXPECT_EQ(*RetrievePrivateKeyByShares(pick), key);

  // Lagrange at zero in plain Python over the first group, for new and old shares alike.
  auto fresh = ComplexSecretSplit(total, minimum, key.substr(0, 32));
  ASSERT_TRUE(fresh.ok());
  for (const Shares* s : {&groups[0], &*fresh}) {
    std::string pts;
    for (const auto& [x, v] : *s) pts += " " + std::to_string(x) + ":" + v.ToDecimal();
    int rc = 0;
    // Each y is weighted by the product of xi / (xi − xj) modulo the prime. For x = 1, 2, 3 the
    // weights are 3, −3 and 1, so a line s + a·x gives 3(s + a) − 3(s + 2a) + (s + 3a) = s.
    std::string out =
        testing::Run(testing::Python() +
                         " -c '\nimport sys\np=int(sys.argv[1])\n"
                         "pts=[tuple(map(int,a.split(\":\"))) for a in sys.argv[2:]]\n"
                         "s=0\nfor xj,yj in pts:\n  l=1\n  for xi,_ in pts:\n"
                         "    if xi!=xj: l=l*xi*pow(xi-xj,-1,p)%p\n  s=(s+yj*l)%p\n"
                         "print(s.to_bytes((s.bit_length()+7)//8,\"big\").hex())' " +
                         Prime().ToDecimal() + pts,
                     &rc);
    ASSERT_EQ(rc, 0) << out;
    // Python prints the minimal bytes in hexadecimal plus a newline. The group begins with a JSON
    // character, so no leading zero byte is lost.
    EXPECT_EQ(out, utils::HexEncode(key.substr(0, 32)) + "\n");
  }
}

}  // namespace
}  // namespace qchain::gm::secret_share
