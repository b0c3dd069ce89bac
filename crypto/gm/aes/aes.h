// Password encryption of the national suite: AES-CBC with PKCS#5 padding, the IV being the
// key's first 16 bytes. Decrypt takes n = the last byte and refuses n ≥ the data length as a
// wrong password, so the one-block encryption of empty data never decrypts.
#pragma once

#include <string>
#include <string_view>

#include "lib/utils/status.h"

namespace qchain::gm::aes {

inline constexpr ErrorCode kErrCipherLength{
    "aes: the cipher text must be a non-empty multiple of the block size"};

// Key of 16, 24 or 32 bytes.
Result<std::string> Encrypt(std::string_view original_data, std::string_view key);
Result<std::string> Decrypt(std::string_view cipher_info, std::string_view key);

}  // namespace qchain::gm::aes
