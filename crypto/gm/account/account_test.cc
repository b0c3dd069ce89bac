/*
 * Compares addresses, key sets and mnemonic accounts with the results of a separate Python script,
 * and checks JSON records, refusals and key directories directly. Keys come from fixed seeds,
 * while new accounts are random and are checked by restoring them from their mnemonic. Several
 * tests change state of the whole process, such as the umask, the working directory, the seed
 * passphrase or the captured stderr, and put it back before an assertion can leave the test.
 */
#include "crypto/gm/account/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "crypto/core/common/errors.h"
#include "crypto/core/testdata/test_util.h"
#include "crypto/gm/base58/base58.h"
#include "crypto/gm/hdwallet/rand/mnemonic.h"
#include "crypto/gm/sign/sign.h"

namespace qchain::gm::account {
namespace {

namespace testing = crypto::testing;
using crypto::math::BigInt;

// The same seed gives the same key, so tests can call this again instead of keeping the key.
EcPrivateKey Key(const std::string& seed) { return *sign::GenerateKeyBySeed(seed); }

// Arguments are appended after a space, so one that contains spaces must bring its own quotes, as
// in the passphrase test.
std::string Py() {
  return testing::Python() + " " + std::string(QCHAIN_SOURCE_DIR) +
         "/crypto/gm/account/account_check.py";
}

// The output keeps its final newline, which is why callers add "\n" to the value they compare. A
// non-zero exit marks the test as failed but does not stop it.
std::string PyOut(const std::string& args) {
  int rc = 0;
  std::string out = testing::Run(Py() + " " + args, &rc);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

TEST(GmAddressTest, MatchesAnIndependentComputation) {
  for (const char* seed : {"a", "b", "c"}) {
    EcPrivateKey k = Key(seed);
    auto addr = GetAddressFromPublicKey(k.pub);
    ASSERT_TRUE(addr.ok()) << addr.status().ToString();
    EXPECT_EQ(PyOut("address " + k.pub.x->ToDecimal() + " " + k.pub.y->ToDecimal() + " 2"),
              *addr + "\n");
    // 1 version byte, 20 bytes of RIPEMD-160 and 4 checksum bytes.
    EXPECT_EQ(base58::Decode(*addr).size(), 25u);
    AddressCheck fmt = CheckAddressFormat(*addr);
    EXPECT_TRUE(fmt.ok);
    EXPECT_EQ(fmt.version, 2);
    AddressCheck v = VerifyAddressUsingPublicKey(*addr, k.pub);
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.version, 2);
    EXPECT_FALSE(VerifyAddressUsingPublicKey(*addr, Key("other").pub).ok);
  }
  // A P-256 key's address made by this suite: version 1, hashing still SM3.
  EcPublicKey p256 = Key("p").pub;
  // Only the name changes. The coordinates are still those of an SM2 key, so this case relies on
  // the address code going by the name without checking the point.
  p256.curve = "P-256";
  std::string a1 = *GetAddressFromPublicKey(p256);
  EXPECT_EQ(PyOut("address " + p256.x->ToDecimal() + " " + p256.y->ToDecimal() + " 1"), a1 + "\n");
  AddressCheck v1 = VerifyAddressUsingPublicKey(a1, p256);
  EXPECT_TRUE(v1.ok);
  EXPECT_EQ(v1.version, 1);
}

TEST(GmAddressTest, FormatCheckTable) {
  std::string good = *GetAddressFromPublicKey(Key("fmt").pub);
  // A default-suite address (double SHA-256 checksum) does not pass this suite's check.
  std::string raw = base58::Decode(good);
  std::string body = raw.substr(0, 21);
  struct Case {
    std::string address;
    bool ok;
  } cases[] = {
      {good, true},
      {"", false},
      {"1", false},
      {"111", false},
      {"l" + good.substr(1), false},  // 'l' is outside the alphabet
      {good + "1", false},
      {std::string(2000, '2'), false},  // longer than any address: refused undecoded
  };
  for (const auto& c : cases) {
    AddressCheck r = CheckAddressFormat(c.address);
    EXPECT_EQ(r.ok, c.ok) << c.address;
    // A refused address must not report a version, even if its first byte could be decoded.
    if (!c.ok) {
      EXPECT_EQ(r.version, 0) << c.address;
    }
  }
  // Changing any character breaks the check.
  const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  for (size_t i = 0; i < good.size(); ++i) {
    std::string changed = good;
    // Puts '6' in place of the character, or '7' where it already is '6', so the text differs at
    // every position.
    changed[i] = changed[i] == alphabet[5] ? alphabet[6] : alphabet[5];
    EXPECT_FALSE(CheckAddressFormat(changed).ok) << i;
  }
}

TEST(GmAddressTest, KeySetsMatchAnIndependentComputation) {
  EcPublicKey a = Key("1").pub, b = Key("2").pub, c = Key("3").pub;
  auto abc = GetAddressFromPublicKeys({a, b, c});
  ASSERT_TRUE(abc.ok());
  EXPECT_EQ(*GetAddressFromPublicKeys({c, a, b}), *abc);
  EXPECT_NE(*GetAddressFromPublicKeys({a, b}), *abc);
  EXPECT_EQ(PyOut("keyset " + a.x->ToDecimal() + " " + a.y->ToDecimal() + " " + b.x->ToDecimal() +
                  " " + b.y->ToDecimal() + " " + c.x->ToDecimal() + " " + c.y->ToDecimal()),
            *abc + "\n");
  EXPECT_TRUE(VerifyAddressUsingPublicKeys(*abc, {b, c, a}).ok);
  EXPECT_EQ(VerifyAddressUsingPublicKeys(*abc, {b, c, a}).version, 2);
  EXPECT_FALSE(VerifyAddressUsingPublicKeys(*abc, {b, c}).ok);

  // Members are ordered by the X texts as text: "19" before "9".
  EcPublicKey small = a, large = b;
  small.x = BigInt::FromInt(9);
  large.x = BigInt::FromInt(19);
  EXPECT_EQ(*GetAddressFromPublicKeys({small, large}) + "\n",
            PyOut("keyset 9 " + small.y->ToDecimal() + " 19 " + large.y->ToDecimal()));

  // Both curves are accepted on their own, so the refusal can only come from mixing them.
  EcPublicKey p256 = b;
  p256.curve = "P-256";
  EXPECT_TRUE(
      GetAddressFromPublicKeys({a, p256}).status().Is(crypto::kErrNotExactTheSameCurveInput));
  // The same empty set is an error for the function returning a Result and a plain false for the
  // one returning a check.
  EXPECT_FALSE(GetAddressFromPublicKeys({}).ok());
  EXPECT_FALSE(VerifyAddressUsingPublicKeys(*abc, {}).ok);
  EcPublicKey k1 = a;
  k1.curve = "secp256k1";
  EXPECT_EQ(GetAddressFromPublicKey(k1).status().message(),
            "This cryptography[secp256k1] has not been supported yet.");
  EcPublicKey no_x = a;
  // A missing coordinate must end in an error, not in a dereferenced null.
  no_x.x.reset();
  EXPECT_FALSE(GetAddressFromPublicKey(no_x).ok());
}

TEST(GmKeyJsonTest, WritesFieldOrderAndReadsOnlySm2) {
  // Made-up small numbers, not a real key pair: the writers copy what they are given, and the
  // expected text can be spelled out.
  EcPrivateKey k;
  k.pub.curve = "SM2-P-256";
  k.pub.x = BigInt::FromInt(1);
  k.pub.y = BigInt::FromInt(2);
  k.d = BigInt::FromInt(3);
  // The numbers are bare JSON numbers, and the order of the members is part of the expected text.
  EXPECT_EQ(*GetEcdsaPrivateKeyJsonFormat(k), R"({"Curvname":"SM2-P-256","X":1,"Y":2,"D":3})");
  EXPECT_EQ(*GetEcdsaPublicKeyJsonFormat(k), R"({"Curvname":"SM2-P-256","X":1,"Y":2})");
  EXPECT_EQ(*GetEcdsaPublicKeyJsonFormatFromPublicKey(k.pub), *GetEcdsaPublicKeyJsonFormat(k));

  EcPrivateKey real = Key("json");
  auto back = GetEcdsaPrivateKeyFromJson(*GetEcdsaPrivateKeyJsonFormat(real));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back->d, *real.d);
  EXPECT_EQ(*back->pub.y, *real.pub.y);

