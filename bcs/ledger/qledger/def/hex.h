// Lower-case hexadecimal of raw ids, as log lines and errors show them.
#pragma once

#include <string>
#include <string_view>

#include "lib/utils/hex.h"

namespace qchain::def {

inline std::string Hex(std::string_view b) { return utils::HexEncode(b); }

// Decodes hexadecimal up to the first fault; the bytes decoded before it are kept.
inline std::string UnhexPrefix(std::string_view h) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    int hi = val(h[i]), lo = val(h[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace qchain::def
