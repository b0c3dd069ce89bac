// Mnemonic sentences of the national suite: entropy to words and back with an SM3 checksum,
// and seeds stretched with PBKDF2-HMAC-SHA512. Texts are used exactly as passed (no Unicode
// normalisation). The word lists are the default suite's.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "lib/utils/status.h"

namespace qchain::gm::rand {

// Language codes, the default suite's.
using crypto::rand::kEnglish;
using crypto::rand::kSimplifiedChinese;

// Passphrase under which account and HD master-key seeds are derived from a mnemonic, unless a
// deployment sets its own with SetSeedPassphrase. Mnemonics made under the default restore to
// the same keys only while the default is kept.
inline constexpr char kDefaultSeedPassphrase[] = "quartz lamps ferry!";
// The seed salts and iterations are the default suite's.
using crypto::rand::kFreshSeedSalt;
using crypto::rand::kMnemonicSaltPrefix;
using crypto::rand::kSeedIterations;
// Length of the seed of an account or an HD master key.
inline constexpr size_t kAccountSeedLength = 40;

// The process-wide seed passphrase (kDefaultSeedPassphrase until set). Thread-safe.
std::string SeedPassphrase();
void SetSeedPassphrase(std::string_view passphrase);

// The word list of a language (2048 words), or nullptr for an unsupported code.
const std::vector<std::string>* WordList(int language);
// Word to index for a language, or nullptr for an unsupported code.
const std::unordered_map<std::string, int>* ReversedWordMap(int language);

// bits / 8 random bytes; bits in {120, 152, 184, 216, 248}.
Result<std::string> GenerateEntropy(int bits);
// 16 to 32 bytes (a multiple of 4) of entropy as a sentence of 12 to 24 words; the checksum
// is the top L/4 bits of the second byte of SM3(entropy).
Result<std::string> GenerateMnemonic(std::string_view entropy, int language);
// Splits at runs of Unicode white space and checks the count and every word. An error names
// the position of a bad word, never the word.
Result<std::vector<std::string>> GetWordsFromValidMnemonicSentence(std::string_view sentence,
                                                                   int language);
// The entropy of a valid sentence, as a big-endian number without leading zero bytes (an
// entropy starting with zero bytes comes back shorter; an all-zero one comes back empty).
Result<std::string> GetEntropyFromMnemonic(std::string_view sentence, int language);
// Validates the sentence, then PBKDF2-HMAC-SHA512(sentence as given, "mnemonic" + password,
// 2048 iterations, key_len bytes).
Result<std::string> GenerateSeedWithErrorChecking(std::string_view sentence,
                                                  std::string_view password, size_t key_len,
                                                  int language);
// The 40-byte seed of an account or HD master key: GenerateSeedWithErrorChecking under
// SeedPassphrase().
Result<std::string> GenerateAccountSeed(std::string_view sentence, int language);
// key_len stretched random bytes: strength 0, 1, 2 select 128, 192, 256 bits of fresh entropy
// from the system's cryptographic source. The suite's source of fresh random scalars.
Result<std::string> GenerateSeedWithStrengthAndKeyLen(int strength, size_t key_len);

}  // namespace qchain::gm::rand
