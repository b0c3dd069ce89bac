/*
 * Checks account names and ACL bucket keys, the JSON form of ACL records, and signature
 * verification with its two process-wide caches: decoded public keys and signatures found valid.
 * The signature tests make keys from fixed seeds, sign a 32-byte digest and compare the verdicts
 * for good, forged and mismatched input. The caches outlive a test, so each signature test has its
 * own seeds and digest; passes left by one would otherwise change the counts of another. The
 * counters of decodings and verifications are per thread, so tests read them as differences or on
 * a fresh thread.
 */
#include "kernel/permission/acl/utils/utils.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kernel/permission/acl/utils/acl_json.h"
#include "kernel/permission/acl/utils/sign.h"
#include "lib/crypto/client/registry.h"

namespace qchain::acl {
namespace {

// The answer has three values and cannot be used as a bool: the empty name gives -1, which
// converts to true just as an account's 1 does.
TEST(AccountNameTest, IsAccountTable) {
  struct Case {
    std::string name;
    int want;
  } cases[] = {
      {"", -1},
      {"Q", 0},
      {"QV", 0},
      {"QV1234567890123456", 1},                 // number alone
      {"QV1234567890123456@qchain", 1},          // with chain name
      {"QV1234567890123456@", 1},                // chain name not examined
      {"QV123456789012345@qchain", 0},           // 15 digits
      {"QV12345678901234567@qchain", 0},         // 17 digits
      {"QV12345678901234a6@qchain", 0},          // a letter among the digits
      {"qv1234567890123456", 0},                 // the prefix is case-sensitive
      {"TeyyPLpp9L7QAcxHangtcHTu7HUZ6iydY", 0},  // an address
      {"QV1234567890123456@a@b", 1},
      {"QVabcdefghijklmnop", 0},  // letters only
      {"Q@V1234567890123456", 0},  // the separator inside the prefix
  };
  for (const auto& c : cases) EXPECT_EQ(IsAccount(c.name), c.want) << c.name;
}

TEST(AccountNameTest, ValidRawAccountTexts) {
  // The empty text has the wrong length too; expecting this message fixes that emptiness is
  // checked before length.
  EXPECT_EQ(ValidRawAccount("").message(), "invoke NewAccount failed, account name is empty");
  EXPECT_EQ(ValidRawAccount("123456789012345").message(),
            "invoke NewAccount failed, account name length expect 16, actual: 15");
  // Text and identity are checked apart: the message has its numbers filled in, yet must still
  // match the code whose template holds %d.
  EXPECT_TRUE(ValidRawAccount("123456789012345").Is(kErrAccountNameLength));
  // Fourteen digits, an x and a 6 make 16 characters, so the length check passes and the digit
  // check is what fails.
  EXPECT_EQ(ValidRawAccount("12345678901234x6").message(),
            "invoke NewAccount failed, account name expect continuous 16 number");
  EXPECT_TRUE(ValidRawAccount("1234567890123456").ok());
}

TEST(AccountNameTest, Keys) {
  EXPECT_EQ(MakeAccountName("1234567890123456", "qchain"), "QV1234567890123456@qchain");
  // A hex escape swallows every hex digit that follows it. These literals work because m and Q are
  // not hex digits; a part beginning with a to f would need a separate literal.
  EXPECT_EQ(MakeContractMethodKey("c", "m"), std::string("c\x01m"));
  EXPECT_EQ(MakeAK2AccountKey("A", "QV1"), std::string("A\x01QV1"));
  // The prefix of "A" does not reach the keys of "AB".
  std::string prefix = AK2AccountPrefix("A");
  // The prefix is two bytes, "A" and 0x01, while the longer name's key begins with "AB", so the
  // second byte differs.
  EXPECT_NE(MakeAK2AccountKey("AB", "QV1").compare(0, prefix.size(), prefix), 0);
  // There is one element more than there are slashes: three slashes give four elements, and the
  // empty URI gives one empty element, not an empty list.
  EXPECT_EQ(SplitAKURI("a//b/"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(SplitAKURI(""), (std::vector<std::string>{""}));
}

TEST(AclJsonTest, DecodeKeepsPresence) {
  struct Case {
    const char* what;
    const char* text;
    // Rows for rejected texts stop after ok. The members left out are zero, and the loop moves on
    // before reading them.
    bool ok, has_pm, has_weights, has_sets;
    size_t weights;
  } cases[] = {
      {"full", R"({"pm":{"rule":1,"acceptValue":0.6},"aksWeight":{"A":0.3,"B":0.3}})", true, true,
       true, false, 2},
      {"empty weights are present", R"({"pm":{"rule":1},"aksWeight":{}})", true, true, true, false,
       0},
      {"names without regard to case", R"({"PM":{"Rule":2},"AKSETS":{"Sets":{}}})", true, true,
       false, true, 0},
      {"unknown members ignored", R"({"pm":{"rule":1},"x":5})", true, true, false, false, 0},
      {"null leaves absent", R"({"pm":null,"aksWeight":null})", true, false, false, false, 0},
      {"empty object", "{}", true, false, false, false, 0},
      {"rule as text", R"({"pm":{"rule":"1"}})", false},
      {"fractional rule", R"({"pm":{"rule":1.5}})", false},
      {"weight as text", R"({"aksWeight":{"A":"x"}})", false},
      {"not JSON", "{", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    auto got = DecodeAclJson(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(got->pm.has_value(), c.has_pm) << c.what;
    EXPECT_EQ(got->aks_weight.has_value(), c.has_weights) << c.what;
    EXPECT_EQ(got->ak_sets.has_value(), c.has_sets) << c.what;
    if (got->aks_weight) {
      EXPECT_EQ(got->aks_weight->size(), c.weights) << c.what;
    }
  }
  protos::Acl acl = ToProto(
      *DecodeAclJson(R"({"pm":{"rule":2,"acceptValue":1},"akSets":{"sets":{"s":{"aks":["A","B"]}},)"
                     R"("expression":"s"}})"));
  EXPECT_EQ(acl.pm().rule(), protos::SIGN_AKSET);
  EXPECT_EQ(acl.aksets().sets().at("s").aks_size(), 2);
  EXPECT_EQ(acl.aksets().expression(), "s");
  // Encoding reads back to the same record.
  protos::Acl back = ToProto(*DecodeAclJson(*EncodeAclJson(acl)));
  // Comparing bytes works here because the record has a single set: protobuf does not promise an
  // order for map entries, so records with several could be equal and still serialize differently.
  EXPECT_EQ(back.SerializeAsString(), acl.SerializeAsString());
}

TEST(SignTest, VerifySignCases) {
  auto client = *crypto::client::CreateCryptoClient("default");
  auto key = *client->GenerateKeyBySeed("signer-seed-0001");
  auto other = *client->GenerateKeyBySeed("other-seed-00002");
  std::string addr = *client->GetAddressFromPublicKey(key.pub);
  std::string other_addr = *client->GetAddressFromPublicKey(other.pub);
  std::string digest(32, '\x07');
  protos::SignatureInfo good;
  good.set_publickey(*client->GetEcdsaPublicKeyJsonFormatStr(key));
  good.set_sign(*client->SignECDSA(key, digest));
  protos::SignatureInfo foreign = good;  // the key of addr, signed by another key
  foreign.set_sign(*client->SignECDSA(other, digest));
  protos::SignatureInfo garbled = good;
  garbled.set_publickey("not json");

  EXPECT_TRUE(*VerifySign(addr, good, digest));
  // The address is what follows the last slash; the account before it is not checked here.
  EXPECT_TRUE(*IdentifyAK("QV1234567890123456@c/" + addr, &good, digest));
  // A signature that does not verify is an answer of false, not an error. A key that is not the
  // address's, or does not decode, is an error, so callers must look at both.
  EXPECT_FALSE(*VerifySign(addr, good, std::string(32, '\x08')));
  EXPECT_FALSE(*VerifySign(addr, foreign, digest));
  // This signature has already passed above, but the address is matched before remembered passes
  // are looked up, so a pass never vouches for another address.
  EXPECT_TRUE(VerifySign(other_addr, good, digest).status().Is(kErrAddressKeyMismatch));
  EXPECT_TRUE(VerifySign("", good, digest).status().Is(kErrAddressKeyMismatch));
  EXPECT_FALSE(VerifySign(addr, garbled, digest).ok());
  EXPECT_TRUE(IdentifyAK(addr, nullptr, digest).status().Is(kErrSignNil));
}

// Keys seen before are not decoded again: the verdicts stay those of a first sight, over more
// keys than a thread keeps, with the addresses swapped between rounds.
TEST(SignTest, RepeatedKeysKeepTheirVerdicts) {
  auto client = *crypto::client::CreateCryptoClient("default");
  const std::string digest(32, '\x09');
  struct Signer {
    std::string addr;
    protos::SignatureInfo sign;
  };
  std::vector<Signer> signers;
  for (int i = 0; i < 300; ++i) {
    std::string seed = "repeat-seed-" + std::to_string(i);
    // Pads every seed to 16 characters. The filler is not a digit, so seeds 1 and 10 stay
    // distinct.
    seed.resize(16, '.');
    auto key = *client->GenerateKeyBySeed(seed);
    Signer s;
    s.addr = *client->GetAddressFromPublicKey(key.pub);
    s.sign.set_publickey(*client->GetEcdsaPublicKeyJsonFormatStr(key));
    s.sign.set_sign(*client->SignECDSA(key, digest));
    signers.push_back(std::move(s));
  }
  // On four threads at once, which share the decoded keys and the addresses found theirs.
  auto rounds = [&](size_t shift) {
    for (int round = 0; round < 3; ++round) {
      for (size_t n = 0; n < signers.size(); ++n) {
        // Each thread walks all 300 signers, starting 75 apart: thread 3 begins at 225 and wraps
        // to 0 after 75 steps.
        const size_t i = (n + shift) % signers.size();
        const Signer& s = signers[i];
        const Signer& next = signers[(i + 1) % signers.size()];
        if (round == 1) {
          // The address of another signer first, then its own.
          EXPECT_TRUE(VerifySign(next.addr, s.sign, digest).status().Is(kErrAddressKeyMismatch));
        }
        // A mismatch does not replace the address held with the key, so the signer's own address
        // must still be accepted after another one was refused.
        auto ok = VerifySign(s.addr, s.sign, digest);
        ASSERT_TRUE(ok.ok()) << i;
        EXPECT_TRUE(*ok) << i;
        // The signed data is part of what a pass is remembered by, so the pass just found for this
        // signer must not answer for other data.
        EXPECT_FALSE(*VerifySign(s.addr, s.sign, std::string(32, '\x0a'))) << i;
        EXPECT_TRUE(VerifySign(next.addr, s.sign, digest).status().Is(kErrAddressKeyMismatch))
            << i;
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) threads.emplace_back(rounds, t * 75);
  for (auto& t : threads) t.join();
}

// More signers than the cache keeps (1024), in turn: a full cache gives up one key per new
// one, so most lookups after the first round still hit (emptying it when full missed nearly
// all).
TEST(SignTest, FullKeyCacheKeepsMostHitsWithMoreSigners) {
  auto client = *crypto::client::CreateCryptoClient("default");
  const std::string digest(32, '\x0b');
  std::vector<std::pair<std::string, protos::SignatureInfo>> signers;
  for (int i = 0; i < 1100; ++i) {
    std::string seed = "evict-seed-" + std::to_string(i);
    seed.resize(16, '.');
    auto key = *client->GenerateKeyBySeed(seed);
    protos::SignatureInfo s;
    s.set_publickey(*client->GetEcdsaPublicKeyJsonFormatStr(key));
    s.set_sign(*client->SignECDSA(key, digest));
    signers.emplace_back(*client->GetAddressFromPublicKey(key.pub), std::move(s));
  }
  // Counted on a thread of its own, which decoded nothing before.
  const int rounds = 3;
  uint64_t misses = 0;
  bool verified = true;
  std::thread([&] {
    // The first walk only fills the cache; its decodings are left out of the count by reading the
    // counter after it.
    for (const auto& [addr, s] : signers) verified = verified && *VerifySign(addr, s, digest);
    const uint64_t before = DecodedKeysOnThisThread();
    for (int r = 0; r < rounds; ++r) {
      for (const auto& [addr, s] : signers) verified = verified && *VerifySign(addr, s, digest);
    }
    misses = DecodedKeysOnThisThread() - before;
  }).join();
  // Must come before the count is judged: after one failure the && skips the remaining calls,
  // which would leave few misses and let the next check pass.
  ASSERT_TRUE(verified);
  // Three rounds of 1100 signers are 3300 lookups, so fewer than 1650 may miss.
  EXPECT_LT(misses, rounds * signers.size() / 2) << misses;
}

// A signature found valid is not verified again, on any thread; a failed one is, and so is
// any other key, signature or data. The key must still be the address's.
TEST(SignTest, PassedSignaturesAreNotVerifiedAgain) {
  auto client = *crypto::client::CreateCryptoClient("default");
  auto key = *client->GenerateKeyBySeed("passed-seed-0001");
  auto other = *client->GenerateKeyBySeed("passed-seed-0002");
  const std::string addr = *client->GetAddressFromPublicKey(key.pub);
  const std::string other_addr = *client->GetAddressFromPublicKey(other.pub);
  const std::string digest(32, '\x0c');
  protos::SignatureInfo good;
  good.set_publickey(*client->GetEcdsaPublicKeyJsonFormatStr(key));
  good.set_sign(*client->SignECDSA(key, digest));
  protos::SignatureInfo forged = good;
  forged.set_sign(*client->SignECDSA(other, digest));
  protos::SignatureInfo altered = good;
  // Flips the lowest bit of the last signature byte. The helper below turns an error into false,
  // so it does not matter whether this fails in parsing or in verifying.
  altered.mutable_sign()->back() ^= 1;
  auto valid = [&](const protos::SignatureInfo& s, const std::string& d) {
    auto r = VerifySign(addr, s, d);
    return r.ok() && *r;
  };
  const uint64_t start = SignaturesVerifiedOnThisThread();
  auto verified = [&] { return SignaturesVerifiedOnThisThread() - start; };
  EXPECT_TRUE(valid(good, digest));
  EXPECT_EQ(verified(), 1u);
  EXPECT_TRUE(valid(good, digest));
  EXPECT_EQ(verified(), 1u) << "a pass is remembered";
  // Only passes are remembered, so both attempts are verified and the count goes from 1 to 3.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(valid(forged, digest));
  EXPECT_EQ(verified(), 3u) << "a failure is not";
  EXPECT_FALSE(valid(altered, digest));
  EXPECT_FALSE(valid(good, std::string(32, '\x0d')));
  EXPECT_EQ(verified(), 5u);
  EXPECT_TRUE(VerifySign(other_addr, good, digest).status().Is(kErrAddressKeyMismatch));
  uint64_t there = 0;
  bool passed = false;
  std::thread([&] {
    passed = valid(good, digest);
    // Read as an absolute value, since a new thread's counter starts at 0.
    there = SignaturesVerifiedOnThisThread();
  }).join();
  EXPECT_TRUE(passed);
  EXPECT_EQ(there, 0u) << "another thread finds the pass";
}

// A signature verified ahead on another thread is found passed by the VerifySign that follows
// (its address still matched); one that does not verify ahead is verified there again and
// fails. Forgotten passes are verified again.
TEST(SignTest, PreverifiedSignaturesAreFoundPassed) {
  auto client = *crypto::client::CreateCryptoClient("default");
  auto key = *client->GenerateKeyBySeed("prever-seed-0001");
  auto other = *client->GenerateKeyBySeed("prever-seed-0002");
  const std::string addr = *client->GetAddressFromPublicKey(key.pub);
  const std::string other_addr = *client->GetAddressFromPublicKey(other.pub);
  const std::string digest(32, '\x0e');
  protos::SignatureInfo good;
  good.set_publickey(*client->GetEcdsaPublicKeyJsonFormatStr(key));
  good.set_sign(*client->SignECDSA(key, digest));
  protos::SignatureInfo forged = good;
  forged.set_sign(*client->SignECDSA(other, digest));
  protos::SignatureInfo garbled = good;
  garbled.set_publickey("not json");
  bool ahead[3] = {};
  std::thread([&] {
    ahead[0] = PreverifySign(good, digest);
    ahead[1] = PreverifySign(forged, digest);
    ahead[2] = PreverifySign(garbled, digest);
  }).join();
  EXPECT_TRUE(ahead[0]);
  EXPECT_FALSE(ahead[1]);
  EXPECT_FALSE(ahead[2]);
  const uint64_t start = SignaturesVerifiedOnThisThread();
  auto verified = [&] { return SignaturesVerifiedOnThisThread() - start; };
  EXPECT_TRUE(*VerifySign(addr, good, digest));
  EXPECT_EQ(verified(), 0u) << "verified ahead";
  // Verifying ahead never sees an address, so the remembered pass must not spare this check. The
  // mismatch returns before any verification, and the count stays 0.
  EXPECT_TRUE(VerifySign(other_addr, good, digest).status().Is(kErrAddressKeyMismatch));
  EXPECT_FALSE(*VerifySign(addr, forged, digest));
  EXPECT_EQ(verified(), 1u) << "a failure ahead is verified again";
  ForgetPassedSignatures();
  EXPECT_TRUE(*VerifySign(addr, good, digest));
  EXPECT_EQ(verified(), 2u) << "a forgotten pass is verified again";
  // The verification just before stored the pass again, so this call finds it and the count stays
  // at 2.
  EXPECT_TRUE(PreverifySign(good, digest));
  EXPECT_EQ(verified(), 2u) << "a pass remembered is not verified ahead again";
}

}  // namespace
}  // namespace qchain::acl
