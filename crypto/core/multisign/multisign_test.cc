#include "crypto/core/multisign/multisign.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/core/sign/sign.h"

namespace qchain::crypto::multisign {
namespace {

using math::Point;

EcPrivateKey Key(const std::string& s) { return sign::GenerateKeyBySeed(math::P256(), s); }

std::string Content(const std::string& envelope) {
  return common::UnmarshalEnvelope(envelope)->sig_content;
}

// One signer: its key and nonce never leave it; it hands out Ri and si only.
class Party {
 public:
  explicit Party(const std::string& seed) : key_(Key(seed)) {
    k_ = *rand::GenerateSeedWithStrengthAndKeyLen(2, 32);
  }
  const EcPublicKey& pub() const { return key_.pub; }
  std::string Ri() const { return *GetRiUsingRandomBytes(key_.pub, k_); }
  Result<std::string> Si(const std::string& c, const std::string& r, const std::string& m,
                         const std::vector<EcPublicKey>& keys) const {
    return GetSiUsingKCRM(key_, k_, c, r, m, keys);
  }

 private:
  EcPrivateKey key_;
  std::string k_;
};

TEST(MultiSigTest, ThreePartiesWithTheirOwnNonces) {
  Party a("alice"), b("bob"), c("carol");
  std::vector<EcPublicKey> keys = {a.pub(), b.pub(), c.pub()};
  std::string msg = hash::HashUsingSha256("transfer");
  std::string r = *GetRUsingAllRi(keys[0], {a.Ri(), b.Ri(), c.Ri()});
  std::string cc = *GetSharedPublicKeyForPublicKeys(keys);
  std::vector<std::string> partial;
  for (const Party* p : {&a, &b, &c}) {
    auto si = p->Si(cc, r, msg, keys);
    ASSERT_TRUE(si.ok()) << si.status().ToString();
    // Reduced modulo N: a partial signature is a scalar, not k + e·a·d over the integers.
    EXPECT_LE(si->size(), 32u);
    EXPECT_TRUE(math::BigInt::FromBytes(*si) < math::P256().N());
    partial.push_back(*si);
  }
  std::string s = GetSUsingAllSi(partial);
  EXPECT_LE(s.size(), 32u);
  std::string content = Content(*GenerateMultiSignSignature(s, r));
  EXPECT_TRUE(*VerifyMultiSig(keys, content, msg));
  EXPECT_TRUE(*VerifyMultiSig({c.pub(), a.pub(), b.pub()}, content, msg));  // any order
  EXPECT_FALSE(*VerifyMultiSig({a.pub(), b.pub()}, content, msg));          // a key missing
  EXPECT_FALSE(*VerifyMultiSig({a.pub(), b.pub(), c.pub(), Party("dave").pub()}, content, msg));
  EXPECT_FALSE(*VerifyMultiSig(keys, content, hash::HashUsingSha256("other")));
  // A partial signature left out does not verify.
  std::string s2 = GetSUsingAllSi({partial[0], partial[1]});
  EXPECT_FALSE(*VerifyMultiSig(keys, Content(*GenerateMultiSignSignature(s2, r)), msg));
  // S of N or more still verifies.
  std::string big = (math::BigInt::FromBytes(s) + math::P256().N()).ToBytes();
  EXPECT_TRUE(*VerifyMultiSig(keys, Content(*GenerateMultiSignSignature(big, r)), msg));
}

TEST(MultiSigTest, AllKeysAtOnce) {
  std::vector<EcPrivateKey> privs = {Key("1"), Key("2")};
  auto env = MultiSign(privs, "message");
  ASSERT_TRUE(env.ok()) << env.status().ToString();
  EXPECT_EQ(common::UnmarshalEnvelope(*env)->sig_type, "MultiSig");
  EXPECT_TRUE(*VerifyMultiSig({privs[1].pub, privs[0].pub}, Content(*env), "message"));
}

// An attacker lists the victim's key with a key made as x·G − P_victim, so that the plain sum
// of the two is x·G, and signs alone with x. The aggregation coefficients defeat it.
TEST(MultiSigTest, RogueKeyIsRefused) {
  const math::Curve& curve = math::P256();
  EcPublicKey victim = Key("victim").pub;
  math::BigInt x = *Key("attacker").d;
  Point xg = math::ScalarBaseMult(curve, x);
  Point rogue = *math::Add(curve, xg, math::Negate(curve, Point{*victim.x, *victim.y}));
  EcPublicKey crafted{"P-256", rogue.x, rogue.y};
  std::vector<EcPublicKey> keys = {victim, crafted};
  std::string msg = "steal";

  math::BigInt k = math::BigInt::FromBytes(*rand::GenerateSeedWithStrengthAndKeyLen(2, 32));
  std::string r, plain_c;
  math::EncodePoint(curve, math::ScalarBaseMult(curve, k), &r);
  math::EncodePoint(curve, xg, &plain_c);
  std::string agg_c = *GetSharedPublicKeyForPublicKeys(keys);
  for (const std::string& c : {plain_c, agg_c}) {
    math::BigInt e = math::BigInt::FromBytes(hash::HashUsingSha256(c + r + msg));
    std::string s = (k + e * x).Mod(curve.N()).ToBytes();
    auto ok = VerifyMultiSig(keys, Content(*GenerateMultiSignSignature(s, r)), msg);
    ASSERT_TRUE(ok.ok());
    EXPECT_FALSE(*ok);
  }
  EXPECT_NE(agg_c, plain_c);
}

// The same bytes with the last bit flipped: always a change, so never the original point.
std::string FlipLastBit(std::string b) {
  b.back() = static_cast<char>(b.back() ^ 0x01);
  return b;
}

TEST(MultiSigTest, ErrorsTable) {
  EcPrivateKey a = Key("a"), b = Key("b");
  std::string good = Content(*MultiSign({a, b}, "m"));
  std::string r = common::UnmarshalMultiSignatureRecord(good)->r;
  std::string s = common::UnmarshalMultiSignatureRecord(good)->s;
  EcPublicKey sm2 = b.pub;
  sm2.curve = "SM2-P-256";
  struct Case {
    const char* name;
    std::vector<EcPublicKey> keys;
    std::string record, message;
    std::string error;  // empty: (false, no error)
  } cases[] = {
      {"one key", {a.pub}, good, "m", kErrTooSmallNumOfkeys.text},
      {"not json",
       {a.pub, b.pub},
       "xx",
       "m",
       "Failed unmashalling multi signature [json: invalid syntax"},
      {"empty S",
       {a.pub, b.pub},
       common::MarshalMultiSignatureRecord({"", r}),
       "m",
       kErrNotValidSignature.text},
      {"absent R", {a.pub, b.pub}, R"({"S":"AQ=="})", "m", kErrNotValidSignature.text},
      {"empty message", {a.pub, b.pub}, good, "", kErrEmptyMessage.text},
      {"mixed curves", {a.pub, sm2}, good, "m", kErrMultiNotSameCurve.text},
      {"R not a point",
       {a.pub, b.pub},
       common::MarshalMultiSignatureRecord({s, FlipLastBit(r)}),
       "m",
       ""},
  };
  for (const auto& c : cases) {
    auto v = VerifyMultiSig(c.keys, c.record, c.message);
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.status().ToString();
      EXPECT_FALSE(*v) << c.name;
    } else {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.status().message().rfind(c.error, 0), 0u)
          << c.name << ": " << v.status().message();
    }
  }
  EXPECT_TRUE(MultiSign({a}, "m").status().Is(kErrTooSmallNumOfkeys));
  EXPECT_TRUE(MultiSign({a, b}, "").status().Is(kErrEmptyMessage));
  // One key is allowed for the shared key, which is then a_1·P_1.
  EXPECT_TRUE(GetSharedPublicKeyForPublicKeys({a.pub}).ok());
  // A partial signature refuses a C that is not the listed keys' and a key not listed.
  std::string c = *GetSharedPublicKeyForPublicKeys({a.pub, b.pub});
  std::string k(32, '\x01');
  EXPECT_TRUE(GetSiUsingKCRM(a, k, r, r, "m", {a.pub, b.pub}).status().Is(kErrSharedKeyMismatch));
  EXPECT_FALSE(GetSiUsingKCRM(Key("z"), k, c, r, "m", {a.pub, b.pub}).ok());
}

}  // namespace
}  // namespace qchain::crypto::multisign
