// Base58 text of the national suite: the same Bitcoin alphabet and rules as the default suite.
#pragma once

#include <string>
#include <string_view>

#include "crypto/core/base58/base58.h"

namespace qchain::gm::base58 {

inline std::string Encode(std::string_view bytes) { return crypto::base58::Encode(bytes); }
// Empty for any text holding a character outside the alphabet.
inline std::string Decode(std::string_view text) { return crypto::base58::Decode(text); }

}  // namespace qchain::gm::base58