  struct Case {
    const char* name;
    std::string json;
    std::string error;  // "" when accepted
  } cases[] = {
      {"any member case", R"({"curvname":"SM2-P-256","x":7,"Y":8,"Z":[]})", ""},
      {"null stays absent", R"({"Curvname":"SM2-P-256","X":null,"Y":8})", ""},
      {"standard curve", R"({"Curvname":"P-256","X":1,"Y":2})",
       "curve [P-256] is not supported yet."},
      {"curve name case matters", R"({"Curvname":"sm2-p-256","X":1,"Y":2})",
       "curve [sm2-p-256] is not supported yet."},
      {"no curve", R"({"X":1,"Y":2})", "curve [] is not supported yet."},
  };
  // None of these records has a "D", yet the private reader must accept the first two. Success
  // there does not show that a private value was present.
  for (const auto& c : cases) {
    auto pub = GetEcdsaPublicKeyFromJson(c.json);
    auto priv = GetEcdsaPrivateKeyFromJson(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(pub.ok() && priv.ok()) << c.name;
    } else {
      EXPECT_EQ(pub.status().message(), c.error) << c.name;
      EXPECT_EQ(priv.status().message(), c.error) << c.name;
    }
  }
  for (const char* bad : {R"({"Curvname":"SM2-P-256","X":1.5})", "[1]", "not json"}) {
    EXPECT_FALSE(GetEcdsaPublicKeyFromJson(bad).ok()) << bad;
  }
  // A broken key text never comes back in the error.
  std::string d = real.d->ToDecimal();
  std::string text = *GetEcdsaPrivateKeyJsonFormat(real);
  // Three kinds of damage: the closing brace cut off, a stray byte at the end, and "D" given as a
  // string instead of a number.
  for (const std::string& broken : {text.substr(0, text.size() - 1), text + "x",
                                    R"({"Curvname":"SM2-P-256","D":")" + d + "\"}"}) {
    auto r = GetEcdsaPrivateKeyFromJson(broken);
    ASSERT_FALSE(r.ok());
    // Looking for the first 12 digits also catches an error that quotes only the beginning of the
    // key.
    EXPECT_EQ(r.status().message().find(d.substr(0, 12)), std::string::npos);
  }
}

