/*
 * Translates straight-line runs of interpreter bytecode to x86-64 machine code and executes them.
 * The scanner picks runs, Build turns one into a list of symbolic steps, and Lower, Peephole and
 * Assemble reduce that list to bytes. The allocator copies the bytes into writable pages, which
 * must be sealed before Invoke can run them. All blocks are entered through one shared trampoline
 * and report back an exit signal that combines a status with an instruction index.
 */
#include "lorvic/exec/internal/compile/native.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xbyak/xbyak.h>

#include <cstring>
#include <functional>
#include <mutex>

#include "lorvic/wasm/operators/operators.h"

namespace qchain::lorvic::exec::internal::compile {
namespace {

namespace ops = wasm::operators;
using Gen = Xbyak::CodeGenerator;

// Operand-stack effect of one instruction: slots popped, then slots pushed.
struct Effect {
  int pops = 0, pushes = 0;
};

// Signed order comparisons are absent, so they end a native run. I64Eqz is handled apart because
// it takes one operand instead of two.
bool IsI64Test(uint8_t op) {
  return op == ops::I64Eq || op == ops::I64Ne || op == ops::I64LtU || op == ops::I64GtU ||
         op == ops::I64LeU || op == ops::I64GeU;
}
// The range spans divisions and remainders as well, so Build has to test for those before it tests
// for plain arithmetic.
bool IsI32Arith(uint8_t op) { return op >= ops::I32Add && op <= ops::I32Xor; }
bool IsI64Arith(uint8_t op) { return op >= ops::I64Add && op <= ops::I64Xor; }
bool IsI64Shift(uint8_t op) { return op >= ops::I64Shl && op <= ops::I64ShrU; }
bool IsFloatArith(uint8_t op) {
  return (op >= ops::F32Add && op <= ops::F32Max) || (op >= ops::F64Add && op <= ops::F64Max);
}
bool IsFloatCompare(uint8_t op) { return op >= ops::F32Eq && op <= ops::F64Ge; }
bool IsConvert(uint8_t op) {
  return (op >= ops::F32ConvertSI32 && op <= ops::F32ConvertUI64) ||
         (op >= ops::F64ConvertSI32 && op <= ops::F64ConvertUI64);
}
bool IsReinterpret(uint8_t op) {
  return op >= ops::I32ReinterpretF32 && op <= ops::F64ReinterpretI64;
}
// Covers full-width loads only; the narrow and extending loads lie outside the range and stay with
// the interpreter.
bool IsLoad(uint8_t op) { return op >= ops::I32Load && op <= ops::F64Load; }
bool IsStore(uint8_t op) { return op >= ops::I32Store && op <= ops::F64Store; }
bool IsConst(uint8_t op) { return op >= ops::I32Const && op <= ops::F64Const; }
// Meaningful just for the loads and stores accepted by the two tests above, since anything
// unlisted reports 4.
int AccessSize(uint8_t op) {
  return op == ops::I64Load || op == ops::F64Load || op == ops::I64Store || op == ops::F64Store ? 8
                                                                                                : 4;
}

// The counts the scanner adds for `op`, and its real stack effect.
void Count(uint8_t op, Metrics* m, Effect* e) {
  // The counters and the effect are separate: the counters feed the metrics, while the effect
  // moves the scanner's depth and so decides how much stack a run needs.
  ++m->AllOps;
  if (IsLoad(op)) {
    m->MemoryReads += static_cast<uint64_t>(AccessSize(op));
    m->StackWrites += 1;
    *e = {1, 1};
  } else if (IsStore(op)) {
    m->MemoryWrites += static_cast<uint64_t>(AccessSize(op));
    m->StackReads += 2;
    *e = {2, 0};
  } else if (op == ops::I64Const || op == ops::I32Const || op == ops::GetLocal ||
             op == ops::GetGlobal) {
    m->IntegerOps += 1;
    m->StackWrites += 1;
    *e = {0, 1};
  } else if (op == ops::F64Const || op == ops::F32Const) {
    m->FloatOps += 1;
    m->StackWrites += 1;
    *e = {0, 1};
  } else if (op == ops::SetLocal || op == ops::SetGlobal) {
    m->IntegerOps += 1;
    m->StackReads += 1;
    *e = {1, 0};
  } else if (op == ops::I64Eqz) {
    m->IntegerOps += 1;
    m->StackReads += 1;
    m->StackWrites += 1;
    *e = {1, 1};
  } else if (IsI64Test(op) || IsI64Shift(op) || IsI32Arith(op) || IsI64Arith(op)) {
    m->IntegerOps += 1;
    m->StackReads += 2;
    m->StackWrites += 1;
    *e = {2, 1};
  } else if (IsFloatArith(op) || IsFloatCompare(op)) {
    m->FloatOps += 1;
    m->StackReads += 2;
    m->StackWrites += 1;
    *e = {2, 1};
  } else if (IsConvert(op)) {
    m->FloatOps += 1;
    m->StackReads += 1;
    m->StackWrites += 1;
    *e = {1, 1};
  } else if (op == ops::Drop) {
    m->StackReads += 1;
    *e = {1, 0};
  } else if (op == ops::Select) {
    m->StackReads += 3;
    m->StackWrites += 1;
    *e = {3, 1};
  } else if (IsReinterpret(op)) {
    m->FloatOps += 1;
    m->IntegerOps += 1;
    // The 32-bit forms pop and push to clear the high half, whereas the 64-bit forms generate no
    // code and have no stack effect.
    const bool narrow = op == ops::I32ReinterpretF32 || op == ops::F32ReinterpretI32;
    *e = narrow ? Effect{1, 1} : Effect{0, 0};
  }
}

// An instruction of 5 bytes has a 4-byte operand; any other size is read as 8 bytes, so the opcode
// must carry an immediate. Starting from zero makes the short form zero-extended: i32.const -1
// yields 0xFFFFFFFF.
uint64_t Imm(const std::vector<uint8_t>& code, const InstructionMetadata& m) {
  uint64_t v = 0;
  std::memcpy(&v, code.data() + m.start + 1, m.size == 5 ? 4 : 8);
  return v;
}

// Grows a run while instructions are supported and no jump lands inside it, and tracks how far the
// stack height moves below and above the start.
class Scanner final : public SequenceScanner {
 public:
  Result<std::vector<CompilationCandidate>> ScanFunc(const std::vector<uint8_t>& code,
                                                     const BytecodeMetadata& meta,
                                                     const ScanLimits& limits) const override {
    std::vector<CompilationCandidate> out;
    CompilationCandidate run;
    int64_t depth = 0, low = 0, high = 0;  // height relative to the run's start
    auto finish = [&] {
      // Runs of one or two instructions are dropped. For add, const, add the depth goes -2, -1, 0,
      // -2, -1, giving StackBelow 2 and StackAbove 0.
      if (run.metrics.AllOps > 2) {
        run.StackBelow = static_cast<uint64_t>(-low);
        run.StackAbove = static_cast<uint64_t>(high);
        out.push_back(run);
      }
      run = CompilationCandidate{};
      depth = low = high = 0;
    };
    for (size_t i = 0; i < meta.instructions.size(); ++i) {
      const InstructionMetadata& m = meta.instructions[i];
      // Native code can be entered just at its start, so a run must not extend across a jump
      // target. A target is allowed as the first instruction of a run.
      const bool cut =
          meta.inbound_targets.count(m.start) != 0 && m.start > 0 && run.metrics.AllOps > 0;
      // The bounds test comes first because the index checks below read the operand from the code.
      bool ok = NativeSupported(m.op) && m.start + m.size <= static_cast<int64_t>(code.size());
      // An index outside the locals or globals is left to the interpreter, which traps on it.
      if (ok && (m.op == ops::GetLocal || m.op == ops::SetLocal)) ok = Imm(code, m) < limits.locals;
      if (ok && (m.op == ops::GetGlobal || m.op == ops::SetGlobal)) {
        ok = Imm(code, m) < limits.globals;
      }
      // The instruction that ends a run is left to the interpreter, and the next one may open a
      // new run.
      if (!ok || cut) {
        finish();
        continue;
      }
      if (run.metrics.AllOps == 0) {
        run.Start = static_cast<uint64_t>(m.start);
        run.StartInstruction = static_cast<int64_t>(i);
      }
      // The end index is exclusive, as Build's loop expects.
      run.EndInstruction = static_cast<int64_t>(i) + 1;
      run.End = static_cast<uint64_t>(m.start + m.size);
      Effect e;
      Count(m.op, &run.metrics, &e);
      // Pops are applied before pushes, so the low mark includes the dip: select at depth 0
      // reaches -3 before it settles at -2.
      depth -= e.pops;
      low = std::min(low, depth);
      depth += e.pushes;
      high = std::max(high, depth);
    }
    // Closes a run that reaches the end of the function.
    finish();
    return out;
  }
};

// ---- The generator's instruction list ----

enum Reg : uint8_t { RAX, RBX, RCX, RDX, RDI, R8, R9, R12, R13, R14, R15, XMM0, XMM1 };

// Ordered conditions here are the unsigned ones, matching the x86 jumps ae, b and a.
enum Cond : uint8_t { kAlways, kZ, kNZ, kAE, kB, kA };

// One step of the list; kind decides which of the other fields count. Symbolic kinds exist until
// Lower has run, and the rest map directly to machine instructions.
struct Ins {
  enum Kind : uint8_t {
    kPlaceholder,
    // Symbolic, replaced by the lowering.
    kPop,
    kPush,
    kLocalsBase,
    kGlobalsBase,
    kFlush,
    // Machine instructions the peephole pass knows.
    kMovRI,      // mov r64, imm64
    kMovRI32,    // mov r32, imm32
    kXorRR32,    // xor r32, r32
    kAddRI,      // add r64, imm
    kIncR,       // inc r64
    kMovSlot,    // mov qword [rsp+48], imm: the exit signal
    kMovSlot32,  // mov dword [rsp+48], imm32
    kRet,
    kLabel,
    kJump,
    // Any other machine code, without labels of its own beyond its end.
    kCode,
  };
  Kind kind = kCode;
  Reg reg = RAX;
  uint64_t imm = 0;
  int label = -1;
  Cond cond = kAlways;
  int64_t inst = 0;  // index of the instruction that emitted it
  // Run during Assemble, after the emitting function has returned, so these closures must capture
  // their values by copy.
  std::function<void(Gen&)> code;
};

Ins Mk(Ins::Kind kind, Reg reg = RAX, uint64_t imm = 0, int label = -1, Cond cond = kAlways) {
  Ins i;
  i.kind = kind;
  i.reg = reg;
  i.imm = imm;
  i.label = label;
  i.cond = cond;
  return i;
}
Ins MkCode(std::function<void(Gen&)> f) {
  Ins i;
  i.kind = Ins::kCode;
  i.code = std::move(f);
  return i;
}

// The array follows the order of Reg and ends at R15, so the two XMM values must not be passed
// here; G32 has the same limit.
const Xbyak::Reg64& G(Reg r) {
  using namespace Xbyak::util;
  static const Xbyak::Reg64* const regs[] = {&rax, &rbx, &rcx, &rdx, &rdi, &r8,
                                             &r9,  &r12, &r13, &r14, &r15};
  return *regs[r];
}
const Xbyak::Xmm& X(Reg r) {
  using namespace Xbyak::util;
  return r == XMM0 ? xmm0 : xmm1;
}
const Xbyak::Reg32& G32(Reg r) {
  using namespace Xbyak::util;
  static const Xbyak::Reg32* const regs[] = {&eax, &ebx,  &ecx,  &edx,  &edi, &r8d,
                                             &r9d, &r12d, &r13d, &r14d, &r15d};
  return *regs[r];
}

// The status fills the low 8 bits and the instruction index the next 24: index 5 with status 1
// gives 0x501. Larger indices are cut to 24 bits.
uint64_t ExitSignal(int64_t inst, uint32_t status) {
  return ((static_cast<uint64_t>(inst) & 0xFFFFFF) << 8) | status;
}

// Collects steps and stamps each with the current bytecode index, which later exits report. Labels
// are plain numbers that Assemble turns into real ones.
class Emitter {
 public:
  explicit Emitter(int64_t inst) : inst_(inst) {}
  std::vector<Ins> ins;
  int labels = 0;

