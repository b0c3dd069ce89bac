/*
 * Runs the "gm" client, taken from the registry as the node would take it, through signatures,
 * encryption, addresses, key files, mnemonics, multi-party signing and HD keys. Tests hold the
 * client by its interface and go through Full() for operations the interface lacks. Most checks
 * are round trips, but two have an outside reference: a fixed SM3 digest and the openssl command,
 * which must be installed for that test. Key files go to temporary directories. The test on
 * secrets captures stderr, so its failing calls have to run inside the capture.
 */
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

// A registry failure is recorded here but does not stop the calling test, which then gets a null
// pointer.
std::shared_ptr<base::CryptoClient> NewGm() {
  auto c = client::CreateCryptoClient(client::kKindGm);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

// The whole-record client, for the operations outside the node's interface.
GmCryptoClient& Full(const std::shared_ptr<base::CryptoClient>& c) {
  // The reference is borrowed: it is good only while the shared pointer passed in, or a copy of
  // it, keeps the client alive.
  return *dynamic_cast<GmCryptoClient*>(c.get());
}

// SubjectPublicKeyInfo (DER) of an SM2 point, as openssl reads it.
std::string Sm2PublicKeyDer(const PublicKey& key) {
  // The 27 bytes before the two coordinates. One of them is zero, so the string below is built
  // with an explicit length; building it from a plain C string would cut it short there.
  static const unsigned char kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                          0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x81, 0x1c,
                                          0xcf, 0x55, 0x01, 0x82, 0x2d, 0x03, 0x42, 0x00, 0x04};
  // A coordinate with leading zero bytes may come out shorter than 32 bytes, and the DER form has
  // a fixed width. A 31-byte value gets one zero byte in front. The value must not exceed 32
  // bytes, or the subtraction wraps around.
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
  // The leading :: is needed: inside this namespace a plain gm:: means qchain::crypto::gm, not the
  // library's qchain::gm.
  const std::string digest = ::qchain::gm::hash::HashUsingSM3("a transfer");
  auto sig = a->SignECDSA(*ka, digest);
  ASSERT_TRUE(sig.ok()) << sig.status().ToString();
  EXPECT_TRUE(*b->VerifyECDSA(kb->pub, *sig, digest));
  std::string other = digest;
  // Flips a single bit in the last of the 32 digest bytes. Such a well-formed signature over
  // another value must give false, not an error.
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
  // "sig" is no DER signature, yet the error names the curve: the caller learns of the wrong key
  // kind before any complaint about the signature. The 98 filler bytes for decryption below serve
  // the same end.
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
  // An SM2 ciphertext carries a 65-byte curve point and a 32-byte SM3 hash besides the message, so
  // one byte of text gives 65 + 32 + 1 = 98 bytes.
  EXPECT_EQ(cipher->size(), 98u);
  EXPECT_EQ(*gm->DecryptByEcdsaKey(key, *cipher), "x");
  std::string bad = *cipher;
  // The hash inside the ciphertext exposes even one changed bit, so the call fails instead of
  // returning altered text.
  bad.back() ^= 1;
  EXPECT_EQ(gm->DecryptByEcdsaKey(key, bad).status().message(), "Decrypt: failed to decrypt");

  auto env = Full(gm).SignV2ECDSA(key, "digest");
  ASSERT_TRUE(env.ok());
  auto rec = common::UnmarshalEnvelope(*env);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->sig_type, "ECDSA");
  // The verifier wants the signature inside the envelope, so the envelope is opened first and its
  // type checked by the caller.
  EXPECT_TRUE(*Full(gm).VerifyV2ECDSA(key.pub, rec->sig_content, "digest"));
  EXPECT_FALSE(*Full(gm).VerifyV2ECDSA(key.pub, rec->sig_content, "digesT"));
  auto whole = Full(gm).VerifyV2ECDSA(key.pub, *env, "digest");
  // Both an error and a false verdict are accepted for the wrapped form; only a true one would be
  // wrong.
  EXPECT_FALSE(whole.ok() && *whole) << "the content is checked, not the envelope";
}

