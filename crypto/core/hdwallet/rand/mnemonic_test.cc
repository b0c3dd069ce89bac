/*
 * Checks the word lists, the conversion between entropy and sentences, the error returned for each
 * kind of bad input, and the seed derivation. Fixed tables pin the format's own checksum, while
 * random round trips cover the five sentence lengths in both languages. Several cases are wrong in
 * two ways at once to fix the order of the checks.
 */
#include "crypto/core/hdwallet/rand/mnemonic.h"

#include <gtest/gtest.h>

#include "crypto/core/common/errors.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/testdata/test_util.h"

namespace qchain::crypto::rand {
namespace {

using testing::Hex;
using testing::Repeat;

// Ends the last word with a newline too, matching the layout of the published list file. The
// language must be a supported one, as the pointer is used without a null test.
std::string Joined(int language) {
  std::string all;
  for (const auto& w : *WordList(language)) all += w + "\n";
  return all;
}

TEST(MnemonicTest, WordListsAreTheStandardOnes) {
  // SHA-256 of the BIP-39 English list file (one word a line, final newline), as published.
  EXPECT_EQ(Hex(hash::HashUsingSha256(Joined(kEnglish))),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  // Spot checks, unlike the full hash above. Indexes 0 and 4 are the two words that the Chinese
  // row of the next test relies on.
  const auto& zh = *WordList(kSimplifiedChinese);
  ASSERT_EQ(zh.size(), 2048u);
  EXPECT_EQ(zh[0], "泊");
  EXPECT_EQ(zh[4], "大");
  EXPECT_EQ(zh[64], "三");
  EXPECT_EQ(zh[2047], "歇");
  EXPECT_EQ(Joined(kSimplifiedChinese).size(), 8192u);  // 2048 × 3 bytes + newlines
  EXPECT_EQ(WordList(3), nullptr);
}

// In 12 words the last one carries 7 entropy bits and 4 checksum bits. A final byte of 0x10
// therefore adds 16 × 16 = 256 to its index, with the checksum adding 0 to 15. In 24 words it
// carries 3 and 8.
TEST(MnemonicTest, EntropyToSentenceTable) {
  struct Case {
    std::string entropy;
    int language;
    std::string sentence;
  } cases[] = {
      {std::string(16, '\0'), kEnglish, Repeat("abandon", 11, "above")},
      {std::string(15, '\0') + "\x10", kEnglish, Repeat("abandon", 11, "camera")},
      {std::string(32, '\0'), kEnglish, Repeat("abandon", 23, "artist")},
      {std::string(16, '\0'), kSimplifiedChinese, Repeat("泊", 11, "大")},
  };
  for (const auto& c : cases) {
    auto s = GenerateMnemonic(c.entropy, c.language);
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    EXPECT_EQ(*s, c.sentence);
    auto back = GetEntropyFromMnemonic(*s, c.language);
    ASSERT_TRUE(back.ok()) << back.status().ToString();
    EXPECT_EQ(*back, c.entropy);  // leading zero bytes kept
  }
}

TEST(MnemonicTest, RandomEntropyRoundTripsInBothLanguages) {
  for (int bits : {120, 152, 184, 216, 248}) {
    auto e = GenerateEntropy(bits);
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e->size(), static_cast<size_t>(bits / 8));
    // Supplies the byte that GenerateEntropy leaves out: 15 + 1 = 16 bytes up to 31 + 1 = 32,
    // giving 12 to 24 words.
    std::string tagged = *e + "\x10";
    for (int lang : {kEnglish, kSimplifiedChinese}) {
      auto s = GenerateMnemonic(tagged, lang);
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(*GetEntropyFromMnemonic(*s, lang), tagged);
    }
  }
}

// "about" is the word standard BIP-39 puts last for zero entropy. Here its index 3 does not match
// the expected 4, so the words are known but the checksum fails. The capitals row shows that words
// are compared with case.
TEST(MnemonicTest, SentenceErrorsTable) {
  std::string valid = Repeat("abandon", 11, "above");
  struct Case {
    const char* name;
    std::string sentence;
    int language;
    std::string error;
  } cases[] = {
      {"wrong checksum word", Repeat("abandon", 11, "about"), kEnglish,
       kErrMnemonicChecksumIncorrect.text},
      {"13 words", Repeat("abandon", 12, "above"), kEnglish, kErrMnemonicNumNotValid.text},
      {"count before language", Repeat("abandon", 12, "above"), 9, kErrMnemonicNumNotValid.text},
      {"unknown language", valid, 9, kErrLanguageNotSupported.text},
      {"capitals", "ABANDON " + Repeat("abandon", 10, "above"), kEnglish,
       "Mnemonic word [at position 1] is not valid."},
      {"english words as chinese", valid, kSimplifiedChinese,
       "Mnemonic word [at position 1] is not valid."},
  };
  for (const auto& c : cases) {
    auto r = GetEntropyFromMnemonic(c.sentence, c.language);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().message(), c.error) << c.name;
  }
  // Refused because 128 + 8 = 136 is no multiple of 32, although GenerateMnemonic takes 128 bits.
  EXPECT_EQ(GenerateEntropy(128).status().message(), kErrInvalidRawEntropyLength.text);
  // Length and language are both wrong; the length error must win.
  EXPECT_EQ(GenerateMnemonic(std::string(17, '\0'), 9).status().message(),
            kErrInvalidEntropyLength.text);
  EXPECT_EQ(GenerateMnemonic(std::string(16, '\0'), 0).status().message(),
            kErrLanguageNotSupported.text);
  EXPECT_EQ(GenerateSeedWithStrengthAndKeyLen(3, 32).status().message(),
            kErrStrengthNotSupported.text);
}

TEST(MnemonicTest, SeedUsesTheSentenceExactlyAsGiven) {
  // The well-known BIP-39 vector checks the PBKDF2 step (its sentence carries the standard
  // checksum, which this format does not use, so it is fed to the derivation directly).
  EXPECT_EQ(Hex(hash::Pbkdf2Sha512(Repeat("abandon", 11, "about"), "mnemonicTREZOR", 2048, 64)),
            "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d182"
            "64c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04");
  std::string s = Repeat("abandon", 11, "above");
  auto seed = GenerateSeedWithErrorChecking(s, "pw", 40, kEnglish);
  ASSERT_TRUE(seed.ok());
  // 40 bytes is shorter than one SHA-512 block of output, so the requested key length is seen to
  // be honoured.
  EXPECT_EQ(*seed, hash::Pbkdf2Sha512(s, "mnemonicpw", 2048, 40));
  // The doubled space and final newline leave the twelve words and the checksum valid, yet the
  // seed must differ because the raw text is hashed.
  std::string spaced = "abandon  " + Repeat("abandon", 10, "above") + "\n";
  auto seed2 = GenerateSeedWithErrorChecking(spaced, "pw", 40, kEnglish);
  ASSERT_TRUE(seed2.ok()) << seed2.status().ToString();
  EXPECT_NE(*seed2, *seed);
  // U+3000 (ideographic space) separates words too.
  std::string zh = Repeat("泊", 11, "大");
  std::string zh_wide = zh;
  // Replaces just the first space, so the sentence mixes both separators.
  zh_wide.replace(zh_wide.find(' '), 1, "\xe3\x80\x80");
  EXPECT_TRUE(GetEntropyFromMnemonic(zh_wide, kSimplifiedChinese).ok());
  auto fresh = GenerateSeedWithStrengthAndKeyLen(2, 32);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->size(), 32u);
  // Two draws of 256 random bits practically never coincide, so equal seeds would mean the entropy
  // was not fresh.
  EXPECT_NE(*fresh, *GenerateSeedWithStrengthAndKeyLen(2, 32));
}

}  // namespace
}  // namespace qchain::crypto::rand
