/*
 * Runs the n-of-n signature in two ways: step by step, with each signer's key and nonce held in a
 * Party, and through MultiSign, which does everything in one call. In the stepwise path the nonce
 * points must be summed into R and the shared key computed before a partial signature is asked
 * for, because the challenge hashes both. Both paths end in an envelope whose content goes to
 * VerifyMultiSig under changed key lists, messages and records. The remaining tests cover a key
 * built from another listed key, the coefficients' independence from list order, and the error
 * each bad input gives.
 */
#include "crypto/gm/multisign/multisign.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/gm/common/common.h"
#include "crypto/gm/hash/hash.h"
#include "crypto/gm/sign/sign.h"

namespace qchain::gm::multisign {
namespace {

using common::Point;

EcPrivateKey Key(const std::string& seed) { return *sign::GenerateKeyBySeed(seed); }

std::string Content(const std::string& envelope) {
  return common::UnmarshalEnvelope(envelope)->sig_content;
}

// One signer: its key and nonce never leave it; it hands out Ri and si only.
class Party {
 public:
  // The nonce is drawn once here and kept, because Ri and Si must use the same k. R contains k·G,
  // so a fresh draw in either method would leave S·G − e·C different from R.
  explicit Party(const std::string& seed) : key_(Key(seed)), k_(*common::RandomBytes(32)) {}
  const EcPublicKey& pub() const { return key_.pub; }
  std::string Ri() const { return *GetRiUsingRandomBytes(key_.pub, k_); }
  // The whole key list is needed although only one key signs: the coefficient a_i is a hash over
  // all listed keys, and c is checked against that list.
  Result<std::string> Si(const std::string& c, const std::string& r, const std::string& m,
                         const std::vector<EcPublicKey>& keys) const {
    return GetSiUsingKCRM(key_, k_, c, r, m, keys);
  }