TEST(GmKindTest, AesKeysAndHashes) {
  auto gm = NewGm();
  GmCryptoClient& c = Full(gm);
  // Ten bytes is not an AES key length. The key is refused rather than padded or hashed to size,
  // unlike the password that the "Harden" calls take.
  auto short_key = c.EncryptByAESKey("text", std::string(10, 'k'));
  EXPECT_FALSE(short_key.ok());
  const std::string key(32, 'k');
  auto cipher = c.EncryptByAESKey("some text", key);
  ASSERT_TRUE(cipher.ok());
  // Nine bytes of text are padded to one 16-byte block. The size leaves no room for an
  // initialization vector or a tag in the output.
  EXPECT_EQ(cipher->size(), 16u);
  EXPECT_EQ(*c.DecryptByAESKey(*cipher, key), "some text");
  EXPECT_EQ(testing::HexEncode(c.HashUsingSM3("abc")),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  EXPECT_EQ(c.HashUsingRipemd160("").size(), 20u);
  EXPECT_EQ(c.HashUsingHmac512("data", "key").size(), 64u);
  PrivateKey k = *c.GenerateKeyBySeed(std::string(1, '\0'));
  // Only the curve is exchanged, and the private number d is carried over.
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
  // Without -rawin, pkeyutl takes the input file as the finished digest. That matches SignECDSA,
  // which signs the value it is given. The stderr output is merged in so that a failure shows what
  // openssl said.
  const std::string verify = "openssl pkeyutl -verify -pubin -keyform DER -inkey " +
                             (dir / "pub.der") + " -in " + (dir / "e.bin") + " -sigfile " +
                             (dir / "sig.der") + " 2>&1";
  // Starts at a failing value, so a run that leaves rc untouched cannot pass for success.
  int rc = -1;
  std::string out = testing::Run(verify, &rc);
  EXPECT_EQ(rc, 0) << out;
  // Hashing the message again with an identity digest is another scheme.
  testing::Run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + (dir / "pub.der") +
                   " -rawin -digest sm3 -in " + (dir / "e.bin") + " -sigfile " + (dir / "sig.der") +
                   " >/dev/null 2>&1",
               &rc);
  EXPECT_NE(rc, 0);

  // The other direction: openssl makes a key, signs the same e and exports its public key. The
  // commands are joined with &&, so rc is 0 only if all three succeeded and the files read below
  // exist.
  testing::Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out " +
                   (dir / "k.pem") + " && openssl pkeyutl -sign -inkey " + (dir / "k.pem") +
                   " -in " + (dir / "e.bin") + " -out " + (dir / "osig.der") +
                   " && openssl pkey -in " + (dir / "k.pem") + " -pubout -outform DER -out " +
                   (dir / "opub.der"),
               &rc);
  ASSERT_EQ(rc, 0);
  std::string spki = testing::ReadFile(dir / "opub.der");
  // 27 prefix bytes plus two 32-byte coordinates make 91. This has to hold before the fixed
  // offsets are used: X starts at 27 and Y at 27 + 32 = 59.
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
  // Nonces depend on this: a nonce used for two messages gives away the signer's private key.
  EXPECT_NE(*k1, *k2);
  ASSERT_TRUE(gm->GenerateEntropy(120).ok());
  // 120 bits are 15 bytes. A request for 100 bits, which is not a whole number of bytes, is
  // refused below.
  EXPECT_EQ(gm->GenerateEntropy(120)->size(), 15u);
  EXPECT_FALSE(gm->GenerateEntropy(100).ok());
  // One more byte after the 15 brings the input to 16 bytes, or 128 bits.
  auto words = gm->GenerateMnemonic(std::string(15, '\7') + '\x20', 2);
  ASSERT_TRUE(words.ok()) << words.status().ToString();
  auto seed = gm->GenerateSeedWithErrorChecking(*words, "pw", 40, 2);
  ASSERT_TRUE(seed.ok()) << seed.status().ToString();
  // The seed has the requested length of 40 bytes, so key_len counts bytes.
  EXPECT_EQ(seed->size(), 40u);
  // "abandon" is itself a word of the English list. The sentence is refused for having 13 words,
  // not for holding an unknown one.
  EXPECT_FALSE(gm->GenerateSeedWithErrorChecking(*words + " abandon", "pw", 40, 2).ok());
}

