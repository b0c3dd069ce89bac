#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "lorvic/exec/vm.h"
#include "lorvic/wasm/operators/operators.h"

namespace qchain::lorvic::exec {

namespace ops = wasm::operators;

namespace {

constexpr uint32_t kF32Sign = 0x80000000u, kF32Quiet = 0x00400000u, kF32DefaultNaN = 0xFFC00000u,
                   kF32MinMaxNaN = 0x7FC00000u;
constexpr uint64_t kF64Sign = 0x8000000000000000ull, kF64Quiet = 0x0008000000000000ull,
                   kF64DefaultNaN = 0xFFF8000000000000ull, kF64MinMaxNaN = 0x7FF8000000000001ull;

inline float F32(uint32_t b) { return std::bit_cast<float>(b); }
inline double F64(uint64_t b) { return std::bit_cast<double>(b); }
inline uint32_t B32(float f) { return std::bit_cast<uint32_t>(f); }
inline uint64_t B64(double d) { return std::bit_cast<uint64_t>(d); }
inline bool NaN32(uint32_t b) { return (b & 0x7FFFFFFFu) > 0x7F800000u; }
inline bool NaN64(uint64_t b) { return (b & ~kF64Sign) > 0x7FF0000000000000ull; }

// Arithmetic with the engine's NaN rules: one NaN operand comes out quieted; with two, `first`
// picks which; an invalid operation gives the default NaN.
template <typename Fn>
uint32_t Arith32(uint32_t a, uint32_t b, bool b_first, Fn fn) {
  bool na = NaN32(a), nb = NaN32(b);
  if (na && nb) return (b_first ? b : a) | kF32Quiet;
  if (na) return a | kF32Quiet;
  if (nb) return b | kF32Quiet;
  uint32_t r = B32(fn(F32(a), F32(b)));
  return NaN32(r) ? kF32DefaultNaN : r;
}
template <typename Fn>
uint64_t Arith64(uint64_t a, uint64_t b, bool b_first, Fn fn) {
  bool na = NaN64(a), nb = NaN64(b);
  if (na && nb) return (b_first ? b : a) | kF64Quiet;
  if (na) return a | kF64Quiet;
  if (nb) return b | kF64Quiet;
  uint64_t r = B64(fn(F64(a), F64(b)));
  return NaN64(r) ? kF64DefaultNaN : r;
}

// Rounding functions computed in double precision; a NaN comes out quieted.
template <typename Fn>
uint32_t Round32(uint32_t a, Fn fn) {
  if (NaN32(a)) return a | kF32Quiet;
  return B32(static_cast<float>(fn(static_cast<double>(F32(a)))));
}
template <typename Fn>
uint64_t Round64(uint64_t a, Fn fn) {
  if (NaN64(a)) return a | kF64Quiet;
  return B64(fn(F64(a)));
}

uint32_t Sqrt32(uint32_t a) {
  if (NaN32(a)) return a | kF32Quiet;
  if ((a & kF32Sign) && (a & 0x7FFFFFFFu) != 0) return kF32DefaultNaN;
  return B32(static_cast<float>(std::sqrt(static_cast<double>(F32(a)))));
}
uint64_t Sqrt64(uint64_t a) {
  if (NaN64(a)) return a | kF64Quiet;
  if ((a & kF64Sign) && (a & ~kF64Sign) != 0) return kF64DefaultNaN;
  return B64(std::sqrt(F64(a)));
}

template <typename T, typename U>
U MinMax(U a, U b, bool is_min, U neg_inf, U pos_inf, U nan, bool (*isnan)(U), U sign) {
  if (is_min && (a == neg_inf || b == neg_inf)) return neg_inf;
  if (!is_min && (a == pos_inf || b == pos_inf)) return pos_inf;
  if (isnan(a) || isnan(b)) return nan;
  bool za = (a & ~sign) == 0, zb = (b & ~sign) == 0;
  if (za && zb) {
    if (is_min) return ((a | b) & sign) ? sign : 0;
    return ((a & b) & sign) ? sign : 0;
  }
  T fa = std::bit_cast<T>(a), fb = std::bit_cast<T>(b);
  if (is_min) return fa < fb ? a : b;
  return fa > fb ? a : b;
}
bool IsNaN32(uint32_t b) { return NaN32(b); }
bool IsNaN64(uint64_t b) { return NaN64(b); }

uint32_t Nearest32(uint32_t a) {
  float h = (a & kF32Sign) ? -0.5f : 0.5f;
  float y = F32(a) + h;
  int32_t n;
  double t = std::trunc(static_cast<double>(y));
  if (std::isnan(y) || std::isinf(y) || t < -2147483648.0 || t > 2147483647.0) {
    n = std::numeric_limits<int32_t>::min();
  } else {
    n = static_cast<int32_t>(t);
  }
  return B32(static_cast<float>(n));
}
uint64_t Nearest64(uint64_t a) {
  double h = (a & kF64Sign) ? -0.5 : 0.5;
  double y = F64(a) + h;
  int64_t n;
  double t = std::trunc(y);
  if (std::isnan(y) || std::isinf(y) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) {
    n = std::numeric_limits<int64_t>::min();
  } else {
    n = static_cast<int64_t>(t);
  }
  return B64(static_cast<double>(n));
}

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

int32_t TruncS32(double d) {
  if (std::isnan(d)) return std::numeric_limits<int32_t>::min();
  double t = std::trunc(d);
  if (t >= -2147483648.0 && t <= 2147483647.0) return static_cast<int32_t>(t);
  return std::numeric_limits<int32_t>::min();
}
uint32_t TruncU32(double d) {
  if (std::isnan(d)) return 0;
  double t = std::trunc(d);
  if (t >= -kTwo63 && t < kTwo63) return static_cast<uint32_t>(static_cast<int64_t>(t));
  return 0;
}
int64_t TruncS64(double d) {
  if (std::isnan(d)) return std::numeric_limits<int64_t>::min();
  double t = std::trunc(d);
  if (t >= -kTwo63 && t < kTwo63) return static_cast<int64_t>(t);
  return std::numeric_limits<int64_t>::min();
}
uint64_t TruncU64(double d) {
  if (std::isnan(d)) return uint64_t{1} << 63;
  double t = std::trunc(d);
  if (t >= -kTwo63 && t < kTwo63) return static_cast<uint64_t>(static_cast<int64_t>(t));
  if (t >= kTwo63 && t < kTwo64) return static_cast<uint64_t>(t);
  return uint64_t{1} << 63;
}

uint32_t Demote(uint64_t a) {
  if (NaN64(a)) {
    return static_cast<uint32_t>((a >> 32) & kF32Sign) | 0x7FC00000u |
           static_cast<uint32_t>((a >> 29) & 0x3FFFFFu);
  }
  return B32(static_cast<float>(F64(a)));
}
uint64_t Promote(uint32_t a) {
  if (NaN32(a)) {
    return (static_cast<uint64_t>(a & kF32Sign) << 32) | 0x7FF8000000000000ull |
           (static_cast<uint64_t>(a & 0x3FFFFFu) << 29);
  }
  return B64(static_cast<double>(F32(a)));
}

}  // namespace

void VM::UnreachableOp() { ThrowTrap(kErrUnreachable); }
void VM::NopOp() {}
void VM::DropOp() { (void)Pop(); }
void VM::SelectOp() {
  uint32_t c = PopUint32();
  uint64_t second = Pop();
  uint64_t first = Pop();
  Push(c != 0 ? first : second);
}
void VM::GetLocalOp() {
  uint32_t i = Fetch32();
  if (i >= NumLocals()) ThrowTrap(kErrLocalIndex);
  Push(ctx_.locals[i]);
}
void VM::SetLocalOp() {
  uint32_t i = Fetch32();
  uint64_t v = Pop();
  if (i >= NumLocals()) ThrowTrap(kErrLocalIndex);
  ctx_.locals[i] = v;
}
void VM::TeeLocalOp() {
  uint32_t i = Fetch32();
  uint64_t top = Top();
  if (i >= NumLocals()) ThrowTrap(kErrLocalIndex);
  ctx_.locals[i] = top;
}
void VM::GetGlobalOp() {
  uint32_t i = Fetch32();
  if (i >= globals_.size()) ThrowTrap(kErrGlobalIndex);
  Push(globals_[i]);
}
void VM::SetGlobalOp() {
  uint32_t i = Fetch32();
  uint64_t v = Pop();
  if (i >= globals_.size()) ThrowTrap(kErrGlobalIndex);
  globals_[i] = v;
}
void VM::I32ConstOp() { Push(Fetch32()); }
void VM::I64ConstOp() { Push(Fetch64()); }
void VM::F32ConstOp() { Push(Fetch32()); }
void VM::F64ConstOp() { Push(Fetch64()); }

template <uint8_t Op>
void VM::NumericOp() {
  using namespace ops;
  // Integer tests and comparisons.
  if constexpr (Op == I32Eqz) {
    PushBool(PopUint32() == 0);
  } else if constexpr (Op == I64Eqz) {
    PushBool(PopUint64() == 0);
  } else if constexpr (Op >= I32Eq && Op <= I32GeU) {
    uint32_t b = PopUint32(), a = PopUint32();
    int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    bool r = false;
    switch (Op) {
      case I32Eq:
        r = a == b;
        break;
      case I32Ne:
        r = a != b;
        break;
      case I32LtS:
        r = sa < sb;
        break;
      case I32LtU:
        r = a < b;
        break;
      case I32GtS:
        r = sa > sb;
        break;
      case I32GtU:
        r = a > b;
        break;
      case I32LeS:
        r = sa <= sb;
        break;
      case I32LeU:
        r = a <= b;
        break;
      case I32GeS:
        r = sa >= sb;
        break;
      default:
        r = a >= b;
        break;
    }
    PushBool(r);
  } else if constexpr (Op >= I64Eq && Op <= I64GeU) {
    uint64_t b = PopUint64(), a = PopUint64();
    int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
    bool r = false;
    switch (Op) {
      case I64Eq:
        r = a == b;
        break;
      case I64Ne:
        r = a != b;
        break;
      case I64LtS:
        r = sa < sb;
        break;
      case I64LtU:
        r = a < b;
        break;
      case I64GtS:
        r = sa > sb;
        break;
      case I64GtU:
        r = a > b;
        break;
      case I64LeS:
        r = sa <= sb;
        break;
      case I64LeU:
        r = a <= b;
        break;
      case I64GeS:
        r = sa >= sb;
        break;
      default:
        r = a >= b;
        break;
    }
    PushBool(r);
  } else if constexpr (Op >= F32Eq && Op <= F32Ge) {
    float b = F32(PopUint32()), a = F32(PopUint32());
    bool r = false;
    switch (Op) {
      case F32Eq:
        r = a == b;
        break;
      case F32Ne:
        r = a != b;
        break;
      case F32Lt:
        r = a < b;
        break;
      case F32Gt:
        r = a > b;
        break;
      case F32Le:
        r = a <= b;
        break;
      default:
        r = a >= b;
        break;
    }
    PushBool(r);
  } else if constexpr (Op >= F64Eq && Op <= F64Ge) {
    double b = F64(PopUint64()), a = F64(PopUint64());
    bool r = false;
    switch (Op) {
      case F64Eq:
        r = a == b;
        break;
      case F64Ne:
        r = a != b;
        break;
      case F64Lt:
        r = a < b;
        break;
      case F64Gt:
        r = a > b;
        break;
      case F64Le:
        r = a <= b;
        break;
      default:
        r = a >= b;
        break;
    }
    PushBool(r);
  } else if constexpr (Op == I32Clz) {
    PushUint32(std::countl_zero(PopUint32()));
  } else if constexpr (Op == I32Ctz) {
    PushUint32(std::countr_zero(PopUint32()));
  } else if constexpr (Op == I32Popcnt) {
    PushUint32(std::popcount(PopUint32()));
  } else if constexpr (Op == I64Clz) {
    Push(std::countl_zero(PopUint64()));
  } else if constexpr (Op == I64Ctz) {
    Push(std::countr_zero(PopUint64()));
  } else if constexpr (Op == I64Popcnt) {
    Push(std::popcount(PopUint64()));
  } else if constexpr (Op >= I32Add && Op <= I32Rotr) {
    uint32_t b = PopUint32(), a = PopUint32();
    int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    switch (Op) {
      case I32Add:
        PushUint32(a + b);
        break;
      case I32Sub:
        PushUint32(a - b);
        break;
      case I32Mul:
        PushUint32(a * b);
        break;
      case I32DivS:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        PushInt32(sb == -1 ? static_cast<int32_t>(0u - a) : sa / sb);
        break;
      case I32DivU:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        PushUint32(a / b);
        break;
      case I32RemS:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        PushInt32(sb == -1 ? 0 : sa % sb);
        break;
      case I32RemU:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        PushUint32(a % b);
        break;
      case I32And:
        PushUint32(a & b);
        break;
      case I32Or:
        PushUint32(a | b);
        break;
      case I32Xor:
        PushUint32(a ^ b);
        break;
      case I32Shl:
        PushUint32(b >= 32 ? 0 : a << b);
        break;
      case I32ShrU:
        PushUint32(b >= 32 ? 0 : a >> b);
        break;
      case I32ShrS:
        PushInt32(b >= 32 ? (sa < 0 ? -1 : 0) : sa >> b);
        break;
      case I32Rotl:
        PushUint32(std::rotl(a, static_cast<int>(b & 31)));
        break;
      default:
        PushUint32(std::rotr(a, static_cast<int>(b & 31)));
        break;
    }
  } else if constexpr (Op >= I64Add && Op <= I64Rotr) {
    uint64_t b = PopUint64(), a = PopUint64();
    int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
    switch (Op) {
      case I64Add:
        Push(a + b);
        break;
      case I64Sub:
        Push(a - b);
        break;
      case I64Mul:
        Push(a * b);
        break;
      case I64DivS:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        Push(sb == -1 ? 0 - a : static_cast<uint64_t>(sa / sb));
        break;
      case I64DivU:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        Push(a / b);
        break;
      case I64RemS:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        Push(sb == -1 ? 0 : static_cast<uint64_t>(sa % sb));
        break;
      case I64RemU:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        Push(a % b);
        break;
      case I64And:
        Push(a & b);
        break;
      case I64Or:
        Push(a | b);
        break;
      case I64Xor:
        Push(a ^ b);
        break;
      case I64Shl:
        Push(b >= 64 ? 0 : a << b);
        break;
      case I64ShrU:
        Push(b >= 64 ? 0 : a >> b);
        break;
      case I64ShrS:
        Push(static_cast<uint64_t>(b >= 64 ? (sa < 0 ? -1 : 0) : sa >> b));
        break;
      case I64Rotl:
        Push(std::rotl(a, static_cast<int>(b & 63)));
        break;
      default:
        Push(std::rotr(a, static_cast<int>(b & 63)));
        break;
    }
  } else if constexpr (Op >= F32Abs && Op <= F32Sqrt) {
    uint32_t a = PopUint32();
    switch (Op) {
      case F32Abs:
        Push(NaN32(a) ? ((a | kF32Quiet) & ~kF32Sign) : (a & ~kF32Sign));
        break;
      case F32Neg:
        Push(a ^ kF32Sign);
        break;
      case F32Ceil:
        Push(Round32(a, [](double x) { return std::ceil(x); }));
        break;
      case F32Floor:
        Push(Round32(a, [](double x) { return std::floor(x); }));
        break;
      case F32Trunc:
        Push(Round32(a, [](double x) { return std::trunc(x); }));
        break;
      case F32Nearest:
        Push(Nearest32(a));
        break;
      default:
        Push(Sqrt32(a));
        break;
    }
  } else if constexpr (Op >= F32Add && Op <= F32Copysign) {
    uint32_t b = PopUint32(), a = PopUint32();
    switch (Op) {
      case F32Add:
        Push(Arith32(a, b, true, [](float x, float y) { return x + y; }));
        break;
      case F32Sub:
        Push(Arith32(a, b, false, [](float x, float y) { return x - y; }));
        break;
      case F32Mul:
        Push(Arith32(a, b, true, [](float x, float y) { return x * y; }));
        break;
      case F32Div:
        Push(Arith32(a, b, false, [](float x, float y) { return x / y; }));
        break;
      case F32Min:
        Push(MinMax<float, uint32_t>(a, b, true, 0xFF800000u, 0x7F800000u, kF32MinMaxNaN, IsNaN32,
                                     kF32Sign));
        break;
      case F32Max:
        Push(MinMax<float, uint32_t>(a, b, false, 0xFF800000u, 0x7F800000u, kF32MinMaxNaN, IsNaN32,
                                     kF32Sign));
        break;
      default: {
        uint32_t mag = NaN32(b) ? (b | kF32Quiet) : b;
        Push((mag & ~kF32Sign) | (a & kF32Sign));
        break;
      }
    }
  } else if constexpr (Op >= F64Abs && Op <= F64Sqrt) {
    uint64_t a = PopUint64();
    switch (Op) {
      case F64Abs:
        Push(a & ~kF64Sign);
        break;
      case F64Neg:
        Push(a ^ kF64Sign);
        break;
      case F64Ceil:
        Push(Round64(a, [](double x) { return std::ceil(x); }));
        break;
      case F64Floor:
        Push(Round64(a, [](double x) { return std::floor(x); }));
        break;
      case F64Trunc:
        Push(Round64(a, [](double x) { return std::trunc(x); }));
        break;
      case F64Nearest:
        Push(Nearest64(a));
        break;
      default:
        Push(Sqrt64(a));
        break;
    }
  } else if constexpr (Op >= F64Add && Op <= F64Copysign) {
    uint64_t b = PopUint64(), a = PopUint64();
    switch (Op) {
      case F64Add:
        Push(Arith64(a, b, true, [](double x, double y) { return x + y; }));
        break;
      case F64Sub:
        Push(Arith64(a, b, false, [](double x, double y) { return x - y; }));
        break;
      case F64Mul:
        Push(Arith64(a, b, true, [](double x, double y) { return x * y; }));
        break;
      case F64Div:
        Push(Arith64(a, b, false, [](double x, double y) { return x / y; }));
        break;
      case F64Min:
        Push(MinMax<double, uint64_t>(a, b, true, 0xFFF0000000000000ull, 0x7FF0000000000000ull,
                                      kF64MinMaxNaN, IsNaN64, kF64Sign));
        break;
      case F64Max:
        Push(MinMax<double, uint64_t>(a, b, false, 0xFFF0000000000000ull, 0x7FF0000000000000ull,
                                      kF64MinMaxNaN, IsNaN64, kF64Sign));
        break;
      default:
        Push((b & ~kF64Sign) | (a & kF64Sign));
        break;
    }
  } else if constexpr (Op == I32WrapI64) {
    PushUint32(static_cast<uint32_t>(PopUint64()));
  } else if constexpr (Op == I32TruncSF32) {
    PushInt32(TruncS32(static_cast<double>(F32(PopUint32()))));
  } else if constexpr (Op == I32TruncUF32) {
    PushUint32(TruncU32(static_cast<double>(F32(PopUint32()))));
  } else if constexpr (Op == I32TruncSF64) {
    PushInt32(TruncS32(F64(PopUint64())));
  } else if constexpr (Op == I32TruncUF64) {
    PushUint32(TruncU32(F64(PopUint64())));
  } else if constexpr (Op == I64ExtendSI32) {
    PushInt32(PopInt32());
  } else if constexpr (Op == I64ExtendUI32) {
    PushUint32(PopUint32());
  } else if constexpr (Op == I64TruncSF32) {
    Push(static_cast<uint64_t>(TruncS64(static_cast<double>(F32(PopUint32())))));
  } else if constexpr (Op == I64TruncUF32) {
    Push(TruncU64(static_cast<double>(F32(PopUint32()))));
  } else if constexpr (Op == I64TruncSF64) {
    Push(static_cast<uint64_t>(TruncS64(F64(PopUint64()))));
  } else if constexpr (Op == I64TruncUF64) {
    Push(TruncU64(F64(PopUint64())));
  } else if constexpr (Op == F32ConvertSI32) {
    Push(B32(static_cast<float>(PopInt32())));
  } else if constexpr (Op == F32ConvertUI32) {
    Push(B32(static_cast<float>(PopUint32())));
  } else if constexpr (Op == F32ConvertSI64) {
    Push(B32(static_cast<float>(PopInt64())));
  } else if constexpr (Op == F32ConvertUI64) {
    Push(B32(static_cast<float>(PopUint64())));
  } else if constexpr (Op == F32DemoteF64) {
    Push(Demote(PopUint64()));
  } else if constexpr (Op == F64ConvertSI32) {
    Push(B64(static_cast<double>(PopInt32())));
  } else if constexpr (Op == F64ConvertUI32) {
    Push(B64(static_cast<double>(PopUint32())));
  } else if constexpr (Op == F64ConvertSI64) {
    Push(B64(static_cast<double>(PopInt64())));
  } else if constexpr (Op == F64ConvertUI64) {
    Push(B64(static_cast<double>(PopUint64())));
  } else if constexpr (Op == F64PromoteF32) {
    Push(Promote(PopUint32()));
  } else if constexpr (Op == I32ReinterpretF32 || Op == F32ReinterpretI32) {
    PushUint32(PopUint32());
  } else if constexpr (Op == I64ReinterpretF64 || Op == F64ReinterpretI64) {
    Push(PopUint64());
  } else {
    static_assert(Op == 0xFF, "no handler for this opcode");
  }
}

namespace {
template <uint8_t First, uint8_t... Rest>
struct Filler;
}  // namespace

void VM::FillNumericHandlers() {
  [this]<size_t... I>(std::index_sequence<I...>) {
    ((func_table_[0x45 + I] = &VM::NumericOp<static_cast<uint8_t>(0x45 + I)>), ...);
  }
  (std::make_index_sequence<0xBF - 0x45 + 1>{});
}

}  // namespace qchain::lorvic::exec
