/*
 * Exercises SM2 extended keys and the string-based key API built on them. The key tests grow their
 * trees from one master made from a constant seed and compare different routes to the same node,
 * such as private derivation followed by Neuter against Neuter followed by public derivation. The
 * API tests start from random mnemonics or JSON texts and carry keys between calls as JSON. One
 * test also compares derived bytes with the output of a Python script, which has to be runnable on
 * the test machine.
 */
#include "crypto/gm/hdwallet/keychain/keychain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "crypto/core/testdata/test_util.h"
#include "crypto/gm/account/account.h"
#include "crypto/gm/base58/base58.h"
#include "crypto/gm/ecies/ecies.h"
#include "crypto/gm/hash/hash.h"
#include "crypto/gm/hdwallet/api/api.h"
#include "crypto/gm/hdwallet/rand/mnemonic.h"
#include "lib/testing/testing.h"
#include "lib/utils/hex.h"

namespace qchain::gm::keychain {
namespace {

using crypto::testing::ExpectSameNode;

// Used as the 32 characters themselves, not as the 16 bytes the hex digits would decode to. The
// derivation test hands the same text to its Python script.
const std::string kSeed = "0123456789abcdef0123456789abcdef";  // 32 bytes

ExtendedKey Master() { return *NewMaster(kSeed, kCryptographySm2); }

// Seeds of 16 and 64 bytes pass while 15 and 65 fail, which pins both ends of the accepted range.
// Only kind 2 yields a key.
TEST(GmKeychainTest, MasterSeedAndKind) {
  struct Case {
    size_t seed_len;
    uint8_t kind;
    // Null means that the case must succeed.
    const ErrorCode* error;
  } cases[] = {
      {15, 2, &kErrInvalidSeedLength},
      {16, 2, nullptr},
      {64, 2, nullptr},
      {65, 2, &kErrInvalidSeedLength},
      {15, 1, &kErrInvalidSeedLength},  // the length is checked first
      {32, 1, &kErrCryptographyNotSupported},
      {32, 3, &kErrCryptographyNotSupported},
  };
  for (const auto& c : cases) {
    Result<ExtendedKey> k = NewMaster(std::string(c.seed_len, 'x'), c.kind);
    if (c.error == nullptr) {
      ASSERT_TRUE(k.ok()) << c.seed_len;
      EXPECT_EQ(k->Key.size(), 32u);
      EXPECT_EQ(k->Cryptography, 2);
      // A master starts its depth-to-index map with one entry, index 0 at depth 0; each derivation
      // adds the next depth.
      EXPECT_EQ(k->AccountNum, (std::map<uint8_t, uint32_t>{{0, 0}}));
    } else {
      EXPECT_TRUE(k.status().Is(*c.error)) << c.seed_len << "/" << int(c.kind);
    }
  }
}

// For indices below kHardenedKeyStart, a holder of the public key alone must reach the same public
// nodes as the holder of the private key. Hardened indices are the exception and need the private
// parent.
TEST(GmKeychainTest, PublicDerivationEqualsNeuteredPrivateChild) {
  ExtendedKey master = Master();
  ExtendedKey pub_master = *master.Neuter();
  // kHardenedKeyStart - 1 is the last index open to public derivation, so it tests the boundary
  // from below.
  for (uint32_t i : {0u, 1u, 7u, kHardenedKeyStart - 1}) {
    ExtendedKey priv_child = *master.Child(i);
    ExpectSameNode(*priv_child.Neuter(), *pub_master.Child(i), "index " + std::to_string(i));
    // One level further, from a public child as well.
    ExtendedKey pub_child = *pub_master.Child(i);
    ExpectSameNode(*(*priv_child.Child(3)).Neuter(), *pub_child.Child(3), "grandchild");
    // The public child's point is the private child's key times G on SM2.
    EXPECT_EQ(*pub_child.ECPublicKey()->x, *priv_child.ECPrivateKey()->pub.x);
  }
  // Below a hardened private child, public derivation agrees again.
  ExtendedKey hardened = *master.Child(kHardenedKeyStart);
  ExpectSameNode(*(*hardened.Child(2)).Neuter(), *(*hardened.Neuter()).Child(2), "hardened+2");
  EXPECT_TRUE(pub_master.Child(kHardenedKeyStart).status().Is(kErrDeriveHardenKeyFromPublicKey));
  // Index 0 and the first hardened index must give different keys, which would fail if the
  // hardened bit were dropped from the derivation input.
  EXPECT_NE(hardened.Key, master.Child(0)->Key);
  EXPECT_EQ(hardened.ChildNum, kHardenedKeyStart);
  // The map is keyed by depth: this child sits at depth 1, and the value is its full index with
  // the hardened offset included.
  EXPECT_EQ(hardened.AccountNum.at(1), kHardenedKeyStart);
  ExpectSameNode(*pub_master.Neuter(), pub_master, "neuter twice");
  // A public key whose point is off the curve derives nothing.
  ExtendedKey off = pub_master;
  // One flipped bit keeps the length unchanged, so the refusal has to come from the point itself
  // and not from a size check.
  off.Key.back() = static_cast<char>(off.Key.back() ^ 1);
  EXPECT_TRUE(off.Child(1).status().Is(kErrWrongPubKeyStr));
}

// Decodes the Base58 text and checks the raw layout: fixed leading bytes, total length, and a
// closing four-byte checksum.
TEST(GmKeychainTest, TextForm) {
  ExtendedKey master = Master();
  struct Case {
    const char* what;
    ExtendedKey key;
    // Counts the decoded bytes with the checksum, so a private key of 83 bytes has 79 bytes under
    // the hash.
    size_t len;
    // The lengths are given explicitly because the prefixes hold zero bytes, at which a plain C
    // string would end. A private master has nine zeros after its four leading bytes; a child of
    // it has its depth, 1, as the fifth byte.
    std::string prefix;
  } cases[] = {
      {"private master", master, 83, std::string("\x04\x20\xB9\x00", 4) + std::string(9, '\0')},
      {"public master", *master.Neuter(), 116, std::string("\x04\x20\xBD\x3A", 4)},
      {"private child", *master.Child(5), 83, std::string("\x04\x20\xB9\x00\x01", 5)},
  };
  for (const auto& c : cases) {
    std::string raw = base58::Decode(c.key.ToString());
    ASSERT_EQ(raw.size(), c.len) << c.what;
    EXPECT_EQ(raw.substr(0, c.prefix.size()), c.prefix) << c.what;
    // The checksum is the first four bytes of a single SM3 over everything before it.
    EXPECT_EQ(raw.substr(raw.size() - 4),
              hash::HashUsingSM3(raw.substr(0, raw.size() - 4)).substr(0, 4))
        << c.what;
  }
}

TEST(GmKeychainTest, JsonForm) {
  ExtendedKey k = Master();
  // Ten levels bring in a two-digit depth. The JSON orders its keys as strings, so "10" comes
  // before "2", unlike the numeric order of the map itself.
  for (uint32_t d = 1; d <= 10; ++d) k = *k.Child(d * 100);
  std::string text = MarshalExtendedKey(k);
  EXPECT_THAT(text,
              ::testing::HasSubstr("\"AccountNum\":{\"0\":0,\"1\":100,\"10\":1000,\"2\":200,"));
  EXPECT_THAT(text, ::testing::EndsWith("\"Cryptography\":2,\"IsPrivate\":true}"));
  Result<ExtendedKey> back = UnmarshalExtendedKey(text);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  ExpectSameNode(*back, k, "round trip");
  // Marshalling again must reproduce the text byte for byte, including the order of the map
  // entries.
  EXPECT_EQ(MarshalExtendedKey(*back), text);
  // A newly made master holds no public key yet, and that is written as null, not as an empty
  // string.
  EXPECT_THAT(MarshalExtendedKey(Master()), ::testing::HasSubstr("\"PubKey\":null"));
}

// Covers the deepest allowed node, the search for a private key from an ancestor, and the errors
// for keys of the wrong sort, length or kind.
TEST(GmKeychainTest, DepthLimitsDescendantsAndKeys) {
  ExtendedKey master = Master();
  ExtendedKey k = master;
  // Each level uses its own depth as index, so the path is 1, 2, 3 up to 254 and a level that is
  // skipped or repeated changes the result.
  for (int d = 1; d <= 254; ++d) k = *k.Child(static_cast<uint32_t>(d));
  EXPECT_EQ(k.Depth, 254);
  k = *k.Child(255);  // depth 254 derives one level
  EXPECT_TRUE(k.Child(0).status().Is(kErrDeriveBeyondMaxDepth));
  // The public node carries the index of each level in AccountNum, which gives the ancestor a path
  // to follow, here 255 steps long.
  Result<ExtendedKey> found = master.CorrespondingPrivateChild(*k.Neuter());
  ASSERT_TRUE(found.ok()) << found.status().ToString();
  EXPECT_EQ(found->Key, k.Key);

  // Two children of one key object, each found again from the parent.
  ExtendedKey a = *master.Child(11), b = *master.Child(12);
  EXPECT_EQ(master.CorrespondingPrivateChild(*a.Neuter())->Key, a.Key);
  EXPECT_EQ(master.CorrespondingPrivateChild(*b.Neuter())->Key, b.Key);

  // A descendant must lie strictly deeper. A key is therefore refused as the ancestor of its own
  // public half, both at depth 1 here and at depth 0 for the master below.
  ExtendedKey child_pub = *a.Neuter();
  EXPECT_TRUE(
      a.CorrespondingPrivateChild(child_pub).status().Is(kErrWrongParamForDerivingPrivateChildKey));
  EXPECT_TRUE(master.CorrespondingPrivateChild(*master.Neuter())
                  .status()
                  .Is(kErrWrongParamForDerivingPrivateChildKey));
  EXPECT_TRUE(child_pub.ECPrivateKey().status().Is(kErrNotPrivExtKey));
  ExtendedKey broken = child_pub;
  broken.Key = broken.Key.substr(1);
  EXPECT_TRUE(broken.ECPublicKey().status().Is(kErrWrongPubKeyStr));
  broken = child_pub;
  // The second byte of a public Key holds the crypto kind, so this changes the kind while the
  // length stays right.
  broken.Key[1] = 1;
  EXPECT_TRUE(broken.ECPublicKey().status().Is(kErrCryptographyNotSupported));
  ExtendedKey wrong_kind = a;
  wrong_kind.Cryptography = 1;
  // With PubKey empty, no public key left from earlier calls can stand in for one computed under
  // the changed kind.
  wrong_kind.PubKey.clear();
  EXPECT_TRUE(wrong_kind.ECPrivateKey().status().Is(kErrCryptographyNotSupported));
  EXPECT_TRUE(wrong_kind.Child(1).status().Is(kErrCryptographyNotSupported));

  crypto::math::EcPrivateKey priv = *a.ECPrivateKey();
  EXPECT_EQ(priv.pub.curve, "SM2-P-256");
  // The private node, its public half and the bare SM2 public key must all lead to one address.
  EXPECT_EQ(*a.Address(), *child_pub.Address());
  EXPECT_EQ(*a.Address(), *account::GetAddressFromPublicKey(priv.pub));
}

TEST(GmKeychainTest, DerivationAgreesWithAnIndependentComputation) {
  ExtendedKey master = Master();
  ExtendedKey normal = *master.Child(9);
  ExtendedKey hardened = *normal.Child(kHardenedKeyStart + 2);
  ExtendedKey public_grandchild = *(*normal.Neuter()).Child(5);
  // Starts as a failure value, so the assertion below cannot pass unless the run sets it to 0.
  int rc = -1;
  std::string got =
      qchain::testing::Run(std::string("/usr/bin/python3 ") + QCHAIN_SOURCE_DIR +
                               "/crypto/gm/hdwallet/keychain/keychain_check.py " + kSeed,
                           &rc);
  ASSERT_EQ(rc, 0);
  // The script receives only the seed, so its own path must match the indices 9, hardened 2 and 5
  // used here. It prints four hex fields separated by spaces, then a newline.
  EXPECT_EQ(got, utils::HexEncode(normal.ParentFP) + " " + utils::HexEncode(normal.Key) + " " +
                     utils::HexEncode(hardened.Key) + " " +
                     utils::HexEncode(public_grandchild.Key) + "\n");
}

// A mnemonic whose tag byte names the given crypto kind.
std::string TaggedMnemonic(uint8_t kind) {
  // 120 bits are 15 bytes; the tag makes 16, the shortest entropy GenerateMnemonic takes, giving
  // 12 words. The kind sits in the high four bits, so kind 2 becomes 0x20.
  std::string entropy = *rand::GenerateEntropy(120);
  entropy.push_back(static_cast<char>(kind << 4));
  return *rand::GenerateMnemonic(entropy, rand::kEnglish);
}

TEST(GmHdApiTest, EncryptToAChildDecryptFromAnAncestor) {
  std::string mnemonic = TaggedMnemonic(2);
  Result<std::string> master = hdapi::GenerateMasterKeyByMnemonic(mnemonic, rand::kEnglish);
  ASSERT_TRUE(master.ok()) << master.status().ToString();
  // The master key comes from the seed of the mnemonic's account key.
  account::ECDSAAccount acc = *account::GenerateAccountByMnemonic(mnemonic, rand::kEnglish);
  EXPECT_EQ(*master, MarshalExtendedKey(*NewMaster(acc.entropy_byte, 2)));

  // The path is hardened, then 4, then 17. Since the first step is hardened, the master can only
  // reach the third level through its private key.
  std::string c1 = *hdapi::GenerateChildKey(*master, kHardenedKeyStart);
  std::string c2 = *hdapi::GenerateChildKey(c1, 4);
  std::string c3 = *hdapi::GenerateChildKey(c2, 17);
  std::string pub3 = *hdapi::ConvertPrvKeyToPubKey(c3);
  const std::string message = "paid by the third-level key";
  Result<std::string> cipher = hdapi::Encrypt(pub3, message);
  ASSERT_TRUE(cipher.ok()) << cipher.status().ToString();
  // The ancestors lie at depths 0, 1 and 2, so Decrypt has three, two and one levels left to
  // derive.
  for (const std::string* ancestor : {&*master, &c1, &c2}) {
    Result<std::string> plain = hdapi::Decrypt(pub3, *ancestor, *cipher);
    ASSERT_TRUE(plain.ok()) << plain.status().ToString();
    EXPECT_EQ(*plain, message);
  }
  // The child's own SM2 key decrypts it too, and a private key encrypts through its point.
  EXPECT_EQ(*ecies::Decrypt(*UnmarshalExtendedKey(c3)->ECPrivateKey(), *cipher), message);
  EXPECT_EQ(*hdapi::Decrypt(pub3, *master, *hdapi::Encrypt(c3, message)), message);
  // Not an ancestor: some other key is derived and the check value fails.
  std::string stranger = *hdapi::GenerateMasterKeyByMnemonic(TaggedMnemonic(2), rand::kEnglish);
  EXPECT_FALSE(hdapi::Decrypt(pub3, stranger, *cipher).ok());
  EXPECT_FALSE(hdapi::Decrypt(pub3, *master, *cipher + "x").ok());
}

TEST(GmHdApiTest, Refusals) {
  EXPECT_TRUE(hdapi::GenerateMasterKeyByMnemonic(TaggedMnemonic(1), rand::kEnglish)
                  .status()
                  .Is(kErrCryptographyNotSupported));
  EXPECT_FALSE(hdapi::GenerateMasterKeyByMnemonic("not a mnemonic", rand::kEnglish).ok());
  EXPECT_FALSE(hdapi::GenerateChildKey("{", 1).ok());
  // These parse as JSON but are not objects, and have an error of their own; the "{" above fails
  // as JSON.
  for (const char* not_object : {"null", "[1]", "3"}) {
    EXPECT_TRUE(hdapi::GenerateChildKey(not_object, 1).status().Is(hdapi::kErrKeyJsonNotObject));
    EXPECT_TRUE(hdapi::ConvertPrvKeyToPubKey(not_object).status().Is(hdapi::kErrKeyJsonNotObject));
  }
  EXPECT_FALSE(hdapi::Encrypt("{\"IsPrivate\":false}", "m").ok());
  // The public key is at depth 0 and the supposed ancestor at depth 1. The expected error concerns
  // the keys, so it must arise before "c" is rejected as a ciphertext.
  std::string master = MarshalExtendedKey(Master());
  std::string child = *hdapi::GenerateChildKey(master, 1);
  // The public key must lie below the ancestor.
  EXPECT_TRUE(hdapi::Decrypt(*hdapi::ConvertPrvKeyToPubKey(master), child, "c")
                  .status()
                  .Is(kErrWrongParamForDerivingPrivateChildKey));
}

}  // namespace
}  // namespace qchain::gm::keychain
