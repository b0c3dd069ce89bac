/*
 * Checks mnemonic sentences and seeds against fixed values and independent tools. Word lists and
 * sentences are compared with a Python script, and seeds with the openssl command, so both
 * programs must be available. The remaining tests cover the round trip from entropy to words and
 * back, the error reported for each kind of bad input, and the passphrase setting. That setting is
 * shared by the whole process, so the test that changes it puts the default back.
 */
#include "crypto/gm/hdwallet/rand/mnemonic.h"

#include <gtest/gtest.h>

#include <cctype>

#include "crypto/core/common/errors.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/testdata/test_util.h"
#include "crypto/gm/hash/hash.h"
#include "lib/testing/testing.h"

namespace qchain::gm::rand {
namespace {

using qchain::testing::HexEncode;
using qchain::testing::kPython;
std::string Sh(const std::string& cmd, int* rc) { return qchain::testing::Run(cmd, rc); }
using crypto::testing::Repeat;
using crypto::testing::Unhex;
using qchain::testing::TempDir;

// The script has two modes here: "wordlist" compares a file of words, and "sentence" turns hex
// entropies into sentences.
std::string Script() {
  return std::string(QCHAIN_SOURCE_DIR) + "/crypto/gm/hdwallet/rand/mnemonic_check.py";
}

TEST(GmMnemonicTest, EnglishListIsBip39ByteForByte) {
  // Checked against Debian's python3-mnemonic (scripts/install-deps installs it).
  TempDir dir("gm-words");
  std::string joined;
  // Every word ends in a newline, the last one too, which matters for a byte-for-byte comparison.
  for (const auto& w : *WordList(kEnglish)) joined += w + "\n";
  qchain::testing::WriteFile(dir / "english.txt", joined);
  int rc = 0;
  std::string out =
      Sh(std::string(kPython) + " " + Script() + " wordlist " + (dir / "english.txt"), &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "same\n");

  const auto& zh = *WordList(kSimplifiedChinese);
  ASSERT_EQ(zh.size(), 2048u);
  EXPECT_EQ(zh[0], "泊");
  EXPECT_EQ(zh[5], "荆");
  EXPECT_EQ(zh[2047], "歇");
  EXPECT_EQ(ReversedWordMap(kSimplifiedChinese)->at("荆"), 5);
  EXPECT_EQ(ReversedWordMap(kEnglish)->at("zoo"), 2047);
  // The map drops repeated words when it is built, so a full count of 2048 shows that no word
  // occurs twice.
  EXPECT_EQ(ReversedWordMap(kSimplifiedChinese)->size(), 2048u);  // all distinct
  EXPECT_EQ(WordList(3), nullptr);
  EXPECT_EQ(ReversedWordMap(0), nullptr);
}

TEST(GmMnemonicTest, FixedEntropyGivesTheKnownSentences) {
  struct Case {
    std::string entropy_hex;
    std::string sentence;
  } cases[] = {
      // Eleven index-0 words, then the top 4 bits of byte 1 of SM3(16 zero bytes).
      {std::string(32, '0'), Repeat("abandon", 11, "absorb")},
      {std::string(32, 'f'), Repeat("zoo", 11, "wrong")},
      {std::string(64, '0'), Repeat("abandon", 23, "blanket")},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank year wave sausage "
       "wish"},
  };
  // Each value is added with a space in front, so the string serves both as the script's argument
  // list and as the input that is split again below.
  std::string hexes;
  for (const auto& c : cases) {
    auto s = GenerateMnemonic(Unhex(c.entropy_hex), kEnglish);
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    EXPECT_EQ(*s, c.sentence) << c.entropy_hex;
    hexes += " " + c.entropy_hex;
  }
  // The same sentences from an independent implementation (python3-mnemonic's list and
  // hashlib's SM3), plus random entropy of every size.
  for (int bits : {120, 152, 184, 216, 248}) {
    // The extra byte brings the sizes to 16, 20, 24, 28 and 32 bytes, one for each sentence length
    // from 12 to 24 words.
    hexes += " " + HexEncode(*GenerateEntropy(bits) + "\x20");
  }
  int rc = 0;
  std::string out = Sh(std::string(kPython) + " " + Script() + " sentence" + hexes, &rc);
  ASSERT_EQ(rc, 0) << out;
  std::string ours;
  // Starts at 1 to step over the leading space. The last value has no space after it, so its end
  // is the end of the string.
  for (size_t i = 1; i < hexes.size();) {
    size_t end = hexes.find(' ', i);
    if (end == std::string::npos) end = hexes.size();
    // One sentence per line in argument order, to match the script's whole output in a single
    // comparison.
    ours += *GenerateMnemonic(Unhex(hexes.substr(i, end - i)), kEnglish) + "\n";
    i = end + 1;
  }
  EXPECT_EQ(out, ours);