 private:
  EcPrivateKey key_;
  std::string k_;
};

TEST(GmMultiSigTest, ThreePartiesStepByStepInAnyKeyOrder) {
  Party a("alice"), b("bob"), c("carol");
  std::vector<EcPublicKey> keys = {a.pub(), b.pub(), c.pub()};
  std::string msg = hash::HashUsingSM3("transfer");
  // R must be complete before the first Si call. Each signer hashes the same R into e, and partial
  // signatures made over different values of R would not add up.
  std::string r = *GetRUsingAllRi(keys[0], {a.Ri(), b.Ri(), c.Ri()});
  std::string cc = *GetSharedPublicKeyForPublicKeys(keys);
  std::vector<std::string> partial;
  for (const Party* p : {&a, &b, &c}) {
    auto si = p->Si(cc, r, msg, keys);
    ASSERT_TRUE(si.ok()) << si.status().ToString();
    // Reduced modulo N: a partial signature is a scalar, not k + e·a·d over the integers.
    EXPECT_LE(si->size(), 32u);
    EXPECT_TRUE(BigInt::FromBytes(*si) < common::N());
    partial.push_back(*si);
  }
  std::string s = GetSUsingAllSi(partial);
  // Three scalars below N can add up to almost 3N, which needs more than 32 bytes, so this bound
  // depends on the sum being reduced again.
  EXPECT_LE(s.size(), 32u);
  std::string content = Content(*GenerateMultiSignSignature(s, r));

  // Every order of the three keys verifies.
  std::vector<int> order = {0, 1, 2};
  // next_permutation stops once it wraps round to sorted order, so starting from the sorted {0, 1,
  // 2} is what makes the loop visit all six orders.
  do {
    std::vector<EcPublicKey> listed;
    for (int i : order) listed.push_back(keys[i]);
    EXPECT_TRUE(*VerifyMultiSig(listed, content, msg));
  } while (std::next_permutation(order.begin(), order.end()));

  // Changing the list changes L, and with it the coefficients, C and e. The answer is false rather
  // than an error, even where b is listed twice.
  EXPECT_FALSE(*VerifyMultiSig({a.pub(), b.pub()}, content, msg));  // a key missing
  EXPECT_FALSE(*VerifyMultiSig({a.pub(), b.pub(), c.pub(), Party("dave").pub()}, content, msg));
  EXPECT_FALSE(*VerifyMultiSig({a.pub(), b.pub(), b.pub()}, content, msg));  // c replaced by b
  EXPECT_FALSE(*VerifyMultiSig(keys, content, hash::HashUsingSM3("other")));
  // A partial signature left out does not verify.
  std::string s2 = GetSUsingAllSi({partial[0], partial[1]});
  // S now lacks k_3 + e·a_3·d_3, while R and C still count the third signer, so the two sides of
  // the equation differ.
  EXPECT_FALSE(*VerifyMultiSig(keys, Content(*GenerateMultiSignSignature(s2, r)), msg));
  // An S of N or more (33 bytes here) still verifies.
  std::string big = (BigInt::FromBytes(s) + common::N() + common::N()).ToBytes();
  EXPECT_EQ(big.size(), 33u);
  EXPECT_TRUE(*VerifyMultiSig(keys, Content(*GenerateMultiSignSignature(big, r)), msg));
}

TEST(GmMultiSigTest, AllKeysAtOnceMatchesTheSteps) {
  std::vector<EcPrivateKey> privs = {Key("1"), Key("2"), Key("3")};
  auto env = MultiSign(privs, "message");
  ASSERT_TRUE(env.ok()) << env.status().ToString();
  EXPECT_EQ(common::UnmarshalEnvelope(*env)->sig_type, "MultiSig");
  std::string content = Content(*env);
  // The keys are listed as 3, 1, 2 although they signed as 1, 2, 3.
  EXPECT_TRUE(*VerifyMultiSig({privs[2].pub, privs[0].pub, privs[1].pub}, content, "message"));
  EXPECT_FALSE(*VerifyMultiSig({privs[2].pub, privs[0].pub}, content, "message"));
  // Each call draws fresh nonces.
  EXPECT_NE(Content(*MultiSign(privs, "message")), content);
}

TEST(GmMultiSigTest, TwentyKeysAtOnce) {
  std::vector<EcPrivateKey> privs;
  std::vector<EcPublicKey> pubs;
  for (int i = 0; i < 20; ++i) {
    privs.push_back(Key("many " + std::to_string(i)));
    pubs.push_back(privs.back().pub);
  }
  std::string content = Content(*MultiSign(privs, "m"));
  // After the reversal the key of seed "many 0" is last, so the pop_back below drops the first
  // signer and leaves nineteen of the twenty keys.
  std::reverse(pubs.begin(), pubs.end());
  EXPECT_TRUE(*VerifyMultiSig(pubs, content, "m"));
  pubs.pop_back();
  EXPECT_FALSE(*VerifyMultiSig(pubs, content, "m"));
}

// An attacker lists the victim's key with a key made as x·G − P_victim, so that the plain sum
// of the two is x·G, and signs alone with x. The aggregation coefficients defeat it.
TEST(GmMultiSigTest, RogueKeyIsRefused) {
  EcPublicKey victim = Key("victim").pub;
  BigInt x = *Key("attacker").d;
  Point xg = common::ScalarBaseMult(x);
  // Adding the negated point gives x·G − P_victim. The private scalar of this point is not known
  // to the test; only that of its plain sum with the victim's key is, namely x.
  Point rogue = common::Add(xg, common::Negate(Point{*victim.x, *victim.y}));
  EcPublicKey crafted{"SM2-P-256", rogue.x, rogue.y};
  std::vector<EcPublicKey> keys = {victim, crafted};
  std::string msg = "steal";

  BigInt k = BigInt::FromBytes(*common::RandomBytes(32));
  std::string r = common::EncodePoint(common::ScalarBaseMult(k));
  std::string plain_c = common::EncodePoint(xg);
  std::string agg_c = *GetSharedPublicKeyForPublicKeys(keys);
  EXPECT_NE(agg_c, plain_c);
  // Both values of C are tried in the challenge. With plain_c, s satisfies s·G − e·(x·G) = R, but
  // the verifier hashes and uses the weighted key instead. With agg_c the challenge agrees, yet s
  // carries e·x where e times the weighted key's scalar is needed.
  for (const std::string& c : {plain_c, agg_c}) {
    BigInt e = BigInt::FromBytes(hash::HashUsingSM3(c + r + msg));
    std::string s = (k + e * x).Mod(common::N()).ToBytes();
    for (const auto& listed : {keys, std::vector<EcPublicKey>{crafted, victim}}) {
      auto ok = VerifyMultiSig(listed, Content(*GenerateMultiSignSignature(s, r)), msg);
      // The refusal must be a plain false: an error would mean that the input was turned away
      // before the equation was tested.
      ASSERT_TRUE(ok.ok());
      EXPECT_FALSE(*ok);
    }
  }
}

// Coefficients depend on the set of keys, not on the order they are listed in.
TEST(GmMultiSigTest, SharedKeyIgnoresListOrder) {
  EcPublicKey a = Key("a").pub, b = Key("b").pub, c = Key("c").pub;
  EXPECT_EQ(*GetSharedPublicKeyForPublicKeys({a, b, c}),
            *GetSharedPublicKeyForPublicKeys({c, a, b}));
  auto coeff = *GetKeyAggregationCoefficients({a, b});
  auto swapped = *GetKeyAggregationCoefficients({b, a});
  // Results follow list order, so a key's coefficient moves with it: a is at 0 in the first list
  // and at 1 in the second, with the same value.
  EXPECT_EQ(coeff[0], swapped[1]);
  EXPECT_EQ(coeff[1], swapped[0]);
  EXPECT_NE(coeff[0], coeff[1]);
}

// Needs a non-empty string. In an encoded point the last byte belongs to Y, and an X has only two
// possible Y values, which add up to the field prime, so a one-bit change practically never gives
// another curve point.
std::string FlipLastBit(std::string b) {
  b.back() = static_cast<char>(b.back() ^ 0x01);
  return b;
}

TEST(GmMultiSigTest, ErrorsTable) {
  EcPrivateKey a = Key("a"), b = Key("b");
  // The cases start from this valid signature by a and b and mostly spoil one input, so the
  // expected outcome can be tied to that input.
  std::string good = Content(*MultiSign({a, b}, "m"));
  std::string r = common::UnmarshalMultiSignatureRecord(good)->r;
  std::string s = common::UnmarshalMultiSignatureRecord(good)->s;
  EcPublicKey nist = b.pub;
  // Only the curve name changes and the coordinates stay b's, so it is the name comparison that is
  // tested.
  nist.curve = "P-256";
  struct Case {
    const char* name;
    std::vector<EcPublicKey> keys;
    std::string record, message;
    const ErrorCode* error;  // nullptr: (false, no error)
  } cases[] = {
      {"one key, checked before the record", {a.pub}, "xx", "m", &kErrTooSmallNumOfkeys},
      {"empty S",
       {a.pub, b.pub},
       common::MarshalMultiSignatureRecord({"", r}),
       "m",
       &kErrNotValidSignature},
      {"absent R", {a.pub, b.pub}, R"({"S":"AQ=="})", "m", &kErrNotValidSignature},
      {"empty message", {a.pub, b.pub}, good, "", &kErrEmptyMessage},
      {"mixed curves", {a.pub, nist}, good, "m", &kErrMultiNotSameCurve},
      {"R not a point",
       {a.pub, b.pub},
       common::MarshalMultiSignatureRecord({s, FlipLastBit(r)}),
       "m",
       nullptr},
      {"R of 64 bytes",
       {a.pub, b.pub},
       common::MarshalMultiSignatureRecord({s, r.substr(1)}),
       "m",
       nullptr},
  };
  for (const auto& c : cases) {
    auto v = VerifyMultiSig(c.keys, c.record, c.message);
    if (c.error == nullptr) {
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.status().ToString();
      EXPECT_FALSE(*v) << c.name;
    } else {
      EXPECT_TRUE(v.status().Is(*c.error)) << c.name << ": " << v.status().ToString();
    }
  }
  auto bad_json = VerifyMultiSig({a.pub, b.pub}, "xx", "m");
  ASSERT_FALSE(bad_json.ok());
  // The text after the bracket comes from the parser, so only the prefix is compared; rfind with
  // position 0 matches at the start alone.
  EXPECT_EQ(bad_json.status().message().rfind("Failed unmashalling multi signature [", 0), 0u);

  EXPECT_TRUE(MultiSign({a}, "m").status().Is(kErrTooSmallNumOfkeys));
  EXPECT_TRUE(MultiSign({a, b}, "").status().Is(kErrEmptyMessage));
  EcPrivateKey nist_priv = b;
  nist_priv.pub.curve = "P-256";
  EXPECT_TRUE(MultiSign({a, nist_priv}, "m").status().Is(kErrMultiNotSameCurve));
  EcPrivateKey no_point = b;
  // The scalar d is still present. The missing X alone must be refused, since the coefficients are
  // hashed from the encoded public points.
  no_point.pub.x.reset();
  EXPECT_TRUE(MultiSign({a, no_point}, "m").status().Is(kErrInvalidInputParams));
  EXPECT_TRUE(GetSharedPublicKeyForPublicKeys({}).status().Is(kErrEmptyKeyList));
  // A partial signature refuses a C that is not the listed keys' and a key not listed.
  std::string c = *GetSharedPublicKeyForPublicKeys({a.pub, b.pub});
  std::string k(32, '\x01');
  // r stands in for C because it is a well-formed point: the call has to fail on the comparison
  // with the listed keys' shared key, not on decoding.
  EXPECT_TRUE(GetSiUsingKCRM(a, k, r, r, "m", {a.pub, b.pub}).status().Is(kErrSharedKeyMismatch));
  EXPECT_TRUE(
      GetSiUsingKCRM(Key("z"), k, c, r, "m", {a.pub, b.pub}).status().Is(kErrInvalidInputParams));
  // An Ri off the curve is refused rather than summed.
  EXPECT_TRUE(GetRUsingAllRi(a.pub, {r, FlipLastBit(r)}).status().Is(kErrInvalidInputParams));
  EXPECT_FALSE(GetRiUsingRandomBytes(nist, k).ok());
}

}  // namespace
}  // namespace qchain::gm::multisign
