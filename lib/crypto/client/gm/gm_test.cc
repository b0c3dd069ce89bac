#include "lib/crypto/client/gm/gm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/gm/hash/hash.h"
#include "lib/crypto/client/registry.h"
#include "lib/testing/testing.h"

namespace qchain::crypto::gm {
namespace {

using base::PrivateKey;
using base::PublicKey;

std::shared_ptr<base::CryptoClient> NewGm() {
  auto c = client::CreateCryptoClient(client::kKindGm);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

// The whole-record client, for the operations outside the node's interface.
GmCryptoClient& Full(const std::shared_ptr<base::CryptoClient>& c) {
  return *dynamic_cast<GmCryptoClient*>(c.get());
}

// SubjectPublicKeyInfo (DER) of an SM2 point, as openssl reads it.
std::string Sm2PublicKeyDer(const PublicKey& key) {
  static const unsigned char kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x81, 0x1c,
                                          0xcf, 0x55, 0x01, 0x82, 0x2d, 0x03, 0x42, 0x00, 0x04};
  auto pad = [](std::string b) { return std::string(32 - b.size(), '\0') + b; };
  return std::string(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix) +
         pad(key.x->ToBytes()) + pad(key.y->ToBytes());
}

TEST(GmKindTest, EachCreationIsANewClientThatBehavesAlike) {
  auto a = NewGm(), b = NewGm();
  ASSERT_NE(a.get(), b.get());
  ASSERT_NE(dynamic_cast<GmCryptoClient*>(a.get()), nullptr);
  auto ka = a->GenerateKeyBySeed("a seed"), kb = b->GenerateKeyBySeed("a seed");
  ASSERT_TRUE(ka.ok() && kb.ok());
  EXPECT_EQ(ka->pub.curve, "SM2-P-256");
  EXPECT_EQ(*ka->d, *kb->d);
  EXPECT_EQ(*ka->pub.x, *kb->pub.x);
  const std::string digest = ::qchain::gm::hash::HashUsingSM3("a transfer");
  auto sig = a->SignECDSA(*ka, digest);
  ASSERT_TRUE(sig.ok()) << sig.status().ToString();
  EXPECT_TRUE(*b->VerifyECDSA(kb->pub, *sig, digest));
  std::string other = digest;
  other[31] ^= 1;
  EXPECT_FALSE(*b->VerifyECDSA(kb->pub, *sig, other));
  EXPECT_FALSE(*b->VerifyECDSA(b->GenerateKeyBySeed("other")->pub, *sig, digest));
}

// Keys of the default suite are refused by every SM2 operation, naming their curve.
TEST(GmKindTest, KeysOfAnotherCurveAreRefused) {
  auto gm = NewGm();
  auto nist = *client::CreateCryptoClient(client::kKindDefault);
  PrivateKey key = *nist->GenerateKeyBySeed(std::string(32, 'n'));
  const std::string want = "This cryptography curve[P-256] has not been supported yet.";
  EXPECT_EQ(gm->SignECDSA(key, "m").status().message(), want);
  EXPECT_EQ(gm->VerifyECDSA(key.pub, "sig", "m").status().message(), want);
  EXPECT_EQ(gm->EncryptByEcdsaKey(key.pub, "m").status().message(), want);
  EXPECT_EQ(gm->DecryptByEcdsaKey(key, std::string(98, '\4')).status().message(), want);
  EXPECT_EQ(Full(gm).SignV2ECDSA(key, "m").status().message(), want);
}

TEST(GmKindTest, PublicKeyEncryptionAndEnvelopeSignatures) {
  auto gm = NewGm();
  PrivateKey key = *gm->GenerateKeyBySeed("enc");
  auto cipher = gm->EncryptByEcdsaKey(key.pub, "x");
  ASSERT_TRUE(cipher.ok());
  EXPECT_EQ(cipher->size(), 98u);
  EXPECT_EQ(*gm->DecryptByEcdsaKey(key, *cipher), "x");
  std::string bad = *cipher;
  bad.back() ^= 1;
  EXPECT_EQ(gm->DecryptByEcdsaKey(key, bad).status().message(), "Decrypt: failed to decrypt");

  auto env = Full(gm).SignV2ECDSA(key, "digest");
  ASSERT_TRUE(env.ok());
  auto rec = common::UnmarshalEnvelope(*env);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->sig_type, "ECDSA");
  EXPECT_TRUE(*Full(gm).VerifyV2ECDSA(key.pub, rec->sig_content, "digest"));
  EXPECT_FALSE(*Full(gm).VerifyV2ECDSA(key.pub, rec->sig_content, "digesT"));
  auto whole = Full(gm).VerifyV2ECDSA(key.pub, *env, "digest");
  EXPECT_FALSE(whole.ok() && *whole) << "the content is checked, not the envelope";
}

TEST(GmKindTest, AesKeysAndHashes) {
  auto gm = NewGm();
  GmCryptoClient& c = Full(gm);
  auto short_key = c.EncryptByAESKey("text", std::string(10, 'k'));
  EXPECT_FALSE(short_key.ok());
  const std::string key(32, 'k');
  auto cipher = c.EncryptByAESKey("some text", key);
  ASSERT_TRUE(cipher.ok());
  EXPECT_EQ(cipher->size(), 16u);
  EXPECT_EQ(*c.DecryptByAESKey(*cipher, key), "some text");
  EXPECT_EQ(testing::HexEncode(c.HashUsingSM3("abc")),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  EXPECT_EQ(c.HashUsingRipemd160("").size(), 20u);
  EXPECT_EQ(c.HashUsingHmac512("data", "key").size(), 64u);
  PrivateKey k = *c.GenerateKeyBySeed(std::string(1, '\0'));
  PrivateKey secp = c.ChangePrivCurveToS256k1(k);
  EXPECT_EQ(secp.pub.curve, "secp256k1");
  EXPECT_EQ(*secp.d, *k.d);
}

// An independent checker: openssl's SM2 verifies the suite's signatures over the value e as
// given (no identity digest), and the suite verifies openssl's.
TEST(GmKindTest, SignaturesAgreeWithOpenssl) {
  auto gm = NewGm();
  testing::TempDir dir("qcgm");
  PrivateKey key = *gm->GenerateKeyBySeed("openssl");
  const std::string e = ::qchain::gm::hash::HashUsingSM3("block id");
  testing::WriteFile(dir / "pub.der", Sm2PublicKeyDer(key.pub));
  testing::WriteFile(dir / "e.bin", e);
  testing::WriteFile(dir / "sig.der", *gm->SignECDSA(key, e));
  const std::string verify = "openssl pkeyutl -verify -pubin -keyform DER -inkey " +
                             (dir / "pub.der") + " -in " + (dir / "e.bin") + " -sigfile " +
                             (dir / "sig.der") + " 2>&1";
  int rc = -1;
  std::string out = testing::Run(verify, &rc);
  EXPECT_EQ(rc, 0) << out;
  // Hashing the message again with an identity digest is another scheme.
  testing::Run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + (dir / "pub.der") +
                   " -rawin -digest sm3 -in " + (dir / "e.bin") + " -sigfile " + (dir / "sig.der") +
                   " >/dev/null 2>&1",
               &rc);
  EXPECT_NE(rc, 0);

  testing::Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " +
                   (dir / "k.pem") + " && openssl pkeyutl -sign -inkey " + (dir / "k.pem") +
                   " -in " + (dir / "e.bin") + " -out " + (dir / "osig.der") +
                   " && openssl pkey -in " + (dir / "k.pem") + " -pubout -outform DER -out " +
                   (dir / "opub.der"),
               &rc);
  ASSERT_EQ(rc, 0);
  std::string spki = testing::ReadFile(dir / "opub.der");
  ASSERT_EQ(spki.size(), 91u);
  PublicKey theirs;
  theirs.curve = "SM2-P-256";
  theirs.x = math::BigInt::FromBytes(spki.substr(27, 32));
  theirs.y = math::BigInt::FromBytes(spki.substr(59, 32));
  EXPECT_TRUE(*gm->VerifyECDSA(theirs, testing::ReadFile(dir / "osig.der"), e));
}