  void SetInst(int64_t i) { inst_ = i; }
  int NewLabel() { return labels++; }
  void Add(Ins i) {
    i.inst = inst_;
    ins.push_back(std::move(i));
  }
  void Pop(Reg r) { Add(Mk(Ins::kPop, r)); }
  void Push(Reg r) { Add(Mk(Ins::kPush, r)); }
  void LocalsBase() { Add(Mk(Ins::kLocalsBase)); }
  void GlobalsBase() { Add(Mk(Ins::kGlobalsBase)); }
  void MovRI(Reg r, uint64_t v) { Add(Mk(Ins::kMovRI, r, v)); }
  void AddRI(Reg r, uint64_t v) { Add(Mk(Ins::kAddRI, r, v)); }
  void Code(std::function<void(Gen&)> f) { Add(MkCode(std::move(f))); }
  void Label(int l) { Add(Mk(Ins::kLabel, RAX, 0, l)); }
  void Jump(Cond c, int l) { Add(Mk(Ins::kJump, RAX, 0, l, c)); }
  // Leaves the block with `status` and the current instruction's index; no flush.
  void Exit(uint32_t status) {
    // The slot is addressed from rsp, so a block must not push anything on the machine stack
    // before it exits. An early exit leaves the stack length in memory at its entry value.
    Add(Mk(Ins::kMovSlot, RAX, ExitSignal(inst_, status)));
    Add(Mk(Ins::kRet));
  }
  // Exits with `status` unless the flags satisfy `pass`.
  void ExitUnless(Cond pass, uint32_t status) {
    int ok = NewLabel();
    Jump(pass, ok);
    Exit(status);
    Label(ok);
  }

