// Digest helpers of the national suite.
#pragma once

#include <string>
#include <string_view>

namespace qchain::gm::hash {

std::string HashUsingSM3(std::string_view data);                            // 32 bytes
std::string HashUsingRipemd160(std::string_view data);                      // 20 bytes
std::string HashUsingHmac512(std::string_view seed, std::string_view key);  // HMAC-SHA512(key, seed)

}  // namespace qchain::gm::hash