// Covers both word lists at all three strengths. Each new account is first restored from its
// mnemonic by this suite and then derived again by the script, so an error shared by creation and
// restoring still shows.
TEST(GmMnemonicAccountTest, NewAccountRestoresToTheSameKeyAddressAndSeed) {
  for (int language : {rand::kEnglish, rand::kSimplifiedChinese}) {
    for (uint8_t strength : {1, 2, 3}) {
      auto acc = CreateNewAccountWithMnemonic(language, strength, kCryptographyGm);
      ASSERT_TRUE(acc.ok()) << acc.status().ToString();
      size_t words = 0;
      std::istringstream in(acc->mnemonic);
      for (std::string w; in >> w;) ++words;
      EXPECT_EQ(words, strength == 1 ? 12u : strength == 2 ? 18u : 24u);
      // The high nibble of 0x20 is 2, which is kCryptographyGm; the low nibble is expected to be
      // 0.
      EXPECT_EQ(rand::GetEntropyFromMnemonic(acc->mnemonic, language)->back(), '\x20');
      EXPECT_EQ(*GetCryptoByteFromMnemonic(acc->mnemonic, language), kCryptographyGm);
      EXPECT_EQ(acc->entropy_byte.size(), 40u);

      auto again = GenerateAccountByMnemonic(acc->mnemonic, language);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->address, acc->address);
      EXPECT_EQ(again->json_private_key, acc->json_private_key);
      EXPECT_EQ(again->json_public_key, acc->json_public_key);
      EXPECT_EQ(again->entropy_byte, acc->entropy_byte);

      testing::TempDir dir("gm-account");
      // Passing the mnemonic in a file avoids quoting its spaces and Chinese characters on the
      // command line.
      testing::WriteFile(dir / "m", acc->mnemonic);
      std::istringstream py(PyOut("account " + (dir / "m")));
      std::string seed_hex, d, x, y, addr;
      // The script prints these five fields in this order. A field it leaves out stays empty here
      // and fails its comparison.
      py >> seed_hex >> d >> x >> y >> addr;
      EXPECT_EQ(seed_hex, testing::Hex(acc->entropy_byte));
      EXPECT_EQ(addr, acc->address);
      auto key = GetEcdsaPrivateKeyFromJson(acc->json_private_key);
      ASSERT_TRUE(key.ok());
      EXPECT_EQ(key->d->ToDecimal(), d);
      EXPECT_EQ(key->pub.x->ToDecimal(), x);
      EXPECT_EQ(key->pub.y->ToDecimal(), y);
      EXPECT_EQ(key->pub.curve, "SM2-P-256");
    }
  }
}