 private:
  int64_t inst_;
};

// 32-bit operand forms use the low half of each slot; every 32-bit result is written with the
// high half the interpreter writes.
void EmitIntBinary(Emitter& e, uint8_t op) {
  // The right operand is on top and is popped first, which puts the left one in rax as subtraction
  // needs. The 32-bit operations clear the high half of rax by themselves.
  e.Pop(R9);
  e.Pop(RAX);
  e.Code([op](Gen& g) {
    using namespace Xbyak::util;
    switch (op) {
      case ops::I32Add:
        g.add(eax, r9d);
        break;
      case ops::I32Sub:
        g.sub(eax, r9d);
        break;
      case ops::I32And:
        g.and_(eax, r9d);
        break;
      case ops::I32Or:
        g.or_(eax, r9d);
        break;
      case ops::I32Xor:
        g.xor_(eax, r9d);
        break;
      case ops::I32Mul:
        // The one-operand multiply also overwrites rdx; no emitter keeps a value there from one
        // bytecode instruction to the next.
        g.mul(r9d);
        break;
      case ops::I64Add:
        g.add(rax, r9);
        break;
      case ops::I64Sub:
        g.sub(rax, r9);
        break;
      case ops::I64And:
        g.and_(rax, r9);
        break;
      case ops::I64Or:
        g.or_(rax, r9);
        break;
      case ops::I64Xor:
        g.xor_(rax, r9);
        break;
      case ops::I64Mul:
        g.mul(r9);
        break;
      default:
        break;
    }
  });
  e.Push(RAX);
}

void EmitDivision(Emitter& e, uint8_t op) {
  // Relies on the numbering, in which all four i64 division opcodes follow the i32 ones.
  const bool wide = op >= ops::I64DivS;
  const bool is_signed =
      op == ops::I32DivS || op == ops::I32RemS || op == ops::I64DivS || op == ops::I64RemS;
  const bool rem =
      op == ops::I32RemS || op == ops::I32RemU || op == ops::I64RemS || op == ops::I64RemU;
  e.Pop(R9);
  e.Pop(RAX);
  e.Code([wide](Gen& g) {
    using namespace Xbyak::util;
    if (wide) {
      g.test(r9, r9);
    } else {
      g.test(r9d, r9d);
    }
  });
  // A zero divisor would raise a machine fault in the divide, so the block exits with a status
  // first. The 32-bit form tests just the low half of the slot.
  e.ExitUnless(kNZ, kStatusDivideByZero);
  e.Code([wide, is_signed, rem](Gen& g) {
    using namespace Xbyak::util;
    Xbyak::Label divide, done;
    if (is_signed) {
      // The machine divide faults on the most negative dividend over -1: -a (wrapping) and 0.
      if (wide) {
        g.cmp(r9, -1);
      } else {
        g.cmp(r9d, -1);
      }
      g.jne(divide, Gen::T_NEAR);
      // For -2147483648 over -1 the negation wraps to 0x80000000, which is then sign-extended; the
      // remainder is 0 for every dividend.
      if (rem) {
        g.xor_(eax, eax);
      } else if (wide) {
        g.neg(rax);
      } else {
        g.neg(eax);
        g.movsxd(rax, eax);
      }
      g.jmp(done, Gen::T_NEAR);
    }
    g.L(divide);
    // The divide takes rdx as the high half of the dividend: zero for unsigned operands, replaced
    // by copies of the sign for signed ones.
    g.xor_(rdx, rdx);
    if (wide) {
      if (is_signed) {
        g.cqo();
        g.idiv(r9);
      } else {
        g.div(r9);
      }
      // The machine leaves the quotient in rax and the remainder in rdx.
      if (rem) g.mov(rax, rdx);
    } else {
      if (is_signed) {
        g.cdq();
        g.idiv(r9d);
        // Signed 32-bit results fill the slot with their sign: -7 / 2 gives -3, stored as
        // 0xFFFFFFFFFFFFFFFD. Unsigned results have a zero high half.
        g.movsxd(rax, rem ? edx : eax);
      } else {
        g.div(r9d);
        g.mov(eax, rem ? edx : eax);
      }
    }
    g.L(done);
  });
  e.Push(RAX);
}

// i64 shifts by the whole count slot: 64 or more gives 0, or the sign for shr_s.
void EmitShiftTail(Gen& g, uint8_t op) {
  using namespace Xbyak::util;
  // The count must already be at most 63, because the processor uses just its low 6 bits.
  switch (op) {
    case ops::I64Shl:
      g.shl(rax, cl);
      break;
    case ops::I64ShrU:
      g.shr(rax, cl);
      break;
    default:
      g.sar(rax, cl);
      break;
  }
}
void EmitShift(Emitter& e, uint8_t op) {
  // The count goes to rcx because variable shifts take it from cl.
  e.Pop(RCX);
  e.Pop(RAX);
  e.Code([op](Gen& g) {
    using namespace Xbyak::util;
    Xbyak::Label big, done;
    // Compares the full count as unsigned. Without this branch a count of 64 would be masked to 0
    // and leave the value unchanged.
    g.cmp(rcx, 63);
    g.ja(big, Gen::T_NEAR);
    EmitShiftTail(g, op);
    g.jmp(done, Gen::T_NEAR);
    g.L(big);
    if (op == ops::I64ShrS) {
      // Shifting by 63 spreads the sign bit, giving 0 or all ones.
      g.sar(rax, 63);
    } else {
      g.xor_(eax, eax);
    }
    g.L(done);
  });
  e.Push(RAX);
}

void EmitI64Test(Emitter& e, uint8_t op) {
  if (op == ops::I64Eqz) {
    e.Pop(RBX);
    // Clears rax before the test, since setting a condition writes just al. The order matters:
    // Peephole turns this step into an xor, which would destroy the flags if it came after the
    // comparison.
    e.MovRI(RAX, 0);
    e.Code([](Gen& g) {
      using namespace Xbyak::util;
      g.test(rbx, rbx);
      g.sete(al);
    });
    e.Push(RAX);
    return;
  }
  // The right operand lands in rbx and the left in rcx, so below means left less than right.
  e.Pop(RBX);
  e.Pop(RCX);
  e.MovRI(RAX, 0);
  e.Code([op](Gen& g) {
    using namespace Xbyak::util;
    g.cmp(rcx, rbx);
    switch (op) {
      case ops::I64Eq:
        g.sete(al);
        break;
      case ops::I64Ne:
        g.setne(al);
        break;
      case ops::I64LtU:
        g.setb(al);
        break;
      case ops::I64GtU:
        g.seta(al);
        break;
      case ops::I64LeU:
        g.setbe(al);
        break;
      default:
        g.setae(al);
        break;
    }
  });
  e.Push(RAX);
}

// min and max by the engine's rules on bit patterns: the infinity of the operation's own sign
// wins over NaN, any other NaN gives the min/max NaN, -0 orders below +0. Operands in rax
// (a) and rbx (b), the result in rax.
void EmitMinMax(Gen& g, bool is_min, bool wide) {
  using namespace Xbyak::util;
  Xbyak::Label done, nan, general, result;
  if (wide) {
    // Loads the infinity that decides the operation, negative for min and positive for max. If
    // either operand equals it, rcx already holds the result.
    g.mov(rcx, is_min ? 0xFFF0000000000000ull : 0x7FF0000000000000ull);
    g.cmp(rax, rcx);
    g.je(result, Gen::T_NEAR);
    g.cmp(rbx, rcx);
    g.je(result, Gen::T_NEAR);
    g.mov(rdi, 0x7FF0000000000000ull);
    g.mov(rdx, rax);
    // With the sign cleared, any pattern above that of infinity is a NaN, so an integer comparison
    // is enough.
    g.btr(rdx, 63);
    g.cmp(rdx, rdi);
    g.ja(nan, Gen::T_NEAR);
    g.mov(r8, rbx);
    g.btr(r8, 63);
    g.cmp(r8, rdi);
    g.ja(nan, Gen::T_NEAR);
    // The combined magnitudes are zero only if both operands are zeros, the one case where the
    // comparison below could not tell them apart.
    g.or_(rdx, r8);
    g.jnz(general, Gen::T_NEAR);
    g.mov(rcx, rax);
    // Combines the signs of two zeros: for -0 and +0, or keeps the sign and min gives -0, while
    // and drops it and max gives +0.
    if (is_min) {
      g.or_(rcx, rbx);
    } else {
      g.and_(rcx, rbx);
    }
    g.mov(rdx, 0x8000000000000000ull);
    g.and_(rcx, rdx);
    g.jmp(result, Gen::T_NEAR);
    g.L(nan);
    g.mov(rcx, 0x7FF8000000000001ull);
    g.jmp(result, Gen::T_NEAR);
    g.L(general);
    g.movq(xmm0, rax);
    g.movq(xmm1, rbx);
    // NaNs are gone by now, so the flags give a true order. The move that follows does not change
    // flags, which lets it select a before the jump; falling through replaces it with b.
    g.comisd(xmm0, xmm1);
    g.mov(rcx, rax);
    if (is_min) {
      g.jb(result, Gen::T_NEAR);
    } else {
      g.ja(result, Gen::T_NEAR);
    }
    g.mov(rcx, rbx);
    g.L(result);
    g.mov(rax, rcx);
  } else {
    // The same steps on 32-bit registers, so the high halves of the slots play no part.
    g.mov(ecx, is_min ? 0xFF800000u : 0x7F800000u);
    g.cmp(eax, ecx);
    g.je(result, Gen::T_NEAR);
    g.cmp(ebx, ecx);
    g.je(result, Gen::T_NEAR);
    g.mov(edx, eax);
    g.and_(edx, 0x7FFFFFFF);
    g.cmp(edx, 0x7F800000);
    g.ja(nan, Gen::T_NEAR);
    g.mov(r8d, ebx);
    g.and_(r8d, 0x7FFFFFFF);
    g.cmp(r8d, 0x7F800000);
    g.ja(nan, Gen::T_NEAR);
    g.or_(edx, r8d);
    g.jnz(general, Gen::T_NEAR);
    g.mov(ecx, eax);
    if (is_min) {
      g.or_(ecx, ebx);
    } else {
      g.and_(ecx, ebx);
    }
    g.and_(ecx, 0x80000000);
    g.jmp(result, Gen::T_NEAR);
    g.L(nan);
    g.mov(ecx, 0x7FC00000);
    g.jmp(result, Gen::T_NEAR);
    g.L(general);
    g.movd(xmm0, eax);
    g.movd(xmm1, ebx);
    g.comiss(xmm0, xmm1);
    g.mov(ecx, eax);
    if (is_min) {
      g.jb(result, Gen::T_NEAR);
    } else {
      g.ja(result, Gen::T_NEAR);
    }
    g.mov(ecx, ebx);
    g.L(result);
    g.mov(eax, ecx);  // the high half cleared
  }
  g.L(done);
}

void EmitFloatArith(Emitter& e, uint8_t op) {
  const bool wide = op >= ops::F64Add;
  const uint8_t base = wide ? ops::F64Add : ops::F32Add;
  const int k = op - base;  // 0 add, 1 sub, 2 mul, 3 div, 4 min, 5 max
  // Min and max work on integer registers and bit patterns; the other four use the XMM registers.
  if (k >= 4) {
    e.Pop(RBX);
    e.Pop(RAX);
    e.Code([k, wide](Gen& g) { EmitMinMax(g, k == 4, wide); });
    e.Push(RAX);
    return;
  }
  e.Pop(XMM1);  // b
  e.Pop(XMM0);  // a
  e.Code([k, wide](Gen& g) {
    using namespace Xbyak::util;
    // With two NaN operands add and mul give b quieted, sub and div a quieted: the machine
    // gives its first operand, so add and mul compute b op a (the same value otherwise).
    switch (k) {
      case 0:
        wide ? g.addsd(xmm1, xmm0) : g.addss(xmm1, xmm0);
        break;
      case 1:
        wide ? g.subsd(xmm0, xmm1) : g.subss(xmm0, xmm1);
        break;
      case 2:
        wide ? g.mulsd(xmm1, xmm0) : g.mulss(xmm1, xmm0);
        break;
      default:
        wide ? g.divsd(xmm0, xmm1) : g.divss(xmm0, xmm1);
        break;
    }
    // The register read here must match the destination chosen in the switch, which differs for
    // add and mul.
    const Xbyak::Xmm& r = (k == 0 || k == 2) ? xmm1 : xmm0;
    if (wide) {
      g.movq(rax, r);
    } else {
      g.movd(eax, r);  // the high half cleared
    }
  });
  e.Push(RAX);
}

void EmitFloatCompare(Emitter& e, uint8_t op) {
  const bool wide = op >= ops::F64Eq;
  const int k = op - (wide ? ops::F64Eq : ops::F32Eq);  // eq ne lt gt le ge
  // Zeroed before the comparison because setting a condition fills one byte, while the whole slot
  // is pushed.
  e.MovRI(RAX, 0);
  e.Pop(XMM1);
  e.Pop(XMM0);
  e.Code([k, wide](Gen& g) {
    using namespace Xbyak::util;
    Xbyak::Label unordered, done;
    if (wide) {
      g.comisd(xmm0, xmm1);
    } else {
      g.comiss(xmm0, xmm1);
    }
    // An unordered comparison also sets the zero and carry flags, so eq, lt and le would look true
    // for NaN. It has to be sorted out first.
    g.jp(unordered, Gen::T_NEAR);
    switch (k) {
      case 0:
        g.sete(al);
        break;
      case 1:
        g.setne(al);
        break;
      case 2:
        g.setb(al);
        break;
      case 3:
        g.seta(al);
        break;
      case 4:
        g.setbe(al);
        break;
      default:
        g.setae(al);
        break;
    }
    g.jmp(done, Gen::T_NEAR);
    g.L(unordered);
    // With a NaN operand, only ne is true.
    g.mov(eax, k == 1 ? 1 : 0);
    g.L(done);
  });
  e.Push(RAX);
}

void EmitConvert(Emitter& e, uint8_t op) {
  const bool to64 = op >= ops::F64ConvertSI32;
  const int k = op - (to64 ? ops::F64ConvertSI32 : ops::F32ConvertSI32);  // s32 u32 s64 u64
  e.Pop(RAX);
  e.Code([to64, k](Gen& g) {
    using namespace Xbyak::util;
    auto cvt = [&](const Xbyak::Operand& src) {
      if (to64) {
        g.cvtsi2sd(xmm0, src);
      } else {
        g.cvtsi2ss(xmm0, src);
      }
    };
    switch (k) {
      case 0:
        cvt(eax);
        break;
      case 1:
        // Clears the high half so the value can be converted as a non-negative signed 64-bit
        // number: 0xFFFFFFFF becomes 4294967295, not -1.
        g.mov(eax, eax);
        cvt(rax);
        break;
      case 2:
        cvt(rax);
        break;
      default: {
        // Unsigned 64-bit: halved with the low bit kept, converted and doubled when the top bit
        // is set, which rounds as a direct conversion would.
        Xbyak::Label big, done;
        g.test(rax, rax);
        g.js(big, Gen::T_NEAR);
        cvt(rax);
        g.jmp(done, Gen::T_NEAR);
        g.L(big);
        // For 0xFFFFFFFFFFFFFFFF the halved value is 0x7FFFFFFFFFFFFFFF, which rounds to 2^63 and
        // doubles to 2^64. The kept low bit makes an inexact half round the right way.
        g.mov(rcx, rax);
        g.shr(rcx, 1);
        g.and_(eax, 1);
        g.or_(rcx, rax);
        cvt(rcx);
        if (to64) {
          g.addsd(xmm0, xmm0);
        } else {
          g.addss(xmm0, xmm0);
        }
        g.L(done);
      }
    }
    if (to64) {
      g.movq(rax, xmm0);
    } else {
      g.movd(eax, xmm0);
    }
  });
  e.Push(RAX);
}

// Pops the address into r9, forms the effective address (32-bit wrap of address + offset) and
// exits with status 1 unless the access of `size` bytes lies inside the memory.
void EmitAddress(Emitter& e, uint32_t offset, int size, bool mask) {
  // Sets up a mask of all ones and a zero that can replace it, as cmov takes no immediate. Both
  // come before the comparison because the zeroing becomes an xor that changes flags.
  if (mask) {
    e.MovRI(RDI, ~uint64_t{0});
    e.MovRI(R8, 0);
  }
  e.Pop(R9);
  e.Code([offset, size, mask](Gen& g) {
    using namespace Xbyak::util;
    // The 32-bit add wraps and clears the high half of r9, so the end computed in rcx cannot
    // overflow 64 bits. Address 0xFFFFFFFC plus offset 8 gives 4, and a 4-byte access ends at 8.
    g.add(r9d, offset);
    g.mov(rcx, r9);
    g.add(rcx, size);
    // rsi holds the memory record: the base at offset 0 and the length at offset 8.
    g.mov(rbx, g.qword[rsi + 8]);
    // The access passes if the length is at least its end. In 65536 bytes, a 4-byte access at
    // 65532 ends at 65536 and passes; one at 65533 exits.
    g.cmp(rbx, rcx);
    // cmov reads the flags without changing them, so the jump emitted next still tests the same
    // comparison.
    if (mask) g.cmovb(rdi, r8);
  });
  e.ExitUnless(kAE, kStatusOutOfBounds);
  e.Code([](Gen& g) {
    using namespace Xbyak::util;
    g.mov(rbx, g.qword[rsi]);
    g.add(rbx, r9);
  });
}

void EmitLoad(Emitter& e, uint8_t op, uint32_t offset) {
  const int size = AccessSize(op);
  EmitAddress(e, offset, size, true);
  e.Code([size](Gen& g) {
    using namespace Xbyak::util;
    if (size == 8) {
      g.mov(rax, g.qword[rbx]);
    } else {
      // The 32-bit move clears the high half of rax, for f32 as well as i32.
      g.mov(eax, g.dword[rbx]);
    }
    g.and_(rax, rdi);  // all ones on every path that reaches here
  });
  e.Push(RAX);
}

// Stores `value` (popped already, or a folded constant).
void EmitStoreOf(Emitter& e, uint8_t op, uint32_t offset, Reg value) {
  // The value register has to survive EmitAddress, which overwrites r9, rcx and rbx, and the
  // lowering's use of r12 to r15. The callers pass rax or rdx.
  const int size = AccessSize(op);
  EmitAddress(e, offset, size, false);
  e.Code([size, value](Gen& g) {
    if (size == 8) {
      g.mov(g.qword[Xbyak::util::rbx], G(value));
    } else {
      g.mov(g.dword[Xbyak::util::rbx], G32(value));
    }
  });
}

// A given value is already in a register, so nothing is popped; this applies to the set forms. It
// must not be in rbx, r12 or r15, which are used to form the address.
void EmitVarAccess(Emitter& e, uint8_t op, uint64_t index, std::optional<Reg> value) {
  const bool local = op == ops::GetLocal || op == ops::SetLocal;
  const bool get = op == ops::GetLocal || op == ops::GetGlobal;
  if (!get && !value) e.Pop(RAX);
  e.MovRI(RBX, index);
  if (local) {
    e.LocalsBase();
  } else {
    e.GlobalsBase();
  }
  e.Code([get, value](Gen& g) {
    using namespace Xbyak::util;
    // Slots are 8 bytes wide, so index 3 lies 24 bytes from the base. No range check is made here:
    // the scanner admits only indices below its limits.
    g.lea(r12, g.ptr[r15 + rbx * 8]);
    if (get) {
      g.mov(rax, g.qword[r12]);
    } else {
      g.mov(g.qword[r12], value ? G(*value) : rax);
    }
  });
  if (get) e.Push(RAX);
}

// Each opcode listed here needs a case in EmitRhsConst, whose default branch emits a right shift.
bool RhsConstOptimizable(uint8_t op) {
  switch (op) {
    case ops::I64Add:
    case ops::I64Sub:
    case ops::I32Add:
    case ops::I32Sub:
    case ops::I64Shl:
    case ops::I64ShrU:
    case ops::I64And:
    case ops::I32And:
    case ops::I64Or:
    case ops::I32Or:
    case ops::I64Xor:
    case ops::I32Xor:
      return true;
    default:
      return false;
  }
}

// `op` with the constant `c` (below 256) as its right operand.
void EmitRhsConst(Emitter& e, uint8_t op, uint64_t c) {
  // Only the left operand is on the stack, because the constant is folded into the instruction and
  // never pushed.
  e.Pop(RAX);
  if (op == ops::I64Add) {
    // Uses the symbolic add so that Peephole can shorten an addition of 1.
    e.AddRI(RAX, c);
  } else {
    e.Code([op, c](Gen& g) {
      using namespace Xbyak::util;
      const uint32_t k = static_cast<uint32_t>(c);
      switch (op) {
        case ops::I64Sub:
          g.sub(rax, k);
          break;
        case ops::I32Add:
          g.add(eax, k);
          break;
        case ops::I32Sub:
          g.sub(eax, k);
          break;
        case ops::I64And:
          g.and_(rax, k);
          break;
        case ops::I32And:
          g.and_(eax, k);
          break;
        case ops::I64Or:
          g.or_(rax, k);
          break;
        case ops::I32Or:
          g.or_(eax, k);
          break;
        case ops::I64Xor:
          g.xor_(rax, k);
          break;
        case ops::I32Xor:
          g.xor_(eax, k);
          break;
        case ops::I64Shl:
          // Gives 0 like the general shift. The processor would otherwise mask the count, and 65
          // would shift by 1.
          if (k >= 64) {
            g.xor_(eax, eax);
          } else {
            g.shl(rax, static_cast<uint8_t>(k));
          }
          break;
        default:  // i64.shr_u
          if (k >= 64) {
            g.xor_(eax, eax);
          } else {
            g.shr(rax, static_cast<uint8_t>(k));
          }
          break;
      }
    });
  }
  e.Push(RAX);
}

// ---- Lowering and the peephole pass ----

// Replaces the symbolic accesses with code over the r13 (stack length), r14 (first stack slot)
// and r15 (first local or global) cache, in straight-line order.
Result<std::vector<Ins>> Lower(std::vector<Ins> in, int* labels, bool bounds_checks) {
  // Names what r13, r14 and r15 hold at the current point of the list, so a load is emitted only
  // when the needed value is not there yet.
  enum : uint8_t { kNone = 0, kLen = 1, kStack = 2, kLocals = 3, kGlobals = 4 };
  uint8_t s13 = kNone, s14 = kNone, s15 = kNone;
  std::vector<Ins> out;
  out.reserve(in.size() * 3);
  auto put = [&](Ins i, int64_t inst) {
    i.inst = inst;
    out.push_back(std::move(i));
  };
  auto code = [&](int64_t inst, std::function<void(Gen&)> f) { put(MkCode(std::move(f)), inst); };
  // Optional check that slot r13 lies below the limit at offset 16 of the stack record. The
  // comparison is unsigned, so popping from an empty stack, which wraps r13 to 2^64 - 1, fails it
  // too.
  auto check = [&](int64_t inst) {
    if (!bounds_checks) return;
    // Takes a new label from the caller's counter, so that the final count covers these as well.
    const int ok = (*labels)++;
    code(inst, [](Gen& g) {
      using namespace Xbyak::util;
      g.mov(r12, g.qword[r10 + 16]);
      g.cmp(r12, r13);
    });
    put(Mk(Ins::kJump, RAX, 0, ok, kA), inst);
    put(Mk(Ins::kMovSlot, RAX, ExitSignal(inst, kStatusOutOfBounds)), inst);
    put(Mk(Ins::kRet), inst);
    put(Mk(Ins::kLabel, RAX, 0, ok), inst);
  };
  auto len = [&](int64_t inst) {
    if (s13 != kLen) {
      code(inst, [](Gen& g) { g.mov(Xbyak::util::r13, g.qword[Xbyak::util::r10 + 8]); });
      s13 = kLen;
    }
  };
  auto stack = [&](int64_t inst) {
    if (s14 != kStack) {
      code(inst, [](Gen& g) { g.mov(Xbyak::util::r14, g.qword[Xbyak::util::r10]); });
      s14 = kStack;
    }
  };
  for (size_t i = 0; i < in.size(); ++i) {
    Ins& x = in[i];
    const int64_t inst = x.inst;
    switch (x.kind) {
      case Ins::kPop: {
        // The length is reduced first and then used as the index: with 3 values, slot 2 is read.
        // Memory still holds the old length until the flush.
        len(inst);
        code(inst, [](Gen& g) { g.dec(Xbyak::util::r13); });
        check(inst);
        stack(inst);
        const Reg d = x.reg;
        code(inst, [d](Gen& g) {
          using namespace Xbyak::util;
          g.lea(r12, g.ptr[r14 + r13 * 8]);
          if (d >= XMM0) {
            g.movq(X(d), g.qword[r12]);
          } else {
            g.mov(G(d), g.qword[r12]);
          }
        });
        break;
      }
      case Ins::kPush: {
        // Writes to the slot at the current length and raises the length afterwards, the mirror
        // image of a pop.
        stack(inst);
        len(inst);
        check(inst);
        const Reg s = x.reg;
        code(inst, [s](Gen& g) {
          using namespace Xbyak::util;
          g.lea(r12, g.ptr[r14 + r13 * 8]);
          if (s >= XMM0) {
            g.movq(g.qword[r12], X(s));
          } else {
            g.mov(g.qword[r12], G(s));
          }
          g.inc(r13);
        });
        break;
      }
      case Ins::kLocalsBase:
        // r15 serves locals and globals in turn, so code that alternates between them reloads it
        // each time.
        if (s15 != kLocals) {
          code(inst, [](Gen& g) { g.mov(Xbyak::util::r15, g.qword[Xbyak::util::r11]); });
          s15 = kLocals;
        }
        break;
      case Ins::kGlobalsBase:
        if (s15 != kGlobals) {
          code(inst, [](Gen& g) {
            using namespace Xbyak::util;
            // The trampoline leaves the globals record at this stack position without a register
            // of its own, hence two loads: the record, then its first slot.
            g.mov(r15, g.qword[rsp + 32]);
            g.mov(r15, g.qword[r15]);
          });
          s15 = kGlobals;
        }
        break;
      case Ins::kFlush:
        // Writes the length back only if it was loaded; a run that never touched the stack leaves
        // the record alone.
        if (s13 == kLen) {
          code(inst, [](Gen& g) { g.mov(g.qword[Xbyak::util::r10 + 8], Xbyak::util::r13); });
          s13 = kNone;
        }
        break;
      default:
        out.push_back(std::move(x));
    }
  }
  return out;
}

// Replaces moves and adds by shorter encodings. Zeroing through xor changes the flags, so no MovRI
// may stand between a comparison and its user. The last entry is skipped; Build ends the list with
// a return, which has no shorter form.
void Peephole(std::vector<Ins>& v) {
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    Ins& x = v[i];
    if (x.kind == Ins::kMovRI && x.imm == 0) {
      x.kind = Ins::kXorRR32;
    } else if ((x.kind == Ins::kMovRI || x.kind == Ins::kMovSlot) && x.imm >= 1 &&
               x.imm <= 0x7FFFFFFE) {
      // A 32-bit register move clears the high half, so the value is unchanged. The short slot
      // write depends on the trampoline having cleared the slot.
      x.kind = x.kind == Ins::kMovRI ? Ins::kMovRI32 : Ins::kMovSlot32;
    } else if (x.kind == Ins::kAddRI && x.imm == 1) {
      // Unlike an add, inc leaves the carry flag alone; no emitted code reads that flag after an
      // addition.
      x.kind = Ins::kIncR;
    }
  }
}

void Assemble(Gen& g, const std::vector<Ins>& v, int labels) {
  using namespace Xbyak::util;
  // The count must include the labels added by Lower, since each step's number indexes this
  // vector.
  std::vector<Xbyak::Label> l(static_cast<size_t>(labels));
  for (const Ins& x : v) {
    switch (x.kind) {
      case Ins::kPlaceholder:
        g.nop();
        break;
      case Ins::kMovRI:
        g.mov(G(x.reg), x.imm);
        break;
      case Ins::kMovRI32:
        g.mov(G32(x.reg), static_cast<uint32_t>(x.imm));
        break;
      case Ins::kXorRR32:
        g.xor_(G32(x.reg), G32(x.reg));
        break;
      case Ins::kAddRI:
        // Narrowing is harmless for the constants below 256 that EmitRhsConst passes.
        g.add(G(x.reg), static_cast<uint32_t>(x.imm));
        break;
      case Ins::kIncR:
        g.inc(G(x.reg));
        break;
      case Ins::kMovSlot:
        // Only the low 32 bits of the signal count; an immediate that does not sign-extend
        // from 32 bits is written as its low half (the trampoline clears the slot first).
        if (x.imm <= 0x7FFFFFFF) {
          g.mov(g.qword[rsp + 48], static_cast<uint32_t>(x.imm));
        } else {
          g.mov(g.dword[rsp + 48], static_cast<uint32_t>(x.imm));
        }
        break;
      case Ins::kMovSlot32:
        g.mov(g.dword[rsp + 48], static_cast<uint32_t>(x.imm));
        break;
      case Ins::kRet:
        g.ret();
        break;
      case Ins::kLabel:
        g.L(l[static_cast<size_t>(x.label)]);
        break;
      case Ins::kJump: {
        // The label may be defined later in the list. Jumps use the near form because the distance
        // is not known yet and may exceed the reach of a short jump.
        Xbyak::Label& t = l[static_cast<size_t>(x.label)];
        switch (x.cond) {
          case kAlways:
            g.jmp(t, Gen::T_NEAR);
            break;
          case kZ:
            g.jz(t, Gen::T_NEAR);
            break;
          case kNZ:
            g.jnz(t, Gen::T_NEAR);
            break;
          case kAE:
            g.jae(t, Gen::T_NEAR);
            break;
          case kB:
            g.jb(t, Gen::T_NEAR);
            break;
          case kA:
            g.ja(t, Gen::T_NEAR);
            break;
        }
        break;
      }
      case Ins::kCode:
        x.code(g);
        break;
      default:
        // Symbolic kinds have been replaced by Lower; one that still arrived here would emit
        // nothing.
        break;
    }
  }
}

Status BuildError(const char* step, const std::string& what) {
  return Status::Error(std::string("compile: amd64.") + step + ": " + what);
}

// The process's trampoline: a C-callable function that lays out the block's argument area
// (unit, stack, locals, globals, memory, result slot), calls into it, and returns the slot.
using Trampoline = uint64_t (*)(const NativeCodeUnit*, SliceRecord*, SliceRecord*, SliceRecord*,
                                SliceRecord*);

// Generates into an ordinary buffer, copies into a writable page and then makes it executable, so
// the page is never both at once. The copy works at its new address because the only internal
// reference is a relative call. Any failure gives null.
Trampoline MakeTrampoline() {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  try {
    std::vector<uint8_t> buf(page);
    Gen g(page, buf.data());
    using namespace Xbyak::util;
    Xbyak::Label jitcall;
    // Registers a block changes that the C calling convention has the callee keep.
    g.push(rbx);
    g.push(r12);
    g.push(r13);
    g.push(r14);
    g.push(r15);
    g.sub(rsp, 48);
    g.mov(g.qword[rsp], rdi);
    g.mov(g.qword[rsp + 8], rsi);
    g.mov(g.qword[rsp + 16], rdx);
    g.mov(g.qword[rsp + 24], rcx);
    g.mov(g.qword[rsp + 32], r8);
    // The result slot must start at zero, as blocks may write just its low 32 bits.
    g.mov(g.qword[rsp + 40], 0);
    // The call pushes a return address, which moves every slot up by 8 as seen from the block: the
    // result at 40 becomes 48.
    g.call(jitcall);
    g.mov(rax, g.qword[rsp + 40]);
    g.add(rsp, 48);
    g.pop(r15);
    g.pop(r14);
    g.pop(r13);
    g.pop(r12);
    g.pop(rbx);
    g.ret();
    // With SP at the return address: unit at +8, stack +16, locals +24, globals +32, memory +40,
    // result +48. The block returns straight to the caller above.
    g.L(jitcall);
    // These registers stay fixed throughout a block: r10 the stack record, r11 the locals record
    // and rsi the memory record.
    g.mov(r10, g.qword[rsp + 16]);
    g.mov(r11, g.qword[rsp + 24]);
    g.mov(rsi, g.qword[rsp + 40]);
    g.mov(rax, g.qword[rsp + 8]);
    // Reads the code address from the start of the unit, so that pointer must remain the first
    // member of NativeCodeUnit.
    g.mov(rax, g.qword[rax]);
    // A jump rather than a call, so the block's own return goes back to the instruction after the
    // call above.
    g.jmp(rax);
    std::memcpy(mem, g.getCode(), g.getSize());
  } catch (...) {
    ::munmap(mem, page);
    return nullptr;
  }
  if (::mprotect(mem, page, PROT_READ | PROT_EXEC) != 0) {
    ::munmap(mem, page);
    return nullptr;
  }
  return reinterpret_cast<Trampoline>(mem);
}

// Built once, on first use, with initialization guarded by the language. A failure is kept too, so
// later calls see the same null.
Trampoline GetTrampoline() {
  static Trampoline t = MakeTrampoline();
  return t;
}

}  // namespace