  // Chinese uses the same indices with its own list.
  const auto& zh = *WordList(kSimplifiedChinese);
  // The checksum is taken over the entropy, not over the words, so the closing index found in the
  // English list also selects the closing Chinese word.
  int last = ReversedWordMap(kEnglish)->at("absorb");
  EXPECT_EQ(*GenerateMnemonic(std::string(16, '\0'), kSimplifiedChinese),
            Repeat("泊", 11, zh[static_cast<size_t>(last)]));
}

TEST(GmMnemonicTest, EntropyRoundTripsWithoutLeadingZeroBytes) {
  for (int bits : {120, 152, 184, 216, 248}) {
    std::string e = *GenerateEntropy(bits);
    // A random first byte is zero about once in 256 draws, and decoding would then return fewer
    // bytes and fail the comparison.
    e[0] = '\x5a';                    // a non-zero first byte comes back whole
    std::string tagged = e + "\x20";  // the crypto-kind tag of an SM2 account
    for (int lang : {kEnglish, kSimplifiedChinese}) {
      auto s = GenerateMnemonic(tagged, lang);
      ASSERT_TRUE(s.ok());
      auto back = GetEntropyFromMnemonic(*s, lang);
      ASSERT_TRUE(back.ok()) << back.status().ToString();
      EXPECT_EQ(*back, tagged);
    }
  }
  // 2 + 13 + 1 make 16 bytes, of which the last 14 are expected back.
  std::string leading = std::string(2, '\0') + std::string(13, '\x11') + "\x20";
  EXPECT_EQ(*GetEntropyFromMnemonic(*GenerateMnemonic(leading, kEnglish), kEnglish),
            leading.substr(2));
  // With nothing but zero bytes there is no first non-zero byte to keep, so the result is empty
  // and still a success.
  EXPECT_EQ(*GetEntropyFromMnemonic(Repeat("abandon", 11, "absorb"), kEnglish), "");
}

// Besides the messages, the table fixes the order of the checks: a wrong word count is reported
// ahead of an unknown language, even when both apply.
TEST(GmMnemonicTest, ErrorsTable) {
  std::string valid = Repeat("abandon", 11, "absorb");
  struct Case {
    const char* name;
    std::string sentence;
    int language;
    std::string error;
  } cases[] = {
      // The default suite's checksum word for zero entropy: wrong under SM3.
      {"sha-256 checksum", Repeat("abandon", 11, "above"), kEnglish,
       crypto::kErrMnemonicChecksumIncorrect.text},
      {"13 words", Repeat("abandon", 12, "absorb"), kEnglish, crypto::kErrMnemonicNumNotValid.text},
      {"count before language", Repeat("abandon", 12, "absorb"), 9,
       crypto::kErrMnemonicNumNotValid.text},
      {"unknown language", valid, 9, crypto::kErrLanguageNotSupported.text},
      // Word errors name the position, never the word: the sentence is a secret.
      {"capitals", "ABANDON " + Repeat("abandon", 10, "absorb"), kEnglish,
       "Mnemonic word [at position 1] is not valid."},
      {"english words as chinese", valid, kSimplifiedChinese,
       "Mnemonic word [at position 1] is not valid."},
      {"invalid utf-8", Repeat("abandon", 11, "\xff\xfe"), kEnglish,
       "Mnemonic word [at position 12] is not valid."},
      {"a megabyte of words", Repeat("abandon", 1 << 17, "absorb"), kEnglish,
       crypto::kErrMnemonicNumNotValid.text},
      {"only white space", std::string(1000, ' ') + "\t\n", kEnglish,
       crypto::kErrMnemonicNumNotValid.text},
  };
  for (const auto& c : cases) {
    auto r = GetEntropyFromMnemonic(c.sentence, c.language);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().message(), c.error) << c.name;
    // Seed derivation must refuse the same sentences, so no seed can come from a sentence that
    // fails validation.
    EXPECT_FALSE(GenerateSeedWithErrorChecking(c.sentence, "", 40, c.language).ok()) << c.name;
  }
  // 128 bits are refused as raw entropy because room is left for a tag byte, although 16 bytes are
  // valid for GenerateMnemonic.
  EXPECT_EQ(GenerateEntropy(128).status().message(), crypto::kErrInvalidRawEntropyLength.text);
  EXPECT_EQ(GenerateEntropy(120)->size(), 15u);
  // Both the length and the language are wrong here, and the length is the one reported.
  EXPECT_EQ(GenerateMnemonic(std::string(15, '\0'), 9).status().message(),
            crypto::kErrInvalidEntropyLength.text);
  EXPECT_EQ(GenerateMnemonic(std::string(16, '\0'), 0).status().message(),
            crypto::kErrLanguageNotSupported.text);
  EXPECT_EQ(GenerateSeedWithStrengthAndKeyLen(3, 32).status().message(),
            crypto::kErrStrengthNotSupported.text);

