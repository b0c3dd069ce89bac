// Standard Base64 (RFC 4648 alphabet "A-Za-z0-9+/", "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qchain {

// Encodes bytes with padding.
std::string Base64Encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void Base64Append(std::string* out, std::string_view bytes);

// Decodes padded standard Base64; nullopt for any other input (wrong length, foreign
// characters, misplaced padding, non-zero trailing bits).
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace qchain