// A key made from a seed signs, verifies and has an address of version 2 that both address
// checks accept; its JSON texts read back, and the registry picks this kind from them.
TEST(GmKindTest, SeedKeyAddressAndJsonRecords) {
  auto gm = NewGm();
  PrivateKey key = *gm->GenerateKeyBySeed("address seed");
  auto addr = gm->GetAddressFromPublicKey(key.pub);
  ASSERT_TRUE(addr.ok()) << addr.status().ToString();
  auto format = gm->CheckAddressFormat(*addr);
  EXPECT_TRUE(format.ok);
  EXPECT_EQ(format.version, 2);
  auto verified = gm->VerifyAddressUsingPublicKey(*addr, key.pub);
  EXPECT_TRUE(verified.ok);
  EXPECT_EQ(verified.version, 2);
  EXPECT_FALSE(gm->VerifyAddressUsingPublicKey(*addr, gm->GenerateKeyBySeed("x")->pub).ok);
  std::string broken = *addr;
  // Picks a letter that surely differs from the present one, 'b' for an 'a' and 'a' for anything
  // else, so the address is changed whatever it was.
  broken[3] = broken[3] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(gm->CheckAddressFormat(broken).ok);

  std::string priv_json = *gm->GetEcdsaPrivateKeyJsonFormatStr(key);
  std::string pub_json = *gm->GetEcdsaPublicKeyJsonFormatStr(key);
  EXPECT_EQ(*Full(gm).GetEcdsaPublicKeyJsonFormatStrFromPublicKey(key.pub), pub_json);
  // The registry sees only the JSON text here, so the curve name written by the key's own client
  // has to lead back to this kind.
  auto by_priv = client::CreateCryptoClientFromJSONPrivateKey(priv_json);
  auto by_pub = client::CreateCryptoClientFromJSONPublicKey(pub_json);
  ASSERT_TRUE(by_priv.ok() && by_pub.ok());
  EXPECT_NE(dynamic_cast<GmCryptoClient*>(by_priv->get()), nullptr);
  EXPECT_NE(dynamic_cast<GmCryptoClient*>(by_pub->get()), nullptr);
  PrivateKey back = *(*by_priv)->GetEcdsaPrivateKeyFromJsonStr(priv_json);
  EXPECT_EQ(*back.d, *key.d);
  PublicKey pub = *(*by_pub)->GetEcdsaPublicKeyFromJsonStr(pub_json);
  const std::string digest = ::qchain::gm::hash::HashUsingSM3("m");
  // Signs with the private key read from one text and verifies with the public key read from the
  // other, which shows that the two records belong to the same pair.
  EXPECT_TRUE(*gm->VerifyECDSA(pub, *gm->SignECDSA(back, digest), digest));
  EXPECT_TRUE(*gm->VerifyQovarSignature({pub}, *gm->SignECDSA(back, digest), digest));
  // A plain signature with a single listed key proves that key's address, just as an envelope
  // would.
  auto proven = gm->GetAddressesProvenByQovarSignature({pub}, *gm->SignECDSA(back, digest), digest);
  ASSERT_TRUE(proven.ok());
  EXPECT_EQ(*proven, std::vector<std::string>{*addr});

  // The key set's address does not depend on the order of the keys.
  PublicKey other = gm->GenerateKeyBySeed("other")->pub;
  auto set = Full(gm).GetAddressFromPublicKeys({key.pub, other});
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(*Full(gm).GetAddressFromPublicKeys({other, key.pub}), *set);
  EXPECT_TRUE(Full(gm).VerifyAddressUsingPublicKeys(*set, {other, key.pub}).ok);
}

