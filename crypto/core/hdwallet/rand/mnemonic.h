// Mnemonic sentences: entropy to words and back, and seeds stretched with PBKDF2-HMAC-SHA512.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/utils/status.h"

namespace qchain::crypto::rand {

// Language codes.
inline constexpr int kSimplifiedChinese = 1;
inline constexpr int kEnglish = 2;

// Passphrase under which account and HD master-key seeds are derived from a mnemonic.
inline constexpr char kAccountSeedPassphrase[] = "quartz lamps ferry!";
// Salt prefix of a sentence seed.
inline constexpr char kMnemonicSaltPrefix[] = "mnemonic";
// Salt of a seed made from fresh entropy.
inline constexpr char kFreshSeedSalt[] = "violet crane drums.";
inline constexpr int kSeedIterations = 2048;

// The word list of a language (2048 words), or nullptr for an unsupported code.
const std::vector<std::string>* WordList(int language);

// bits / 8 random bytes; bits in {120, 152, 184, 216, 248}.
Result<std::string> GenerateEntropy(int bits);
// 16 to 32 bytes (multiple of 4) of entropy as a sentence of 12 to 24 words.
Result<std::string> GenerateMnemonic(std::string_view entropy, int language);
Result<std::vector<std::string>> GetWordsFromValidMnemonicSentence(std::string_view sentence,
                                                                   int language);
Result<std::string> GetEntropyFromMnemonic(std::string_view sentence, int language);
// Validates the sentence, then PBKDF2-HMAC-SHA512(sentence as given, "mnemonic" + password).
Result<std::string> GenerateSeedWithErrorChecking(std::string_view sentence,
                                                  std::string_view password, size_t key_len,
                                                  int language);
// The same with the sentence validated by `entropy_of`, a suite's reading of a sentence: the
// seed rule of every suite.
Result<std::string> SeedOfCheckedSentence(Result<std::string> (*entropy_of)(std::string_view, int),
                                          std::string_view sentence, std::string_view password,
                                          size_t key_len, int language);
// A seed from fresh entropy: strength 0, 1, 2 select 128, 192, 256 bits.
Result<std::string> GenerateSeedWithStrengthAndKeyLen(int strength, size_t key_len);
// Fresh random bytes from the system's cryptographic source.
Result<std::string> RandomBytes(size_t n);

}  // namespace qchain::crypto::rand