// Acceptance here is a promise to the scanner: each opcode needs a stack effect in Count and an
// emission branch in Build, unless it truly leaves the stack unchanged.
bool NativeSupported(uint8_t op) {
  return op == ops::Drop || op == ops::Select || op == ops::GetLocal || op == ops::SetLocal ||
         op == ops::GetGlobal || op == ops::SetGlobal || IsLoad(op) || IsStore(op) || IsConst(op) ||
         op == ops::I64Eqz || IsI64Test(op) || IsFloatCompare(op) ||
         (op >= ops::I32Add && op <= ops::I32Xor) || (op >= ops::I64Add && op <= ops::I64Xor) ||
         IsI64Shift(op) || IsFloatArith(op) || IsConvert(op) || IsReinterpret(op);
}

JITExitSignal NativeCodeUnit::Invoke(SliceRecord* stack, SliceRecord* locals, SliceRecord* globals,
                                     SliceRecord* memory) const {
  Trampoline t = GetTrampoline();
  // Without a trampoline no block can run, so the fatal status is returned and the records stay
  // untouched.
  if (t == nullptr) return {kStatusFatal};
  return {t(this, stack, locals, globals, memory) & 0xFFFFFFFFu};
}

const SequenceScanner& AMD64Backend::Scanner() const {
  // Created on the first call and owned by the backend. The class keyword is needed because the
  // method of the same name hides the type.
  if (!s_) s_ = std::make_unique<class Scanner>();
  return *s_;
}

