// Keccak-256 as the Ethereum virtual machine uses it: the Keccak-f[1600] permutation with rate
// 1088 bits and the original padding byte 0x01 (not SHA-3's 0x06).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qchain::evm {

using Hash256 = std::array<uint8_t, 32>;

Hash256 Keccak256(const uint8_t* data, size_t size);
inline Hash256 Keccak256(std::string_view data) {
  return Keccak256(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}
// The 32 digest bytes as a string.
std::string Keccak256Bytes(std::string_view data);

}  // namespace qchain::evm
