// Hierarchical deterministic keys as JSON texts: master keys from mnemonics, children, public
// keys, and encryption to a key that its private ancestors can decrypt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utils/status.h"

namespace qchain::crypto::hdapi {

// The JSON of the master key of a mnemonic (the seed its account key is made from).
Result<std::string> GenerateMasterKeyByMnemonic(std::string_view mnemonic, int language);
// The JSON of the child `index` of the key in `parent_json`.
Result<std::string> GenerateChildKey(std::string_view parent_json, uint32_t index);
// The JSON of the public key of a private key.
Result<std::string> ConvertPrvKeyToPubKey(std::string_view private_json);
// ECIES cipher text (raw bytes) of `message` to the key's public point.
Result<std::string> Encrypt(std::string_view key_json, std::string_view message);
// Decrypts a cipher text made for the public key `public_json`, whose private key is derived
// from the private ancestor `ancestor_json`.
Result<std::string> Decrypt(std::string_view public_json, std::string_view ancestor_json,
                            std::string_view cipher_text);

}  // namespace qchain::crypto::hdapi
