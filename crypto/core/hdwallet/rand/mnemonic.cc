/*
 * Converts entropy to word sentences and back, and stretches sentences or fresh entropy into
 * seeds. A sentence is one large number, entropy bits followed by checksum bits, written in base
 * 2048 with one word per digit. GenerateMnemonic splits that number, and GetEntropyFromMnemonic
 * rebuilds it and recomputes the checksum through the shared ChecksumNumber. The checksum comes
 * from the second digest byte, where BIP-39 uses the first, so sentences generally do not pass
 * between the two formats. Seeds are made from the sentence text itself, with the decoded entropy
 * serving just as a validity test.
 */
#include "crypto/core/hdwallet/rand/mnemonic.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <unordered_map>

#include "crypto/common/math/bigint.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/hash/hash.h"

namespace qchain::crypto::rand {

// The word list texts, one word a line, generated from the data files beside this one.
extern const char kEnglishWordListText[];
extern const char kSimplifiedChineseWordListText[];

namespace {

using math::BigInt;

// Both directions of one list: words goes from index to word, reversed from word to index.
struct Language {
  std::vector<std::string> words;
  std::unordered_map<std::string, int> reversed;
};

// Splits on newlines. The text must not end in one, since "a\nb\n" would give a third, empty word.
Language Load(const char* text) {
  Language l;
  std::string_view t(text);
  size_t start = 0;
  while (start <= t.size()) {
    size_t nl = t.find('\n', start);
    if (nl == std::string_view::npos) nl = t.size();
    l.words.emplace_back(t.substr(start, nl - start));
    start = nl + 1;
  }
  for (size_t i = 0; i < l.words.size(); ++i) l.reversed.emplace(l.words[i], static_cast<int>(i));
  return l;
}

// The first call loads both lists, whichever language is asked for. They are never freed, so the
// pointers handed out by WordList stay valid until the process ends.
const Language* Lang(int language) {
  static const Language* en = new Language(Load(kEnglishWordListText));
  static const Language* zh = new Language(Load(kSimplifiedChineseWordListText));
  if (language == kEnglish) return en;
  if (language == kSimplifiedChinese) return zh;
  return nullptr;
}

// Entropy bits followed by the top L/4 bits of the second digest byte.
BigInt ChecksumNumber(std::string_view entropy) {
  std::string d = hash::HashUsingSha256(entropy);
  uint8_t c = static_cast<uint8_t>(d[1]);
  BigInt n = BigInt::FromBytes(entropy);
  // One checksum bit per 4 bytes: 4 bits for 16 bytes, 8 for 32. The input must not exceed 32
  // bytes, because c has no more than 8 bits to give. For 16 zero bytes the digest starts 37 47;
  // the top four bits of 0x47 are 0100, so the number is 4.
  size_t k = entropy.size() / 4;
  BigInt two = BigInt::FromInt(2), one = BigInt::FromInt(1);
  for (size_t i = 0; i < k; ++i) {
    n = n * two;
    if (c & (1u << (7 - i))) n = n + one;
  }
  return n;
}

// Compares whole UTF-8 sequences and sets *len to their byte length, writing it just on a match.
bool IsUnicodeSpaceAt(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    *len = 1;
    return true;
  }
  // Reads 0 past the end, so a sequence cut off at the end of the text does not match.
  auto at = [&](size_t j) { return j < s.size() ? static_cast<unsigned char>(s[j]) : 0; };
  if (c == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) {  // U+0085, U+00A0
    *len = 2;
    return true;
  }
  if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) {  // U+1680
    *len = 3;
    return true;
  }
  if (c == 0xE2 && at(i + 1) == 0x80) {
    unsigned char d = at(i + 2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) {
      *len = 3;
      return true;
    }
  }
  if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) {  // U+205F
    *len = 3;
    return true;
  }
  if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) {  // U+3000
    *len = 3;
    return true;
  }
  return false;
}

// Runs of spaces, and spaces at either end, produce no empty words. Other characters are copied
// byte by byte; this cannot match in the middle of one, as no UTF-8 continuation byte begins a
// space sequence.
std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    if (IsUnicodeSpaceAt(s, i, &len)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      i += len;
      continue;
    }
    cur += s[i++];
    // Stopping here leaves at least 65 words, a count the caller rejects anyway.
    if (out.size() > 64) break;  // far more than any valid sentence; stop early
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

const std::vector<std::string>* WordList(int language) {
  const Language* l = Lang(language);
  return l ? &l->words : nullptr;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Status::Error("random source failed");
  }
  return out;
}

Result<std::string> GenerateEntropy(int bits) {
  // The result is one byte short of a length GenerateMnemonic accepts, leaving room for a byte
  // added by the caller: 120 + 8 = 128.
  if (bits < 120 || bits > 248 || (bits + 8) % 32 != 0) {
    return Status(kErrInvalidRawEntropyLength);
  }
  return RandomBytes(static_cast<size_t>(bits / 8));
}

