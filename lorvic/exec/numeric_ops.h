// The numeric instructions, one implementation over any operand stack: the execution loops
// and the handler table instantiate it with their own stack.
#pragma once

#include <bit>
#include <cstdint>

#include "lorvic/exec/numeric_rules.h"
#include "lorvic/exec/vm.h"
#include "lorvic/wasm/operators/operators.h"

namespace qchain::lorvic::exec {

// Float arithmetic by the rules of lv_arith32/lv_arith64, the plain IEEE result first: with no
// NaN operand and no NaN result the rule gives exactly that result, and a NaN operand always
// gives a NaN result, so only a NaN result goes through the rule. Op: 0 add, 1 sub, 2 mul, 3 div.
template <int Op>
[[gnu::always_inline]] inline uint32_t Arith32(uint32_t a, uint32_t b) {
  const float x = lv_f32(a), y = lv_f32(b);
  const float z = Op == 0 ? x + y : Op == 1 ? x - y : Op == 2 ? x * y : x / y;
  const uint32_t r = lv_b32(z);
  return lv_nan32(r) ? lv_arith32(Op, a, b) : r;
}
template <int Op>
[[gnu::always_inline]] inline uint64_t Arith64(uint64_t a, uint64_t b) {
  const double x = lv_f64(a), y = lv_f64(b);
  const double z = Op == 0 ? x + y : Op == 1 ? x - y : Op == 2 ? x * y : x / y;
  const uint64_t r = lv_b64(z);
  return lv_nan64(r) ? lv_arith64(Op, a, b) : r;
}

// The operand stack as the execution loop keeps it: a pointer it holds in a register. The
// stack analysis guarantees every operand is present.
struct RawStack {
  uint64_t*& sp;
  uint64_t Pop() { return *--sp; }
  void Push(uint64_t v) { *sp++ = v; }
  uint64_t PopUint64() { return Pop(); }
  int64_t PopInt64() { return static_cast<int64_t>(Pop()); }
  uint32_t PopUint32() { return static_cast<uint32_t>(Pop()); }
  int32_t PopInt32() { return static_cast<int32_t>(Pop()); }
  void PushUint32(uint32_t v) { Push(v); }
  void PushInt32(int32_t v) { Push(static_cast<uint64_t>(static_cast<int64_t>(v))); }
  void PushBool(bool b) { Push(b ? 1 : 0); }
};

// The numeric instructions over any stack with the operations above.
template <uint8_t Op, typename S>
[[gnu::always_inline]] inline void NumericOn(S& s) {
  using namespace wasm::operators;
  // Integer tests and comparisons.
  if constexpr (Op == I32Eqz) {
    s.PushBool(s.PopUint32() == 0);
  } else if constexpr (Op == I64Eqz) {
    s.PushBool(s.PopUint64() == 0);
  } else if constexpr (Op >= I32Eq && Op <= I32GeU) {
    uint32_t b = s.PopUint32(), a = s.PopUint32();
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
    s.PushBool(r);
  } else if constexpr (Op >= I64Eq && Op <= I64GeU) {
    uint64_t b = s.PopUint64(), a = s.PopUint64();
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
    s.PushBool(r);
  } else if constexpr (Op >= F32Eq && Op <= F32Ge) {
    float b = lv_f32(s.PopUint32()), a = lv_f32(s.PopUint32());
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
    s.PushBool(r);
  } else if constexpr (Op >= F64Eq && Op <= F64Ge) {
    double b = lv_f64(s.PopUint64()), a = lv_f64(s.PopUint64());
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
    s.PushBool(r);
  } else if constexpr (Op == I32Clz) {
    s.PushUint32(std::countl_zero(s.PopUint32()));
  } else if constexpr (Op == I32Ctz) {
    s.PushUint32(std::countr_zero(s.PopUint32()));
  } else if constexpr (Op == I32Popcnt) {
    s.PushUint32(std::popcount(s.PopUint32()));
  } else if constexpr (Op == I64Clz) {
    s.Push(std::countl_zero(s.PopUint64()));
  } else if constexpr (Op == I64Ctz) {
    s.Push(std::countr_zero(s.PopUint64()));
  } else if constexpr (Op == I64Popcnt) {
    s.Push(std::popcount(s.PopUint64()));
  } else if constexpr (Op >= I32Add && Op <= I32Rotr) {
    uint32_t b = s.PopUint32(), a = s.PopUint32();
    int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    switch (Op) {
      case I32Add:
        s.PushUint32(a + b);
        break;
      case I32Sub:
        s.PushUint32(a - b);
        break;
      case I32Mul:
        s.PushUint32(a * b);
        break;
      case I32DivS:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        s.PushInt32(sb == -1 ? static_cast<int32_t>(0u - a) : sa / sb);
        break;
      case I32DivU:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        s.PushUint32(a / b);
        break;
      case I32RemS:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        s.PushInt32(sb == -1 ? 0 : sa % sb);
        break;
      case I32RemU:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        s.PushUint32(a % b);
        break;
      case I32And:
        s.PushUint32(a & b);
        break;
      case I32Or:
        s.PushUint32(a | b);
        break;
      case I32Xor:
        s.PushUint32(a ^ b);
        break;
      case I32Shl:
        s.PushUint32(b >= 32 ? 0 : a << b);
        break;
      case I32ShrU:
        s.PushUint32(b >= 32 ? 0 : a >> b);
        break;
      case I32ShrS:
        s.PushInt32(b >= 32 ? (sa < 0 ? -1 : 0) : sa >> b);
        break;
      case I32Rotl:
        s.PushUint32(std::rotl(a, static_cast<int>(b & 31)));
        break;
      default:
        s.PushUint32(std::rotr(a, static_cast<int>(b & 31)));
        break;
    }
  } else if constexpr (Op >= I64Add && Op <= I64Rotr) {
    uint64_t b = s.PopUint64(), a = s.PopUint64();
    int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
    switch (Op) {
      case I64Add:
        s.Push(a + b);
        break;
      case I64Sub:
        s.Push(a - b);
        break;
      case I64Mul:
        s.Push(a * b);
        break;
      case I64DivS:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        s.Push(sb == -1 ? 0 - a : static_cast<uint64_t>(sa / sb));
        break;
      case I64DivU:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        s.Push(a / b);
        break;
      case I64RemS:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        s.Push(sb == -1 ? 0 : static_cast<uint64_t>(sa % sb));
        break;
      case I64RemU:
        if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
        s.Push(a % b);
        break;
      case I64And:
        s.Push(a & b);
        break;
      case I64Or:
        s.Push(a | b);
        break;
      case I64Xor:
        s.Push(a ^ b);
        break;
      case I64Shl:
        s.Push(b >= 64 ? 0 : a << b);
        break;
      case I64ShrU:
        s.Push(b >= 64 ? 0 : a >> b);
        break;
      case I64ShrS:
        s.Push(static_cast<uint64_t>(b >= 64 ? (sa < 0 ? -1 : 0) : sa >> b));
        break;
      case I64Rotl:
        s.Push(std::rotl(a, static_cast<int>(b & 63)));
        break;
      default:
        s.Push(std::rotr(a, static_cast<int>(b & 63)));
        break;
    }
  } else if constexpr (Op >= F32Abs && Op <= F32Sqrt) {
    uint32_t a = s.PopUint32();
    switch (Op) {
      case F32Abs:
        s.Push(lv_f32_abs(a));
        break;
      case F32Neg:
        s.Push(a ^ LV_F32_SIGN);
        break;
      case F32Ceil:
        s.Push(lv_round32(0, a));
        break;
      case F32Floor:
        s.Push(lv_round32(1, a));
        break;
      case F32Trunc:
        s.Push(lv_round32(2, a));
        break;
      case F32Nearest:
        s.Push(lv_nearest32(a));
        break;
      default:
        s.Push(lv_sqrt32(a));
        break;
    }
  } else if constexpr (Op >= F32Add && Op <= F32Copysign) {
    uint32_t b = s.PopUint32(), a = s.PopUint32();
    switch (Op) {
      case F32Add:
        s.Push(Arith32<0>(a, b));
        break;
      case F32Sub:
        s.Push(Arith32<1>(a, b));
        break;
      case F32Mul:
        s.Push(Arith32<2>(a, b));
        break;
      case F32Div:
        s.Push(Arith32<3>(a, b));
        break;
      case F32Min:
        s.Push(lv_minmax32(a, b, 1));
        break;
      case F32Max:
        s.Push(lv_minmax32(a, b, 0));
        break;
      default:
        s.Push(lv_f32_copysign(a, b));
        break;
    }
  } else if constexpr (Op >= F64Abs && Op <= F64Sqrt) {
    uint64_t a = s.PopUint64();
    switch (Op) {
      case F64Abs:
        s.Push(a & ~LV_F64_SIGN);
        break;
      case F64Neg:
        s.Push(a ^ LV_F64_SIGN);
        break;
      case F64Ceil:
        s.Push(lv_round64(0, a));
        break;
      case F64Floor:
        s.Push(lv_round64(1, a));
        break;
      case F64Trunc:
        s.Push(lv_round64(2, a));
        break;
      case F64Nearest:
        s.Push(lv_nearest64(a));
        break;
      default:
        s.Push(lv_sqrt64(a));
        break;
    }
  } else if constexpr (Op >= F64Add && Op <= F64Copysign) {
    uint64_t b = s.PopUint64(), a = s.PopUint64();
    switch (Op) {
      case F64Add:
        s.Push(Arith64<0>(a, b));
        break;
      case F64Sub:
        s.Push(Arith64<1>(a, b));
        break;
      case F64Mul:
        s.Push(Arith64<2>(a, b));
        break;
      case F64Div:
        s.Push(Arith64<3>(a, b));
        break;
      case F64Min:
        s.Push(lv_minmax64(a, b, 1));
        break;
      case F64Max:
        s.Push(lv_minmax64(a, b, 0));
        break;
      default:
        s.Push((b & ~LV_F64_SIGN) | (a & LV_F64_SIGN));
        break;
    }
  } else if constexpr (Op == I32WrapI64) {
    s.PushUint32(static_cast<uint32_t>(s.PopUint64()));
  } else if constexpr (Op == I32TruncSF32) {
    s.PushInt32(lv_trunc_s32(static_cast<double>(lv_f32(s.PopUint32()))));
  } else if constexpr (Op == I32TruncUF32) {
    s.PushUint32(lv_trunc_u32(static_cast<double>(lv_f32(s.PopUint32()))));
  } else if constexpr (Op == I32TruncSF64) {
    s.PushInt32(lv_trunc_s32(lv_f64(s.PopUint64())));
  } else if constexpr (Op == I32TruncUF64) {
    s.PushUint32(lv_trunc_u32(lv_f64(s.PopUint64())));
  } else if constexpr (Op == I64ExtendSI32) {
    s.PushInt32(s.PopInt32());
  } else if constexpr (Op == I64ExtendUI32) {
    s.PushUint32(s.PopUint32());
  } else if constexpr (Op == I64TruncSF32) {
    s.Push(static_cast<uint64_t>(lv_trunc_s64(static_cast<double>(lv_f32(s.PopUint32())))));
  } else if constexpr (Op == I64TruncUF32) {
    s.Push(lv_trunc_u64(static_cast<double>(lv_f32(s.PopUint32()))));
  } else if constexpr (Op == I64TruncSF64) {
    s.Push(static_cast<uint64_t>(lv_trunc_s64(lv_f64(s.PopUint64()))));
  } else if constexpr (Op == I64TruncUF64) {
    s.Push(lv_trunc_u64(lv_f64(s.PopUint64())));
  } else if constexpr (Op == F32ConvertSI32) {
    s.Push(lv_b32(static_cast<float>(s.PopInt32())));
  } else if constexpr (Op == F32ConvertUI32) {
    s.Push(lv_b32(static_cast<float>(s.PopUint32())));
  } else if constexpr (Op == F32ConvertSI64) {
    s.Push(lv_b32(static_cast<float>(s.PopInt64())));
  } else if constexpr (Op == F32ConvertUI64) {
    s.Push(lv_b32(static_cast<float>(s.PopUint64())));
  } else if constexpr (Op == F32DemoteF64) {
    s.Push(lv_demote(s.PopUint64()));
  } else if constexpr (Op == F64ConvertSI32) {
    s.Push(lv_b64(static_cast<double>(s.PopInt32())));
  } else if constexpr (Op == F64ConvertUI32) {
    s.Push(lv_b64(static_cast<double>(s.PopUint32())));
  } else if constexpr (Op == F64ConvertSI64) {
    s.Push(lv_b64(static_cast<double>(s.PopInt64())));
  } else if constexpr (Op == F64ConvertUI64) {
    s.Push(lv_b64(static_cast<double>(s.PopUint64())));
  } else if constexpr (Op == F64PromoteF32) {
    s.Push(lv_promote(s.PopUint32()));
  } else if constexpr (Op == I32ReinterpretF32 || Op == F32ReinterpretI32) {
    s.PushUint32(s.PopUint32());
  } else if constexpr (Op == I64ReinterpretF64 || Op == F64ReinterpretI64) {
    s.Push(s.PopUint64());
  } else {
    static_assert(Op == 0xFF, "no handler for this opcode");
  }
}

}  // namespace qchain::lorvic::exec