TEST(GmKindTest, KeyDirectoriesAccountsAndPasswordKeys) {
  auto gm = NewGm();
  GmCryptoClient& c = Full(gm);
  testing::TempDir tmp("qcgmkeys");
  const std::string plain = tmp / "plain";
  ASSERT_TRUE(gm->ExportNewAccount(plain).ok());
  auto key = gm->GetEcdsaPrivateKeyFromFile(plain + "/private.key");
  ASSERT_TRUE(key.ok()) << key.status().ToString();
  EXPECT_EQ(key->pub.curve, "SM2-P-256");
  // The three files are compared with one another: the public key and the address must both follow
  // from the private key that was written.
  EXPECT_EQ(*gm->GetEcdsaPublicKeyFromFile(plain + "/public.key")->x, *key->pub.x);
  EXPECT_EQ(testing::ReadFile(plain + "/address"), *gm->GetAddressFromPublicKey(key->pub));

  const std::string with_words = tmp / "words";
  ASSERT_TRUE(gm->ExportNewAccountWithMnemonic(with_words, 2, 1).ok());
  // The saved words alone, with the right language, lead back to the saved address.
  auto restored = gm->RetrieveAccountByMnemonic(testing::ReadFile(with_words + "/mnemonic"), 2);
  ASSERT_TRUE(restored.ok()) << restored.status().ToString();
  EXPECT_EQ(restored->address, testing::ReadFile(with_words + "/address"));
  // Strengths run from 1 to 3, so 4 is the first value above the range.
  EXPECT_EQ(gm->ExportNewAccountWithMnemonic(tmp / "w4", 2, 4).message(),
            "This strength has not been supported yet.");

  auto acc = gm->CreateNewAccountWithMnemonic(2, 2);
  ASSERT_TRUE(acc.ok()) << acc.status().ToString();
  // Equal JSON text, not just an equal address, shows that recovery from the mnemonic is
  // deterministic down to the stored key record.
  EXPECT_EQ(gm->RetrieveAccountByMnemonic(acc->mnemonic, 2)->json_private_key,
            acc->json_private_key);
  const std::string saved = tmp / "saved";
  auto info = gm->RetrieveAccountByMnemonicAndSavePrivKey(saved, 2, acc->mnemonic, "pw");
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  EXPECT_EQ(info->address, acc->address);
  // The decrypted file holds the same JSON text the account carries, so it can be compared
  // directly; the next check parses it and compares d.
  EXPECT_EQ(*gm->GetBinaryEcdsaPrivateKeyFromFile(saved + "/", "pw"), acc->json_private_key);
  EXPECT_EQ(*gm->GetEcdsaPrivateKeyFromFileByPassword(saved + "/", "pw")->d,
            *gm->GetEcdsaPrivateKeyFromJsonStr(acc->json_private_key)->d);
  // Another password fails: mostly on the padding ("password is wrong"), else as JSON.
  EXPECT_FALSE(gm->GetEcdsaPrivateKeyFromFileByPassword(saved + "/", "other").ok());

  auto cloud = gm->EncryptAccount(*acc, "pw");
  ASSERT_TRUE(cloud.ok());
  // The first form returns the decrypted JSON text and the second, below, the parsed key. Both
  // must come from the same encrypted string and password.
  EXPECT_EQ(*c.GetEcdsaPrivateKeyBytesFromEncryptedStringByPassword(
                cloud->json_encrypted_private_key, "pw"),
            acc->json_private_key);
  EXPECT_EQ(
      *c.GetEcdsaPrivateKeyFromEncryptedStringByPassword(cloud->json_encrypted_private_key, "pw")
           ->d,
      *gm->GetEcdsaPrivateKeyFromJsonStr(acc->json_private_key)->d);
  ASSERT_TRUE(c.SaveEncryptedAccountToFile(*cloud, tmp / "cloud").ok());
  EXPECT_EQ(*c.DecryptHardenByAESKey(*c.EncryptHardenByAESKey("hard", "pw"), "pw"), "hard");

  // The saved account is always a simplified-Chinese mnemonic of strength 3 (24 words).
  auto fixed = c.CreateNewAccountAndSaveSecretKey(tmp / "fixed", 2, 1, "pw");
  ASSERT_TRUE(fixed.ok()) << fixed.status().ToString();
  EXPECT_TRUE(gm->RetrieveAccountByMnemonic(fixed->mnemonic, 1).ok());
  // The call asked for language 2, but its words are only valid in language 1. Whoever recovers
  // such an account must pass 1, whatever was passed at creation.
  EXPECT_FALSE(gm->RetrieveAccountByMnemonic(fixed->mnemonic, 2).ok());
  EXPECT_EQ(gm->GenerateSeedWithErrorChecking(fixed->mnemonic, "", 40, 1)->size(), 40u);
  int words = 1;
  // Counts the gaps between words: 23 spaces and the starting 1 make 24. The last character is
  // left out so that a space at the end would not count as another word, and i + 1 < size() stays
  // correct for an empty string, where size() - 1 would wrap.
  for (size_t i = 0; i + 1 < fixed->mnemonic.size(); ++i) words += fixed->mnemonic[i] == ' ';
  EXPECT_EQ(words, 24);
}

