// SM3 hash (GM/T 0004-2012) with a streaming state.
//
// Sum(extra) writes extra as the last message bytes, finishes the state in place and
// returns the 32 digest bytes alone; call Reset before reusing the state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qchain::gm::sm3 {

inline constexpr size_t kSize = 32;
inline constexpr size_t kBlockSize = 64;

class SM3 {
 public:
  SM3() { Reset(); }
  void Reset();
  static constexpr size_t Size() { return kSize; }
  static constexpr size_t BlockSize() { return kBlockSize; }
  // Absorbs data; always consumes all of it.
  size_t Write(std::string_view data);
  std::string Sum(std::string_view extra = {});

 private:
  std::array<uint32_t, 8> digest_;
  uint64_t length_ = 0;  // bits absorbed, wrapping at 2^64
  std::array<uint8_t, kBlockSize> unhandle_msg_;
  size_t unhandle_len_ = 0;
};

// A fresh state, used as a streaming hash.
inline SM3 New() { return SM3(); }

// One-shot digest.
std::string Sm3Sum(std::string_view data);

// Compresses `blocks` consecutive 64-byte blocks into v.
void Compress(uint32_t v[8], const uint8_t* data, size_t blocks);

}  // namespace qchain::gm::sm3
