#include "bcs/contract/evm/vm/keccak.h"

#include <array>
#include <cstring>

namespace qchain::evm {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline uint64_t Rotl(uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

// Lane a[x + 5y]; rotation offsets r[x][y] of the rho step.
constexpr int kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                          25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

// Where rho-and-pi moves lane i: B[y, 2x + 3y] = rot(A[x, y]), as an index of b.
constexpr std::array<int, 25> MakePi() {
  std::array<int, 25> t{};
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 5; ++y) t[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  }
  return t;
}
constexpr std::array<int, 25> kPi = MakePi();

// Every loop has constant bounds and is unrolled, so the lane indexes and rotations fold into
// constants and the state stays in registers.
void KeccakF(uint64_t a[25]) {
  for (int round = 0; round < 24; ++round) {
    uint64_t c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) b[kPi[i]] = Rotl(a[i] ^ d[i % 5], kRho[i]);
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    a[0] ^= kRoundConstants[round];
  }
}

inline uint64_t LoadLe(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);  // x86-64 is little-endian, as the lanes are
  return v;
}

}  // namespace

Hash256 Keccak256(const uint8_t* data, size_t size) {
  constexpr size_t kRate = 136;
  uint64_t a[25] = {};
  while (size >= kRate) {
    for (size_t i = 0; i < kRate / 8; ++i) a[i] ^= LoadLe(data + 8 * i);
    KeccakF(a);
    data += kRate;
    size -= kRate;
  }
  uint8_t last[kRate] = {};
  if (size) std::memcpy(last, data, size);
  last[size] ^= 0x01;
  last[kRate - 1] ^= 0x80;
  for (size_t i = 0; i < kRate / 8; ++i) a[i] ^= LoadLe(last + 8 * i);
  KeccakF(a);
  Hash256 out;
  std::memcpy(out.data(), a, 32);
  return out;
}

std::string Keccak256Bytes(std::string_view data) {
  Hash256 h = Keccak256(data);
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

}  // namespace qchain::evm
