// Hierarchical deterministic SM2 keys as JSON texts: master keys from mnemonics, children,
// public keys, and SM2 encryption to a key that its private ancestors can decrypt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/utils/status.h"

namespace qchain::gm::hdapi {

// A key text that is not a JSON object (null included).
inline constexpr ErrorCode kErrKeyJsonNotObject{"the extended key JSON is not an object"};

// The JSON of the master key of a mnemonic tagged for this suite, made from the same 40-byte
// seed as the mnemonic's account key.
Result<std::string> GenerateMasterKeyByMnemonic(std::string_view mnemonic, int language);
// The JSON of the child `index` of the key in `parent_json`.
Result<std::string> GenerateChildKey(std::string_view parent_json, uint32_t index);
// The JSON of the public key of a key.
Result<std::string> ConvertPrvKeyToPubKey(std::string_view private_json);
// SM2 cipher text (raw bytes) of `message` to the key's public point.
Result<std::string> Encrypt(std::string_view key_json, std::string_view message);
// Decrypts a cipher text made for the public key `public_json`, whose private key is derived
// from the private ancestor `ancestor_json` along the public key's path.
Result<std::string> Decrypt(std::string_view public_json, std::string_view ancestor_json,
                            std::string_view cipher_text);

}  // namespace qchain::gm::hdapi
