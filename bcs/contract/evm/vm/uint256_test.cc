/*
 * Checks 256-bit arithmetic against GMP's arbitrary-precision integers. Each operation is computed
 * twice, by Ours with the code under test and by Reference with exact integers that Model reduces
 * modulo 2^256 at the end, and the two words must be equal. The operands come from a fixed list of
 * boundary values and from a generator shaped to reach sparse and short words. Text and byte
 * conversions are checked separately against literal values.
 */
#include "bcs/contract/evm/vm/uint256.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace qchain::evm {
namespace {

// A GMP model of the 256-bit opcodes: values are reduced mod 2^256, signed ones read as two's
// complement.
class Model {
 public:
  // mod_ is 2^256 and half_ is 2^255, the first value that reads as negative.
  Model() {
    mpz_inits(mod_, half_, nullptr);
    mpz_ui_pow_ui(mod_, 2, 256);
    mpz_ui_pow_ui(half_, 2, 255);
  }
  ~Model() { mpz_clears(mod_, half_, nullptr); }

  void Load(mpz_t out, const uint256& v) const {
    uint8_t b[32];
    v.ToBigEndian(b);
    // Imports 32 one-byte units, most significant first, which matches ToBigEndian.
    mpz_import(out, 32, 1, 1, 0, 0, b);
  }
  void LoadSigned(mpz_t out, const uint256& v) const {
    Load(out, v);
    // A word from 2^255 up stands for itself minus 2^256, so all ones becomes -1.
    if (mpz_cmp(out, half_) >= 0) mpz_sub(out, out, mod_);
  }
  // Reduces v in place, so the caller's number changes. mpz_mod gives a non-negative result, which
  // turns -1 into 2^256 - 1.
  uint256 Store(mpz_t v) const {
    mpz_mod(v, v, mod_);
    uint8_t b[32] = {};
    size_t n = 0;
    uint8_t tmp[32];
    mpz_export(tmp, &n, 1, 1, 0, 0, v);
    // The export writes only significant bytes, and none for zero, so they are moved to the low
    // end of a zeroed buffer.
    std::memcpy(b + 32 - n, tmp, n);
    return uint256::FromBigEndian(b, 32);
  }