// The interactive multi-signature through the client: each signer keeps its own nonce; the
// envelope proves every listed key and no list with a key swapped.
TEST(GmKindTest, MultiSignatureSchnorrRingAndSharing) {
  auto gm = NewGm();
  GmCryptoClient& c = Full(gm);
  std::vector<PrivateKey> privs;
  std::vector<PublicKey> pubs;
  for (const char* s : {"p1", "p2", "p3"}) {
    privs.push_back(*gm->GenerateKeyBySeed(s));
    pubs.push_back(privs.back().pub);
  }
  const std::string msg = ::qchain::gm::hash::HashUsingSM3("multi");
  std::vector<std::string> nonces, ri, si;
  for (const auto& p : pubs) {
    nonces.push_back(*gm->GetRandom32Bytes());
    // Only this public value goes to the other signers. The nonce stays behind in nonces, at the
    // same index as its owner's key.
    ri.push_back(*gm->GetRiUsingRandomBytes(p, nonces.back()));
  }
  std::string r = *gm->GetRUsingAllRi(pubs[0], ri);
  std::string shared = *gm->GetSharedPublicKeyForPublicKeys(pubs);
  for (size_t i = 0; i < privs.size(); ++i) {
    // Needs R and C, so all signers must have shared their Ri before the first partial signature
    // is made.
    auto s = gm->GetSiUsingKCRM(privs[i], nonces[i], shared, r, msg, pubs);
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    si.push_back(*s);
  }
  std::string env = *gm->GenerateMultiSignSignature(*gm->GetSUsingAllSi(si), r);
  // The keys are listed in another order than at signing, and the envelope must still prove them
  // all.
  EXPECT_TRUE(*gm->VerifyQovarSignature({pubs[2], pubs[0], pubs[1]}, env, msg));
  EXPECT_EQ(gm->GetAddressesProvenByQovarSignature(pubs, env, msg)->size(), 3u);
  // VerifyMultiSig takes the S and R record from inside the envelope, while VerifyQovarSignature
  // above takes the whole envelope.
  EXPECT_TRUE(*gm->VerifyMultiSig(pubs, common::UnmarshalEnvelope(env)->sig_content, msg));
  auto swapped = pubs;
  swapped[1] = gm->GenerateKeyBySeed("intruder")->pub;
  auto refused = gm->VerifyQovarSignature(swapped, env, msg);
  EXPECT_FALSE(refused.ok() && *refused);
  // The one-call form has all private keys in one place and must give an envelope that the same
  // check accepts.
  auto one_call = gm->MultiSign(privs, msg);
  ASSERT_TRUE(one_call.ok());
  EXPECT_TRUE(*gm->VerifyQovarSignature(pubs, *one_call, msg));

  auto schnorr = c.SignSchnorr(privs[0], msg);
  ASSERT_TRUE(schnorr.ok());
  EXPECT_TRUE(*gm->VerifyQovarSignature({pubs[0]}, *schnorr, msg));
  EXPECT_TRUE(*c.VerifySchnorr(pubs[0], common::UnmarshalEnvelope(*schnorr)->sig_content, msg));

  auto ring = c.SignSchnorrRing({pubs[1], pubs[2]}, privs[0], msg);
  ASSERT_TRUE(ring.ok()) << ring.status().ToString();
  EXPECT_TRUE(*c.VerifySchnorrRing(pubs, common::UnmarshalEnvelope(*ring)->sig_content, msg));
  auto ring_verdict = gm->VerifyQovarSignature(pubs, *ring, msg);
  // A ring signature shows that one of the members signed without telling which, so no listed key
  // can be held to it. An error is as good as false here.
  EXPECT_FALSE(ring_verdict.ok() && *ring_verdict) << "a ring proves no address";

  auto shares = c.SecretSplit(3, 2, "a secret text");
  ASSERT_TRUE(shares.ok()) << shares.status().ToString();
  // The first and last of three shares, enough for the threshold of two.
  std::map<int, std::string> two = {*shares->begin(), *shares->rbegin()};
  EXPECT_EQ(*c.SecretRetrieve(two), "a secret text");
  std::string key_json = *gm->GetEcdsaPrivateKeyJsonFormatStr(privs[0]);
  auto texts = c.SplitPrivateKey(key_json, 3, 3);
  ASSERT_TRUE(texts.ok()) << texts.status().ToString();
  // Here all three shares are required, and they are handed over as third, first, second to show
  // that the order is free.
  EXPECT_EQ(*c.RetrievePrivateKeyByShares({(*texts)[2], (*texts)[0], (*texts)[1]}), key_json);
}

