#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "lorvic/exec/numeric_rules.h"
#include "lorvic/exec/vm.h"
#include "lorvic/wasm/operators/operators.h"

namespace qchain::lorvic::exec {

namespace ops = wasm::operators;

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
inline void NumericOn(S& s) {
  using namespace ops;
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
        s.Push(lv_arith32(0, a, b));
        break;
      case F32Sub:
        s.Push(lv_arith32(1, a, b));
        break;
      case F32Mul:
        s.Push(lv_arith32(2, a, b));
        break;
      case F32Div:
        s.Push(lv_arith32(3, a, b));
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
        s.Push(lv_arith64(0, a, b));
        break;
      case F64Sub:
        s.Push(lv_arith64(1, a, b));
        break;
      case F64Mul:
        s.Push(lv_arith64(2, a, b));
        break;
      case F64Div:
        s.Push(lv_arith64(3, a, b));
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

// The checked stack of the VM, for the handler table.
struct VMStack {
  VM* vm;
  uint64_t PopUint64() { return vm->PopUint64(); }
  int64_t PopInt64() { return vm->PopInt64(); }
  uint32_t PopUint32() { return vm->PopUint32(); }
  int32_t PopInt32() { return vm->PopInt32(); }
  void Push(uint64_t v) { vm->Push(v); }
  void PushUint32(uint32_t v) { vm->PushUint32(v); }
  void PushInt32(int32_t v) { vm->PushInt32(v); }
  void PushBool(bool b) { vm->PushBool(b); }
};

template <uint8_t Op>
void VM::NumericOp() {
  VMStack s{this};
  NumericOn<Op>(s);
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

// The execution loop. Dispatch is threaded: each handler ends by jumping through the table
// to the next opcode's handler. The bytecode was checked when the function was compiled
// (every instruction's size, every jump target, every branch-table index), so immediates
// are read without bounds checks; and the stack analysis fixed the operand depth at every
// instruction, so the hot handlers move the stack pointer without testing it.
uint64_t VM::ExecLoop() {
  const CompiledFunction* const f = ctx_.func;
  const uint8_t* code = f->exec_code.data();
  const uint8_t* pc = code + ctx_.pc;
  uint64_t* const locals = ctx_.locals;
  const uint64_t nlocals = NumLocals();
  uint64_t* sp = ctx_.sp;
  try {
    static void* const kTable[256] = {
        &&L_generic,      &&L_nop,        &&L_generic,   &&L_jmpz,      &&L_generic,
        &&L_discard_keep, &&L_generic,    &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_discard,    &&L_jmp,       &&L_jmpnz,     &&L_brtable,
        &&L_return,       &&L_call,       &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_drop,       &&L_select,    &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_get_local, &&L_set_local, &&L_tee_local,
        &&L_get_global,   &&L_set_global, &&L_generic,   &&L_generic,   &&L_generic,
        &&L_mem_28,       &&L_mem_29,     &&L_mem_2a,    &&L_mem_2b,    &&L_mem_2c,
        &&L_mem_2d,       &&L_mem_2e,     &&L_mem_2f,    &&L_mem_30,    &&L_mem_31,
        &&L_mem_32,       &&L_mem_33,     &&L_mem_34,    &&L_mem_35,    &&L_mem_36,
        &&L_mem_37,       &&L_mem_38,     &&L_mem_39,    &&L_mem_3a,    &&L_mem_3b,
        &&L_mem_3c,       &&L_mem_3d,     &&L_mem_3e,    &&L_generic,   &&L_generic,
        &&L_i32_const,    &&L_i64_const,  &&L_f32_const, &&L_f64_const, &&L_num_45,
        &&L_num_46,       &&L_num_47,     &&L_num_48,    &&L_num_49,    &&L_num_4a,
        &&L_num_4b,       &&L_num_4c,     &&L_num_4d,    &&L_num_4e,    &&L_num_4f,
        &&L_num_50,       &&L_num_51,     &&L_num_52,    &&L_num_53,    &&L_num_54,
        &&L_num_55,       &&L_num_56,     &&L_num_57,    &&L_num_58,    &&L_num_59,
        &&L_num_5a,       &&L_num_5b,     &&L_num_5c,    &&L_num_5d,    &&L_num_5e,
        &&L_num_5f,       &&L_num_60,     &&L_num_61,    &&L_num_62,    &&L_num_63,
        &&L_num_64,       &&L_num_65,     &&L_num_66,    &&L_num_67,    &&L_num_68,
        &&L_num_69,       &&L_num_6a,     &&L_num_6b,    &&L_num_6c,    &&L_num_6d,
        &&L_num_6e,       &&L_num_6f,     &&L_num_70,    &&L_num_71,    &&L_num_72,
        &&L_num_73,       &&L_num_74,     &&L_num_75,    &&L_num_76,    &&L_num_77,
        &&L_num_78,       &&L_num_79,     &&L_num_7a,    &&L_num_7b,    &&L_num_7c,
        &&L_num_7d,       &&L_num_7e,     &&L_num_7f,    &&L_num_80,    &&L_num_81,
        &&L_num_82,       &&L_num_83,     &&L_num_84,    &&L_num_85,    &&L_num_86,
        &&L_num_87,       &&L_num_88,     &&L_num_89,    &&L_num_8a,    &&L_num_8b,
        &&L_num_8c,       &&L_num_8d,     &&L_num_8e,    &&L_num_8f,    &&L_num_90,
        &&L_num_91,       &&L_num_92,     &&L_num_93,    &&L_num_94,    &&L_num_95,
        &&L_num_96,       &&L_num_97,     &&L_num_98,    &&L_num_99,    &&L_num_9a,
        &&L_num_9b,       &&L_num_9c,     &&L_num_9d,    &&L_num_9e,    &&L_num_9f,
        &&L_num_a0,       &&L_num_a1,     &&L_num_a2,    &&L_num_a3,    &&L_num_a4,
        &&L_num_a5,       &&L_num_a6,     &&L_num_a7,    &&L_num_a8,    &&L_num_a9,
        &&L_num_aa,       &&L_num_ab,     &&L_num_ac,    &&L_num_ad,    &&L_num_ae,
        &&L_num_af,       &&L_num_b0,     &&L_num_b1,    &&L_num_b2,    &&L_num_b3,
        &&L_num_b4,       &&L_num_b5,     &&L_num_b6,    &&L_num_b7,    &&L_num_b8,
        &&L_num_b9,       &&L_num_ba,     &&L_num_bb,    &&L_num_bc,    &&L_num_bd,
        &&L_num_be,       &&L_num_bf,     &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_generic,   &&L_generic,   &&L_generic,
        &&L_generic,      &&L_generic,    &&L_gasrun,    &&L_gas,       &&L_native,
        &&L_generic,
    };
    auto rd32 = [](const uint8_t* p) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    };
    auto rd64 = [](const uint8_t* p) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    };
#define NEXT() goto* kTable[*pc++]
#define LOAD(W, SIGNED)                                                             \
  {                                                                                 \
    uint32_t off = rd32(pc);                                                        \
    pc += 4;                                                                        \
    uint64_t* t = sp - 1;                                                           \
    uint32_t addr = static_cast<uint32_t>(*t) + off;                                \
    if (uint64_t{addr} + (W) > memory_len_) ThrowTrap(kErrOutOfBoundsMemoryAccess); \
    uint64_t v = 0;                                                                 \
    std::memcpy(&v, memory_ + addr, (W));                                           \
    if constexpr (SIGNED) {                                                         \
      constexpr int shift = 64 - 8 * (W);                                           \
      v = static_cast<uint64_t>(static_cast<int64_t>(v << shift) >> shift);         \
    }                                                                               \
    *t = v;                                                                         \
    NEXT();                                                                         \
  }
#define STORE(W)                                                                    \
  {                                                                                 \
    uint32_t off = rd32(pc);                                                        \
    pc += 4;                                                                        \
    uint64_t v = sp[-1];                                                            \
    uint32_t addr = static_cast<uint32_t>(sp[-2]) + off;                            \
    if (uint64_t{addr} + (W) > memory_len_) ThrowTrap(kErrOutOfBoundsMemoryAccess); \
    std::memcpy(memory_ + addr, &v, (W));                                           \
    sp -= 2;                                                                        \
    NEXT();                                                                         \
  }

    if (abort_) goto done;
    NEXT();

  L_nop:
    NEXT();
  L_gasrun : {
    // A straight-line run charged at once, or its checked copy when the gas left is short.
    TickDeadline();
    int64_t total;
    if (!__builtin_add_overflow(GasUsed, static_cast<int64_t>(rd64(pc)), &total) &&
        total <= gas_limit_) {
      GasUsed = total;
      pc += 16;
    } else {
      pc = code + rd64(pc + 8);
    }
    NEXT();
  }
  L_return:
    goto done;
  L_jmp:
    pc = code + rd64(pc);
    NEXT();
  L_jmpz : {
    uint64_t target = rd64(pc);
    pc += 8;
    if (static_cast<uint32_t>(*--sp) == 0) pc = code + target;
    NEXT();
  }
  L_jmpnz : {
    uint64_t target = rd64(pc);
    bool preserve = pc[8] != 0;
    uint64_t n = rd64(pc + 9);
    pc += 17;
    if (static_cast<uint32_t>(*--sp) != 0) {
      pc = code + target;
      if (preserve) {
        uint64_t top = sp[-1];
        sp -= n;
        *sp++ = top;
      } else {
        sp -= n;
      }
    }
    NEXT();
  }
  L_brtable : {
    uint64_t index = rd64(pc);
    pc += 8;
    int32_t label = static_cast<int32_t>(*--sp);
    const internal::compile::BranchTable& t = f->exec_tables[index];
    const internal::compile::Target& tg =
        label < 0 || static_cast<uint64_t>(label) >= t.targets.size() ? t.default_target
                                                                      : t.targets[label];
    if (tg.return_) goto done;
    pc = code + tg.addr;
    if (tg.preserve_top) {
      uint64_t top = sp[-1];
      sp -= tg.discard;
      *sp++ = top;
    } else {
      sp -= tg.discard;
    }
    NEXT();
  }
  L_discard:
    sp -= rd64(pc);
    pc += 8;
    NEXT();
  L_discard_keep : {
    uint64_t top = sp[-1];
    sp -= rd64(pc);
    pc += 8;
    *sp++ = top;
    NEXT();
  }
  L_gas : {
    TickDeadline();
    int64_t price = static_cast<int64_t>(rd64(pc));
    pc += 8;
    int64_t used =
        static_cast<int64_t>(static_cast<uint64_t>(GasUsed) + static_cast<uint64_t>(price));
    if (used > gas_limit_) ThrowTrapText(kErrOutOfGas, "out of gas");
    GasUsed = used;
    NEXT();
  }
  L_call : {
    uint32_t index = rd32(pc);
    pc += 4;
    ctx_.pc = pc - code;
    ctx_.sp = sp;
    const CompiledFunction* compiled =
        index < funcs_.size() ? funcs_[index].compiled.get() : nullptr;
    if (compiled != nullptr) {
      CallCompiled(*compiled, index);
    } else {
      const FuncEntry& callee = GetFuncOrTrap(index);
      CallEntry(callee, index);
    }
    sp = ctx_.sp;
    if (abort_) goto done;
    NEXT();
  }
  L_drop:
    if (sp == ctx_.base) ThrowTrap(kErrOperandUnderflow);
    --sp;
    NEXT();
  L_select : {
    if (sp - ctx_.base < 3) ThrowTrap(kErrOperandUnderflow);
    uint32_t c = static_cast<uint32_t>(*--sp);
    uint64_t second = *--sp;
    if (c == 0) sp[-1] = second;
    NEXT();
  }
  L_get_local : {
    uint32_t i = rd32(pc);
    pc += 4;
    if (i >= nlocals) ThrowTrap(kErrLocalIndex);
    *sp++ = locals[i];
    NEXT();
  }
  L_set_local : {
    uint32_t i = rd32(pc);
    pc += 4;
    if (i >= nlocals) ThrowTrap(kErrLocalIndex);
    locals[i] = *--sp;
    NEXT();
  }
  L_tee_local : {
    uint32_t i = rd32(pc);
    pc += 4;
    if (i >= nlocals) ThrowTrap(kErrLocalIndex);
    locals[i] = sp[-1];
    NEXT();
  }
  L_get_global : {
    uint32_t i = rd32(pc);
    pc += 4;
    if (i >= globals_.size()) ThrowTrap(kErrGlobalIndex);
    *sp++ = globals_[i];
    NEXT();
  }
  L_set_global : {
    uint32_t i = rd32(pc);
    pc += 4;
    if (i >= globals_.size()) ThrowTrap(kErrGlobalIndex);
    globals_[i] = *--sp;
    NEXT();
  }
  L_i32_const:
  L_f32_const:
    *sp++ = rd32(pc);
    pc += 4;
    NEXT();
  L_i64_const:
  L_f64_const:
    *sp++ = rd64(pc);
    pc += 8;
    NEXT();
  L_mem_28:
    LOAD(4, false);
  L_mem_29:
    LOAD(8, false);
  L_mem_2a:
    LOAD(4, false);
  L_mem_2b:
    LOAD(8, false);
  L_mem_2c:
    LOAD(1, true);
  L_mem_2d:
    LOAD(1, false);
  L_mem_2e:
    LOAD(2, true);
  L_mem_2f:
    LOAD(2, false);
  L_mem_30:
    LOAD(1, true);
  L_mem_31:
    LOAD(1, false);
  L_mem_32:
    LOAD(2, true);
  L_mem_33:
    LOAD(2, false);
  L_mem_34:
    LOAD(4, true);
  L_mem_35:
    LOAD(4, false);
  L_mem_36:
    STORE(4);
  L_mem_37:
    STORE(8);
  L_mem_38:
    STORE(4);
  L_mem_39:
    STORE(8);
  L_mem_3a:
    STORE(1);
  L_mem_3b:
    STORE(2);
  L_mem_3c:
    STORE(1);
  L_mem_3d:
    STORE(2);
  L_mem_3e:
    STORE(4);
  L_num_45 : {
    RawStack st{sp};
    NumericOn<0x45>(st);
    NEXT();
  }
  L_num_46 : {
    RawStack st{sp};
    NumericOn<0x46>(st);
    NEXT();
  }
  L_num_47 : {
    RawStack st{sp};
    NumericOn<0x47>(st);
    NEXT();
  }
  L_num_48 : {
    RawStack st{sp};
    NumericOn<0x48>(st);
    NEXT();
  }
  L_num_49 : {
    RawStack st{sp};
    NumericOn<0x49>(st);
    NEXT();
  }
  L_num_4a : {
    RawStack st{sp};
    NumericOn<0x4a>(st);
    NEXT();
  }
  L_num_4b : {
    RawStack st{sp};
    NumericOn<0x4b>(st);
    NEXT();
  }
  L_num_4c : {
    RawStack st{sp};
    NumericOn<0x4c>(st);
    NEXT();
  }
  L_num_4d : {
    RawStack st{sp};
    NumericOn<0x4d>(st);
    NEXT();
  }
  L_num_4e : {
    RawStack st{sp};
    NumericOn<0x4e>(st);
    NEXT();
  }
  L_num_4f : {
    RawStack st{sp};
    NumericOn<0x4f>(st);
    NEXT();
  }
  L_num_50 : {
    RawStack st{sp};
    NumericOn<0x50>(st);
    NEXT();
  }
  L_num_51 : {
    RawStack st{sp};
    NumericOn<0x51>(st);
    NEXT();
  }
  L_num_52 : {
    RawStack st{sp};
    NumericOn<0x52>(st);
    NEXT();
  }
  L_num_53 : {
    RawStack st{sp};
    NumericOn<0x53>(st);
    NEXT();
  }
  L_num_54 : {
    RawStack st{sp};
    NumericOn<0x54>(st);
    NEXT();
  }
  L_num_55 : {
    RawStack st{sp};
    NumericOn<0x55>(st);
    NEXT();
  }
  L_num_56 : {
    RawStack st{sp};
    NumericOn<0x56>(st);
    NEXT();
  }
  L_num_57 : {
    RawStack st{sp};
    NumericOn<0x57>(st);
    NEXT();
  }
  L_num_58 : {
    RawStack st{sp};
    NumericOn<0x58>(st);
    NEXT();
  }
  L_num_59 : {
    RawStack st{sp};
    NumericOn<0x59>(st);
    NEXT();
  }
  L_num_5a : {
    RawStack st{sp};
    NumericOn<0x5a>(st);
    NEXT();
  }
  L_num_5b : {
    RawStack st{sp};
    NumericOn<0x5b>(st);
    NEXT();
  }
  L_num_5c : {
    RawStack st{sp};
    NumericOn<0x5c>(st);
    NEXT();
  }
  L_num_5d : {
    RawStack st{sp};
    NumericOn<0x5d>(st);
    NEXT();
  }
  L_num_5e : {
    RawStack st{sp};
    NumericOn<0x5e>(st);
    NEXT();
  }
  L_num_5f : {
    RawStack st{sp};
    NumericOn<0x5f>(st);
    NEXT();
  }
  L_num_60 : {
    RawStack st{sp};
    NumericOn<0x60>(st);
    NEXT();
  }
  L_num_61 : {
    RawStack st{sp};
    NumericOn<0x61>(st);
    NEXT();
  }
  L_num_62 : {
    RawStack st{sp};
    NumericOn<0x62>(st);
    NEXT();
  }
  L_num_63 : {
    RawStack st{sp};
    NumericOn<0x63>(st);
    NEXT();
  }
  L_num_64 : {
    RawStack st{sp};
    NumericOn<0x64>(st);
    NEXT();
  }
  L_num_65 : {
    RawStack st{sp};
    NumericOn<0x65>(st);
    NEXT();
  }
  L_num_66 : {
    RawStack st{sp};
    NumericOn<0x66>(st);
    NEXT();
  }
  L_num_67 : {
    RawStack st{sp};
    NumericOn<0x67>(st);
    NEXT();
  }
  L_num_68 : {
    RawStack st{sp};
    NumericOn<0x68>(st);
    NEXT();
  }
  L_num_69 : {
    RawStack st{sp};
    NumericOn<0x69>(st);
    NEXT();
  }
  L_num_6a : {
    RawStack st{sp};
    NumericOn<0x6a>(st);
    NEXT();
  }
  L_num_6b : {
    RawStack st{sp};
    NumericOn<0x6b>(st);
    NEXT();
  }
  L_num_6c : {
    RawStack st{sp};
    NumericOn<0x6c>(st);
    NEXT();
  }
  L_num_6d : {
    RawStack st{sp};
    NumericOn<0x6d>(st);
    NEXT();
  }
  L_num_6e : {
    RawStack st{sp};
    NumericOn<0x6e>(st);
    NEXT();
  }
  L_num_6f : {
    RawStack st{sp};
    NumericOn<0x6f>(st);
    NEXT();
  }
  L_num_70 : {
    RawStack st{sp};
    NumericOn<0x70>(st);
    NEXT();
  }
  L_num_71 : {
    RawStack st{sp};
    NumericOn<0x71>(st);
    NEXT();
  }
  L_num_72 : {
    RawStack st{sp};
    NumericOn<0x72>(st);
    NEXT();
  }
  L_num_73 : {
    RawStack st{sp};
    NumericOn<0x73>(st);
    NEXT();
  }
  L_num_74 : {
    RawStack st{sp};
    NumericOn<0x74>(st);
    NEXT();
  }
  L_num_75 : {
    RawStack st{sp};
    NumericOn<0x75>(st);
    NEXT();
  }
  L_num_76 : {
    RawStack st{sp};
    NumericOn<0x76>(st);
    NEXT();
  }
  L_num_77 : {
    RawStack st{sp};
    NumericOn<0x77>(st);
    NEXT();
  }
  L_num_78 : {
    RawStack st{sp};
    NumericOn<0x78>(st);
    NEXT();
  }
  L_num_79 : {
    RawStack st{sp};
    NumericOn<0x79>(st);
    NEXT();
  }
  L_num_7a : {
    RawStack st{sp};
    NumericOn<0x7a>(st);
    NEXT();
  }
  L_num_7b : {
    RawStack st{sp};
    NumericOn<0x7b>(st);
    NEXT();
  }
  L_num_7c : {
    RawStack st{sp};
    NumericOn<0x7c>(st);
    NEXT();
  }
  L_num_7d : {
    RawStack st{sp};
    NumericOn<0x7d>(st);
    NEXT();
  }
  L_num_7e : {
    RawStack st{sp};
    NumericOn<0x7e>(st);
    NEXT();
  }
  L_num_7f : {
    RawStack st{sp};
    NumericOn<0x7f>(st);
    NEXT();
  }
  L_num_80 : {
    RawStack st{sp};
    NumericOn<0x80>(st);
    NEXT();
  }
  L_num_81 : {
    RawStack st{sp};
    NumericOn<0x81>(st);
    NEXT();
  }
  L_num_82 : {
    RawStack st{sp};
    NumericOn<0x82>(st);
    NEXT();
  }
  L_num_83 : {
    RawStack st{sp};
    NumericOn<0x83>(st);
    NEXT();
  }
  L_num_84 : {
    RawStack st{sp};
    NumericOn<0x84>(st);
    NEXT();
  }
  L_num_85 : {
    RawStack st{sp};
    NumericOn<0x85>(st);
    NEXT();
  }
  L_num_86 : {
    RawStack st{sp};
    NumericOn<0x86>(st);
    NEXT();
  }
  L_num_87 : {
    RawStack st{sp};
    NumericOn<0x87>(st);
    NEXT();
  }
  L_num_88 : {
    RawStack st{sp};
    NumericOn<0x88>(st);
    NEXT();
  }
  L_num_89 : {
    RawStack st{sp};
    NumericOn<0x89>(st);
    NEXT();
  }
  L_num_8a : {
    RawStack st{sp};
    NumericOn<0x8a>(st);
    NEXT();
  }
  L_num_8b : {
    RawStack st{sp};
    NumericOn<0x8b>(st);
    NEXT();
  }
  L_num_8c : {
    RawStack st{sp};
    NumericOn<0x8c>(st);
    NEXT();
  }
  L_num_8d : {
    RawStack st{sp};
    NumericOn<0x8d>(st);
    NEXT();
  }
  L_num_8e : {
    RawStack st{sp};
    NumericOn<0x8e>(st);
    NEXT();
  }
  L_num_8f : {
    RawStack st{sp};
    NumericOn<0x8f>(st);
    NEXT();
  }
  L_num_90 : {
    RawStack st{sp};
    NumericOn<0x90>(st);
    NEXT();
  }
  L_num_91 : {
    RawStack st{sp};
    NumericOn<0x91>(st);
    NEXT();
  }
  L_num_92 : {
    RawStack st{sp};
    NumericOn<0x92>(st);
    NEXT();
  }
  L_num_93 : {
    RawStack st{sp};
    NumericOn<0x93>(st);
    NEXT();
  }
  L_num_94 : {
    RawStack st{sp};
    NumericOn<0x94>(st);
    NEXT();
  }
  L_num_95 : {
    RawStack st{sp};
    NumericOn<0x95>(st);
    NEXT();
  }
  L_num_96 : {
    RawStack st{sp};
    NumericOn<0x96>(st);
    NEXT();
  }
  L_num_97 : {
    RawStack st{sp};
    NumericOn<0x97>(st);
    NEXT();
  }
  L_num_98 : {
    RawStack st{sp};
    NumericOn<0x98>(st);
    NEXT();
  }
  L_num_99 : {
    RawStack st{sp};
    NumericOn<0x99>(st);
    NEXT();
  }
  L_num_9a : {
    RawStack st{sp};
    NumericOn<0x9a>(st);
    NEXT();
  }
  L_num_9b : {
    RawStack st{sp};
    NumericOn<0x9b>(st);
    NEXT();
  }
  L_num_9c : {
    RawStack st{sp};
    NumericOn<0x9c>(st);
    NEXT();
  }
  L_num_9d : {
    RawStack st{sp};
    NumericOn<0x9d>(st);
    NEXT();
  }
  L_num_9e : {
    RawStack st{sp};
    NumericOn<0x9e>(st);
    NEXT();
  }
  L_num_9f : {
    RawStack st{sp};
    NumericOn<0x9f>(st);
    NEXT();
  }
  L_num_a0 : {
    RawStack st{sp};
    NumericOn<0xa0>(st);
    NEXT();
  }
  L_num_a1 : {
    RawStack st{sp};
    NumericOn<0xa1>(st);
    NEXT();
  }
  L_num_a2 : {
    RawStack st{sp};
    NumericOn<0xa2>(st);
    NEXT();
  }
  L_num_a3 : {
    RawStack st{sp};
    NumericOn<0xa3>(st);
    NEXT();
  }
  L_num_a4 : {
    RawStack st{sp};
    NumericOn<0xa4>(st);
    NEXT();
  }
  L_num_a5 : {
    RawStack st{sp};
    NumericOn<0xa5>(st);
    NEXT();
  }
  L_num_a6 : {
    RawStack st{sp};
    NumericOn<0xa6>(st);
    NEXT();
  }
  L_num_a7 : {
    RawStack st{sp};
    NumericOn<0xa7>(st);
    NEXT();
  }
  L_num_a8 : {
    RawStack st{sp};
    NumericOn<0xa8>(st);
    NEXT();
  }
  L_num_a9 : {
    RawStack st{sp};
    NumericOn<0xa9>(st);
    NEXT();
  }
  L_num_aa : {
    RawStack st{sp};
    NumericOn<0xaa>(st);
    NEXT();
  }
  L_num_ab : {
    RawStack st{sp};
    NumericOn<0xab>(st);
    NEXT();
  }
  L_num_ac : {
    RawStack st{sp};
    NumericOn<0xac>(st);
    NEXT();
  }
  L_num_ad : {
    RawStack st{sp};
    NumericOn<0xad>(st);
    NEXT();
  }
  L_num_ae : {
    RawStack st{sp};
    NumericOn<0xae>(st);
    NEXT();
  }
  L_num_af : {
    RawStack st{sp};
    NumericOn<0xaf>(st);
    NEXT();
  }
  L_num_b0 : {
    RawStack st{sp};
    NumericOn<0xb0>(st);
    NEXT();
  }
  L_num_b1 : {
    RawStack st{sp};
    NumericOn<0xb1>(st);
    NEXT();
  }
  L_num_b2 : {
    RawStack st{sp};
    NumericOn<0xb2>(st);
    NEXT();
  }
  L_num_b3 : {
    RawStack st{sp};
    NumericOn<0xb3>(st);
    NEXT();
  }
  L_num_b4 : {
    RawStack st{sp};
    NumericOn<0xb4>(st);
    NEXT();
  }
  L_num_b5 : {
    RawStack st{sp};
    NumericOn<0xb5>(st);
    NEXT();
  }
  L_num_b6 : {
    RawStack st{sp};
    NumericOn<0xb6>(st);
    NEXT();
  }
  L_num_b7 : {
    RawStack st{sp};
    NumericOn<0xb7>(st);
    NEXT();
  }
  L_num_b8 : {
    RawStack st{sp};
    NumericOn<0xb8>(st);
    NEXT();
  }
  L_num_b9 : {
    RawStack st{sp};
    NumericOn<0xb9>(st);
    NEXT();
  }
  L_num_ba : {
    RawStack st{sp};
    NumericOn<0xba>(st);
    NEXT();
  }
  L_num_bb : {
    RawStack st{sp};
    NumericOn<0xbb>(st);
    NEXT();
  }
  L_num_bc : {
    RawStack st{sp};
    NumericOn<0xbc>(st);
    NEXT();
  }
  L_num_bd : {
    RawStack st{sp};
    NumericOn<0xbd>(st);
    NEXT();
  }
  L_num_be : {
    RawStack st{sp};
    NumericOn<0xbe>(st);
    NEXT();
  }
  L_num_bf : {
    RawStack st{sp};
    NumericOn<0xbf>(st);
    NEXT();
  }
  L_native : {
    // A native block for the run starting here; when the stack cannot give it what it needs
    // the rest of this frame runs from the bytes as they were before patching (the same
    // positions), so the run is interpreted with the interpreter's own traps.
    const uint32_t index = rd32(pc);
    if (NativeCodeInvocation(index, &sp)) {
      pc = code + f->native[index].resume_pc;
    } else {
      const int64_t at = pc - 1 - code;
      code = f->plain_code.data();
      pc = code + at;
    }
    NEXT();
  }
  L_generic : {
    Handler h = func_table_[pc[-1]];
    if (h == nullptr) ThrowTrap(kErrNoHandler);
    ctx_.pc = pc - code;
    ctx_.sp = sp;
    (this->*h)();
    sp = ctx_.sp;
    pc = code + ctx_.pc;
    if (abort_) goto done;
    NEXT();
  }
#undef NEXT
#undef LOAD
#undef STORE
  } catch (...) {
    // A trap inside a run charged at once: give back the gas of what did not run.
    const int64_t at = pc - code;
    const auto& rf = f->refunds;
    auto it =
        std::upper_bound(rf.begin(), rf.end(), at,
                         [](int64_t v, const CompiledFunction::Refund& r) { return v <= r.start; });
    if (it != rf.begin()) {
      --it;
      if (at > it->start && at <= it->end) GasUsed -= it->after;
    }
    throw;
  }

done:
  ctx_.pc = pc - code;
  ctx_.sp = sp;
  if (!f->returns || abort_) return 0;
  return Top();
}

}  // namespace qchain::lorvic::exec
