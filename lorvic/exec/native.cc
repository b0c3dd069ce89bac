// Native compilation inside the VM: runs of each function's bytecode become blocks in
// executable memory at creation, and the execution loop enters them through their patch.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lorvic/exec/regform.h"
#include "lorvic/exec/vm.h"
#include "lorvic/wasm/operators/operators.h"

namespace qchain::lorvic::exec {

namespace cc = internal::compile;

namespace {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The bytes that replace a run: "lorvic.nativeExec", the block number (u32, little-endian),
// then "unreachable" up to the run's last byte, which stays as it was.
void Patch(std::vector<uint8_t>& code, uint64_t start, uint64_t end, uint32_t block) {
  code[start] = wasm::operators::LorvicNativeExec;
  std::memcpy(code.data() + start + 1, &block, 4);
  for (uint64_t p = start + 5; p + 1 < end; ++p) code[p] = wasm::operators::Unreachable;
}

}  // namespace

Status VM::TryNativeCompile() {
  if (!native_) return Status::OK();
  for (size_t i = 0; i < funcs_.size(); ++i) {
    if (!funcs_[i].compiled) continue;  // host functions
    const CompiledFunction& shared = *funcs_[i].compiled;
    // Runs are found in the bytecode; the execution form keeps its positions only when no gas
    // run was folded into it (no gas mapper), and only then are blocks made.
    if (shared.exec_code.size() != shared.code.size() || !shared.refunds.empty()) continue;
    cc::ScanLimits limits{shared.total_local_vars, globals_.size()};
    auto runs = native_->Scanner->ScanFunc(shared.code, shared.code_meta, limits);
    if (!runs.ok()) {
      return Status::Coded(kErrNativeScan, Format("exec: AOT scan failed on vm.funcs[%zu]: %s", i,
                                                  runs.status().message().c_str()));
    }
    auto f = std::make_shared<CompiledFunction>(shared);
    for (const cc::CompilationCandidate& run : *runs) {
      if (run.metrics.IntegerOps + run.metrics.FloatOps < 2 || run.End - run.Start < 5) continue;
      if (std::memcmp(shared.code.data() + run.Start, shared.exec_code.data() + run.Start,
                      run.End - run.Start) != 0) {
        continue;
      }
      auto bytes = native_->Builder->Build(run, shared.code, shared.code_meta);
      if (!bytes.ok()) {
        return Status::Coded(
            kErrNativeCompile,
            Format("exec: native compilation failed on vm.funcs[%zu].code[%llu:%llu]: %s", i,
                   static_cast<unsigned long long>(run.Start),
                   static_cast<unsigned long long>(run.End), bytes.status().message().c_str()));
      }
      auto unit = native_->allocator.AllocateExec(*bytes);
      if (!unit.ok()) {
        return Status::Coded(kErrNativeAllocate,
                             "exec: allocator.AllocateExec() failed: " + unit.status().ToString());
      }
      if (f->native.empty()) f->plain_code = f->exec_code;
      const uint32_t n = static_cast<uint32_t>(f->native.size());
      f->native.push_back({*unit, static_cast<int64_t>(run.End), run.StackBelow, run.StackAbove});
      Patch(f->exec_code, run.Start, run.End, n);
    }
    if (!f->native.empty()) {
      BuildRegForm(f.get());
      SetCompiled(i, std::move(f));
    }
  }
  // Written while writable, then executable: never both.
  Status sealed = native_->allocator.Seal();
  if (!sealed.ok()) {
    return Status::Coded(kErrNativeAllocate,
                         "exec: allocator.AllocateExec() failed: " + sealed.ToString());
  }
  return Status::OK();
}

bool VM::NativeCodeInvocation(uint32_t index, uint64_t** sp) {
  const CompiledFunction& f = *ctx_.func;
  if (index >= f.native.size()) ThrowTrap(kErrNativeBlockIndex);
  const CompiledFunction::NativeBlock& b = f.native[index];
  const uint64_t len = static_cast<uint64_t>(*sp - ctx_.base);
  const uint64_t room = static_cast<uint64_t>(slots_end_ - *sp);
  if (len < b.stack_below || room < b.stack_above) return false;
  cc::SliceRecord stack{ctx_.base, len, static_cast<uint64_t>(slots_end_ - ctx_.base)};
  cc::SliceRecord locals{ctx_.locals, NumLocals(), NumLocals()};
  cc::SliceRecord globals{globals_.data(), globals_.size(), globals_.capacity()};
  cc::SliceRecord memory{memory_, memory_len_, memory_reserved_};
  const cc::JITExitSignal sig = b.unit->Invoke(&stack, &locals, &globals, &memory);
  switch (sig.CompletionStatus()) {
    case cc::kStatusOutOfBounds:
      ThrowTrap(kErrOutOfBoundsMemoryAccess);
    case cc::kStatusFatal:
      ThrowTrap(kErrNativeFatal);
    case cc::kStatusDivideByZero:
      ThrowTrap(kErrIntegerDivideByZero);
    default:
      break;
  }
  *sp = ctx_.base + stack.len;
  return true;
}

NativeCompileStats VM::CompileStats() const {
  NativeCompileStats st;
  for (const FuncEntry& e : funcs_) {
    if (!e.compiled) continue;
    const CompiledFunction& f = *e.compiled;
    for (const cc::InstructionMetadata& m : f.code_meta.instructions) {
      OpStats& o = st.Ops[m.op];
      // Only a function with blocks has its execution form at the bytecode's positions.
      const bool same = f.native.empty() || (static_cast<size_t>(m.start) < f.exec_code.size() &&
                                             f.exec_code[static_cast<size_t>(m.start)] == m.op);
      ++(same ? o.Interpreted : o.Compiled);
    }
    st.NumCompiledBlocks += static_cast<int64_t>(f.native.size());
  }
  return st;
}

}  // namespace qchain::lorvic::exec