Result<std::vector<uint8_t>> AMD64Backend::Build(const CompilationCandidate& c,
                                                 const std::vector<uint8_t>& code,
                                                 const BytecodeMetadata& meta) const {
  // The candidate is a half-open range of instruction indices and must be non-empty and within the
  // metadata.
  if (c.StartInstruction < 0 || c.EndInstruction > static_cast<int64_t>(meta.instructions.size()) ||
      c.StartInstruction >= c.EndInstruction) {
    return Status::Error("compile: amd64 backend: bad candidate");
  }
  Emitter e(c.StartInstruction);
  e.Add(Mk(Ins::kPlaceholder));
  for (int64_t i = c.StartInstruction; i < c.EndInstruction; ++i) {
    const InstructionMetadata& m = meta.instructions[static_cast<size_t>(i)];
    e.SetInst(i);
    // Repeated for each instruction because the operand reads below depend on it, wherever the
    // candidate came from.
    if (!NativeSupported(m.op) || m.start + m.size > static_cast<int64_t>(code.size())) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "compile: amd64 backend cannot handle inst[%lld].Op 0x%x",
                    static_cast<long long>(i), m.op);
      return Status::Error(buf);
    }
    const uint8_t op = m.op;
    // Folding looks one instruction ahead and must stay within the run, as the next instruction
    // may belong to the interpreter.
    if (IsConst(op) && i + 1 < c.EndInstruction) {
      const uint64_t imm = Imm(code, m);
      const InstructionMetadata& next = meta.instructions[static_cast<size_t>(i + 1)];
      // A constant 5 followed by i32.add becomes pop, add 5, push, without a trip through the
      // stack. Operands are zero-extended, so i32.const -1 counts as 0xFFFFFFFF and is not folded.
      if (RhsConstOptimizable(next.op) && imm < 256) {
        // Steps are attributed to the second instruction, so an exit from a folded store names the
        // store and not the constant.
        e.SetInst(i + 1);
        EmitRhsConst(e, next.op, imm);
        ++i;
        continue;
      }
      // The constant would have been on top of the stack, so it can stay in rax, while a store
      // still pops its address from below.
      if (next.op == ops::SetLocal || next.op == ops::SetGlobal || IsStore(next.op)) {
        e.SetInst(i + 1);
        e.MovRI(RAX, imm);
        if (IsStore(next.op)) {
          EmitStoreOf(e, next.op, static_cast<uint32_t>(Imm(code, next)), RAX);
        } else {
          EmitVarAccess(e, next.op, Imm(code, next), RAX);
        }
        ++i;
        continue;
      }
    }
    if (IsConst(op)) {
      e.MovRI(RAX, Imm(code, m));
      e.Push(RAX);
    } else if (op == ops::GetLocal || op == ops::SetLocal || op == ops::GetGlobal ||
               op == ops::SetGlobal) {
      EmitVarAccess(e, op, Imm(code, m), std::nullopt);
    } else if (IsLoad(op)) {
      EmitLoad(e, op, static_cast<uint32_t>(Imm(code, m)));
    } else if (IsStore(op)) {
      // The value lies above the address and has to be popped first; rdx is not touched by the
      // address code.
      e.Pop(RDX);
      EmitStoreOf(e, op, static_cast<uint32_t>(Imm(code, m)), RDX);
    } else if (op == ops::I64Eqz || IsI64Test(op)) {
      EmitI64Test(e, op);
    } else if ((op >= ops::I32DivS && op <= ops::I32RemU) ||
               (op >= ops::I64DivS && op <= ops::I64RemU)) {
      EmitDivision(e, op);
    } else if (IsI32Arith(op) || IsI64Arith(op)) {
      EmitIntBinary(e, op);
    } else if (IsI64Shift(op)) {
      EmitShift(e, op);
    } else if (IsFloatArith(op)) {
      EmitFloatArith(e, op);
    } else if (IsFloatCompare(op)) {
      EmitFloatCompare(e, op);
    } else if (IsConvert(op)) {
      EmitConvert(e, op);
    } else if (op == ops::Select) {
      // The condition is on top, then the second choice, then the first. A nonzero condition keeps
      // the first, in rbx.
      e.Pop(R9);
      e.Pop(RAX);
      e.Pop(RBX);
      const int second = e.NewLabel(), done = e.NewLabel();
      e.Code([](Gen& g) { g.test(Xbyak::util::r9d, Xbyak::util::r9d); });
      e.Jump(kZ, second);
      // Both arms push exactly one slot after the pops have loaded the cached registers, so the
      // state that Lower tracks in list order is right on either path.
      e.Push(RBX);
      e.Jump(kAlways, done);
      e.Label(second);
      e.Push(RAX);
      e.Label(done);
    } else if (op == ops::Drop) {
      e.Pop(RAX);
    } else if (op == ops::I32ReinterpretF32 || op == ops::F32ReinterpretI32) {
      e.Pop(RAX);
      // Moving eax to itself clears the high half of the slot.
      e.Code([](Gen& g) { g.mov(Xbyak::util::eax, Xbyak::util::eax); });
      e.Push(RAX);
    }
    // i64.reinterpret/f64 and f64.reinterpret/i64 leave the slot as it is.
  }
  e.SetInst(c.EndInstruction - 1);
  // The stack length lives in r13 until here and must be written back before the block returns.
  e.Add(Mk(Ins::kFlush));
  // Signals normal completion: status 0 in the low 8 bits and an index of all ones.
  e.Add(Mk(Ins::kMovSlot, RAX, 0xFFFFFF00u));
  e.Add(Mk(Ins::kRet));
  int labels = e.labels;
  QC_ASSIGN_OR_RETURN(std::vector<Ins> low, Lower(std::move(e.ins), &labels, EmitBoundsChecks));
  Peephole(low);
  try {
    // Generous room: the longest emission of one instruction is well under 256 bytes.
    const size_t room = static_cast<size_t>(c.EndInstruction - c.StartInstruction) * 256 + 256 +
                        (EmitBoundsChecks ? low.size() * 32 : 0);
    std::vector<uint8_t> buf(room);
    Gen g(room, buf.data());
    // The finished bytes can be copied to another address, since jumps within a block are
    // relative.
    Assemble(g, low, labels);
    return std::vector<uint8_t>(g.getCode(), g.getCode() + g.getSize());
  } catch (const Xbyak::Error& err) {
    return BuildError("assemble", err.what());
  } catch (const std::exception& err) {
    return BuildError("assemble", err.what());
  }
}

