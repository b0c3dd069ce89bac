// The numeric instructions, one implementation over any operand stack: the execution loops
// and the handler table instantiate it with their own stack.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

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

// One integer width: U the unsigned type of its slots. A result the rules treat as signed
// (division and remainder, the arithmetic shift) goes to the stack sign-extended, the others
// zero-extended, as their own handlers push them.
template <typename U, typename S>
[[gnu::always_inline]] inline void PushUnsigned(S& s, U v) {
  s.Push(static_cast<uint64_t>(v));
}
template <typename U, typename S>
[[gnu::always_inline]] inline void PushSigned(S& s, std::make_signed_t<U> v) {
  if constexpr (sizeof(U) == 4) {
    s.PushInt32(v);
  } else {
    s.Push(static_cast<uint64_t>(v));
  }
}
template <typename U, typename S>
[[gnu::always_inline]] inline U PopAs(S& s) {
  if constexpr (sizeof(U) == 4) {
    return s.PopUint32();
  } else {
    return s.PopUint64();
  }
}

// The comparisons of one integer width, `N` the operation's place after eqz (eq, ne, lt_s,
// lt_u, gt_s, gt_u, le_s, le_u, ge_s, ge_u).
template <typename U, int N, typename S>
[[gnu::always_inline]] inline void IntCompare(S& s) {
  using I = std::make_signed_t<U>;
  const U b = PopAs<U>(s), a = PopAs<U>(s);
  const I sa = static_cast<I>(a), sb = static_cast<I>(b);
  bool r = false;
  switch (N) {
    case 0:
      r = a == b;
      break;
    case 1:
      r = a != b;
      break;
    case 2:
      r = sa < sb;
      break;
    case 3:
      r = a < b;
      break;
    case 4:
      r = sa > sb;
      break;
    case 5:
      r = a > b;
      break;
    case 6:
      r = sa <= sb;
      break;
    case 7:
      r = a <= b;
      break;
    case 8:
      r = sa >= sb;
      break;
    default:
      r = a >= b;
      break;
  }
  s.PushBool(r);
}

// The comparisons of one float type, `N` the place of the operation (eq, ne, lt, gt, le, ge).
template <typename U, int N, typename S>
[[gnu::always_inline]] inline void FloatCompare(S& s) {
  const U bb = PopAs<U>(s), ab = PopAs<U>(s);
  bool r = false;
  if constexpr (sizeof(U) == 4) {
    const float b = lv_f32(bb), a = lv_f32(ab);
    r = N == 0   ? a == b
        : N == 1 ? a != b
        : N == 2 ? a < b
        : N == 3 ? a > b
        : N == 4 ? a <= b
                 : a >= b;
  } else {
    const double b = lv_f64(bb), a = lv_f64(ab);
    r = N == 0   ? a == b
        : N == 1 ? a != b
        : N == 2 ? a < b
        : N == 3 ? a > b
        : N == 4 ? a <= b
                 : a >= b;
  }
  s.PushBool(r);
}

// The binary arithmetic of one integer width, `N` the operation's place (add, sub, mul, div_s,
// div_u, rem_s, rem_u, and, or, xor, shl, shr_s, shr_u, rotl, rotr). A shift by the width or
// more gives 0 (all sign bits for shr_s).
template <typename U, int N, typename S>
[[gnu::always_inline]] inline void IntArith(S& s) {
  using I = std::make_signed_t<U>;
  constexpr U kBits = 8 * sizeof(U);
  const U b = PopAs<U>(s), a = PopAs<U>(s);
  const I sa = static_cast<I>(a), sb = static_cast<I>(b);
  switch (N) {
    case 0:
      PushUnsigned<U>(s, a + b);
      break;
    case 1:
      PushUnsigned<U>(s, a - b);
      break;
    case 2:
      PushUnsigned<U>(s, a * b);
      break;
    case 3:
      if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
      PushSigned<U>(s, sb == -1 ? static_cast<I>(U{0} - a) : sa / sb);
      break;
    case 4:
      if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
      PushUnsigned<U>(s, a / b);
      break;
    case 5:
      if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
      PushSigned<U>(s, sb == -1 ? 0 : sa % sb);
      break;
    case 6:
      if (b == 0) ThrowTrap(kErrIntegerDivideByZero);
      PushUnsigned<U>(s, a % b);
      break;
    case 7:
      PushUnsigned<U>(s, a & b);
      break;
    case 8:
      PushUnsigned<U>(s, a | b);
      break;
    case 9:
      PushUnsigned<U>(s, a ^ b);
      break;
    case 10:
      PushUnsigned<U>(s, b >= kBits ? 0 : a << b);
      break;
    case 11:
      PushSigned<U>(s, b >= kBits ? (sa < 0 ? -1 : 0) : sa >> b);
      break;
    case 12:
      PushUnsigned<U>(s, b >= kBits ? 0 : a >> b);
      break;
    case 13:
      PushUnsigned<U>(s, std::rotl(a, static_cast<int>(b & (kBits - 1))));
      break;
    default:
      PushUnsigned<U>(s, std::rotr(a, static_cast<int>(b & (kBits - 1))));
      break;
  }
}