TEST(GmMnemonicAccountTest, SeedPassphraseSettingChangesTheKey) {
  // 15 bytes plus the tag byte make 16 bytes of entropy, a 12-word mnemonic. Without 0x20 at the
  // end the account would be refused before the passphrase mattered.
  std::string m = *rand::GenerateMnemonic(std::string(15, '\x33') + "\x20", rand::kEnglish);
  auto before = GenerateAccountByMnemonic(m, rand::kEnglish);
  ASSERT_TRUE(before.ok());
  rand::SetSeedPassphrase("our own passphrase");
  auto other = GenerateAccountByMnemonic(m, rand::kEnglish);
  // Restored before the assertion on `other`, because a failing ASSERT returns at once and would
  // leave the changed passphrase to later tests.
  rand::SetSeedPassphrase(rand::kDefaultSeedPassphrase);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->address, before->address);
  testing::TempDir dir("gm-account");
  testing::WriteFile(dir / "m", m);
  std::istringstream py(PyOut("account " + (dir / "m") + " 'our own passphrase'"));
  std::string seed_hex;
  py >> seed_hex;
  // Comparing the seed as well shows that the passphrase is used as the script uses it, not merely
  // that it changes something.
  EXPECT_EQ(seed_hex, testing::Hex(other->entropy_byte));
  // Back at the default, the mnemonic restores the old account.
  EXPECT_EQ(GenerateAccountByMnemonic(m, rand::kEnglish)->address, before->address);
}

TEST(GmMnemonicAccountTest, RefusalsTable) {
  // Gives a mnemonic with a valid checksum whose last entropy byte is the tag, so the tag alone
  // decides the outcome: 0x10 reads as kind 1 and 0x00 as no kind.
  auto tagged = [](uint8_t tag) {
    return *rand::GenerateMnemonic(std::string(15, '\x07') + std::string(1, static_cast<char>(tag)),
                                   rand::kEnglish);
  };
  struct Case {
    const char* name;
    std::string mnemonic;
    std::string error;
  } cases[] = {
      {"standard suite tag", tagged(0x10),
       "Only cryptoGraphy Gm[2] is supported in this version, this cryptoGraphy is [1]."},
      {"no tag", tagged(0x00), "cryptographyByte [] is not valid."},
      {"all-zero entropy", *rand::GenerateMnemonic(std::string(16, '\0'), rand::kEnglish),
       "cryptographyByte [] is not valid."},
      {"bad checksum",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon above",
       crypto::kErrMnemonicChecksumIncorrect.text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GenerateAccountByMnemonic(c.mnemonic, rand::kEnglish).status().message(), c.error)
        << c.name;
  }
  // 0x30 carries kind 3, which neither suite defines. Reading the tag still succeeds, since only
  // making an account judges it.
  EXPECT_EQ(*GetCryptoByteFromMnemonic(tagged(0x30), rand::kEnglish), 3);
  // The values just outside the valid range 1 to 3. The cryptography is right, so the strength
  // must be what is refused.
  for (uint8_t strength : {0, 4}) {
    EXPECT_EQ(CreateNewAccountWithMnemonic(rand::kEnglish, strength, 2).status().message(),
              "This strength has not been supported yet.");
  }
  ::testing::internal::CaptureStderr();
  // The default suite's kind is refused with a log line naming the supported one. Kind 3 further
  // down gets a refusal too but must log nothing.
  auto nist = CreateNewAccountWithMnemonic(rand::kEnglish, 1, kCryptographyNist);
  // Fetching the text also ends the capture, which has to happen before the next CaptureStderr
  // because GoogleTest allows one stderr capture at a time.
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(nist.status().message(), "This cryptography has not been supported yet.");
  EXPECT_NE(log.find("Only cryptoGraphy [Gm] is supported in this version."), std::string::npos);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(CreateNewAccountWithMnemonic(rand::kEnglish, 1, 3)
                  .status()
                  .Is(crypto::kErrCryptographyNotSupported));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(GmKeyDirectoryTest, ExportWritesTheFilesWithOwnerOnlySecrets) {
  testing::TempDir root("gm-keydir");
  // A path without a final slash, one with it, and one whose parent directory does not exist yet.
  for (const std::string& dir : {root / "plain", root / "slash/", root / "new/nested"}) {
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(ExportNewAccountWithMnemonic(dir, rand::kSimplifiedChinese, 1, 2).ok());
    std::string log = ::testing::internal::GetCapturedStderr();
    // Brings the three forms to one prefix, so that file names can be appended.
    std::string d = dir.back() == '/' ? dir : dir + "/";
    EXPECT_EQ(testing::ModeOf(d), 0700u) << d;
    EXPECT_EQ(testing::ModeOf(d + "private.key"), 0600u);
    EXPECT_EQ(testing::ModeOf(d + "mnemonic"), 0600u);
    std::string mnemonic = testing::ReadAll(d + "mnemonic");
    // The export returns no account, so the mnemonic file is the source from which the expected
    // contents of the other files are rebuilt.
    auto acc = GenerateAccountByMnemonic(mnemonic, rand::kSimplifiedChinese);
    ASSERT_TRUE(acc.ok());
    EXPECT_EQ(testing::ReadAll(d + "address"), acc->address);
    EXPECT_EQ(testing::ReadAll(d + "private.key"), acc->json_private_key);
    EXPECT_EQ(testing::ReadAll(d + "public.key"), acc->json_public_key);
    EXPECT_EQ(GetEcdsaPrivateKeyFromFile(d + "private.key")->d->ToDecimal(),
              GetEcdsaPrivateKeyFromJson(acc->json_private_key)->d->ToDecimal());
    EXPECT_EQ(*GetAddressFromPublicKey(*GetEcdsaPublicKeyFromFile(d + "public.key")), acc->address);
    // Nothing secret reaches the log.
    EXPECT_EQ(log.find(mnemonic.substr(0, 3)), std::string::npos) << log;
  }
  // A plain key replaces the files of an existing directory, secrets still owner-only.
  std::string d = root / "plain/";
  // Loosened on purpose: with the file already at 0644, finding 0600 afterwards shows that the
  // export sets the mode on existing files as well as new ones.
  ASSERT_EQ(::chmod((d + "private.key").c_str(), 0644), 0);
  ASSERT_TRUE(ExportNewAccount(root / "plain", Key("plain")).ok());
  EXPECT_EQ(testing::ModeOf(d + "private.key"), 0600u);
  EXPECT_EQ(*GetEcdsaPrivateKeyFromFile(d + "private.key")->d, *Key("plain").d);
  // Refused before anything is written.
  EcPrivateKey foreign = Key("f");
  foreign.pub.curve = "secp256k1";
  EXPECT_FALSE(ExportNewAccount(root / "foreign", foreign).ok());
  // Mode 0 stands for a path that does not exist, so not even the directory was created.
  EXPECT_EQ(testing::ModeOf(root / "foreign"), 0u);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(GetEcdsaPrivateKeyFromFile(root / "missing/private.key").ok());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("does not exist"), std::string::npos);
}

