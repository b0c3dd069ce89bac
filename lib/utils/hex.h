// Lower-case hexadecimal of raw bytes (ids in log lines, keys, test vectors).
#pragma once

#include <string>
#include <string_view>

#include "lib/utils/status.h"

namespace qchain::utils {

inline constexpr ErrorCode kErrHex{"encoding/hex: invalid byte"};
inline constexpr ErrorCode kErrHexLength{"encoding/hex: odd length hex string"};

std::string HexEncode(std::string_view bytes);
// Writes the 2 * bytes.size() digits of `bytes` at `out`; returns the end of what it wrote.
char* HexEncodeTo(std::string_view bytes, char* out);
// Accepts both letter cases; an odd length or a non-hex character is an error.
Result<std::string> HexDecode(std::string_view hex);

}  // namespace qchain::utils
