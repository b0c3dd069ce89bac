// The interpreter: one instance of a loaded module with its memory, globals and gas counter.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "lorvic/disasm/disasm.h"
#include "lorvic/exec/errors.h"
#include "lorvic/exec/internal/compile/compile.h"
#include "lorvic/exec/internal/compile/native.h"
#include "lorvic/wasm/module.h"

namespace qchain::lorvic::exec {

// A function lowered to bytecode; never changed once built, so VMs may share it.
struct CompiledFunction {
  // What the code was built from; a cached function serves only an identical request.
  std::vector<uint8_t> body;
  std::vector<wasm::ValueType> params;
  std::vector<wasm::ValueType> results;
  const disasm::GasMapper* gas_mapper = nullptr;
  // The signatures the analysis took from the module: of each function called and of each
  // type that call_indirect names. A cached function serves only a module that agrees.
  std::vector<std::pair<uint32_t, wasm::FunctionSig>> callees;
  std::vector<std::pair<uint32_t, wasm::FunctionSig>> indirect_types;
  std::vector<uint8_t> code;
  internal::compile::BytecodeMetadata code_meta;
  int64_t max_depth = 0;
  uint64_t total_local_vars = 0;
  uint64_t args = 0;
  bool returns = false;
  // The form the execution loop runs: `code` with the gas checks of each straight-line run
  // charged at once at its start, a copy of the run with its checks for when the remaining
  // gas does not cover it, and jumps and branch tables moved accordingly.
  std::vector<uint8_t> exec_code;
  std::vector<internal::compile::BranchTable> exec_tables;
  // Each instruction of a run charged at once, by position, with the gas of the run's
  // instructions after it: a trap there gives that gas back.
  struct Refund {
    int64_t start, end, after;
  };
  std::vector<Refund> refunds;
  // Native blocks (a VM with EnableAOT has its own copy of each function): block n replaces the
  // run whose first bytes of `exec_code` now read "lorvic.nativeExec" n; `plain_code` is
  // `exec_code` as it was before, for a run whose stack needs the block cannot meet.
  struct NativeBlock {
    const internal::compile::NativeCodeUnit* unit = nullptr;
    int64_t resume_pc = 0;  // the run's end
    uint64_t stack_below = 0, stack_above = 0;
  };
  std::vector<NativeBlock> native;
  std::vector<uint8_t> plain_code;
  // The register form the interpreter runs (empty when the function does not have one; with
  // native blocks, built from `plain_code`, entering each block where its run starts): the
  // execution form with each operand-stack position at a fixed slot of the frame, reads of
  // locals and constants folded into the instructions that use them, results written straight
  // to the local that takes them, and a comparison and the branch on it as one instruction. Gas
  // runs and their checked copies are those of the execution form, one for one (a run ending
  // in a branch may make the charge of the run it falls through to).
  struct RegIns {
    uint32_t op = 0;
    uint32_t a = 0, b = 0, c = 0;
    uint64_t k = 0;
    const void* handler = nullptr;  // where the register loop runs `op`
  };
  struct RegTarget {
    uint32_t to = 0;  // distance in bytes from the branch table's instruction
    bool ret = false;
    bool move = false;  // the kept top moves from slot `src` to `dst`
    uint32_t src = 0, dst = 0;
  };
  std::vector<RegIns> reg_code;
  // Per instruction: the position (plus one) in `exec_code` of the instruction it stands for,
  // where a trap looks up its refund.
  std::vector<int64_t> reg_origin;
  // What a frame of the register form claims of the slot budget: its locals and its deepest
  // operand stack, plus one.
  uint64_t reg_frame_slots = 0;
  // The arguments a call from the register loop passes to this function when it runs in the
  // loop too: its parameters, or -1 when it has no register form.
  int64_t reg_call_args = -1;
  // Branch tables: the targets, then the default.
  std::vector<std::vector<RegTarget>> reg_tables;
};

// What native compilation made of a VM's functions: per opcode, instructions left to the
// interpreter and those now in blocks.
struct OpStats {
  int64_t Interpreted = 0;
  int64_t Compiled = 0;
};
struct NativeCompileStats {
  std::map<uint8_t, OpStats> Ops;
  int64_t NumCompiledBlocks = 0;
};

// Internal opcode of the execution form: charge a run's gas at once. Immediates: the sum
// (i64) and the position of the run's checked copy (i64).
inline constexpr uint8_t kOpGasRun = 0xFC;
// Bytes of one instruction of the execution form, opcode included.
int64_t ExecInstrSize(uint8_t op);

// Compiles function `fn` of `module` as a VM does (analysis with the prices of `mapper` when
// given, bytecode, execution form); for tools that lower the execution form further. The
// per-VM bound on the bytes compiled in all is the VM's own.
Result<std::shared_ptr<const CompiledFunction>> CompileModuleFunction(
    const wasm::Module& module, const wasm::Function& fn, const disasm::GasMapper* mapper);

// Store of compiled functions keyed by the hash of their body. A hit is used only when its body,
// signature, locals and price table are those of the function asked for.
class FuncCacheStore {
 public:
  virtual ~FuncCacheStore() = default;
  virtual std::shared_ptr<const CompiledFunction> Get(uint64_t hash) = 0;
  virtual void Put(uint64_t hash, std::shared_ptr<const CompiledFunction> f) = 0;
};
// A process-wide store safe for concurrent use.
FuncCacheStore* DefaultCacheStore();

// Fixed bounds of every run; the same on every build.
// Nested calls, counting every compiled frame and every nested ExecCode.
inline constexpr int kMaxCallDepth = 500;
// Default number of pages (64 KiB each) a memory may ever have: 64 MiB.
inline constexpr uint32_t kDefaultMemoryPageLimit = 1024;
// Default budget of 64-bit slots for the locals and operand stacks of all frames of one VM:
// 8 MiB. Each frame claims its locals plus its analysed maximum stack height on entry.
inline constexpr uint64_t kDefaultStackSlots = uint64_t{1} << 20;
// Largest function body (code bytes) that is compiled, and the code bytes one VM compiles in all.
inline constexpr uint64_t kMaxBodyBytes = uint64_t{512} << 10;
inline constexpr uint64_t kMaxCompileBytes = uint64_t{16} << 20;

struct Config {
  bool EnableAOT = false;
  std::shared_ptr<const disasm::GasMapper> GasMapper;
  int64_t GasLimit = 0;
  bool LazyCompile = false;
  FuncCacheStore* CacheStore = nullptr;
  uint32_t MemoryPageLimit = kDefaultMemoryPageLimit;
  uint64_t StackSlots = kDefaultStackSlots;
  // A wall-clock bound, looked at every kDeadlineStride gas checks; none when zero. Only for
  // runs whose result is never part of a chain (pre-execution): the same run may end earlier
  // on a slower node.
  std::chrono::steady_clock::time_point Deadline{};
};
inline constexpr int64_t kDeadlineStride = 4096;
inline constexpr int64_t kDeadlineGas = int64_t{1} << 16;
using VMOption = std::function<void(Config&)>;
VMOption WithGasMapper(std::shared_ptr<const disasm::GasMapper> mapper);
VMOption WithGasLimit(int64_t limit);
VMOption WithLazyCompile(bool on);
VMOption WithMemoryPageLimit(uint32_t pages);
VMOption WithStackSlots(uint64_t slots);
VMOption WithCacheStore(FuncCacheStore* store);
VMOption WithDeadline(std::chrono::steady_clock::time_point deadline);

// The result of a run, typed by the function's first result type (0 when it has none).
struct Value {
  wasm::ValueType type = 0;
  uint64_t bits = 0;
  uint32_t U32() const { return static_cast<uint32_t>(bits); }
  uint64_t U64() const { return bits; }
  float F32() const;
  double F64() const;
};

// Raised inside a run by handlers and host functions; caught by ExecCode, never beyond it.
struct Trap {
  Status err;
  bool text = false;  // a text trap: returned as "exec: <text>"
};
[[noreturn]] void ThrowTrap(Status err);
[[noreturn]] void ThrowTrapText(const ErrorCode& code, std::string text);

class VM;

// The handle a host function receives; valid for one host call.
class Process {
 public:
  explicit Process(VM* vm) : vm_(vm) {}
  Result<size_t> ReadAt(std::span<uint8_t> p, int64_t off);
  Result<size_t> WriteAt(std::span<const uint8_t> p, int64_t off);
  int64_t MemSize() const;
  void Terminate();
  VM* vm() const { return vm_; }

