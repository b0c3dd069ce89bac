/*
 * Encoding writes two digits per byte into a buffer sized beforehand; decoding turns each pair
 * back into a byte and stops at the first bad character, which becomes the error's detail.
 */
#include "lib/utils/hex.h"

namespace qchain::utils {
namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

char* HexEncodeTo(std::string_view bytes, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Unsigned char keeps c >> 4 within 0 to 15; a negative char would index outside kDigits.
  for (unsigned char c : bytes) {
    *out++ = kDigits[c >> 4];
    *out++ = kDigits[c & 15];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  HexEncodeTo(bytes, out.data());
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return Status(kErrHexLength);
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // When both digits are bad the first is reported; "0g" reports g.
    int hi = Nibble(hex[i]), lo = Nibble(hex[i + 1]);
    if (hi < 0 || lo < 0)
      return Status::Error(kErrHex, std::string(1, hi < 0 ? hex[i] : hex[i + 1]));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace qchain::utils
