/*
 * Converts between raw bytes and padded Base64 through a 24-bit value that holds three bytes or
 * four sextets. Both directions share one alphabet, from which the decoding table is built at
 * compile time. Decoding is strict: a text is refused unless it is exactly what encoding would
 * give.
 */
#include "lib/utils/base64.h"

#include <array>
#include <cstdint>

namespace qchain {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each alphabet byte; -1 for every other byte.
constexpr std::array<int8_t, 256> kSextets = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[uint8_t(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

void Base64Append(std::string* out, std::string_view bytes) {
  const size_t at = out->size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The pointer is taken
  // after the resize, which may move the buffer.
  out->resize(at + (bytes.size() + 2) / 3 * 4);
  char* p = out->data() + at;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from sign-extending over their neighbours. "foo"
    // is 0x666F6F, sextets 25, 38, 61, 47, so "Zm9v".
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint8_t(bytes[i + 2]);
    p[0] = kAlphabet[v >> 18];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = kAlphabet[(v >> 6) & 63];
    p[3] = kAlphabet[v & 63];
    p += 4;
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    p[0] = kAlphabet[v >> 18];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = '=';
    p[3] = '=';
  } else if (rest == 2) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
    p[0] = kAlphabet[v >> 18];
    p[1] = kAlphabet[(v >> 12) & 63];
    p[2] = kAlphabet[(v >> 6) & 63];
    p[3] = '=';
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  Base64Append(&out, bytes);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  char* p = out.data();
  // Every group but the last is four sextets, without padding.
  const size_t last = text.empty() ? 0 : text.size() - 4;
  for (size_t i = 0; i < last; i += 4) {
    const int a = kSextets[uint8_t(text[i])], b = kSextets[uint8_t(text[i + 1])],
              c = kSextets[uint8_t(text[i + 2])], d = kSextets[uint8_t(text[i + 3])];
    // One -1 makes the OR negative, so a single test covers all four; '=' is also -1 in the table.
    if ((a | b | c | d) < 0) return std::nullopt;
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    p[0] = char(v >> 16);
    p[1] = char((v >> 8) & 0xFF);
    p[2] = char(v & 0xFF);
    p += 3;
  }
  if (text.empty()) return out;
  // Looks at the last two characters only; a '=' anywhere earlier fails the sextet lookup below.
  const int pad = text[last + 3] != '=' ? 0 : text[last + 2] == '=' ? 2 : 1;
  uint32_t v = 0;
  for (int k = 0; k < 4 - pad; ++k) {
    const int s = kSextets[uint8_t(text[last + k])];
    if (s < 0) return std::nullopt;
    // "Zh==" gives 25 << 18 | 33 << 12 = 0x661000, whose low 16 bits are not zero, so it is
    // refused.
    v |= uint32_t(s) << (18 - 6 * k);
  }
  // Bits below the last whole byte must be zero, so every text has one decoding.
  if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
  *p++ = char(v >> 16);
  if (pad < 2) *p++ = char((v >> 8) & 0xFF);
  if (pad < 1) *p++ = char(v & 0xFF);
  // Drops the bytes that padding left unused: "Zg==" reserves three and keeps one.
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

}  // namespace qchain
