/*
 * Checks the proof-of-work target arithmetic against worked numbers: compact decoding and
 * encoding, the bound an id must not exceed, one retarget step and the easing of target bits. Most
 * tests walk a table whose rows pair an input with the exact result it must give. The compact
 * bound and retarget tests take their limits from SetCompact, so a decoding error shows in them as
 * well.
 */
#include "bcs/consensus/pow/target.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/utils/hex.h"

namespace qchain::consensus::pow {
namespace {

std::string Hex(std::string_view b) { return utils::HexEncode(b); }
std::string Bytes(std::string_view hex) { return *utils::HexDecode(hex); }

// The size byte decides the shift. For 0x04123456 it is 4, so the mantissa 0x123456 moves left 8
// bits to 0x12345600; for 0x02123456 it moves right 8 bits to 0x1234. The sign bit is no part of
// the mantissa, so 0x04923456 has the same magnitude as 0x04123456.
TEST(CompactTest, Decoding) {
  struct Case {
    uint32_t compact;
    const char* value;  // hex, minimal
    bool negative, overflow;
  } cases[] = {
      {0x1d00ffff,
       "ffff"
       "0000000000000000000000000000000000000000000000000000",
       false, false},
      {0x04123456, "12345600", false, false},
      {0x01123456, "12", false, false},
      {0x02123456, "1234", false, false},
      {0x03123456, "123456", false, false},
      {0x01003456, "", false, false},  // size 1, mantissa below 0x10000: 0
      {0x00123456, "", false, false},
      {0x04923456, "12345600", true, false},  // sign bit with a value: negative
      {0x01803456, "", false, false},         // sign bit, value 0: not negative
      {0x04800000, "", false, false},
      {0xff123456, "", false, true},  // value too big to matter; flagged
      {0x2100ffff,
       "ffff"
       "000000000000000000000000000000000000000000000000000000000000",
       false, false},                 // size 33, mantissa 0xffff
      {0x21010000, "", false, true},  // size 33, mantissa 0x10000
      {0x2200ff00, "", false, true},  // size 34, mantissa 0xff00 > 0xff
      {0x220000ff,
       "ff"
       "00000000000000000000000000000000000000000000000000000000000000",
       false, false},
      {0x230000ff, "", false, true},   // size 35
      {0x23000000, "", false, false},  // size 35, mantissa 0: 0, no flag
  };
  for (const auto& c : cases) {
    CompactValue v = SetCompact(c.compact);
    SCOPED_TRACE(::testing::Message() << std::hex << c.compact);
    EXPECT_EQ(v.negative, c.negative);
    EXPECT_EQ(v.overflow, c.overflow);
    if (!c.overflow) {
      EXPECT_EQ(Hex(v.value), c.value);
    }
    EXPECT_EQ(v.valid(), !c.negative && !c.overflow);
  }
}

// The mantissa takes the top three bytes, but its highest bit is the sign. At size 1 the value
// 0x80 would need the mantissa 0x800000 and read as negative, so it moves down one byte and the
// size grows: 0x02008000.
TEST(CompactTest, Encoding) {
  struct Case {
    const char* value;  // hex
    uint32_t compact;
  } cases[] = {
      {"", 0},
      {"12", 0x01120000},
      {"80", 0x02008000},  // top bit of the mantissa: one size more
      {"800000", 0x04008000},
      {"7fffff", 0x037fffff},
      {"12345600", 0x04123456},
      {"123456789a", 0x05123456},  // low bytes dropped
      {"0000012345", 0x03012345},  // leading zeros ignored
      {"ffff"
       "0000000000000000000000000000000000000000000000000000",
       0x1d00ffff},
  };
  for (const auto& c : cases) {
    CompactBits b = GetCompact(Bytes(c.value));
    EXPECT_TRUE(b.valid) << c.value;
    EXPECT_EQ(b.bits, c.compact) << c.value << " gives " << std::hex << b.bits;
  }
  // 256 bytes: the size does not fit the top byte.
  EXPECT_FALSE(GetCompact(std::string(1, '\x01') + std::string(255, '\0')).valid);
  // The top byte 0x01 leaves the sign bit clear, so 255 bytes keep the size 0xff, the last one
  // that fits.
  EXPECT_TRUE(GetCompact(std::string(1, '\x01') + std::string(254, '\0')).valid);
}

TEST(ProofBoundTest, LeadingZeros) {
  // 2^(256 - t) passes, one more does not.
  for (uint32_t t : {1u, 8u, 13u, 255u, 256u}) {
    SCOPED_TRACE(t);
    const uint32_t e = 256 - t;
    std::string id(32, '\0');
    // Sets the single bit of 2^e in a 32-byte big-endian id. For t = 13, e is 243, so byte 31 - 30
    // = 1 gets 1 << 3 = 0x08. For t = 0 the index would be -1, so that case stands outside the
    // loop.
    id[31 - e / 8] = static_cast<char>(1u << (e % 8));
    EXPECT_TRUE(LeadingZeroBound(t).Met(id));
    std::string above = id;
    above[31] = static_cast<char>(above[31] | 1);
    // At t = 256 the id is already 1, so setting its lowest bit changes nothing and there is
    // nothing to refuse.
    if (e > 0) {
      EXPECT_FALSE(LeadingZeroBound(t).Met(above));
    }
    EXPECT_TRUE(LeadingZeroBound(t).Met(std::string(32, '\0')));
  }
  EXPECT_TRUE(LeadingZeroBound(0).Met(std::string(32, '\xff'))) << "t = 0: every id";
  EXPECT_TRUE(LeadingZeroBound(256).Met(std::string(31, '\0') + "\x01"));
  EXPECT_FALSE(LeadingZeroBound(256).Met(std::string(31, '\0') + "\x02"));
  EXPECT_FALSE(LeadingZeroBound(257).Met(std::string(32, '\0'))) << "above 256: nothing";
  EXPECT_FALSE(LeadingZeroBound(0xffffffff).Met(""));
  // Ids of other lengths are read as numbers.
  EXPECT_TRUE(LeadingZeroBound(8).Met(std::string(40, '\0')));
  EXPECT_TRUE(LeadingZeroBound(0).Met("\x01" + std::string(32, '\0'))) << "2^256 itself";
  EXPECT_FALSE(LeadingZeroBound(0).Met("\x01" + std::string(31, '\0') + "\x01"));
}

TEST(ProofBoundTest, Compact) {
  const std::string max = SetCompact(0x1d00ffff).value;
  const std::string target = SetCompact(0x1e00ffff).value;
  std::string at(32, '\0');
  // The decoded target has 29 bytes without leading zeros, so it goes at the end of the id and the
  // three bytes before it stay 0.
  at.replace(32 - static_cast<int>(target.size()), target.size(), target);
  EXPECT_TRUE(CompactBound(0x1e00ffff, max).Met(at));
  std::string above = at;
  above[31] = 1;
  EXPECT_FALSE(CompactBound(0x1e00ffff, max).Met(above));
  EXPECT_TRUE(CompactBound(0x1d00ffff, max).Met(std::string(32, '\0'))) << "the max itself";
  EXPECT_TRUE(CompactBound(0x1c00ffff, max).impossible()) << "harder than the max";
  EXPECT_TRUE(CompactBound(0x1e80ffff, max).impossible()) << "negative";
  EXPECT_TRUE(CompactBound(0xff00ffff, max).impossible()) << "overflow";
}

// The expected bits follow q = 2^prev * 180 / actual, with the actual time clamped to 45..720 and
// q rounded down to a power of two. At 91 ms, 1024 * 180 / 91 is about 2025, below 2048, so the
// bits stay 10; at 90 ms q is 2048 and gives 11.
TEST(RetargetTest, LeadingZeroCases) {
  // Gap 10, 20 ms a block: expected 180 ms over the nine intervals.
  RetargetRule rule{false, 180, 30, ""};
  struct Case {
    uint32_t prev;
    int64_t actual_ms;
    uint32_t bits;
    RetargetResult::Outcome outcome;
    const char* what;
  } cases[] = {
      {10, 180, 10, RetargetResult::kAdjusted, "on time"},
      {10, 90, 11, RetargetResult::kAdjusted, "twice as fast: +1"},
      {10, 360, 9, RetargetResult::kAdjusted, "twice as slow: -1"},
      {10, 18, 12, RetargetResult::kAdjusted, "ten times faster counts as 45 ms: +2"},
      {10, 1800, 8, RetargetResult::kAdjusted, "ten times slower counts as 720 ms: -2"},
      {10, -5, 12, RetargetResult::kAdjusted, "a negative span counts as the fastest"},
      {10, 179, 10, RetargetResult::kAdjusted, "a little faster: q below 2^11"},
      {10, 91, 10, RetargetResult::kAdjusted, "almost twice as fast"},
      {0, 720, 0, RetargetResult::kAdjusted, "q = 0: target bits 0"},
      {1, 720, 0, RetargetResult::kAdjusted, "q = 0"},
      {29, 45, 30, RetargetResult::kMaxTarget, "above the maximum: the maximum"},
      {30, 180, 30, RetargetResult::kAdjusted, "at the maximum"},
      {4000000000u, 180, 30, RetargetResult::kMaxTarget, "huge prev: the maximum at once"},
  };
  for (const auto& c : cases) {
    RetargetResult r = Retarget(rule, c.prev, c.actual_ms);
    EXPECT_EQ(r.bits, c.bits) << c.what;
    EXPECT_EQ(r.outcome, c.outcome) << c.what;
  }
}

// The target grows with the time taken, while leading-zero bits shrink. Halving 0x1e00ffff needs a
// bit below its mantissa, so the result is held one size lower: 0xffff00 / 2 = 0x7fff80 at size
// 0x1d. Half of 0x1d00ffff would be harder than the maximum allowed, so the maximum is kept.
TEST(RetargetTest, CompactCases) {
  RetargetRule rule{true, 180, 0x1d00ffff, SetCompact(0x1d00ffff).value};
  struct Case {
    uint32_t prev;
    int64_t actual_ms;
    uint32_t bits;
    RetargetResult::Outcome outcome;
  } cases[] = {
      {0x1e00ffff, 180, 0x1e00ffff, RetargetResult::kAdjusted},
      {0x1e00ffff, 360, 0x1e01fffe, RetargetResult::kAdjusted},  // slower: easier
      {0x1e00ffff, 90, 0x1d7fff80, RetargetResult::kAdjusted},   // faster: harder
      {0x1d00ffff, 90, 0x1d00ffff, RetargetResult::kMaxTarget},  // below the hardest
      {0x1f00ffff, 720, 0x1f03fffc, RetargetResult::kAdjusted},
      // Beyond what a form decodes without overflow: the easiest.
      {0x2100ffff, 720, kEasiestCompact, RetargetResult::kEasiest},
      {0x20ffffff, 720, kEasiestCompact, RetargetResult::kEasiest},
      {0x2000ffff, 720, 0x2003fffc, RetargetResult::kAdjusted},
  };
  for (const auto& c : cases) {
    RetargetResult r = Retarget(rule, c.prev, c.actual_ms);
    EXPECT_EQ(r.bits, c.bits) << std::hex << c.prev << " got " << r.bits;
    EXPECT_EQ(r.outcome, c.outcome) << std::hex << c.prev;
  }
}

}  // namespace
}  // namespace qchain::consensus::pow

namespace qchain::consensus::pow {
namespace {

// Leading-zero bits are eased by subtraction that stops at 0, where an unsigned 3 - 4 would wrap
// to a huge value. Compact targets are multiplied: 0xffff * 16 is 0xffff0 at the same size, while
// a factor of 256 is a whole byte and shows as size 0x1e.
TEST(EaseBitsTest, Cases) {
  struct Case {
    bool compact;
    uint32_t t, bits, eased;
  } cases[] = {
      {false, 20, 4, 16},
      {false, 3, 4, 0},  // not below 0
      {false, 0, 4, 0},
      {true, 0x1d00ffff, 4, 0x1d0ffff0},  // sixteen times the target
      {true, 0x1d00ffff, 8, 0x1e00ffff},
      {true, 0x2100ffff, 4, kEasiestCompact},  // not above the easiest
      {true, 0x20ffffff, 8, kEasiestCompact},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EaseBits(c.compact, c.t, c.bits), c.eased) << std::hex << c.t;
  }
}

}  // namespace
}  // namespace qchain::consensus::pow