 private:
  VM* vm_;
};

class VM {
 public:
  // `module` is shared and must outlive the VM.
  static Result<std::unique_ptr<VM>> NewVM(const wasm::Module* module,
                                           std::vector<VMOption> options = {});
  ~VM();
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // Runs function `fn_index` with one slot per parameter. Traps come back as errors; with
  // RecoverPanic false a trap in a nested run passes on to the outer run.
  Result<Value> ExecCode(int64_t fn_index, const std::vector<uint64_t>& args);

  // View of linear memory, valid until it grows or the VM closes.
  std::span<uint8_t> Memory() { return {memory_, memory_len_}; }
  void Restart();
  Status Close();
  const wasm::Module* module() const { return module_; }
  // The native blocks made at creation (EnableAOT) and the instructions they cover.
  NativeCompileStats CompileStats() const;
  std::vector<uint64_t>& globals() { return globals_; }

  bool RecoverPanic = false;
  void* UserData = nullptr;
  int64_t GasUsed = 0;
  int64_t StaticTop = 0;

 private:
  friend class Process;
  friend struct VMStack;
  using Handler = void (VM::*)();

  // One frame: its locals, then its operand stack, in the VM's slot region.
  struct Context {
    uint64_t* locals = nullptr;
    uint64_t* base = nullptr;  // bottom of the operand stack (= locals + number of locals)
    uint64_t* sp = nullptr;    // next free slot
    const CompiledFunction* func = nullptr;
    int64_t pc = 0;
  };
  // Counts one nested call for as long as it lives.
  struct DepthGuard {
    explicit DepthGuard(VM* vm) : vm_(vm) {
      if (vm_->call_depth_ >= kMaxCallDepth) ThrowTrap(kErrCallStackExhausted);
      ++vm_->call_depth_;
    }
    ~DepthGuard() { --vm_->call_depth_; }
    VM* vm_;
  };