MMapAllocator::~MMapAllocator() { (void)Close(); }

// Carves units out of the newest chunk and maps another when it is too full. The returned pointer
// refers to an element of units_, so that container must not move its elements as it grows.
Result<const NativeCodeUnit*> MMapAllocator::AllocateExec(std::span<const uint8_t> code) {
  if (sealed_) return Status::Error("mmap allocator: sealed, no more code");
  if (code.empty() || code.size() > (size_t{1} << 30)) {
    return Status::Error("mmap allocator: bad code size " + std::to_string(code.size()));
  }
  // Rounds up to a multiple of 128: 1 becomes 128 and 129 becomes 256. Units therefore start
  // 128-byte aligned within the chunk.
  const uint32_t size = static_cast<uint32_t>((code.size() + 127) & ~size_t{127});
  uint8_t* at = nullptr;
  // Needs strictly more room than the unit takes, so an exact fit also opens a new chunk.
  if (!blocks_.empty() && blocks_.back().remaining > size) {
    Chunk& c = blocks_.back();
    at = c.mem + c.consumed;
    c.remaining -= size;
    c.consumed += size;
  } else {
    // Small units share an 8192-byte chunk: after a first unit of 128 bytes, 8064 remain. Larger
    // ones get 8192 bytes on top of their own size.
    const size_t len = size > 8192 ? size_t{size} + 8192 : 8192;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Status::Error(std::string("mmap: ") + std::strerror(errno));
    Chunk c;
    c.mem = static_cast<uint8_t*>(p);
    c.len = len;
    c.consumed = size;
    c.remaining = static_cast<uint32_t>(len - size);
    blocks_.push_back(c);
    at = c.mem;
  }
  std::memcpy(at, code.data(), code.size());
  units_.push_back(NativeCodeUnit{at});
  return &units_.back();
}

