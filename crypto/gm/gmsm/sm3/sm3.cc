/*
 * Hashes a byte stream with SM3: input is cut into 64-byte blocks, and each block is folded into
 * eight 32-bit chaining words. Write joins input to the pending partial block, passes whole blocks
 * to Compress and keeps the remainder, so between calls fewer than 64 bytes wait in unhandle_msg_.
 * Sum pads those bytes, appends the bit length and writes the chaining words out big-endian.
 * Sm3Sum runs that sequence once on a fresh state.
 */
#include "crypto/gm/gmsm/sm3/sm3.h"

#include <cstring>

namespace qchain::gm::sm3 {
namespace {

constexpr uint32_t kIV[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                             0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

// Masking both shift counts keeps n = 0 defined: each becomes a shift by 0, where a plain 32 - n
// would shift by the full width.
inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }
inline uint32_t Load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Message expansion word k (16 ≤ k < 68), computed as the rounds need it.
inline uint32_t Expand(const uint32_t* w, int k) {
  // The newest word read is k - 3, so words can be made one at a time; k = 16 reads words 0, 3, 7,
  // 10 and 13.
  return P1(w[k - 16] ^ w[k - 9] ^ Rotl(w[k - 3], 15)) ^ Rotl(w[k - 13], 7) ^ w[k - 6];
}

struct RoundConstants {
  uint32_t t[64];
  constexpr RoundConstants() : t{} {
    for (int j = 0; j < 64; ++j) {
      uint32_t tj = j < 16 ? 0x79cc4519u : 0x7a879d8au;
      unsigned n = j % 32;
      // n = 0 is split off because a 32-bit shift by 32 is undefined. For j = 1, 0x79cc4519
      // becomes 0xf3988a32.
      t[j] = n == 0 ? tj : (tj << n) | (tj >> (32 - n));
    }
  }
};
constexpr RoundConstants kT;

}  // namespace

// Not vectorised: the schedule recurrence reads words just written, which stalls vector loads.
// Clang has no per-function optimisation attribute and builds it without the hint.
#if defined(__clang__)
#define QC_SM3_NO_VECTORIZE
#else
#define QC_SM3_NO_VECTORIZE __attribute__((optimize("no-tree-vectorize")))
#endif
QC_SM3_NO_VECTORIZE void Compress(uint32_t v[8], const uint8_t* data, size_t blocks) {
  // Round j also reads w[j + 4], so round 63 needs word 67.
  uint32_t w[68];
  for (size_t blk = 0; blk < blocks; ++blk, data += kBlockSize) {
    for (int j = 0; j < 16; ++j) w[j] = Load32(data + 4 * j);
    uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
// FF and GG are pasted in as expressions over a to g, so tt1 and tt2 must be formed before the
// registers shift. Round 12 is the first to need a word beyond the 16 loaded, w[16], so expansion
// starts there.
#define QC_SM3_ROUND(j, FF, GG)                        \
  do {                                                 \
    uint32_t a12 = Rotl(a, 12);                        \
    uint32_t ss1 = Rotl(a12 + e + kT.t[j], 7);         \
    uint32_t ss2 = ss1 ^ a12;                          \
    if (j >= 12) w[j + 4] = Expand(w, j + 4);          \
    uint32_t tt1 = (FF) + d + ss2 + (w[j] ^ w[j + 4]); \
    uint32_t tt2 = (GG) + h + ss1 + w[j];              \
    d = c;                                             \
    c = Rotl(b, 9);                                    \
    b = a;                                             \
    a = tt1;                                           \
    h = g;                                             \
    g = Rotl(f, 19);                                   \
    f = e;                                             \
    e = P0(tt2);                                       \
  } while (0)
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) QC_SM3_ROUND(j, a ^ b ^ c, e ^ f ^ g);
#pragma GCC unroll 48
    for (int j = 16; j < 64; ++j)
      QC_SM3_ROUND(j, (a & b) | (a & c) | (b & c), (e & f) | (~e & g));
#undef QC_SM3_ROUND
    v[0] ^= a; v[1] ^= b; v[2] ^= c; v[3] ^= d;
    v[4] ^= e; v[5] ^= f; v[6] ^= g; v[7] ^= h;
  }
}

void SM3::Reset() {
  std::memcpy(digest_.data(), kIV, sizeof(kIV));
  length_ = 0;
  unhandle_len_ = 0;
}

size_t SM3::Write(std::string_view data) {
  if (data.empty()) return 0;  // an empty view may hold a null pointer, which memcpy forbids
  length_ += uint64_t{data.size()} * 8;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t n = data.size();
  if (unhandle_len_ > 0) {
    // With 60 bytes pending and 10 arriving, 4 complete the block and 6 go on to the code below.
    size_t take = std::min(n, kBlockSize - unhandle_len_);
    std::memcpy(unhandle_msg_.data() + unhandle_len_, p, take);
    unhandle_len_ += take;
    p += take;
    n -= take;
    if (unhandle_len_ < kBlockSize) return data.size();
    Compress(digest_.data(), unhandle_msg_.data(), 1);
    unhandle_len_ = 0;
  }
  size_t blocks = n / kBlockSize;
  if (blocks > 0) Compress(digest_.data(), p, blocks);
  p += blocks * kBlockSize;
  n -= blocks * kBlockSize;
  std::memcpy(unhandle_msg_.data(), p, n);
  unhandle_len_ = n;
  return data.size();
}

std::string SM3::Sum(std::string_view extra) {
  Write(extra);
  uint8_t tail[2 * kBlockSize] = {};
  std::memcpy(tail, unhandle_msg_.data(), unhandle_len_);
  tail[unhandle_len_] = 0x80;
  // The 0x80 byte and the length take 9 bytes: 55 pending bytes just fill one block, 56 spill into
  // a second.
  size_t total = unhandle_len_ < 56 ? kBlockSize : 2 * kBlockSize;
  for (int i = 0; i < 8; ++i) tail[total - 1 - i] = static_cast<uint8_t>(length_ >> (8 * i));
  Compress(digest_.data(), tail, total / kBlockSize);
  unhandle_len_ = 0;
  std::string out(kSize, '\0');
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<char>(digest_[i] >> 24);
    out[4 * i + 1] = static_cast<char>(digest_[i] >> 16);
    out[4 * i + 2] = static_cast<char>(digest_[i] >> 8);
    out[4 * i + 3] = static_cast<char>(digest_[i]);
  }
  return out;
}

std::string Sm3Sum(std::string_view data) {
  SM3 h;
  h.Write(data);
  return h.Sum();
}

}  // namespace qchain::gm::sm3