  struct FuncEntry {
    std::shared_ptr<const CompiledFunction> compiled;
    std::shared_ptr<const wasm::HostFunction> host;
    bool filled() const { return compiled || host; }
  };

  VM() = default;
  Status InitMemory();
  Status ResetGlobals();
  Result<std::shared_ptr<const CompiledFunction>> CompileFunction(const wasm::Function& fn);
  Result<const FuncEntry*> GetFunc(int64_t idx);
  const FuncEntry& GetFuncOrTrap(int64_t idx);
  void NewFuncTable();
  uint64_t ExecLoop();
  // The loop over the register form of the current frame's function; with `table_only`, only
  // makes the table of its handlers (once per process) and returns.
  uint64_t RegLoop(bool table_only = false);
  friend void BuildRegForm(CompiledFunction* f);
  // A trap at position `at` of `f`'s execution form, inside a run charged at once: gives back
  // the gas of the run's instructions that did not run.
  void GiveBackRun(const CompiledFunction& f, int64_t at);
  void CallEntry(const FuncEntry& f, int64_t index);
  void CallCompiled(const CompiledFunction& f, int64_t index);
  void CallHost(const wasm::HostFunction& h, int64_t index);
  void CheckHostStack();
  // Makes a frame for `f` whose locals start at `locals`; the first `f.args` slots there hold
  // the arguments already.
  [[gnu::always_inline]] void EnterFrame(const CompiledFunction& f, uint64_t* locals) {
    // The frame's locals and its deepest operand stack must fit in what is left of the budget.
    uint64_t room = static_cast<uint64_t>(slots_end_ - locals);
    if (f.total_local_vars > room ||
        static_cast<uint64_t>(f.max_depth) + 1 > room - f.total_local_vars) {
      ThrowTrap(kErrCallStackExhausted);
    }
    for (uint64_t i = f.args; i < f.total_local_vars; ++i) locals[i] = 0;
    ctx_.locals = locals;
    ctx_.base = locals + f.total_local_vars;
    ctx_.sp = ctx_.base;
    ctx_.func = &f;
    ctx_.pc = 0;
  }
  uint64_t RunGuarded(int64_t fn_index, const CompiledFunction& f,
                      const std::vector<uint64_t>& args);
  Status MapMemory(uint32_t initial, uint32_t max_pages);
  // Turns the runs of every compiled function that the native back end translates into blocks.
  Status TryNativeCompile();
  // Runs block `index` of the current frame with the interpreter's stack whose top is `sp`;
  // the new top. False when the stack does not give the block what it needs (nothing ran).
  bool NativeCodeInvocation(uint32_t index, uint64_t** sp);
  uint32_t MemoryMaxPages() const;