// Swaps write permission for execute permission on every chunk. Units must not be invoked earlier,
// and sealed_ makes AllocateExec refuse code afterwards, when the pages can no longer be written.
Status MMapAllocator::Seal() {
  for (const Chunk& c : blocks_) {
    if (::mprotect(c.mem, c.len, PROT_READ | PROT_EXEC) != 0) {
      return Status::Error(std::string("mprotect: ") + std::strerror(errno));
    }
  }
  sealed_ = true;
  return Status::OK();
}

// Unmaps all code, so unit pointers handed out earlier become invalid. Calling it again after
// success finds no chunks and returns OK.
Status MMapAllocator::Close() {
  Status first = Status::OK();
  size_t i = 0;
  for (; i < blocks_.size(); ++i) {
    if (::munmap(blocks_[i].mem, blocks_[i].len) != 0) {
      first = Status::Error(std::string("munmap: ") + std::strerror(errno));
      break;
    }
  }
  // Drops just the chunks that were really unmapped; after a failure, another call resumes at the
  // one that failed.
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(i));
  if (first.ok()) {
    units_.clear();
    sealed_ = true;
  }
  return first;
}

// Returns null on other platforms, so callers have to test the result. The scanner and builder
// pointers refer to the backend the compiler owns, and must not be used after it is gone.
std::unique_ptr<NativeCompiler> NativeBackend() {
#if defined(__x86_64__) && defined(__linux__)
  auto c = std::make_unique<NativeCompiler>();
  c->backend = std::make_unique<AMD64Backend>();
  c->Scanner = &c->backend->Scanner();
  c->Builder = c->backend.get();
  return c;
#else
  return nullptr;
#endif
}

}  // namespace qchain::lorvic::exec::internal::compile
