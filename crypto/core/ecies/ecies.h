// ECIES to NIST P-256 keys: ephemeral ECDH, concatenation KDF over SHA-256, AES-128-CTR and an
// HMAC-SHA256 tag. Cipher text: R (65 bytes) ‖ IV (16) ‖ encrypted message ‖ tag (32).
#pragma once

#include <string>
#include <string_view>

#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::ecies {

Result<std::string> Encrypt(const math::EcPublicKey& key, std::string_view message);
Result<std::string> Decrypt(const math::EcPrivateKey& key, std::string_view cipher_text);

// The general form with shared information (empty in the entry points above).
Result<std::string> EncryptWithInfo(const math::EcPublicKey& key, std::string_view message,
                                    std::string_view s1, std::string_view s2);
Result<std::string> DecryptWithInfo(const math::EcPrivateKey& key, std::string_view cipher_text,
                                    std::string_view s1, std::string_view s2);

}  // namespace qchain::crypto::ecies