// The float operations of one type, by the rules of that width.
template <typename U>
struct FloatRules;
template <>
struct FloatRules<uint32_t> {
  static constexpr uint32_t kSign = LV_F32_SIGN;
  static uint32_t Abs(uint32_t a) { return lv_f32_abs(a); }
  static uint32_t Round(int op, uint32_t a) { return lv_round32(op, a); }
  static uint32_t Nearest(uint32_t a) { return lv_nearest32(a); }
  static uint32_t Sqrt(uint32_t a) { return lv_sqrt32(a); }
  template <int Op>
  static uint32_t Arith(uint32_t a, uint32_t b) {
    return Arith32<Op>(a, b);
  }
  static uint32_t MinMax(uint32_t a, uint32_t b, int is_min) { return lv_minmax32(a, b, is_min); }
  static uint32_t Copysign(uint32_t a, uint32_t b) { return lv_f32_copysign(a, b); }
};
template <>
struct FloatRules<uint64_t> {
  static constexpr uint64_t kSign = LV_F64_SIGN;
  static uint64_t Abs(uint64_t a) { return a & ~kSign; }
  static uint64_t Round(int op, uint64_t a) { return lv_round64(op, a); }
  static uint64_t Nearest(uint64_t a) { return lv_nearest64(a); }
  static uint64_t Sqrt(uint64_t a) { return lv_sqrt64(a); }
  template <int Op>
  static uint64_t Arith(uint64_t a, uint64_t b) {
    return Arith64<Op>(a, b);
  }
  static uint64_t MinMax(uint64_t a, uint64_t b, int is_min) { return lv_minmax64(a, b, is_min); }
  static uint64_t Copysign(uint64_t a, uint64_t b) { return (b & ~kSign) | (a & kSign); }
};

// The unary float operations, `N` the place (abs, neg, ceil, floor, trunc, nearest, sqrt).
template <typename U, int N, typename S>
[[gnu::always_inline]] inline void FloatUnary(S& s) {
  using R = FloatRules<U>;
  const U a = PopAs<U>(s);
  switch (N) {
    case 0:
      PushUnsigned<U>(s, R::Abs(a));
      break;
    case 1:
      PushUnsigned<U>(s, a ^ R::kSign);
      break;
    case 2:
    case 3:
    case 4:
      PushUnsigned<U>(s, R::Round(N - 2, a));
      break;
    case 5:
      PushUnsigned<U>(s, R::Nearest(a));
      break;
    default:
      PushUnsigned<U>(s, R::Sqrt(a));
      break;
  }
}

// The binary float operations, `N` the place (add, sub, mul, div, min, max, copysign).
template <typename U, int N, typename S>
[[gnu::always_inline]] inline void FloatBinary(S& s) {
  using R = FloatRules<U>;
  const U b = PopAs<U>(s), a = PopAs<U>(s);
  if constexpr (N < 4) {
    PushUnsigned<U>(s, R::template Arith<N>(a, b));
  } else if constexpr (N < 6) {
    PushUnsigned<U>(s, R::MinMax(a, b, N == 4 ? 1 : 0));
  } else {
    PushUnsigned<U>(s, R::Copysign(a, b));
  }
}

// The numeric instructions over any stack with the operations above.
template <uint8_t Op, typename S>
[[gnu::always_inline]] inline void NumericOn(S& s) {
  using namespace wasm::operators;
  if constexpr (Op == I32Eqz) {
    s.PushBool(s.PopUint32() == 0);
  } else if constexpr (Op == I64Eqz) {
    s.PushBool(s.PopUint64() == 0);
  } else if constexpr (Op >= I32Eq && Op <= I32GeU) {
    IntCompare<uint32_t, Op - I32Eq>(s);
  } else if constexpr (Op >= I64Eq && Op <= I64GeU) {
    IntCompare<uint64_t, Op - I64Eq>(s);
  } else if constexpr (Op >= F32Eq && Op <= F32Ge) {
    FloatCompare<uint32_t, Op - F32Eq>(s);
  } else if constexpr (Op >= F64Eq && Op <= F64Ge) {
    FloatCompare<uint64_t, Op - F64Eq>(s);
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
    IntArith<uint32_t, Op - I32Add>(s);
  } else if constexpr (Op >= I64Add && Op <= I64Rotr) {
    IntArith<uint64_t, Op - I64Add>(s);
  } else if constexpr (Op >= F32Abs && Op <= F32Sqrt) {
    FloatUnary<uint32_t, Op - F32Abs>(s);
  } else if constexpr (Op >= F32Add && Op <= F32Copysign) {
    FloatBinary<uint32_t, Op - F32Add>(s);
  } else if constexpr (Op >= F64Abs && Op <= F64Sqrt) {
    FloatUnary<uint64_t, Op - F64Abs>(s);
  } else if constexpr (Op >= F64Add && Op <= F64Copysign) {
    FloatBinary<uint64_t, Op - F64Add>(s);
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
