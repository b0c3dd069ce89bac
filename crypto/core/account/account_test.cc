/*
 * Tests addresses, key records, mnemonic accounts and key directories through the public account
 * functions. Addresses and restored accounts are compared with the results of a separate Python
 * script, so that an error shared by writer and reader here would still show. Keys come from fixed
 * seeds, which lets a test rebuild the expected key at any point, while new mnemonic accounts are
 * random and are checked by restoring them. File tests work in temporary directories and look at
 * modes as well as content.
 */
#include "crypto/core/account/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "crypto/core/common/errors.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/core/sign/sign.h"
#include "crypto/core/testdata/test_util.h"

namespace qchain::crypto::account {
namespace {

using math::BigInt;
using testing::Hex;

// The same seed gives the same key, so a later call with that seed can serve as the expected
// value.
EcPrivateKey Key(const std::string& seed) { return sign::GenerateKeyBySeed(math::P256(), seed); }

// Start of the script's command line; the tests append a subcommand, "address" or "account", and
// its arguments.
std::string Py() { return testing::Python() + " " + testing::Script("independent.py"); }

TEST(AddressTest, MatchesAnIndependentComputation) {
  for (const char* seed : {"a", "b", "c"}) {
    EcPrivateKey k = Key(seed);
    auto addr = GetAddressFromPublicKey(k.pub);
    ASSERT_TRUE(addr.ok());
    // The 25 address bytes begin with version 1, so as a number they lie between 2^192 and 2^193.
    // That range takes exactly 33 Base58 digits.
    EXPECT_EQ(addr->size(), 33u);
    int rc = 0;
    EXPECT_EQ(
        testing::Run(Py() + " address " + k.pub.x->ToDecimal() + " " + k.pub.y->ToDecimal(), &rc),
        *addr + "\n");
    AddressCheck fmt = CheckAddressFormat(*addr);
    EXPECT_TRUE(fmt.ok);
    EXPECT_EQ(fmt.version, 1);
    AddressCheck v = VerifyAddressUsingPublicKey(*addr, k.pub);
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.version, 1);
    // A well-formed address still fails against a different key.
    EXPECT_FALSE(VerifyAddressUsingPublicKey(*addr, Key("other").pub).ok);
  }
}

TEST(AddressTest, FormatCheckTable) {
  std::string good = *GetAddressFromPublicKey(Key("fmt").pub);
  std::string changed = good;
  // Both letters belong to the Base58 alphabet, so the changed text still decodes and it is the
  // checksum that must refuse it.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  // "1", "11" and "111" decode to one, two and three zero bytes, too few to hold the four check
  // bytes. "0" and "l" are not in the Base58 alphabet, so the last two cases fail whether the bad
  // character stands at the end or at the start.
  struct Case {
    std::string address;
    bool ok;
  } cases[] = {
      {good, true},   {changed, false}, {"1", false},        {"11", false},
      {"111", false}, {"", false},      {good + "0", false}, {"l" + good.substr(1), false},
  };
  for (const auto& c : cases) {
    AddressCheck r = CheckAddressFormat(c.address);
    EXPECT_EQ(r.ok, c.ok) << c.address;
    if (!c.ok) {
      // A refused address reports version 0, which no supported curve uses.
      EXPECT_EQ(r.version, 0);
    }
  }
}

TEST(AddressTest, KeySetsAndRefusedKeys) {
  EcPublicKey a = Key("1").pub, b = Key("2").pub, c = Key("3").pub;
  auto abc = GetAddressFromPublicKeys({a, b, c});
  ASSERT_TRUE(abc.ok());
  // Members are sorted before hashing, so the order in which they are listed does not matter,
  // while leaving one out gives another address.
  EXPECT_EQ(*GetAddressFromPublicKeys({c, a, b}), *abc);
  EXPECT_NE(*GetAddressFromPublicKeys({a, b}), *abc);
  EXPECT_TRUE(VerifyAddressUsingPublicKeys(*abc, {b, c, a}).ok);
  // Only the curve's name changes; the coordinates remain those of a P-256 key. That is enough
  // here, because deriving an address looks at the name and the size of the coordinates, not at
  // whether the point lies on the curve.
  EcPublicKey sm2 = b;
  sm2.curve = "SM2-P-256";
  EXPECT_EQ(GetAddressFromPublicKeys({a, sm2}).status().message(),
            "the curve is not same as curve of members");
  EXPECT_FALSE(GetAddressFromPublicKeys({}).ok());
  // SM2 keys get version 2 from this suite's hashing.
  auto v2 = GetAddressFromPublicKey(sm2);
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(CheckAddressFormat(*v2).version, 2);
  // The coordinates stay valid so that the unsupported curve is what gets reported; coordinates
  // are checked before the curve name.
  EcPublicKey k1 = a;
  k1.curve = "secp256k1";
  EXPECT_EQ(GetAddressFromPublicKey(k1).status().message(),
            "This cryptography[secp256k1] has not been supported yet.");
  EcPublicKey no_x = a;
  no_x.x.reset();
  EXPECT_FALSE(GetAddressFromPublicKey(no_x).ok());
}

TEST(KeyJsonTest, WritesFieldOrderAndReadsLeniently) {
  // The small numbers are not a real key. The writers do not check the point, and such values keep
  // the expected text short enough to read.
  EcPrivateKey k;
  k.pub.curve = "P-256";
  k.pub.x = BigInt::FromInt(1);
  k.pub.y = BigInt::FromInt(2);
  k.d = BigInt::FromInt(3);
  EXPECT_EQ(*GetEcdsaPrivateKeyJsonFormat(k), R"({"Curvname":"P-256","X":1,"Y":2,"D":3})");
  EXPECT_EQ(*GetEcdsaPublicKeyJsonFormat(k), R"({"Curvname":"P-256","X":1,"Y":2})");

  EcPrivateKey real = Key("json");
  std::string text = *GetEcdsaPrivateKeyJsonFormat(real);
  auto back = GetEcdsaPrivateKeyFromJson(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back->d, *real.d);
  EXPECT_EQ(*back->pub.x, *real.pub.x);

  // Lenient reading. The big number has 33 digits, more than a 64-bit integer or a double can hold
  // exactly, so it shows that numbers are not passed through either. Missing and null members both
  // leave the coordinate null instead of making it zero.
  struct Case {
    const char* name;
    std::string json;
    std::string x;  // expected X, "-" for absent
  } cases[] = {
      {"any letter case", R"({"curvname":"P-256","x":7,"Y":8})", "7"},
      {"unknown ignored", R"({"Curvname":"P-256","X":7,"Y":8,"Z":[1,{}]})", "7"},
      {"last repeat wins", R"({"Curvname":"P-256","X":7,"x":9,"Y":8})", "9"},
      {"big exact", R"({"Curvname":"P-256","X":123456789012345678901234567890123,"Y":8})",
       "123456789012345678901234567890123"},
      {"missing stays absent", R"({"Curvname":"P-256","Y":8})", "-"},
      {"null stays absent", R"({"Curvname":"P-256","X":null,"Y":8})", "-"},
  };
  for (const auto& c : cases) {
    auto pub = GetEcdsaPublicKeyFromJson(c.json);
    ASSERT_TRUE(pub.ok()) << c.name << ": " << pub.status().ToString();
    EXPECT_EQ(pub->x ? pub->x->ToDecimal() : "-", c.x) << c.name;
  }
  // Leniency ends at the types: a fraction, a quoted number, a record that is not an object, text
  // that is not JSON and a numeric curve name are all refused.
  for (const char* bad : {R"({"Curvname":"P-256","X":1.5})", R"({"Curvname":"P-256","X":"1"})",
                          "[1]", "not json", R"({"Curvname":1})"}) {
    EXPECT_FALSE(GetEcdsaPublicKeyFromJson(bad).ok()) << bad;
  }
  EXPECT_EQ(GetEcdsaPrivateKeyFromJson(R"({"Curvname":"SM2-P-256","X":1,"Y":2,"D":3})")
                .status()
                .message(),
            "curve [SM2-P-256] is not supported yet.");
}

TEST(KeyJsonTest, ErrorsNeverCarryTheSecret) {
  EcPrivateKey real = Key("secret");
  std::string d = real.d->ToDecimal();
  std::string text = *GetEcdsaPrivateKeyJsonFormat(real);
  // Four ways to break a record that holds the real scalar: the closing brace cut off, a stray
  // character after the end, D as a string, and D with a fraction. The first two fail on the
  // syntax, the others on the type of D.
  for (std::string broken :
       {text.substr(0, text.size() - 1), text + "x", R"({"Curvname":"P-256","D":")" + d + "\"}",
        R"({"Curvname":"P-256","D":)" + d + ".5}"}) {
    auto r = GetEcdsaPrivateKeyFromJson(broken);
    ASSERT_FALSE(r.ok());
    // Searching for the first 12 digits also catches a message that quotes only the start of the
    // scalar.
    EXPECT_EQ(r.status().message().find(d.substr(0, 12)), std::string::npos)
        << r.status().message();
  }
}