TEST(GmKindTest, RandomBytesEntropyMnemonicsAndSeeds) {
  auto gm = NewGm();
  auto k1 = gm->GetRandom32Bytes(), k2 = gm->GetRandom32Bytes();
  ASSERT_TRUE(k1.ok() && k2.ok());
  EXPECT_EQ(k1->size(), 32u);
  EXPECT_NE(*k1, *k2);
  ASSERT_TRUE(gm->GenerateEntropy(120).ok());
  EXPECT_EQ(gm->GenerateEntropy(120)->size(), 15u);
  EXPECT_FALSE(gm->GenerateEntropy(100).ok());
  auto words = gm->GenerateMnemonic(std::string(15, '\7') + '\x20', 2);
  ASSERT_TRUE(words.ok()) << words.status().ToString();
  auto seed = gm->GenerateSeedWithErrorChecking(*words, "pw", 40, 2);
  ASSERT_TRUE(seed.ok()) << seed.status().ToString();
  EXPECT_EQ(seed->size(), 40u);
  EXPECT_FALSE(gm->GenerateSeedWithErrorChecking(*words + " abandon", "pw", 40, 2).ok());
}

TEST(GmKindTest, SharedBetweenThreads) {
  auto client = NewGm();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto key = *client->GenerateKeyBySeed("thread-" + std::to_string(t));
      for (int i = 0; i < 20; ++i) {
        std::string digest = ::qchain::gm::hash::HashUsingSM3(std::to_string(t * 1000 + i));
        auto sig = client->SignECDSA(key, digest);
        if (!sig.ok() || !*client->VerifyECDSA(key.pub, *sig, digest)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qchain::crypto::gm