// HD keys: a message encrypted to a grandchild's public key decrypts from the master key.
TEST(GmKindTest, HdKeysEncryptToAChildDecryptFromAnAncestor) {
  auto gm = NewGm();
  GmCryptoClient& c = Full(gm);
  auto acc = *gm->CreateNewAccountWithMnemonic(2, 1);
  auto master = c.GenerateMasterKeyByMnemonic(acc.mnemonic, 2);
  ASSERT_TRUE(master.ok()) << master.status().ToString();
  auto child = c.GenerateChildKey(*c.GenerateChildKey(*master, 1), 2);
  ASSERT_TRUE(child.ok()) << child.status().ToString();
  auto pub = c.ConvertPrvKeyToPubKey(*child);
  ASSERT_TRUE(pub.ok()) << pub.status().ToString();
  auto cipher = c.EncryptByHdKey(*pub, "to the grandchild");
  ASSERT_TRUE(cipher.ok()) << cipher.status().ToString();
  // The recipient needs no private key of the grandchild: the master key and the grandchild's
  // public key are enough.
  EXPECT_EQ(*c.DecryptByHdKey(*pub, *master, *cipher), "to the grandchild");
  auto other = c.GenerateMasterKeyByMnemonic(gm->CreateNewAccountWithMnemonic(2, 1)->mnemonic, 2);
  auto wrong = c.DecryptByHdKey(*pub, *other, *cipher);
  // An unrelated master key may fail or may yield some other text. What counts is that the message
  // does not appear.
  EXPECT_FALSE(wrong.ok() && *wrong == "to the grandchild");
}

