/*
 * Turns entropy into a mnemonic sentence and back under an SM3 checksum, and derives seeds from
 * sentences. Word lists, sentence splitting, random entropy and key stretching are delegated to
 * crypto::rand, while the checksum and the 11-bit packing are done here. Seed derivation passes
 * GetEntropyFromMnemonic down as the validator, so a sentence must satisfy this checksum before it
 * is stretched. The account passphrase is process-wide state behind a mutex, and changing it
 * changes the seeds of later GenerateAccountSeed calls.
 */
#include "crypto/gm/hdwallet/rand/mnemonic.h"

#include <openssl/crypto.h>

#include <cstdint>

#include "crypto/core/common/errors.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/gm/hash/hash.h"
#include "lib/utils/mutex.h"

namespace qchain::gm::rand {
namespace {

using crypto::kErrInvalidEntropyLength;
using crypto::kErrLanguageNotSupported;
using crypto::kErrMnemonicChecksumIncorrect;

// The suites share their word lists and their rules for splitting and checking words, for
// drawing entropy and for seeds; they differ in the checksum hash.

struct Passphrase {
  utils::Mutex mu;
  std::string value GUARDED_BY(mu) = kDefaultSeedPassphrase;
};

// Created on first use and never deleted, so it stays usable while other static objects are being
// destroyed.
Passphrase& ThePassphrase() {
  static Passphrase* p = new Passphrase;
  return *p;
}

// Needs a supported language, because the word list pointer is dereferenced unchecked. emplace
// keeps the first index if a word occurs twice.
std::unordered_map<std::string, int>* BuildReversed(int language) {
  auto* m = new std::unordered_map<std::string, int>;
  const auto& words = *crypto::rand::WordList(language);
  for (size_t i = 0; i < words.size(); ++i) m->emplace(words[i], static_cast<int>(i));
  return m;
}

// The top `count` bits (count <= 8) of the second byte of SM3(entropy).
uint8_t Checksum(std::string_view entropy, size_t count) {
  std::string d = hash::HashUsingSM3(entropy);
  // The inner cast stops a signed char from being sign-extended before the shift. With count 4, a
  // byte of 0xA7 gives 0xA.
  return static_cast<uint8_t>(static_cast<uint8_t>(d[1]) >> (8 - count));
}

// Bit i (from the most significant end) of a big-endian byte string.
bool BitAt(std::string_view bytes, size_t i) {
  // Bit 9, for example, is in byte 1 and is reached by a shift of 6.
  return (static_cast<uint8_t>(bytes[i / 8]) >> (7 - i % 8)) & 1;
}

}  // namespace

std::string SeedPassphrase() {
  Passphrase& p = ThePassphrase();
  utils::MutexLock lock(&p.mu);
  // The copy is made while the lock is held, so the caller's string is unaffected by later
  // changes.
  return p.value;
}

void SetSeedPassphrase(std::string_view passphrase) {
  Passphrase& p = ThePassphrase();
  utils::MutexLock lock(&p.mu);
  p.value.assign(passphrase);
}

const std::vector<std::string>* WordList(int language) { return crypto::rand::WordList(language); }

const std::unordered_map<std::string, int>* ReversedWordMap(int language) {
  // Both maps are built on the first call, whatever language it asks for, and are never freed, so
  // returned pointers stay valid.
  static const auto* zh = BuildReversed(kSimplifiedChinese);
  static const auto* en = BuildReversed(kEnglish);
  if (language == kEnglish) return en;
  if (language == kSimplifiedChinese) return zh;
  return nullptr;
}

// The accepted sizes are each one byte short of what GenerateMnemonic takes: 120 bits give 15
// bytes, and the caller appends a tag byte to reach 16.
Result<std::string> GenerateEntropy(int bits) { return crypto::rand::GenerateEntropy(bits); }

Result<std::string> GenerateMnemonic(std::string_view entropy, int language) {
  size_t bits = entropy.size() * 8;
  if (bits % 32 != 0 || bits < 128 || bits > 256) return Status(kErrInvalidEntropyLength);
  const std::vector<std::string>* list = WordList(language);
  if (list == nullptr) return Status(kErrLanguageNotSupported);
  // One checksum bit per 32 bits of entropy: 4 for 16 bytes, 8 for 32 bytes, so the checksum fits
  // in a uint8_t.
  size_t check_bits = bits / 32;
  uint8_t check = Checksum(entropy, check_bits);
  // The entropy bits followed by the checksum bits, read in 11-bit groups.
  auto bit = [&](size_t i) {
    // Checksum bits are also read from the top: with 128 entropy bits, i = 128 shifts by 3 and i =
    // 131 by 0.
    return i < bits ? BitAt(entropy, i) : ((check >> (check_bits - 1 - (i - bits))) & 1) != 0;
  };
  // Divides evenly, as each 32 bits plus their checksum bit fill three words: 132 / 11 = 12 and
  // 264 / 11 = 24.
  size_t words = (bits + check_bits) / 11;
  std::string out;
  for (size_t w = 0; w < words; ++w) {
    size_t index = 0;
    // Eleven bits give an index from 0 to 2047, which stays inside the 2048-word list.
    for (size_t j = 0; j < 11; ++j) index = (index << 1) | (bit(w * 11 + j) ? 1 : 0);
    if (w) out += ' ';
    out += (*list)[index];
  }
  return out;
}

Result<std::vector<std::string>> GetWordsFromValidMnemonicSentence(std::string_view sentence,
                                                                   int language) {
  return crypto::rand::GetWordsFromValidMnemonicSentence(sentence, language);
}

Result<std::string> GetEntropyFromMnemonic(std::string_view sentence, int language) {
  QC_ASSIGN_OR_RETURN(std::vector<std::string> words,
                      GetWordsFromValidMnemonicSentence(sentence, language));
  const auto* reversed = ReversedWordMap(language);
  if (reversed == nullptr) return Status(kErrLanguageNotSupported);
  size_t total = 11 * words.size();
  // Recovers the split from the word count alone: 12 words are 132 bits, leaving 4 checksum bits
  // and 16 bytes of entropy; 24 words are 264 bits, leaving 8 and 32.
  size_t check_bits = total % 32;
  size_t length = (total - check_bits) / 8;
  std::string entropy(length, '\0');
  uint8_t check = 0;
  size_t pos = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    auto it = reversed->find(words[i]);
    if (it == reversed->end()) {
      return Status::Error("Mnemonic word [at position " + std::to_string(i + 1) +
                           "] is not valid.");
    }
    int index = it->second;
    // pos runs on across word boundaries. In a 12-word sentence the first 11 words supply 121
    // bits, so the last word gives 7 entropy bits and then the 4 checksum bits.
    for (int j = 10; j >= 0; --j, ++pos) {
      bool b = (index >> j) & 1;
      if (pos < length * 8) {
        if (b) entropy[pos / 8] = static_cast<char>(entropy[pos / 8] | (0x80 >> (pos % 8)));
      } else {
        check = static_cast<uint8_t>((check << 1) | (b ? 1 : 0));
      }
    }
  }
  bool ok = Checksum(entropy, check_bits) == check;
  if (ok) {
    // Runs only after the checksum, which covers the full-length entropy. Sixteen bytes that begin
    // with two zeros come back as 14, too short for GenerateMnemonic until the length is restored.
    size_t lead = entropy.find_first_not_of('\0');
    entropy.erase(0, lead == std::string::npos ? entropy.size() : lead);
    return entropy;
  }
  // Wipes the decoded entropy of a rejected sentence; unlike a plain memset, this call is not
  // optimised away.
  OPENSSL_cleanse(entropy.data(), entropy.size());
  return Status(kErrMnemonicChecksumIncorrect);
}

Result<std::string> GenerateSeedWithErrorChecking(std::string_view sentence,
                                                  std::string_view password, size_t key_len,
                                                  int language) {
  return crypto::rand::SeedOfCheckedSentence(GetEntropyFromMnemonic, sentence, password, key_len,
                                             language);
}

Result<std::string> GenerateAccountSeed(std::string_view sentence, int language) {
  // Taken once as a copy, so a concurrent SetSeedPassphrase cannot alter it during the derivation.
  std::string passphrase = SeedPassphrase();
  return GenerateSeedWithErrorChecking(sentence, passphrase, kAccountSeedLength, language);
}

Result<std::string> GenerateSeedWithStrengthAndKeyLen(int strength, size_t key_len) {
  return crypto::rand::GenerateSeedWithStrengthAndKeyLen(strength, key_len);
}

}  // namespace qchain::gm::rand
