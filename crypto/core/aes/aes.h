// AES in CBC mode with PKCS#5 padding; the initialisation vector is the key's first 16 bytes.
#pragma once

#include <string>
#include <string_view>

#include "lib/utils/status.h"

namespace qchain::crypto::aes {

// Key of 16, 24 or 32 bytes (AES-128, -192, -256).
Result<std::string> Encrypt(std::string_view data, std::string_view key);
Result<std::string> Decrypt(std::string_view cipher_text, std::string_view key);
// AES-128 in counter mode (counter block starts at iv, 128-bit big-endian increment).
Result<std::string> Ctr128(std::string_view data, std::string_view key, std::string_view iv);

}  // namespace qchain::crypto::aes