// The name only labels failure messages.
struct LangCase {
  int language;
  const char* name;
};

TEST(MnemonicAccountTest, RestoresAndMatchesAnIndependentComputation) {
  // Both languages run with each strength, six accounts in all.
  for (LangCase lc :
       {LangCase{rand::kEnglish, "english"}, LangCase{rand::kSimplifiedChinese, "chinese"}}) {
    for (uint8_t strength : {1, 2, 3}) {
      auto acc = CreateNewAccountWithMnemonic(lc.language, strength, kCryptographyNist);
      ASSERT_TRUE(acc.ok()) << acc.status().ToString();
      size_t words = 0;
      std::istringstream in(acc->mnemonic);
      for (std::string w; in >> w;) ++words;
      EXPECT_EQ(words, strength == 1 ? 12u : strength == 2 ? 18u : 24u) << lc.name;
      // Restoring from the words alone must give the same address, key record and seed as creation
      // did.
      auto again = GenerateAccountByMnemonic(acc->mnemonic, lc.language);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->address, acc->address);
      EXPECT_EQ(again->json_private_key, acc->json_private_key);
      EXPECT_EQ(again->entropy_byte, acc->entropy_byte);
      EXPECT_EQ(*GetCryptoByteFromMnemonic(acc->mnemonic, lc.language), kCryptographyNist);

      testing::TempDir dir_tmp("qccrypto");
  std::string dir = dir_tmp.path();
      // The words go to the script through a file, so they need no quoting in the shell command.
      testing::WriteFile(dir + "/m", acc->mnemonic);
      int rc = 0;
      std::istringstream py(testing::Run(Py() + " account " + dir + "/m", &rc));
      std::string seed_hex, d, x, y, addr;
      // The script prints its five results separated by white space, in this order.
      py >> seed_hex >> d >> x >> y >> addr;
      // entropy_byte holds the seed derived from the mnemonic, not the mnemonic's entropy, so the
      // script's seed is what it is compared with.
      EXPECT_EQ(seed_hex, Hex(acc->entropy_byte)) << lc.name;
      EXPECT_EQ(addr, acc->address) << lc.name;
      auto key = GetEcdsaPrivateKeyFromJson(acc->json_private_key);
      ASSERT_TRUE(key.ok());
      EXPECT_EQ(key->d->ToDecimal(), d);
      EXPECT_EQ(key->pub.x->ToDecimal(), x);
      EXPECT_EQ(key->pub.y->ToDecimal(), y);
    }
  }
}

