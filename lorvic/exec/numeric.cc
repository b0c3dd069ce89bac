/*
 * Executes compiled WebAssembly bytecode for the current frame on a stack of 64-bit slots.
 * ExecLoop copies the program counter and stack pointer out of ctx_ into locals, jumps from opcode
 * to opcode through a label table, and writes both back when the frame ends. Code outside the loop
 * sees the frame only through ctx_, so calls and table handlers need both values stored first and
 * the stack pointer reloaded afterwards. Numeric opcodes share one implementation, NumericOn,
 * which works over the loop's raw pointer or over the VM's own stack methods. Gas is charged ahead
 * for whole runs, and GiveBackRun returns part of it when an exception ends the frame early.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "lorvic/exec/numeric_ops.h"
#include "lorvic/exec/vm.h"
#include "lorvic/wasm/operators/operators.h"

namespace qchain::lorvic::exec {

namespace ops = wasm::operators;

void VM::UnreachableOp() { ThrowTrap(kErrUnreachable); }
void VM::NopOp() {}
void VM::DropOp() { (void)Pop(); }
// The condition lies on top, then the second value, then the first, so the pops run in reverse of
// the order the operands were pushed. Only the low 32 bits of the condition count.
void VM::SelectOp() {
  uint32_t c = PopUint32();
  uint64_t second = Pop();
  uint64_t first = Pop();
  Push(c != 0 ? first : second);
}
// ExecLoop has its own body for this opcode, as for the other local and global accesses below, so
// a change in behaviour has to be made in both places.
void VM::GetLocalOp() {
  uint32_t i = Fetch32();
  if (i >= NumLocals()) ThrowTrap(kErrLocalIndex);
  Push(ctx_.locals[i]);
}
void VM::SetLocalOp() {
  uint32_t i = Fetch32();
  uint64_t v = Pop();
  // The index is tested after the pop, so a bad index traps with the operand already taken, but
  // before the write, so nothing outside the locals is touched.
  if (i >= NumLocals()) ThrowTrap(kErrLocalIndex);
  ctx_.locals[i] = v;
}
void VM::TeeLocalOp() {
  uint32_t i = Fetch32();
  // Reads the top without popping it: the value stays on the stack as the result.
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
// A float constant travels as its raw bits in an integer slot; the numeric code turns it into a
// float only for the operation itself.
void VM::F32ConstOp() { Push(Fetch32()); }
void VM::F64ConstOp() { Push(Fetch64()); }

// The checked stack of the VM, for the handler table.
struct VMStack {
  // Borrowed from NumericOp, which builds this wrapper on its own stack for a single instruction.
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

// Table form of a numeric instruction. It hands NumericOn a stack with the same method names as
// RawStack, so the semantics match the loop's inline form and only the way of popping and pushing
// differs.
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
void VM::GiveBackRun(const CompiledFunction& f, int64_t at) {
  // The search needs refunds sorted by start. It finds the first entry whose start is at or beyond
  // the position, so the entry before it is the last one starting strictly earlier.
  const auto& rf = f.refunds;
  auto it =
      std::upper_bound(rf.begin(), rf.end(), at,
                       [](int64_t v, const CompiledFunction::Refund& r) { return v <= r.start; });
  // With no entry starting before the position there is no run to refund, and stepping back from
  // begin() would be invalid.
  if (it != rf.begin()) {
    --it;
    // A range excludes its start and includes its end, because pc has already moved past the
    // opcode when an instruction fails. With ranges 10 to 30 and 40 to 60, position 25 refunds the
    // first, while 40 steps back to the first, lies beyond 30 and refunds nothing.
    if (at > it->start && at <= it->end) GasUsed -= it->after;
  }
}

// Runs the frame in ctx_ until it returns or aborts, and gives its result, or 0 when there is
// none. A function that has register code is handed to RegLoop before any of this state is set up.
uint64_t VM::ExecLoop() {
  const CompiledFunction* const f = ctx_.func;
  if (!f->reg_code.empty()) return RegLoop();
  // Not a constant pointer: L_native can switch it to the plain copy of the bytecode. Jump targets
  // are offsets from it, so they stay valid after the switch.
  const uint8_t* code = f->exec_code.data();
  const uint8_t* pc = code + ctx_.pc;
  // Cached for the whole frame and not reloaded after calls, so the loop relies on this frame's
  // locals staying in place while a callee runs.
  uint64_t* const locals = ctx_.locals;
  const uint64_t nlocals = NumLocals();
  // Points one past the top slot: the top value is sp[-1], a push writes and then advances, a pop
  // steps back and then reads.
  uint64_t* sp = ctx_.sp;
  // One try block spans all the handlers, so a trap needs no test on the normal path. code and pc
  // are declared outside it because the catch block needs them to locate the failing instruction.
  try {
    // Indexed by the opcode byte, so the position of an entry is its meaning and all 256 must be
    // present. Opcodes without their own body go to L_generic. The loop's own instructions for a
    // gas run, a gas charge and a native block sit at 0xFC, 0xFD and 0xFE.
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
    // Immediates follow one-byte opcodes and so may lie at any alignment; memcpy reads them
    // without an unaligned access through a typed pointer.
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
// Steps pc past the opcode before jumping, so a handler starts with pc at its immediates and can
// find its own opcode at pc[-1].
#define NEXT() goto* kTable[*pc++]
// The result overwrites the address slot, so sp does not move. The end of the access is computed
// in 64 bits: address 0xFFFFFFFE with width 4 gives 0x100000002 rather than wrapping to 2. The
// shifts copy the sign bit upwards: byte 0x80 with W = 1 shifts by 56 and becomes
// 0xFFFFFFFFFFFFFF80. Narrow loads fill the low bytes of a zeroed v, which relies on a
// little-endian host.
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
// The value is on top and the address below it. Both are dropped only after the copy, and the
// bounds test comes first, so a trapping store writes no byte of memory.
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

    // A frame entered with the abort flag already set runs no instruction and returns 0.
    if (abort_) goto done;
    NEXT();

  L_nop:
    NEXT();
  L_gasrun : {
    // A straight-line run charged at once, or its checked copy when the gas left is short.
    if (ChargeRun(&GasUsed, static_cast<int64_t>(rd64(pc)))) {
      // Skips both immediates, the 8-byte cost of the run and the 8-byte offset of its checked
      // copy.
      pc += 16;
    } else {
      pc = code + rd64(pc + 8);
    }
    NEXT();
  }
  // Leaves the stack as it is; the result, if the function has one, is picked up from the top at
  // done.
  L_return:
    goto done;
  L_jmp:
    pc = code + rd64(pc);
    NEXT();
  L_jmpz : {
    uint64_t target = rd64(pc);
    pc += 8;
    // Pops the condition whether or not the jump is taken, and tests only its low 32 bits. Without
    // a jump, pc already stands past the target.
    if (static_cast<uint32_t>(*--sp) == 0) pc = code + target;
    NEXT();
  }
  // The immediates take 17 bytes: the target at 0, a keep-top flag at 8 and the discard count at
  // 9. The stack is trimmed only when the branch is taken.
  L_jmpnz : {
    uint64_t target = rd64(pc);
    bool preserve = pc[8] != 0;
    uint64_t n = rd64(pc + 9);
    pc += 17;
    if (static_cast<uint32_t>(*--sp) != 0) {
      pc = code + target;
      // The count includes the slot of the kept value. With a, b, c, v on the stack and a count of
      // 3, v is saved, the pointer drops to just after a, and v is pushed again, leaving a, v.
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
    // A label outside the table takes the default target. With three targets, 0 to 2 select an
    // entry, 3 goes to the default, and so does 0xFFFFFFFF, which reads as -1.
    const internal::compile::Target& tg =
        label < 0 || static_cast<uint64_t>(label) >= t.targets.size() ? t.default_target
                                                                      : t.targets[label];
    // A returning target ends the frame without discarding, so its address and discard count are
    // not used.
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
  // Counts as the keep-top branches do, with the kept value included: a count of 1 leaves the
  // stack unchanged.
  L_discard_keep : {
    uint64_t top = sp[-1];
    sp -= rd64(pc);
    pc += 8;
    *sp++ = top;
    NEXT();
  }
  L_gas : {
    int64_t price = static_cast<int64_t>(rd64(pc));
    pc += 8;
    // pc is already past the price here, so an exception from the charge reports a position after
    // this instruction to GiveBackRun.
    ChargeCheck(&GasUsed, price);
    NEXT();
  }
  L_call : {
    uint32_t index = rd32(pc);
    pc += 4;
    // Saved before the call because the callee works through ctx_. The local pc stays valid across
    // the call, so only sp is read back.
    ctx_.pc = pc - code;
    ctx_.sp = sp;
    // A bad index and a function without a compiled body both give null and share the slower path,
    // which looks the function up again.
    const CompiledFunction* compiled =
        index < funcs_.size() ? funcs_[index].compiled.get() : nullptr;
    if (compiled != nullptr) {
      CallCompiled(*compiled, index);
    } else {
      const FuncEntry& callee = GetFuncOrTrap(index);
      CallEntry(callee, index);
    }
    sp = ctx_.sp;
    // An abort raised inside the callee must end this frame too, before another instruction runs.
    if (abort_) goto done;
    NEXT();
  }
  // Unlike most handlers here, drop and select test the depth against the base of the frame.
  L_drop:
    if (sp == ctx_.base) ThrowTrap(kErrOperandUnderflow);
    --sp;
    NEXT();
  L_select : {
    if (sp - ctx_.base < 3) ThrowTrap(kErrOperandUnderflow);
    uint32_t c = static_cast<uint32_t>(*--sp);
    uint64_t second = *--sp;
    // After two pops the first value is already in the result slot, so only a zero condition needs
    // a write: with first 7, second 9 and condition 0, the slot becomes 9.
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
    // pc moves past the index before the test, so the trap position lies after the whole
    // instruction.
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
  // Integer and float constants share a body because a slot holds bits only. The 32-bit form
  // clears the upper half of the slot.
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
  // Float loads use the same bodies as integer loads of their width, as no conversion takes place.
  L_mem_28:
    LOAD(4, false);
  L_mem_29:
    LOAD(8, false);
  L_mem_2a:
    LOAD(4, false);
  L_mem_2b:
    LOAD(8, false);
  // Sign extension fills all 64 bits even for the 32-bit integer form; its readers take only the
  // low half, so 0x2c and 0x30 can share the same code.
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
  // Four bytes of 0xFF become 64 one bits here, and 0x00000000FFFFFFFF under 0x35.
  L_mem_34:
    LOAD(4, true);
  L_mem_35:
    LOAD(4, false);
  // Only the width matters to a store, so the 32-bit integer, the 32-bit float and the low half of
  // a 64-bit integer are written alike.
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
  // st holds a reference to sp, so the pops and pushes in NumericOn move the loop's own pointer
  // and nothing is copied back. The braces keep later labels out of the scope of st. The numeric
  // labels up to 0xbf follow this pattern and differ only in the opcode.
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
  // The right operand is popped first. For 0xFFFFFFFF and 1 this signed test compares -1 with 1
  // and pushes 1, while the unsigned 0x49 pushes 0.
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
  // Tests all 64 bits, where 0x45 looks at the low 32 only: a slot of 0x100000000 is zero there
  // but not here.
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
  // Float comparisons follow IEEE rules: with a NaN operand only the not-equal test, 0x5c, pushes
  // 1.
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
  // Zero is a defined input: the leading and trailing zero counts of a 32-bit zero are both 32.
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
  // Computed in unsigned arithmetic, so overflow wraps: 0xFFFFFFFF plus 1 leaves 0, and the upper
  // half of the slot is clear.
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
  // A zero divisor traps after both operands have been popped; the catch block then settles the
  // gas.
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
  // A divisor of -1 yields 0 without computing the remainder, since the smallest integer modulo -1
  // overflows in C++.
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
  // The rotation count is masked to the width, so 33 rotates by 1.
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
  // The 64-bit counts give 64 for a zero operand.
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
  // Negation flips the sign bit instead of computing, so it also applies to zeros and NaNs and
  // leaves the other bits as they were.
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
  // Float arithmetic keeps the plain machine result unless it is a NaN; only then does lv_arith32,
  // or lv_arith64 for doubles, decide the bits, so ordinary results skip the slower rule.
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
  // Keeps the low half: 0x100000005 becomes 5.
  L_num_a7 : {
    RawStack st{sp};
    NumericOn<0xa7>(st);
    NEXT();
  }
  // A 32-bit float operand is widened to double first, which is exact, so one truncation helper
  // serves both source widths.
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
  // Reads the low half as signed and widens it: 0xFFFFFFFF fills the slot with ones, whereas 0xad
  // leaves the upper half zero.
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
  // Conversions push the bits of the float result, so the integer 1 becomes 0x3F800000 in the
  // slot.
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
  // Every 32-bit integer fits a double exactly; the 64-bit sources at 0xb9 and 0xba can round once
  // they pass 53 significant bits.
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
  // Reinterpretation changes no value bits. The 32-bit forms still pop and push, which clears the
  // upper half of the slot.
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
    // sp goes in by address, so the block can leave it where its results end; the bytecode then
    // continues at the offset recorded for that block.
    if (NativeCodeInvocation(index, &sp)) {
      pc = code + f->native[index].resume_pc;
    } else {
      // pc is one past the native opcode, so one is taken off to run the byte at that same
      // position in the plain copy. From here on, every jump in this frame resolves against the
      // plain copy.
      const int64_t at = pc - 1 - code;
      code = f->plain_code.data();
      pc = code + at;
    }
    NEXT();
  }
  L_generic : {
    // The opcode is read back from the byte before pc. An empty table slot traps before any state
    // is written to ctx_.
    Handler h = func_table_[pc[-1]];
    if (h == nullptr) ThrowTrap(kErrNoHandler);
    // The handler fetches its immediates and operands through ctx_, so both values go out before
    // it and come back after it; without the reload of pc the loop would run the immediates as
    // opcodes.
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
    // The run was charged in full before it started, so the part recorded for the failing position
    // comes off before the exception travels on. ctx_ keeps the pc and sp last stored, as this
    // path does not reach done.
    GiveBackRun(*f, pc - code);
    throw;
  }

// Normal returns and aborts both end here, so the state in ctx_ is current before the result is
// read.
done:
  ctx_.pc = pc - code;
  ctx_.sp = sp;
  // Must come before Top(): a function without a result, or one cut short by an abort, may have no
  // value of its own on the stack.
  if (!f->returns || abort_) return 0;
  return Top();
}

}  // namespace qchain::lorvic::exec
