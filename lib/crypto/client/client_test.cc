/*
 * Checks the kind registry first, then the "default" client it hands out, mostly through round
 * trips: what one call signs, splits, encrypts or saves, another call must verify, join, decrypt
 * or load. The multi-party tests play every signer in one process, so the order of calls stands
 * for the protocol: nonces, then Ri, then R and C, then one partial signature per signer, then
 * their sum in an envelope. Operations outside the CryptoClient interface are reached through a
 * QchainCryptoClient made directly on the stack. Many results are dereferenced unchecked, since an
 * earlier step is expected to have succeeded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/core/testdata/test_util.h"
#include "lib/crypto/client/gm/gm.h"
#include "lib/crypto/client/qchain/eccdefault.h"
#include "lib/crypto/client/registry.h"

namespace qchain::crypto::client {
namespace {

// Names are matched exactly: "Default" fails on case and "default " on its trailing space, and all
// failures share one status code and one text.
TEST(RegistryTest, KindsByName) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"default", true}, {"gm", true}, {"Default", false}, {"schnorr", false},
               {"sm2", false},    {"", false},  {"default ", false}};
  for (const auto& c : cases) {
    auto r = CreateCryptoClient(c.name);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(r.status().Is(kErrGetCryptoClientFail)) << c.name;
      EXPECT_EQ(r.status().message(), "get cryptoClient fail");
    }
  }
  // The text of a kind says nothing of the class behind it, so the dynamic type is checked too.
  // The temporary result owns the client until the comparison ends.
  EXPECT_NE(dynamic_cast<eccdefault::QchainCryptoClient*>(CreateCryptoClient("default")->get()),
            nullptr);
  EXPECT_NE(dynamic_cast<gm::GmCryptoClient*>(CreateCryptoClient("gm")->get()), nullptr);
}

// The two reader functions must pick a kind from the curve name alone. The point (1, 2) lies on
// neither curve, yet the first two rows succeed, so a client being returned says nothing about the
// key being valid. The field name is read in either case, "Curvname" or "curvname". "P-256-SN"
// gets past the curve lookup but has no client, while "secp256k1" already stops at the lookup,
// hence the two error texts.
TEST(RegistryTest, KindsByKeyCurve) {
  struct Case {
    const char* json;
    const char* kind;   // expected client kind, or nullptr
    const char* error;  // expected error text (prefix)
  } cases[] = {
      {R"({"Curvname":"P-256","X":1,"Y":2})", "default", nullptr},
      {R"({"curvname":"SM2-P-256","X":1,"Y":2})", "gm", nullptr},
      {R"({"Curvname":"P-256-SN","X":1,"Y":2})", nullptr, "get cryptoClient fail"},
      {R"({"Curvname":"secp256k1"})", nullptr, "Unknown curve name"},
      {"not json", nullptr, "json: invalid syntax"},
  };
  for (const auto& c : cases) {
    // Both functions have the same signature, so one table covers public and private key text; the
    // private reader does not ask for a "D" either.
    for (auto* f : {&CreateCryptoClientFromJSONPublicKey, &CreateCryptoClientFromJSONPrivateKey}) {
      auto r = (*f)(c.json);
      if (c.kind == nullptr) {
        ASSERT_FALSE(r.ok()) << c.json;
        // rfind with position 0 can match only at the start, which makes this a prefix test: the
        // JSON error may go on with details after the expected words.
        EXPECT_EQ(r.status().message().rfind(c.error, 0), 0u) << r.status().message();
        continue;
      }
      ASSERT_TRUE(r.ok()) << c.json;
      bool is_gm = dynamic_cast<gm::GmCryptoClient*>(r->get()) != nullptr;
      EXPECT_EQ(is_gm, std::string(c.kind) == "gm") << c.json;
    }
  }
}

// Each statement runs in a child process that is expected to abort with the given text on stderr,
// so the registry of the test process itself stays as it was.
TEST(RegistryDeathTest, SecondRegistrationStops) {
  EXPECT_DEATH(Register("default", &eccdefault::GetInstance),
               "crypto: Register called twice for func default");
  EXPECT_DEATH(Register("other", nullptr), "crypto: Register new func is nil");
}

TEST(DefaultClientTest, InstancesAreAlikeAndSignVerifyAddress) {
  auto a = eccdefault::GetInstance(), b = eccdefault::GetInstance();
  // Both pointers are held at once, so different addresses prove two separate objects. From here
  // on one client's output is fed to the other, which works only if neither keeps anything needed
  // from the earlier call.
  EXPECT_NE(a.get(), b.get());
  auto key = a->GenerateKeyBySeed("client-seed");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*b->GenerateKeyBySeed("client-seed")->d, *key->d);
  std::string digest = hash::HashUsingSha256("tx");
  auto sig = a->SignECDSA(*key, digest);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(*b->VerifyECDSA(key->pub, *sig, digest));
  // A bare DER signature is accepted where an envelope could stand, as long as one key is listed.
  EXPECT_TRUE(*b->VerifyQovarSignature({key->pub}, *sig, digest));
  auto addr = a->GetAddressFromPublicKey(key->pub);
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(*b->GetAddressFromPublicKey(key->pub), *addr);
  EXPECT_TRUE(b->VerifyAddressUsingPublicKey(*addr, key->pub).ok);
  auto json = a->GetEcdsaPrivateKeyJsonFormatStr(*key);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*b->GetEcdsaPrivateKeyFromJsonStr(*json)->d, *key->d);
  auto r32 = a->GetRandom32Bytes();
  ASSERT_TRUE(r32.ok());
  EXPECT_EQ(r32->size(), 32u);
  // Well-formed JSON without the key's fields must come back as an error, not as an empty key.
  auto later = a->GetEcdsaPrivateKeyFromJsonStr("{}");
  EXPECT_FALSE(later.ok());
}

TEST(DefaultClientTest, BlsAndMiMCOperationsForward) {
  eccdefault::QchainCryptoClient c;
  EXPECT_EQ(*c.HashUsingDefaultMiMC("abc"), crypto::hash::HashUsingDefaultMiMC("abc"));
  auto kp = c.GenerateBlsKeyPair();
  ASSERT_TRUE(kp.ok());
  auto sig = c.SignBls(kp->first, "m");
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(*c.VerifyBlsSig(kp->second, *sig, "m"));
  EXPECT_FALSE(*c.VerifyBlsSig(kp->second, *sig, "n"));
  auto info = c.ZkpSetupMiMC();
  ASSERT_TRUE(info.ok());
  // The prover needs the pre-image itself, while the verifier below gets only its MiMC hash, the
  // public input of the proof.
  auto proof = c.ZkpProveMiMC(info->r1cs, info->proving_key, "pre-image");
  ASSERT_TRUE(proof.ok());
  EXPECT_TRUE(*c.ZkpVerifyMiMC(*proof, info->verifying_key,
                               crypto::hash::HashUsingDefaultMiMC("pre-image")));
  // A proof checked against the hash of another text gives an error here, unlike the BLS check
  // above, which gives false.
  EXPECT_FALSE(c.ZkpVerifyMiMC(*proof, info->verifying_key, *c.HashUsingDefaultMiMC("x")).ok());
}

TEST(DefaultClientTest, SecretSharingRingAndHdKeys) {
  eccdefault::QchainCryptoClient c;
  // Five shares, any three of which restore the secret. The first, second and last are used, so
  // the shares need not be neighbours.
  auto shares = c.SecretSplit(5, 3, "a secret");
  ASSERT_TRUE(shares.ok()) << shares.status().ToString();
  std::map<int, std::string> three = {*shares->begin(), *std::next(shares->begin()),
                                      *shares->rbegin()};
  EXPECT_EQ(*c.SecretRetrieve(three), "a secret");
  // Two shares are one below the threshold of three. Retrieval still returns a value, since it
  // cannot tell that shares are lacking; the value is just not the secret.
  three.erase(three.begin());
  EXPECT_NE(*c.SecretRetrieve(three), "a secret");

  auto key = c.GenerateKeyBySeed(std::string(32, 's'));
  ASSERT_TRUE(key.ok());
  std::string key_json = *c.GetEcdsaPrivateKeyJsonFormatStr(*key);
  auto texts = c.SplitPrivateKey(key_json, 3, 2);
  ASSERT_TRUE(texts.ok()) << texts.status().ToString();
  // The third and first of three shares meet the threshold of two, given out of order.
  EXPECT_EQ(*c.RetrievePrivateKeyByShares({(*texts)[2], (*texts)[0]}), key_json);

  auto b = c.GenerateKeyBySeed(std::string(32, 'b'));
  auto d = c.GenerateKeyBySeed(std::string(32, 'd'));
  // The signer passes only the other members' keys and its own private key. The verifier lists all
  // three, here in another order, and takes the content of the envelope rather than the envelope.
  auto ring = c.SignSchnorrRing({b->pub, d->pub}, *key, "m");
  ASSERT_TRUE(ring.ok()) << ring.status().ToString();
  auto content = common::UnmarshalEnvelope(*ring)->sig_content;
  EXPECT_TRUE(*c.VerifySchnorrRing({d->pub, key->pub, b->pub}, content, "m"));
  auto verdict = c.VerifyQovarSignature({b->pub, key->pub, d->pub}, *ring, "m");
  EXPECT_FALSE(verdict.ok() && *verdict);  // a ring never vouches for its members

  std::string mnemonic = *c.GenerateMnemonic(std::string(15, '\7') + '\x10', rand::kEnglish);
  auto master = c.GenerateMasterKeyByMnemonic(mnemonic, rand::kEnglish);
  ASSERT_TRUE(master.ok()) << master.status().ToString();
  // Derives index 1 from the master and then index 2 from that child, so the decryption below has
  // to bridge two levels starting from the master key.
  std::string child = *c.GenerateChildKey(*c.GenerateChildKey(*master, 1), 2);
  std::string pub = *c.ConvertPrvKeyToPubKey(child);
  EXPECT_EQ(*c.DecryptByHdKey(pub, *master, *c.EncryptByHdKey(pub, "hd")), "hd");
}

// Distributed key generation for three parties with a threshold of two, followed by a signature
// from parties 1 and 3 alone. The full private key is not put together at any step.
TEST(DefaultClientTest, ThresholdSteps) {
  eccdefault::QchainCryptoClient c;
  std::vector<secret_share::Coefficients> polys;
  std::vector<ecc::Point> points;
  for (int j = 0; j < 3; ++j) {
    polys.push_back(*c.GetPolynomialForSecretShareGenerate(3, 2));
    points.push_back(*c.GetVerifyPointByPolynomial(polys.back()));
  }
  std::vector<math::EcPrivateKey> keys;
  for (int i = 1; i <= 3; ++i) {
    std::vector<math::BigInt> received;
    for (const auto& p : polys) {
      // Party i receives the value at x = i of every party's polynomial. x starts at 1 because the
      // value at 0 is the secret part itself.
      received.push_back(*c.GetSpecifiedSecretShareByPolynomial(p, math::BigInt::FromInt(i)));
    }
    keys.push_back(*c.GetLocalPrivateKeyByShares(received));
  }
  math::EcPublicKey shared = *c.GetSharedPublicKey(points);
  std::string c_enc;
  ASSERT_TRUE(math::EncodePoint(math::P256(), math::Point{*shared.x, *shared.y}, &c_enc));
  std::string k1 = *c.GetRandom32Bytes(), k3 = *c.GetRandom32Bytes();
  std::string r = *c.GetRUsingAllRi(
      shared, {*c.GetRiUsingRandomBytes(shared, k1), *c.GetRiUsingRandomBytes(shared, k3)});
  // The x values must be those of the signing parties, in the order of the index passed to
  // GetXiWithcoef: index 0 goes with keys[0] (x = 1) and index 1 with keys[2] (x = 3). With a
  // threshold of two the joint polynomial f is a line, so f(0) = (3*f(1) - f(3)) / 2 modulo the
  // group order.
  std::vector<math::BigInt> xs = {math::BigInt::FromInt(1), math::BigInt::FromInt(3)};
  std::string s1 = c.GetSiUsingKCRMWithCoef(k1, c_enc, r, "m", *c.GetXiWithcoef(xs, 0, keys[0]));
  std::string s3 = c.GetSiUsingKCRMWithCoef(k3, c_enc, r, "m", *c.GetXiWithcoef(xs, 1, keys[2]));
  std::string env = *c.GenerateTssSignSignature(*c.GetSUsingAllSi({s1, s3}), r);
  EXPECT_TRUE(*c.VerifyTssSig(shared, common::UnmarshalEnvelope(env)->sig_content, "m"));
  EXPECT_TRUE(*c.VerifyQovarSignature({shared}, env, "m"));
  auto local = c.GetLocalShares(3, 2);
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->shares.size(), 3u);
}

TEST(DefaultClientTest, SavedSecretKeyKeepsLanguageAndStrength) {
  eccdefault::QchainCryptoClient c;
  testing::TempDir dir_tmp("qccrypto");
  std::string dir = dir_tmp.path() + "/keys";
  auto info = c.CreateNewAccountAndSaveSecretKey(dir, rand::kEnglish, 1, "pw");
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  EXPECT_TRUE(rand::GetWordsFromValidMnemonicSentence(info->mnemonic, rand::kEnglish).ok());
  // Strength 1 means 12 words; another count would show that the requested strength was not kept.
  EXPECT_EQ(rand::GetWordsFromValidMnemonicSentence(info->mnemonic, rand::kEnglish)->size(), 12u);
  auto k = c.GetEcdsaPrivateKeyFromFileByPassword(dir, "pw");  // no trailing "/"
  ASSERT_TRUE(k.ok()) << k.status().ToString();
  EXPECT_EQ(*c.GetAddressFromPublicKey(k->pub), info->address);
  // Both the directory and the key file must be closed to group and others.
  EXPECT_EQ(testing::ModeOf(dir), 0700u);
  EXPECT_EQ(testing::ModeOf(dir + "/private.key"), 0600u);
  auto secp = c.ChangePrivCurveToS256k1(*c.GenerateKeyBySeed(std::string()));
  EXPECT_EQ(secp.pub.curve, "secp256k1");
  EXPECT_EQ(*secp.d, math::BigInt::FromInt(1));
}

// One client shared by several threads, each signing and verifying with its own key.
TEST(DefaultClientTest, SharedBetweenThreads) {
  auto client = *CreateCryptoClient("default");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; the rest
    // is by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      auto key = *client->GenerateKeyBySeed("thread-" + std::to_string(t));
      auto other = *client->GenerateKeyBySeed("other-" + std::to_string(t));
      for (int i = 0; i < 50; ++i) {
        // Multiplying by 1000 keeps the texts of the threads apart: thread 2 signs "2000" to
        // "2049", thread 3 starts at "3000".
        std::string digest = hash::HashUsingSha256(std::to_string(t * 1000 + i));
        auto sig = client->SignECDSA(key, digest);
        if (!sig.ok() || !*client->VerifyECDSA(key.pub, *sig, digest) ||
            *client->VerifyECDSA(other.pub, *sig, digest)) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(DefaultClientTest, InteractiveMultiSigThroughTheClient) {
  auto client = *CreateCryptoClient("default");
  std::vector<base::PrivateKey> privs;
  std::vector<base::PublicKey> pubs;
  for (const char* s : {"p1", "p2", "p3"}) {
    privs.push_back(*client->GenerateKeyBySeed(s));
    pubs.push_back(privs.back().pub);
  }
  std::string msg = hash::HashUsingSha256("multi");
  std::vector<std::string> nonces, ri, si;
  for (const auto& p : pubs) {
    nonces.push_back(*client->GetRandom32Bytes());
    ri.push_back(*client->GetRiUsingRandomBytes(p, nonces.back()));
  }
  std::string r = *client->GetRUsingAllRi(pubs[0], ri);
  std::string c = *client->GetSharedPublicKeyForPublicKeys(pubs);
  for (size_t i = 0; i < privs.size(); ++i) {
    // nonces[i] must be the one that gave ri[i], and pubs must be the list C was made from, or the
    // sum of the partial signatures does not verify.
    si.push_back(*client->GetSiUsingKCRM(privs[i], nonces[i], c, r, msg, pubs));
  }
  std::string env = *client->GenerateMultiSignSignature(*client->GetSUsingAllSi(si), r);
  EXPECT_TRUE(*client->VerifyQovarSignature(pubs, env, msg));
  auto proven = client->GetAddressesProvenByQovarSignature(pubs, env, msg);
  ASSERT_TRUE(proven.ok());
  ASSERT_EQ(proven->size(), 3u);
  // Addresses come back in the order of the listed keys.
  EXPECT_EQ((*proven)[2], *client->GetAddressFromPublicKey(pubs[2]));
  // The same envelope does not prove a list with one key swapped for another.
  pubs[1] = client->GenerateKeyBySeed("intruder")->pub;
  EXPECT_FALSE(*client->VerifyQovarSignature(pubs, env, msg));
  // The swap leaves an empty list in a successful result, so a caller has to look at the list and
  // not just at ok().
  EXPECT_TRUE(client->GetAddressesProvenByQovarSignature(pubs, env, msg)->empty());
}

}  // namespace
}  // namespace qchain::crypto::client