  // Stack and code primitives of the current frame.
  uint64_t Pop() {
    if (ctx_.sp == ctx_.base) ThrowTrap(kErrOperandUnderflow);
    return *--ctx_.sp;
  }
  void Push(uint64_t v) {
    if (ctx_.sp == slots_end_) ThrowTrap(kErrOperandOverflow);
    *ctx_.sp++ = v;
  }
  // A copy of the top slot, left in place.
  uint64_t Top() {
    if (ctx_.sp == ctx_.base) ThrowTrap(kErrOperandUnderflow);
    return ctx_.sp[-1];
  }
  uint64_t StackSize() const { return static_cast<uint64_t>(ctx_.sp - ctx_.base); }
  uint64_t NumLocals() const { return static_cast<uint64_t>(ctx_.base - ctx_.locals); }
  uint64_t PopUint64() { return Pop(); }
  int64_t PopInt64() { return static_cast<int64_t>(Pop()); }
  uint32_t PopUint32() { return static_cast<uint32_t>(Pop()); }
  int32_t PopInt32() { return static_cast<int32_t>(Pop()); }
  void PushUint32(uint32_t v) { Push(v); }
  void PushInt32(int32_t v) { Push(static_cast<uint64_t>(static_cast<int64_t>(v))); }
  void PushBool(bool b) { Push(b ? 1 : 0); }
  void DropN(int64_t n);
  uint8_t Fetch8();
  uint32_t Fetch32();
  uint64_t Fetch64();

