/*
 * Fills the opcode dispatch table and carries out calls for the interpreter. A direct or indirect
 * call is resolved to a function entry, and CallEntry hands it either to a compiled body, run by a
 * nested ExecLoop on the same operand stack, or to a host function that exchanges HostValue
 * objects. Both paths consume the arguments from the caller's stack and push the results in their
 * place. Each check ends in a trap call, and the code after it relies on that call not returning.
 */
#include <cstring>

#include "lorvic/exec/vm.h"
#include "lorvic/wasm/operators/operators.h"

namespace qchain::lorvic::exec {

namespace ops = wasm::operators;
using wasm::HostKind;
using wasm::HostValue;

// The table is cleared first, so an opcode that receives no handler keeps a null entry instead of
// a stale one.
void VM::NewFuncTable() {
  func_table_.fill(nullptr);
  func_table_[ops::Unreachable] = &VM::UnreachableOp;
  func_table_[ops::Nop] = &VM::NopOp;
  func_table_[ops::Call] = &VM::CallOp;
  func_table_[ops::CallIndirect] = &VM::CallIndirectOp;
  func_table_[ops::Drop] = &VM::DropOp;
  func_table_[ops::Select] = &VM::SelectOp;
  func_table_[ops::GetLocal] = &VM::GetLocalOp;
  func_table_[ops::SetLocal] = &VM::SetLocalOp;
  func_table_[ops::TeeLocal] = &VM::TeeLocalOp;
  func_table_[ops::GetGlobal] = &VM::GetGlobalOp;
  func_table_[ops::SetGlobal] = &VM::SetGlobalOp;
  // Read together, the entries show the template arguments as access width in bytes, sign
  // extension, and 64-bit result: I64Load16s is <2, true, true>. Float loads share the integer
  // versions of the same width because only the bits are moved.
  func_table_[ops::I32Load] = &VM::LoadOp<4, false, false>;
  func_table_[ops::I64Load] = &VM::LoadOp<8, false, true>;
  func_table_[ops::F32Load] = &VM::LoadOp<4, false, false>;
  func_table_[ops::F64Load] = &VM::LoadOp<8, false, true>;
  func_table_[ops::I32Load8s] = &VM::LoadOp<1, true, false>;
  func_table_[ops::I32Load8u] = &VM::LoadOp<1, false, false>;
  func_table_[ops::I32Load16s] = &VM::LoadOp<2, true, false>;
  func_table_[ops::I32Load16u] = &VM::LoadOp<2, false, false>;
  func_table_[ops::I64Load8s] = &VM::LoadOp<1, true, true>;
  func_table_[ops::I64Load8u] = &VM::LoadOp<1, false, true>;
  func_table_[ops::I64Load16s] = &VM::LoadOp<2, true, true>;
  func_table_[ops::I64Load16u] = &VM::LoadOp<2, false, true>;
  func_table_[ops::I64Load32s] = &VM::LoadOp<4, true, true>;
  func_table_[ops::I64Load32u] = &VM::LoadOp<4, false, true>;
  // A store needs just its width, since it writes the low bytes of the slot; I32Store8 and
  // I64Store8 can therefore share StoreOp<1>.
  func_table_[ops::I32Store] = &VM::StoreOp<4>;
  func_table_[ops::I64Store] = &VM::StoreOp<8>;
  func_table_[ops::F32Store] = &VM::StoreOp<4>;
  func_table_[ops::F64Store] = &VM::StoreOp<8>;
  func_table_[ops::I32Store8] = &VM::StoreOp<1>;
  func_table_[ops::I32Store16] = &VM::StoreOp<2>;
  func_table_[ops::I64Store8] = &VM::StoreOp<1>;
  func_table_[ops::I64Store16] = &VM::StoreOp<2>;
  func_table_[ops::I64Store32] = &VM::StoreOp<4>;
  func_table_[ops::CurrentMemory] = &VM::CurrentMemoryOp;
  func_table_[ops::GrowMemory] = &VM::GrowMemoryOp;
  func_table_[ops::I32Const] = &VM::I32ConstOp;
  func_table_[ops::I64Const] = &VM::I64ConstOp;
  func_table_[ops::F32Const] = &VM::F32ConstOp;
  func_table_[ops::F64Const] = &VM::F64ConstOp;
  func_table_[ops::CheckGas] = &VM::CheckGas;
  FillNumericHandlers();
}

// The index must be fetched before the call, because CallCompiled saves ctx_ and later restores it
// as the point where the caller resumes.
void VM::CallOp() {
  uint32_t index = Fetch32();
  const FuncEntry& f = GetFuncOrTrap(index);
  CallEntry(f, index);
}

// A compiled body takes precedence. An entry without one must have host set, as the pointer is
// dereferenced directly.
void VM::CallEntry(const FuncEntry& f, int64_t index) {
  if (f.compiled) {
    CallCompiled(*f.compiled, index);
  } else {
    CallHost(*f.host, index);
  }
}

// Both four-byte immediates are consumed; the second is read just to step over it. The callee then
// comes from table 0 through the element index popped from the stack.
void VM::CallIndirectOp() {
  uint32_t type_index = Fetch32();
  (void)Fetch32();
  if (!module_->types || type_index >= module_->types->entries.size()) {
    ThrowTrap(kErrBadTypeIndex);
  }
  const wasm::FunctionSig& want = module_->types->entries[type_index];
  uint32_t elem = PopUint32();
  if (module_->table_index_space.empty()) ThrowTrap(kErrNoTable);
  const auto& table = module_->table_index_space[0];
  if (elem >= table.size()) ThrowTrap(kErrUndefinedElementIndex);
  uint32_t fn_index = table[elem];
  // A table entry is data from the module, so it is bounded before it indexes the function space
  // for its signature.
  if (fn_index >= module_->function_index_space.size()) ThrowTrap(kErrBadElement);
  const wasm::FunctionSig& got = module_->function_index_space[fn_index].sig;
  // Signatures are compared by content, not by type index: if types 0 and 3 both declare the same
  // parameters and results, a function of either type matches.
  if (got.param_types.size() != want.param_types.size() ||
      got.return_types.size() != want.return_types.size() || got.param_types != want.param_types ||
      got.return_types != want.return_types) {
    ThrowTrap(kErrSignatureMismatch);
  }
  const FuncEntry& f = GetFuncOrTrap(fn_index);
  CallEntry(f, fn_index);
}

// Each nested call also runs a nested ExecLoop on the machine stack, so both the call depth and
// the remaining host stack are checked before a frame is entered.
void VM::CallCompiled(const CompiledFunction& f, int64_t index) {
  DepthGuard depth(this);
  CheckHostStack();
  // With fewer values than f.args, the subtraction below would place the locals under the start of
  // the caller's values.
  if (StackSize() < f.args) ThrowTrap(kErrOperandUnderflow);
  // The arguments on top of the caller's stack become the callee's first locals in place.
  uint64_t* locals = ctx_.sp - f.args;
  // The saved context already has the arguments removed. With 3 values on the stack and f.args of
  // 2, the restored stack holds 1 value, and a pushed result makes it 2.
  Context caller = ctx_;
  caller.sp = locals;
  EnterFrame(f, locals);
  uint64_t r = ExecLoop();
  ctx_ = caller;
  if (f.returns) Push(r);
}

namespace {

// Works in two steps: the held C++ value is widened to 64 raw bits, then the declared kind decides
// the high half. An int32_t of -1 becomes 0xFFFFFFFFFFFFFFFF as kInt32 but 0x00000000FFFFFFFF as
// kUint32.
uint64_t ToSlot(HostKind k, const HostValue& v, bool* ok) {
  *ok = true;
  uint64_t raw = std::visit(
      [](auto x) -> uint64_t {
        using T = decltype(x);
        // Floats keep their bit pattern and are not converted to a number: 1.0f gives 0x3F800000.
        if constexpr (std::is_same_v<T, float>) {
          uint32_t b;
          std::memcpy(&b, &x, 4);
          return b;
        } else if constexpr (std::is_same_v<T, double>) {
          uint64_t b;
          std::memcpy(&b, &x, 8);
          return b;
        } else if constexpr (std::is_signed_v<T>) {
          return static_cast<uint64_t>(static_cast<int64_t>(x));
        } else {
          return static_cast<uint64_t>(x);
        }
      },
      v);
  switch (k) {
    case HostKind::kInt32:
      return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(raw)));
    case HostKind::kUint32:
    case HostKind::kFloat32:
      return raw & 0xFFFFFFFFu;
    case HostKind::kInt64:
    case HostKind::kUint64:
    case HostKind::kFloat64:
      return raw;
    default:
      *ok = false;
      return 0;
  }
}

