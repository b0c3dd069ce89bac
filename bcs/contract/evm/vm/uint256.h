// Unsigned 256-bit words of the Ethereum virtual machine: four 64-bit limbs, least significant
// first. Every operation wraps modulo 2^256 the way the machine's opcodes define it; signed
// operations read the word as two's complement. Nothing here allocates or throws.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace qchain::evm {

struct uint256 {
  std::array<uint64_t, 4> w{};  // w[0] least significant

  constexpr uint256() = default;
  constexpr uint256(uint64_t v) : w{v, 0, 0, 0} {}  // NOLINT(google-explicit-constructor)
  constexpr uint256(uint64_t w0, uint64_t w1, uint64_t w2, uint64_t w3) : w{w0, w1, w2, w3} {}

  static constexpr uint256 Max() { return {~0ULL, ~0ULL, ~0ULL, ~0ULL}; }

  constexpr bool IsZero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  constexpr bool Negative() const { return (w[3] >> 63) != 0; }
  // The value when it fits 64 bits.
  constexpr bool FitsU64() const { return (w[1] | w[2] | w[3]) == 0; }
  std::optional<uint64_t> ToU64() const {
    if (!FitsU64()) return std::nullopt;
    return w[0];
  }
  // Number of significant bytes (0 for zero).
  int ByteLength() const;
  int BitLength() const;

  // Big-endian 32 bytes; shorter input is taken as the low bytes, longer input keeps its last 32.
  static uint256 FromBigEndian(const uint8_t* p, size_t n);
  static uint256 FromBigEndian(std::string_view s) {
    return FromBigEndian(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  void ToBigEndian(uint8_t out[32]) const;
  std::string ToBytes32() const;
  // "0x" and lower-case hex without leading zeros ("0x0" for zero).
  std::string ToHex() const;
  std::string ToDecimal() const;
  // Hex digits with an optional "0x" prefix; nullopt on anything else or above 256 bits.
  static std::optional<uint256> FromHex(std::string_view hex);
  // Decimal digits only; nullopt above 2^256 - 1.
  static std::optional<uint256> FromDecimal(std::string_view dec);

  friend constexpr bool operator==(const uint256& a, const uint256& b) = default;
};

inline bool operator<(const uint256& a, const uint256& b) {
  for (int i = 3; i >= 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
  }
  return false;
}
inline bool operator>(const uint256& a, const uint256& b) { return b < a; }
inline bool operator<=(const uint256& a, const uint256& b) { return !(b < a); }
inline bool operator>=(const uint256& a, const uint256& b) { return !(a < b); }

inline uint256 operator+(const uint256& a, const uint256& b) {
  uint256 r;
  unsigned __int128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c += static_cast<unsigned __int128>(a.w[i]) + b.w[i];
    r.w[i] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  return r;
}

inline uint256 operator-(const uint256& a, const uint256& b) {
  uint256 r;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t d = a.w[i] - b.w[i];
    uint64_t b1 = a.w[i] < b.w[i];
    uint64_t d2 = d - borrow;
    uint64_t b2 = d < borrow;
    r.w[i] = d2;
    borrow = b1 | b2;
  }
  return r;
}

inline uint256 operator-(const uint256& a) { return uint256{} - a; }

inline uint256 operator*(const uint256& a, const uint256& b) {
  uint256 r;
  for (int i = 0; i < 4; ++i) {
    unsigned __int128 carry = 0;
    for (int j = 0; i + j < 4; ++j) {
      carry += static_cast<unsigned __int128>(a.w[i]) * b.w[j] + r.w[i + j];
      r.w[i + j] = static_cast<uint64_t>(carry);
      carry >>= 64;
    }
  }
  return r;
}

inline uint256 operator&(const uint256& a, const uint256& b) {
  return {a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]};
}
inline uint256 operator|(const uint256& a, const uint256& b) {
  return {a.w[0] | b.w[0], a.w[1] | b.w[1], a.w[2] | b.w[2], a.w[3] | b.w[3]};
}
inline uint256 operator^(const uint256& a, const uint256& b) {
  return {a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]};
}
inline uint256 operator~(const uint256& a) { return {~a.w[0], ~a.w[1], ~a.w[2], ~a.w[3]}; }

// Shifts by any amount; 256 and more give zero.
uint256 Shl(const uint256& a, uint64_t n);
uint256 Shr(const uint256& a, uint64_t n);
uint256 Sar(const uint256& a, uint64_t n);
inline uint256 operator<<(const uint256& a, uint64_t n) { return Shl(a, n); }
inline uint256 operator>>(const uint256& a, uint64_t n) { return Shr(a, n); }

struct DivResult {
  uint256 quot;
  uint256 rem;
};
// Division by zero gives zero quotient and zero remainder, as DIV and MOD define it.
DivResult DivMod(const uint256& a, const uint256& b);
inline uint256 operator/(const uint256& a, const uint256& b) { return DivMod(a, b).quot; }
inline uint256 operator%(const uint256& a, const uint256& b) { return DivMod(a, b).rem; }

// The machine's opcodes, each exactly as the instruction of that name defines it.
uint256 SDiv(const uint256& a, const uint256& b);
uint256 SMod(const uint256& a, const uint256& b);
uint256 AddMod(const uint256& a, const uint256& b, const uint256& m);
uint256 MulMod(const uint256& a, const uint256& b, const uint256& m);
uint256 Exp(const uint256& base, const uint256& exponent);
uint256 SignExtend(const uint256& byte_index, const uint256& x);
uint256 Byte(const uint256& index, const uint256& x);
bool SLt(const uint256& a, const uint256& b);

}  // namespace qchain::evm