Result<std::string> GenerateMnemonic(std::string_view entropy, int language) {
  size_t bits = entropy.size() * 8;
  if (bits % 32 != 0 || bits < 128 || bits > 256) return Status(kErrInvalidEntropyLength);
  const Language* l = Lang(language);
  if (l == nullptr) return Status(kErrLanguageNotSupported);
  BigInt n = ChecksumNumber(entropy);
  // 16 bytes give (128 + 4) / 11 = 12 words, and 32 bytes give (256 + 8) / 11 = 24.
  size_t words = (bits + bits / 32) / 11;
  std::vector<const std::string*> picked(words);
  BigInt m = BigInt::FromInt(2048);
  // The lowest 11 bits belong to the last word, so the sentence is filled from the end.
  for (size_t i = words; i-- > 0;) {
    std::string idx = n.Mod(m).ToBytes();
    // Starting at 0 covers a zero remainder, whether its byte string is empty or holds a zero
    // byte.
    int v = 0;
    for (char ch : idx) v = (v << 8) | static_cast<uint8_t>(ch);
    picked[i] = &l->words[static_cast<size_t>(v)];
    n = n.Div(m);
  }
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += *picked[i];
  }
  return out;
}

Result<std::vector<std::string>> GetWordsFromValidMnemonicSentence(std::string_view sentence,
                                                                   int language) {
  std::vector<std::string> words = SplitFields(sentence);
  size_t n = words.size();
  // The count is tested before the language, so a sentence wrong in both ways reports its count.
  if (n != 12 && n != 15 && n != 18 && n != 21 && n != 24) return Status(kErrMnemonicNumNotValid);
  const Language* l = Lang(language);
  if (l == nullptr) return Status(kErrLanguageNotSupported);
  // The sentence is a secret: an error names the position of a bad word, never the word.
  for (size_t i = 0; i < words.size(); ++i) {
    if (!l->reversed.count(words[i])) {
      return Status::Error("Mnemonic word [at position " + std::to_string(i + 1) +
                           "] is not valid.");
    }
  }
  return words;
}

Result<std::string> GetEntropyFromMnemonic(std::string_view sentence, int language) {
  QC_ASSIGN_OR_RETURN(std::vector<std::string> words,
                      GetWordsFromValidMnemonicSentence(sentence, language));
  const Language* l = Lang(language);
  if (l == nullptr) return Status(kErrLanguageNotSupported);
  BigInt b;
  BigInt m = BigInt::FromInt(2048);
  for (size_t i = 0; i < words.size(); ++i) {
    auto it = l->reversed.find(words[i]);
    if (it == l->reversed.end()) {
      return Status::Error("Word `at position " + std::to_string(i + 1) +
                           "` not found in the reversed map");
    }
    b = b * m + BigInt::FromInt(it->second);
  }
  size_t n = words.size();
  // The checksum length: 132 % 32 = 4 bits for 12 words, 264 % 32 = 8 for 24. Dividing by 2^k then
  // drops those bits.
  size_t k = (11 * n) % 32;
  BigInt entropy_num = b.Div(BigInt::FromInt(int64_t{1} << k));
  std::string entropy;
  // Padding restores leading zero bytes that the number cannot hold. The value always fits, since
  // it is below 2^(11n − k).
  entropy_num.ToPaddedBytes((11 * n - k) / 8, &entropy);
  // The entropy bits agree by construction, so a difference can lie only in the checksum.
  if (ChecksumNumber(entropy) != b) return Status(kErrMnemonicChecksumIncorrect);
  return entropy;
}

Result<std::string> GenerateSeedWithErrorChecking(std::string_view sentence,
                                                  std::string_view password, size_t key_len,
                                                  int language) {
  return SeedOfCheckedSentence(GetEntropyFromMnemonic, sentence, password, key_len, language);
}

Result<std::string> SeedOfCheckedSentence(Result<std::string> (*entropy_of)(std::string_view, int),
                                          std::string_view sentence, std::string_view password,
                                          size_t key_len, int language) {
  QC_ASSIGN_OR_RETURN(std::string entropy, entropy_of(sentence, language));
  // Decoding succeeded, which is all the entropy was needed for, so it is wiped before the slow
  // derivation.
  OPENSSL_cleanse(entropy.data(), entropy.size());
  std::string salt = std::string(kMnemonicSaltPrefix) + std::string(password);
  // Uses the raw sentence, not the split words, so an extra space gives another seed.
  return hash::Pbkdf2Sha512(sentence, salt, kSeedIterations, key_len);
}

Result<std::string> GenerateSeedWithStrengthAndKeyLen(int strength, size_t key_len) {
  size_t bits;
  switch (strength) {
    case 0:
      bits = 128;
      break;
    case 1:
      bits = 192;
      break;
    case 2:
      bits = 256;
      break;
    default:
      return Status(kErrStrengthNotSupported);
  }
  QC_ASSIGN_OR_RETURN(std::string entropy, RandomBytes(bits / 8));
  std::string seed = hash::Pbkdf2Sha512(entropy, kFreshSeedSalt, kSeedIterations, key_len);
  // Wiped after the derivation has read it. The caller receives just the seed, from which no
  // sentence can be rebuilt.
  OPENSSL_cleanse(entropy.data(), entropy.size());
  return seed;
}

}  // namespace qchain::crypto::rand