// Supplies a kind when the host function declares none for a result. Every type other than the
// three named ones maps to kFloat64.
HostKind KindOfType(wasm::ValueType t) {
  switch (t) {
    case wasm::ValueTypeI32:
      return HostKind::kInt32;
    case wasm::ValueTypeI64:
      return HostKind::kInt64;
    case wasm::ValueTypeF32:
      return HostKind::kFloat32;
    default:
      return HostKind::kFloat64;
  }
}

}  // namespace

void VM::CallHost(const wasm::HostFunction& h, int64_t index) {
  if (h.params.empty()) {
    ThrowTrapText(kErrHostCall, "exec: host function without the process parameter");
  }
  if (h.params[0] != HostKind::kPtr) {
    ThrowTrapText(kErrHostCall, "exec: the first argument of a host function was " +
                                    wasm::HostKindString(h.params[0]) + ", expected ptr");
  }
  Process p(this);
  std::vector<HostValue> args(h.params.size() - 1);
  // The last argument is on top, so the list is filled from the back. For parameters ptr, i32, i64
  // the first pop fills args[1] and the second args[0]; the loop stops before index 0 because the
  // process is not on the stack.
  for (size_t i = h.params.size() - 1; i >= 1; --i) {
    uint64_t slot = Pop();
    switch (h.params[i]) {
      case HostKind::kInt32:
        args[i - 1] = static_cast<int32_t>(slot);
        break;
      case HostKind::kInt64:
        args[i - 1] = static_cast<int64_t>(slot);
        break;
      case HostKind::kUint32:
        args[i - 1] = static_cast<uint32_t>(slot);
        break;
      case HostKind::kUint64:
        args[i - 1] = slot;
        break;
      case HostKind::kFloat32: {
        uint32_t b = static_cast<uint32_t>(slot);
        float f;
        std::memcpy(&f, &b, 4);
        args[i - 1] = f;
        break;
      }
      case HostKind::kFloat64: {
        double d;
        std::memcpy(&d, &slot, 8);
        args[i - 1] = d;
        break;
      }
      default:
        ThrowTrapText(kErrHostCall, "exec: args " + std::to_string(i) +
                                        " invalid kind=" + wasm::HostKindString(h.params[i]));
    }
  }
  // An entry without a callable acts as a function with no results, which passes the count check
  // below just when its type declares none.
  std::vector<HostValue> results = h.fn ? h.fn(&p, args) : std::vector<HostValue>{};
  // Exactly the values the import's type declares reach the stack.
  const wasm::FunctionSig& sig = module_->function_index_space[static_cast<size_t>(index)].sig;
  if (results.size() != sig.return_types.size()) {
    ThrowTrapText(kErrHostResults, "exec: host function returned " +
                                       std::to_string(results.size()) + " values, its type has " +
                                       std::to_string(sig.return_types.size()));
  }
  for (size_t j = 0; j < sig.return_types.size(); ++j) {
    // The host's own result kind wins where it is given, so a kUint32 result for an i32 is
    // zero-extended rather than sign-extended.
    HostKind kind = j < h.results.size() ? h.results[j] : KindOfType(sig.return_types[j]);
    bool ok = false;
    uint64_t slot = ToSlot(kind, results[j], &ok);
    if (!ok) {
      ThrowTrapText(kErrHostCall, "exec: return value " + std::to_string(j) +
                                      " invalid kind=" + wasm::HostKindString(kind));
    }
    // Results are pushed in declaration order, which leaves the last one on top.
    Push(slot);
  }
}

}  // namespace qchain::lorvic::exec