TEST(GmKeyDirectoryTest, ModesHoldWhateverTheUmask) {
  testing::TempDir root("gm-keydir");
  // The two extremes matter most. Mask 0 removes nothing, so secrets stay private only if a narrow
  // mode is asked for; mask 077 would cut a requested 0644 down to 0600, so the public files need
  // their mode set explicitly.
  for (mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}, mode_t{077}}) {
    // The mask appears in decimal, so 022 gives "m18/"; each mask gets a new directory.
    std::string d = root / ("m" + std::to_string(mask) + "/");
    // The umask belongs to the whole process. The status is kept and checked only after the old
    // mask is back, so a failure cannot pass the mask on to later tests.
    const mode_t old = ::umask(mask);
    Status st = ExportNewAccountWithMnemonic(d, rand::kEnglish, 1, 2);
    ::umask(old);
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_EQ(testing::ModeOf(d), 0700u) << "umask " << mask;
    EXPECT_EQ(testing::ModeOf(d + "mnemonic"), 0600u) << "umask " << mask;
    EXPECT_EQ(testing::ModeOf(d + "private.key"), 0600u) << "umask " << mask;
    EXPECT_EQ(testing::ModeOf(d + "public.key"), 0644u) << "umask " << mask;
    EXPECT_EQ(testing::ModeOf(d + "address"), 0644u) << "umask " << mask;
  }
}

TEST(GmKeyDirectoryTest, EmptyPathWritesToTheWorkingDirectory) {
  testing::TempDir root("gm-keydir");
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  Status st = ExportNewAccount("", Key("cwd"));
  // Goes back before the export's status is checked, since a failing ASSERT would otherwise leave
  // later tests running in the temporary directory.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(testing::ModeOf(root / "private.key"), 0600u);
  EXPECT_EQ(testing::ReadAll(root / "address"), *GetAddressFromPublicKey(Key("cwd").pub));
}

}  // namespace
}  // namespace qchain::gm::account
