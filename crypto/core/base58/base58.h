// Base58 text with the alphabet of account addresses.
#pragma once

#include <string>
#include <string_view>

namespace qchain::crypto::base58 {

inline constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

std::string Encode(std::string_view bytes);
// The bytes of a Base58 text; empty for any text holding a character outside the alphabet.
std::string Decode(std::string_view text);

}  // namespace qchain::crypto::base58