  // Changing one word breaks the 4-bit checksum about 15 times in 16.
  const auto& en = *WordList(kEnglish);
  int accepted = 0;
  // Only the last word varies, over indices 0 to 255. Its low 4 bits are the checksum and the 4
  // bits above them end the entropy, which gives 16 endings with 16 checksums each.
  for (size_t i = 0; i < 256; ++i) {
    if (GetEntropyFromMnemonic(Repeat("abandon", 11, en[i]), kEnglish).ok()) ++accepted;
  }
  EXPECT_EQ(accepted, 16);  // exactly one checksum fits each of the 16 entropy endings
}

// Recomputes each seed with the openssl command, from the exact bytes of the sentence and with
// "mnemonic" plus the password as salt.
TEST(GmMnemonicTest, SeedIsPbkdf2OfTheSentenceAsGiven) {
  struct Case {
    std::string sentence;
    std::string password;
    int language;
  } cases[] = {
      {Repeat("abandon", 11, "absorb"), "", kEnglish},
      {Repeat("abandon", 11, "absorb"), kDefaultSeedPassphrase, kEnglish},
      // Tabs and doubled spaces validate alike but change the seed.
      {"abandon\tabandon  " + Repeat("abandon", 9, "absorb") + "\n", "pw", kEnglish},
      {*GenerateMnemonic(std::string(15, '\x42') + "\x20", kSimplifiedChinese), "密码",
       kSimplifiedChinese},
  };
  std::string previous;
  for (const auto& c : cases) {
    auto seed = GenerateSeedWithErrorChecking(c.sentence, c.password, 40, c.language);
    ASSERT_TRUE(seed.ok()) << seed.status().ToString();
    // Sentence and password go in as hex so that tabs, newlines and Chinese characters reach
    // openssl unchanged by the shell.
    std::string cmd =
        "openssl kdf -keylen 40 -kdfopt digest:SHA512 -kdfopt hexpass:" + HexEncode(c.sentence) +
        " -kdfopt hexsalt:" + HexEncode("mnemonic" + c.password) + " -kdfopt iter:2048 PBKDF2";
    int rc = 0;
    std::string out = Sh(cmd, &rc);
    ASSERT_EQ(rc, 0) << out;
    std::string hex;
    // Keeps only the hex digits of the output and lowers their case, since openssl prints capitals
    // separated by colons.
    for (char ch : out) {
      if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
    }
    EXPECT_EQ(HexEncode(*seed), hex) << c.sentence;
    // Neighbouring cases differ in password, white space or language, so equal seeds would mean
    // that one of these was ignored.
    EXPECT_NE(*seed, previous);
    previous = *seed;
  }
  auto fresh = GenerateSeedWithStrengthAndKeyLen(2, 64);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->size(), 64u);
  // Two calls with the same arguments must differ, as each one draws new entropy.
  EXPECT_NE(*fresh, *GenerateSeedWithStrengthAndKeyLen(2, 64));
  EXPECT_EQ(GenerateSeedWithStrengthAndKeyLen(0, 32)->size(), 32u);
}

TEST(GmMnemonicTest, AccountSeedFollowsThePassphraseSetting) {
  std::string s = Repeat("abandon", 11, "absorb");
  // Spelled out instead of using the constant, so an edit to the default fails here; such an edit
  // would change the keys restored from existing mnemonics.
  EXPECT_EQ(SeedPassphrase(), "quartz lamps ferry!");
  auto seed = GenerateAccountSeed(s, kEnglish);
  ASSERT_TRUE(seed.ok());
  // The prefix and the passphrase are joined with no separator to form the salt.
  EXPECT_EQ(*seed, crypto::hash::Pbkdf2Sha512(s, "mnemonicquartz lamps ferry!", 2048, 40));
  SetSeedPassphrase("a deployment's own");
  EXPECT_EQ(*GenerateAccountSeed(s, kEnglish),
            crypto::hash::Pbkdf2Sha512(s, "mnemonica deployment's own", 2048, 40));
  // Restores the shared setting for later tests in this process; the check below also shows that
  // the default gives the first seed again.
  SetSeedPassphrase(kDefaultSeedPassphrase);
  EXPECT_EQ(*GenerateAccountSeed(s, kEnglish), *seed);
}

}  // namespace
}  // namespace qchain::gm::rand