TEST(MnemonicAccountTest, RefusalsTable) {
  // 0 and 4 lie just outside the accepted strengths 1 to 3.
  EXPECT_EQ(CreateNewAccountWithMnemonic(rand::kEnglish, 0, 1).status().message(),
            "This strength has not been supported yet.");
  EXPECT_EQ(CreateNewAccountWithMnemonic(rand::kEnglish, 4, 1).status().message(),
            "This strength has not been supported yet.");
  // Kind 2 is a known kind but belongs to the other suite, so it is refused here even with a valid
  // strength.
  EXPECT_EQ(CreateNewAccountWithMnemonic(rand::kEnglish, 1, 2).status().message(),
            "This cryptography has not been supported yet.");
  // A mnemonic tagged for the SM2 suite, and one without a tag.
  std::string sm2 = *rand::GenerateMnemonic(std::string(15, '\x07') + "\x20", rand::kEnglish);
  EXPECT_EQ(GenerateAccountByMnemonic(sm2, rand::kEnglish).status().message(),
            "Only cryptoGraphy NIST[1] is supported in this version, this cryptoGraphy is [2].");
  // All bytes are zero, so the kind is 0 whether or not leading zero bytes are dropped on the way
  // back.
  std::string untagged = *rand::GenerateMnemonic(std::string(16, '\0'), rand::kEnglish);
  EXPECT_EQ(GenerateAccountByMnemonic(untagged, rand::kEnglish).status().message(),
            "cryptographyByte [] is not valid.");
}