  mpz_t mod_, half_;
};

enum class Op {
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kSDiv,
  kSMod,
  kExp,
  kAddMod,
  kMulMod,
  kShl,
  kShr,
  kSar,
  kSignExtend,
  kByte
};

// The operands are in stack order: a is the top item. That makes a the shift count or byte index,
// and b the value worked on.
uint256 Ours(Op op, const uint256& a, const uint256& b, const uint256& c) {
  switch (op) {
    case Op::kAdd:
      return a + b;
    case Op::kSub:
      return a - b;
    case Op::kMul:
      return a * b;
    case Op::kDiv:
      return a / b;
    case Op::kMod:
      return a % b;
    case Op::kSDiv:
      return SDiv(a, b);
    case Op::kSMod:
      return SMod(a, b);
    case Op::kExp:
      return Exp(a, b);
    case Op::kAddMod:
      return AddMod(a, b, c);
    case Op::kMulMod:
      return MulMod(a, b, c);
    case Op::kShl:
      // A count with high limbs set must not be cut to w[0], where 2^64 would look like a shift by
      // 0.
      return a.FitsU64() ? Shl(b, a.w[0]) : uint256();
    case Op::kShr:
      return a.FitsU64() ? Shr(b, a.w[0]) : uint256();
    case Op::kSar:
      return Sar(b, a.FitsU64() ? a.w[0] : 256);
    case Op::kSignExtend:
      return SignExtend(a, b);
    case Op::kByte:
      return Byte(a, b);
  }
  return {};
}

// mpz_inits sets r to zero, so a case that skips its computation, such as division by zero,
// returns zero.
uint256 Reference(const Model& m, Op op, const uint256& a, const uint256& b, const uint256& c) {
  mpz_t x, y, z, r;
  mpz_inits(x, y, z, r, nullptr);
  m.Load(x, a);
  m.Load(y, b);
  m.Load(z, c);
  switch (op) {
    case Op::kAdd:
      mpz_add(r, x, y);
      break;
    case Op::kSub:
      mpz_sub(r, x, y);
      break;
    case Op::kMul:
      mpz_mul(r, x, y);
      break;
    case Op::kDiv:
      if (mpz_sgn(y)) mpz_fdiv_q(r, x, y);
      break;
    case Op::kMod:
      if (mpz_sgn(y)) mpz_fdiv_r(r, x, y);
      break;
    case Op::kSDiv:
      m.LoadSigned(x, a);
      m.LoadSigned(y, b);
      // The tdiv family truncates toward zero and gives the remainder the dividend's sign, as the
      // signed opcodes do.
      if (mpz_sgn(y)) mpz_tdiv_q(r, x, y);
      break;
    case Op::kSMod:
      m.LoadSigned(x, a);
      m.LoadSigned(y, b);
      if (mpz_sgn(y)) mpz_tdiv_r(r, x, y);
      break;
    case Op::kExp:
      mpz_powm(r, x, y, m.mod_);
      break;
    case Op::kAddMod:
      if (mpz_sgn(z)) {
        mpz_add(r, x, y);
        mpz_mod(r, r, z);
      }
      break;
    case Op::kMulMod:
      if (mpz_sgn(z)) {
        mpz_mul(r, x, y);
        mpz_mod(r, r, z);
      }
      break;
    case Op::kShl:
      // The test keeps huge counts away from mpz_get_ui, which returns only the low bits; from 256
      // up the result stays zero.
      if (mpz_cmp_ui(x, 256) < 0) mpz_mul_2exp(r, y, mpz_get_ui(x));
      break;
    case Op::kShr:
      if (mpz_cmp_ui(x, 256) < 0) mpz_fdiv_q_2exp(r, y, mpz_get_ui(x));
      break;
    case Op::kSar:
      m.LoadSigned(y, b);
      // Floor division of the signed value is an arithmetic shift. A count of 256 leaves 0 or -1.
      mpz_fdiv_q_2exp(r, y, mpz_cmp_ui(x, 256) < 0 ? mpz_get_ui(x) : 256);
      break;
    case Op::kSignExtend:
      if (mpz_cmp_ui(x, 31) < 0) {
        unsigned long bits = (mpz_get_ui(x) + 1) * 8;
        // Keeps the low bits, then subtracts 2^bits if the sign bit is set: index 0 with 0x80
        // gives 128 - 256 = -128.
        mpz_fdiv_r_2exp(r, y, bits);
        if (mpz_tstbit(r, bits - 1)) {
          mpz_t t;
          mpz_init(t);
          mpz_ui_pow_ui(t, 2, bits);
          mpz_sub(r, r, t);
          mpz_clear(t);
        }
      } else {
        mpz_set(r, y);
      }
      break;
    case Op::kByte:
      if (mpz_cmp_ui(x, 32) < 0) {
        // Index 0 is the most significant byte, so it needs a shift by 248 bits.
        mpz_fdiv_q_2exp(r, y, (31 - mpz_get_ui(x)) * 8);
        mpz_fdiv_r_2exp(r, r, 8);
      }
      break;
  }
  uint256 out = m.Store(r);
  mpz_clears(x, y, z, r, nullptr);
  return out;
}

// Operands that find carry, borrow, sign and normalisation faults.
std::vector<uint256> Edges() {
  // Zero, limb boundaries, the signed extremes and their neighbours, plus small values around the
  // index and shift limits of 31, 32, 255 and 256.
  const uint256 max = uint256::Max();
  const uint256 min_signed(0, 0, 0, 1ULL << 63);
  return {uint256(),
          uint256(1),
          uint256(2),
          uint256(31),
          uint256(32),
          uint256(255),
          uint256(256),
          uint256(~0ULL),
          uint256(0, 1, 0, 0),
          uint256(~0ULL, ~0ULL, 0, 0),
          uint256(0, 0, 0, 1),
          max,
          max - uint256(1),
          min_signed,
          min_signed - uint256(1),
          min_signed + uint256(1),
          uint256(0x8000000000000000ULL, 0x7fffffffffffffffULL, 1, 0),
          uint256(1, 0, 0, 0x0000000100000000ULL)};
}

uint256 RandomWord(std::mt19937_64& rng) {
  uint256 v(rng(), rng(), rng(), rng());
  // Random widths and sparse limbs reach the short-divisor and normalisation paths.
  int keep = static_cast<int>(rng() % 5);
  // keep runs from 0 to 4, so zero and every limb count occur. The next two lines then sometimes
  // fill a limb with ones or complement the whole word.
  for (int i = keep; i < 4; ++i) v.w[i] = 0;
  if (rng() % 4 == 0) v.w[rng() % 4] = ~0ULL;
  if (rng() % 8 == 0) v = uint256::Max() - v;
  return v;
}

const std::vector<Op> kAllOps = {Op::kAdd,  Op::kSub,  Op::kMul, Op::kDiv,        Op::kMod,
                                 Op::kSDiv, Op::kSMod, Op::kExp, Op::kAddMod,     Op::kMulMod,
                                 Op::kShl,  Op::kShr,  Op::kSar, Op::kSignExtend, Op::kByte};

TEST(Uint256, EdgePairsMatchTheGmpModel) {
  Model m;
  auto edges = Edges();
  for (Op op : kAllOps) {
    for (const auto& a : edges) {
      for (const auto& b : edges) {
        // The third operand matters only to the modular operations. Zero tests the zero modulus,
        // and b makes the modulus equal to an operand.
        for (const auto& c : {uint256(), uint256(7), uint256::Max(), b}) {
          ASSERT_EQ(Ours(op, a, b, c), Reference(m, op, a, b, c))
              << "op " << static_cast<int>(op) << " a " << a.ToHex() << " b " << b.ToHex() << " c "
              << c.ToHex();
        }
      }
    }
  }
}

TEST(Uint256, RandomOperandsMatchTheGmpModel) {
  Model m;
  // The seed is fixed, so a failing operand set comes back on the next run.
  std::mt19937_64 rng(20261228);
  for (Op op : kAllOps) {
    for (int i = 0; i < 20000; ++i) {
      uint256 a = RandomWord(rng), b = RandomWord(rng), c = RandomWord(rng);
      // For these operations a is a count or index. A random word would nearly always be out of
      // range, so it is drawn from 0 to 299, on both sides of the limits.
      if (op == Op::kShl || op == Op::kShr || op == Op::kSar || op == Op::kSignExtend ||
          op == Op::kByte) {
        a = uint256(rng() % 300);
      }
      ASSERT_EQ(Ours(op, a, b, c), Reference(m, op, a, b, c))
          << "op " << static_cast<int>(op) << " a " << a.ToHex() << " b " << b.ToHex() << " c "
          << c.ToHex();
    }
  }
}

TEST(Uint256, TextForms) {
  struct Case {
    std::string dec;
    std::string hex;
  };
  const Case cases[] = {
      {"0", "0x0"},
      {"1", "0x1"},
      {"18446744073709551616", "0x10000000000000000"},
      {"115792089237316195423570985008687907853269984665640564039457584007913129639935",
       "0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    auto d = uint256::FromDecimal(c.dec);
    ASSERT_TRUE(d) << c.dec;
    EXPECT_EQ(d->ToHex(), c.hex);
    EXPECT_EQ(d->ToDecimal(), c.dec);
    auto h = uint256::FromHex(c.hex);
    ASSERT_TRUE(h) << c.hex;
    EXPECT_EQ(*h, *d);
  }
  // One past the top, stray characters and an empty text are refused.
  EXPECT_FALSE(uint256::FromDecimal(
      "115792089237316195423570985008687907853269984665640564039457584007913129639936"));
  EXPECT_FALSE(uint256::FromDecimal("12a"));
  EXPECT_FALSE(uint256::FromDecimal(""));
  // A 1 and 64 zeros make 65 significant digits, one too many. The next line has 67 digits but
  // passes, because leading zeros do not count.
  EXPECT_FALSE(uint256::FromHex("0x1" + std::string(64, '0')));
  EXPECT_TRUE(uint256::FromHex("0x000" + std::string(64, 'f')));
  EXPECT_FALSE(uint256::FromHex("0x"));
  EXPECT_FALSE(uint256::FromHex("0xg"));
}

TEST(Uint256, BigEndianBytes) {
  uint8_t b[32];
  // The lowest and highest limbs differ, so a swapped limb order or byte order would show at b[0]
  // or b[31].
  uint256 v(0x0102030405060708ULL, 0, 0, 0xf000000000000000ULL);
  v.ToBigEndian(b);
  EXPECT_EQ(b[0], 0xf0);
  EXPECT_EQ(b[31], 0x08);
  EXPECT_EQ(uint256::FromBigEndian(b, 32), v);
  // Short input fills the low bytes; long input keeps its last 32.
  const uint8_t two[] = {0x12, 0x34};
  EXPECT_EQ(uint256::FromBigEndian(two, 2), uint256(0x1234));
  std::string long_in(40, '\x01');
  // Index 7 is the last of the eight bytes to be dropped, so an error of one would change the
  // result.
  long_in[7] = '\x7f';
  EXPECT_EQ(uint256::FromBigEndian(long_in), uint256::FromBigEndian(long_in.substr(8)));
  EXPECT_EQ(uint256(0x1ff).ByteLength(), 2);
  EXPECT_EQ(uint256().ByteLength(), 0);
}

}  // namespace
}  // namespace qchain::evm
