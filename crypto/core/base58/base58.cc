#include "crypto/core/base58/base58.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace qchain::crypto::base58 {
namespace {

const std::array<uint8_t, 256>& DecodeTable() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t;
    t.fill(255);
    for (int i = 0; i < 58; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return t;
  }();
  return table;
}

}  // namespace

// The value is held in limbs, least significant first: base 58^5 while encoding, base 2^32
// while decoding, so each step of the schoolbook conversion moves several digits at once.
constexpr uint64_t kLimb58 = 58ull * 58 * 58 * 58 * 58;

std::string Encode(std::string_view bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<uint32_t> limbs;
  limbs.reserve((bytes.size() - zeros) * 138 / 500 + 2);
  // Up to four bytes per step: a limb times 2^32 plus the carry stays below 2^63.
  size_t i = zeros;
  while (i < bytes.size()) {
    const size_t take = std::min<size_t>(4, bytes.size() - i);
    uint64_t carry = 0;
    for (size_t k = 0; k < take; ++k) carry = (carry << 8) | static_cast<uint8_t>(bytes[i + k]);
    i += take;
    const unsigned shift = static_cast<unsigned>(8 * take);
    for (auto& l : limbs) {
      carry += static_cast<uint64_t>(l) << shift;
      l = static_cast<uint32_t>(carry % kLimb58);
      carry /= kLimb58;
    }
    while (carry > 0) {
      limbs.push_back(static_cast<uint32_t>(carry % kLimb58));
      carry /= kLimb58;
    }
  }
  // Five digits a limb, the top limb without leading zero digits.
  std::string digits;
  digits.reserve(limbs.size() * 5);
  for (size_t j = 0; j < limbs.size(); ++j) {
    uint32_t l = limbs[j];
    const bool top = j + 1 == limbs.size();
    for (int d = 0; d < 5 && (!top || l > 0); ++d) {
      digits.push_back(kAlphabet[l % 58]);
      l /= 58;
    }
  }
  std::string out(zeros, '1');
  out.append(digits.rbegin(), digits.rend());
  return out;
}

std::string Decode(std::string_view text) {
  const auto& table = DecodeTable();
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint32_t> limbs;
  limbs.reserve(text.size() * 733 / 4000 + 2);
  // Up to five digits per step: a limb times 58^5 plus the carry stays below 2^63.
  size_t i = 0;
  while (i < text.size()) {
    const size_t take = std::min<size_t>(5, text.size() - i);
    uint64_t carry = 0, scale = 1;
    for (size_t k = 0; k < take; ++k) {
      const uint8_t v = table[static_cast<uint8_t>(text[i + k])];
      if (v == 255) return std::string();
      carry = carry * 58 + v;
      scale *= 58;
    }
    i += take;
    for (auto& l : limbs) {
      carry += static_cast<uint64_t>(l) * scale;
      l = static_cast<uint32_t>(carry);
      carry >>= 32;
    }
    while (carry > 0) {
      limbs.push_back(static_cast<uint32_t>(carry));
      carry >>= 32;
    }
  }
  // Big-endian bytes without leading zero bytes (zero digits beyond the counted ones add
  // nothing), after one zero byte per leading '1'.
  std::string out(ones, '\0');
  bool started = false;
  for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      const char b = static_cast<char>((*it >> shift) & 0xff);
      if (!started && b == 0) continue;
      started = true;
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace qchain::crypto::base58