  // The gas rules, shared by both execution loops, on the counter `used` (GasUsed, or the
  // register loop's copy of it). A run charged at once: false (nothing charged) when it would
  // take the counter past `charge_limit_`, and the run's checked copy then charges the same one
  // check at a time. Nothing here calls out, so the loops keep their state in registers across
  // a charge. One check: out of gas past the limit.
  [[gnu::always_inline]] bool ChargeRun(int64_t* used, int64_t sum) {
    int64_t total;
    if (__builtin_add_overflow(*used, sum, &total) || total > charge_limit_) return false;
    *used = total;
    return true;
  }
  [[gnu::always_inline]] void ChargeCheck(int64_t* used, int64_t price) {
    int64_t total =
        static_cast<int64_t>(static_cast<uint64_t>(*used) + static_cast<uint64_t>(price));
    TickDeadline(total);
    if (total > gas_limit_) ThrowTrapText(kErrOutOfGas, "out of gas");
    *used = total;
  }
  // Handlers.
  void CheckGas();
  // With a deadline: the run-time-limit trap once it has passed, looked at every
  // kDeadlineStride checks and where a check takes the counter past `charge_limit_` (runs
  // charged at once stop short of it, so their checked copies get here every kDeadlineGas of
  // gas).
  [[gnu::always_inline]] void TickDeadline(int64_t total) {
    if (__builtin_expect(has_deadline_, false) &&
        (--deadline_countdown_ <= 0 || total > charge_limit_)) {
      CheckDeadline(total);
    }
  }
  void CheckDeadline(int64_t total);
  void CallOp();
  void CallIndirectOp();
  void UnreachableOp();
  void NopOp();
  void DropOp();
  void SelectOp();
  void GetLocalOp();
  void SetLocalOp();
  void TeeLocalOp();
  void GetGlobalOp();
  void SetGlobalOp();
  template <int W, bool Signed, bool Is64>
  void LoadOp();
  template <int W>
  void StoreOp();
  void CurrentMemoryOp();
  void GrowMemoryOp();
  void I32ConstOp();
  void I64ConstOp();
  void F32ConstOp();
  void F64ConstOp();
  template <uint8_t Op>
  void NumericOp();
  void FillNumericHandlers();
  uint32_t EffectiveAddress(int w);

  Context ctx_;
  Config cfg_;
  const wasm::Module* module_ = nullptr;
  std::vector<uint64_t> globals_;
  uint8_t* memory_ = nullptr;
  size_t memory_len_ = 0;
  size_t memory_reserved_ = 0;  // bytes mapped for the memory at its largest
  uint32_t memory_max_pages_ = 0;
  uint64_t* slots_ = nullptr;  // locals and operand stacks of all frames
  uint64_t* slots_end_ = nullptr;
  uint64_t compiled_bytes_ = 0;
  std::vector<FuncEntry> funcs_;
  std::array<Handler, 256> func_table_{};
  bool abort_ = false;
  std::shared_ptr<const disasm::GasMapper> gas_mapper_;
  int64_t gas_limit_ = 0;
  std::chrono::steady_clock::time_point deadline_{};
  int64_t deadline_countdown_ = INT64_MAX;
  bool has_deadline_ = false;
  // Where a run charged at once may take the gas counter: the limit, or with a deadline no
  // more than kDeadlineGas past the gas at its last look.
  int64_t charge_limit_ = 0;
  int exec_depth_ = 0;
  int call_depth_ = 0;
  uintptr_t stack_floor_ = 0;  // lowest frame address allowed on the running thread
  std::unique_ptr<internal::compile::NativeCompiler> native_;  // with EnableAOT, where supported
  // The register-form callers waiting in the loop for the function each called, innermost
  // last; made once, at most one per nested call.
  struct RegFrame {
    const CompiledFunction* f = nullptr;
    const CompiledFunction::RegIns* ip = nullptr;  // at the call
    uint64_t* fp = nullptr;
  };
  std::vector<RegFrame> reg_frames_;
  size_t reg_top_ = 0;
  // Per function index, what a call from the register loop needs of a callee that runs in the
  // loop too (`args` is the only field set for one that does not: UINT32_MAX).
  struct RegCallee {
    const CompiledFunction::RegIns* code = nullptr;
    const CompiledFunction* f = nullptr;
    // The highest address of the frame's locals at which the frame (reg_frame_slots) fits in
    // the slot budget; 0 when it never does.
    uintptr_t last_locals = 0;
    uint32_t args = UINT32_MAX;
    uint32_t locals = 0;
  };
  std::vector<RegCallee> reg_callees_;
  // Function `index` is `c` from now on; every compiled function is set through here.
  void SetCompiled(size_t index, std::shared_ptr<const CompiledFunction> c);
};

}  // namespace qchain::lorvic::exec