// No error text or log line of the kind shows the private key, password or mnemonic it was
// given.
TEST(GmKindTest, ErrorsAndLogsNeverShowSecrets) {
  auto gm = NewGm();
  GmCryptoClient& c = Full(gm);
  testing::TempDir tmp("qcgmsecret");
  // Fifty digits, long enough that finding them in a message can only mean the key was printed.
  const std::string d = "98765432109876543210987654321098765432109876543210";
  const std::string password = "correct horse battery";
  auto acc = *gm->CreateNewAccountWithMnemonic(2, 1);
  const std::string words = acc.mnemonic;
  const std::string saved = tmp / "saved/";
  ASSERT_TRUE(gm->RetrieveAccountByMnemonicAndSavePrivKey(saved, 2, words, password).ok());
  const std::string cipher = *c.EncryptHardenByAESKey(acc.json_private_key, password);
  // A mnemonic with its last word replaced by another valid word fails its checksum (or, with
  // 1 in 16 chance, gives another account): either way the words stay out of the error.
  std::string bad_words = words.substr(0, words.rfind(' ')) + " zoo";
  ::testing::internal::CaptureStderr();  // the suite's log lines
  // Building this table makes the failing calls, so it has to stand between the start of the
  // capture and its end. Accounts and files are prepared before it to keep their log lines out.
  // Each row names the secrets given to its own call, since those are what its error text could
  // repeat.
  struct Case {
    const char* name;
    Status status;
    std::vector<std::string> secrets;
  } cases[] = {
      {"fractional D",
       gm->GetEcdsaPrivateKeyFromJsonStr(R"({"Curvname":"SM2-P-256","X":1,"Y":2,"D":)" + d + ".5}")
           .status(),
       {d}},
      {"D as text",
       gm->GetEcdsaPrivateKeyFromJsonStr(R"({"Curvname":"SM2-P-256","X":1,"Y":2,"D":")" + d + "\"}")
           .status(),
       {d}},
      {"truncated JSON",
       gm->GetEcdsaPrivateKeyFromJsonStr(R"({"Curvname":"SM2-P-256","D":)" + d).status(),
       {d}},
      {"wrong curve",
       gm->GetEcdsaPrivateKeyFromJsonStr(R"({"Curvname":"P-256","X":1,"Y":2,"D":)" + d + "}")
           .status(),
       {d}},
      {"wrong password",
       gm->GetEcdsaPrivateKeyFromFileByPassword(saved, "wrong " + password).status(),
       {password, acc.json_private_key}},
      {"wrong password string",
       c.GetEcdsaPrivateKeyFromEncryptedStringByPassword(cipher, "not " + password).status(),
       {password, acc.json_private_key}},
      {"bad mnemonic", gm->RetrieveAccountByMnemonic(bad_words, 2).status(), {words, "zoo"}},
      {"bad mnemonic seed",
       gm->GenerateSeedWithErrorChecking(bad_words, password, 40, 2).status(),
       {words, password}},
      {"short AES key",
       c.EncryptByAESKey(words, password.substr(0, 10)).status(),
       {words, password.substr(0, 10)}},
      {"bad shares", c.RetrievePrivateKeyByShares({"zz" + d}).status(), {d}},
  };
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // Without this check the searches below would also pass if nothing had been captured at all.
  EXPECT_NE(logged, "") << "the failures above are logged";
  // The mnemonic is searched for without its last word because the failing calls got the altered
  // sentence: 11 of the 12 words are shared, and the full original would not match even if the
  // altered one were logged.
  for (const std::string& s :
       {d, password, words.substr(0, words.rfind(' ')), acc.json_private_key}) {
    EXPECT_EQ(logged.find(s), std::string::npos) << logged;
  }
  for (const auto& cs : cases) {
    if (cs.status.ok()) {
      // Only the one-in-sixteen mnemonic that still checks out may pass.
      EXPECT_NE(std::string(cs.name).find("mnemonic"), std::string::npos) << cs.name;
      continue;
    }
    for (const auto& s : cs.secrets) {
      // Finding a secret prints the message that held it, which is acceptable only because all
      // keys and passwords here are made for the test.
      EXPECT_EQ(cs.status.message().find(s), std::string::npos)
          << cs.name << ": " << cs.status.message();
    }
  }
}

TEST(GmKindTest, SharedBetweenThreads) {
  auto client = NewGm();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread has its own key and digests but uses the one client, so a shared buffer inside
    // it would show up as a failed verification. Failures are counted atomically and judged after
    // the joins.
    threads.emplace_back([&, t] {
      auto key = *client->GenerateKeyBySeed("thread-" + std::to_string(t));
      for (int i = 0; i < 20; ++i) {
        std::string digest = ::qchain::gm::hash::HashUsingSM3(std::to_string(t * 1000 + i));
        auto sig = client->SignECDSA(key, digest);
        // The order of the test matters: a failed signing is counted without dereferencing its
        // result.
        if (!sig.ok() || !*client->VerifyECDSA(key.pub, *sig, digest)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qchain::crypto::gm
