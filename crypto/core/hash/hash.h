// Digest functions of the cryptography library.
#pragma once

#include <string>
#include <string_view>

namespace qchain::crypto::hash {

std::string HashUsingSha256(std::string_view data);     // 32 bytes
std::string DoubleSha256(std::string_view data);        // SHA-256(SHA-256(data))
std::string HashUsingRipemd160(std::string_view data);  // 20 bytes
// The default MiMC digest over the BLS12-381 scalar field (32 bytes).
std::string HashUsingDefaultMiMC(std::string_view data);
std::string HashUsingHmac512(std::string_view data, std::string_view key);  // 64 bytes
std::string HmacSha256(std::string_view data, std::string_view key);        // 32 bytes
// PBKDF2 with HMAC-SHA512.
std::string Pbkdf2Sha512(std::string_view password, std::string_view salt, int iterations,
                         size_t key_len);

}  // namespace qchain::crypto::hash