TEST(KeyDirectoryTest, ExportWritesFourFilesWithPrivateModes) {
  testing::TempDir root_tmp("qccrypto");
  std::string root = root_tmp.path();
  // The directory is named once without and once with a trailing slash; both must put the files
  // inside it.
  for (const std::string& dir : {root + "/plain", root + "/slash/"}) {
    ASSERT_TRUE(ExportNewAccountWithMnemonic(dir, rand::kSimplifiedChinese, 1, 1).ok());
    std::string d = dir.back() == '/' ? dir : dir + "/";
    EXPECT_EQ(testing::ModeOf(d), 0700u) << d;
    EXPECT_EQ(testing::ModeOf(d + "private.key"), 0600u);
    EXPECT_EQ(testing::ModeOf(d + "mnemonic"), 0600u);
    // Only the owner's access is checked here; the exact public mode has its own test below.
    EXPECT_EQ(testing::ModeOf(d + "public.key") & 0600u, 0600u);
    std::string mnemonic = testing::ReadAll(d + "mnemonic");
    // The exported words must restore the very account whose other files lie beside them.
    auto acc = GenerateAccountByMnemonic(mnemonic, rand::kSimplifiedChinese);
    ASSERT_TRUE(acc.ok());
    EXPECT_EQ(testing::ReadAll(d + "address"), acc->address);
    EXPECT_EQ(testing::ReadAll(d + "private.key"), acc->json_private_key);
    EXPECT_EQ(testing::ReadAll(d + "public.key"), acc->json_public_key);
    auto k = GetEcdsaPrivateKeyFromFile(d + "private.key");
    ASSERT_TRUE(k.ok());
    // Closes the circle: the key read from disk leads to the address in the address file.
    EXPECT_EQ(*GetAddressFromPublicKey(k->pub), acc->address);
  }
  // A plain key replaces the files of an existing directory, secrets still owner-only.
  std::string d = root + "/plain/";
  ::chmod((d + "private.key").c_str(), 0644);
  // The private key was just opened up to 0644. Export renames a new file over it, so the old mode
  // is not carried over.
  ASSERT_TRUE(ExportNewAccount(d, Key("plain")).ok());
  EXPECT_EQ(testing::ModeOf(d + "private.key"), 0600u);
  EXPECT_EQ(*GetEcdsaPrivateKeyFromFile(d + "private.key")->d, *Key("plain").d);
  EXPECT_FALSE(GetEcdsaPrivateKeyFromFile(root + "/missing/private.key").ok());
}

TEST(KeyDirectoryTest, PublicFilesAre0644WhateverTheUmask) {
  testing::TempDir root_tmp("qccrypto");
  std::string root = root_tmp.path();
  // From no mask to one that clears all group and other bits. Under 077 a file opened with 0644
  // would end up as 0600 if the mode were not set again afterwards.
  const mode_t masks[] = {0, 002, 022, 077};
  for (mode_t mask : masks) {
    std::string d = root + "/m" + std::to_string(mask) + "/";
    // The umask belongs to the whole process, so it is put back right after the export and before
    // any assertion can leave the test.
    const mode_t old = ::umask(mask);
    Status st = ExportNewAccount(d, Key("mask"));
    ::umask(old);
    ASSERT_TRUE(st.ok()) << mask << ": " << st.ToString();
    EXPECT_EQ(testing::ModeOf(d + "public.key"), 0644u) << "umask " << mask;
    EXPECT_EQ(testing::ModeOf(d + "address"), 0644u) << "umask " << mask;
    EXPECT_EQ(testing::ModeOf(d + "private.key"), 0600u) << "umask " << mask;
  }
}

TEST(KeyDirectoryTest, ExistingDirectoryWithWiderModesIsReported) {
  testing::TempDir root_tmp("qccrypto");
  std::string root = root_tmp.path();
  // One bit for group or others is enough to be reported: 0750 & 077 is 050, not zero.
  struct Case {
    mode_t mode;
    bool reported;
  } cases[] = {{0700, false}, {0750, true}, {0755, true}, {0777, true}};
  for (const auto& c : cases) {
    std::string d = root + "/d" + std::to_string(c.mode);
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    // The mode is set by a separate chmod because the umask would narrow the one given to mkdir.
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    ::testing::internal::CaptureStderr();
    Status st = ExportNewAccount(d, Key("wide"));
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_EQ(err.find("wider than 0700") != std::string::npos, c.reported)
        << c.mode << ": " << err;
    EXPECT_EQ(testing::ModeOf(d), c.mode) << "the directory is kept as it is";
  }
}

}  // namespace
}  // namespace qchain::crypto::account
