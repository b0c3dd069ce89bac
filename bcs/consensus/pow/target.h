// Target arithmetic of proof of work, on arbitrary-precision integers (GMP): the compact
// 32-bit target form, the bound a block id must not exceed for given target bits, and the
// retarget step. Pure functions; nothing allocates more than a few hundred bytes, nothing
// throws. Thread-safe: no shared state.
//
// Integers cross this interface as unsigned big-endian bytes ("" is 0); leading zero bytes
// are accepted on input and never produced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qchain::consensus::pow {

// The greatest leading-zero target bits: the target 2^(256 - t) needs t <= 256.
inline constexpr uint32_t kMaxLeadingZeroBits = 256;

// A compact target decoded: top byte s (size in bytes), low 23 bits w (mantissa), bit
// 0x00800000 the sign. The value is w >> 8(3 - s) for s <= 3, else w << 8(s - 3).
struct CompactValue {
  std::string value;      // big-endian magnitude
  bool negative = false;  // sign bit set and value not 0
  bool overflow = false;  // the value does not fit the 256-bit range the form allows
  bool valid() const { return !negative && !overflow; }
};
CompactValue SetCompact(uint32_t compact);

// The greatest target a compact form holds without overflow: 0xffff * 2^240.
inline constexpr uint32_t kEasiestCompact = 0x2100ffff;

// A non-negative value in compact form; invalid when its size does not fit the top byte.
struct CompactBits {
  uint32_t bits = 0;
  bool valid = false;
};
CompactBits GetCompact(std::string_view value);

// What a block id, read as an unsigned big-endian integer of any length, must not exceed.
class ProofBound {
 public:
  // Nothing meets it.
  ProofBound() = default;
  static ProofBound AtMost(std::string_view value);
  // Whether `id` is not above the bound.
  bool Met(std::string_view id) const;
  bool impossible() const { return impossible_; }

 private:
  bool impossible_ = true;
  std::string bound_;  // minimal big-endian bytes
};

// The bound of target bits `t`: leading-zero mode 2^(256 - t), nothing for t above 256;
// compact mode the decoded target, nothing when it decodes negative or overflowing or below
// `min_target` (the hardest allowed).
ProofBound LeadingZeroBound(uint32_t t);
ProofBound CompactBound(uint32_t t, std::string_view min_target);

// How far a fork's difficulty may lie below the local one at a height before its blocks stop
// counting as evidence of a fork: two retargets' worth (each moves at most 2 leading-zero bits,
// or a factor of 4).
inline constexpr uint32_t kForkSlackBits = 4;
// Target bits `t` eased by `bits` bits: fewer leading zeros (not below 0), or a compact target
// 2^bits times larger (not above kEasiestCompact).
uint32_t EaseBits(bool compact_flag, uint32_t t, uint32_t bits);

// One retarget: the target bits of an adjustment height from the target bits `prev` of the
// block two below it and the time `actual_ms` that the adjustment span ending there took,
// against `expected_ms` (at least 4, four times it within int32). The actual time is clamped
// to [expected / 4, 4 * expected].
struct RetargetRule {
  bool compact_flag = false;
  int32_t expected_ms = 0;
  uint32_t max_target = 0;     // the hardest target bits allowed
  std::string max_difficulty;  // compact mode: the decoded max_target
};
struct RetargetResult {
  enum Outcome {
    kAdjusted,   // new target bits from the span
    kMaxTarget,  // the span asked for more than the hardest allowed: max_target
    kEasiest,    // compact mode: the new target is above kEasiestCompact: that
  };
  uint32_t bits = 0;
  Outcome outcome = kAdjusted;
  int64_t clamped_ms = 0;  // the actual time used
};
RetargetResult Retarget(const RetargetRule& rule, uint32_t prev, int64_t actual_ms);

}  // namespace qchain::consensus::pow
