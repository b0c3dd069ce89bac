#include "lorvic/exec/vm.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lorvic/wasm/operators/operators.h"

namespace qchain::lorvic::exec {

namespace ops = wasm::operators;

namespace {

// Bytes of the thread's stack kept free below the deepest run: room for host functions and for
// unwinding a trap.
constexpr uintptr_t kStackReserve = 256 * 1024;
// Locals of one frame; more is refused when the function is compiled.
constexpr uint64_t kMaxLocals = 50000;

class DefaultStore : public FuncCacheStore {
 public:
  std::shared_ptr<const CompiledFunction> Get(uint64_t hash) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = m_.find(hash);
    return it == m_.end() ? nullptr : it->second;
  }
  void Put(uint64_t hash, std::shared_ptr<const CompiledFunction> f) override {
    std::lock_guard<std::mutex> l(mu_);
    m_[hash] = std::move(f);
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<const CompiledFunction>> m_ GUARDED_BY(mu_);
};

// Lowest usable address of the calling thread's stack.
uintptr_t StackLow() {
  thread_local uintptr_t low = 0;
  if (low != 0) return low;
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  if (addr == nullptr) {
    // Unknown bounds: assume 1 MiB below the current frame.
    char probe;
    low = reinterpret_cast<uintptr_t>(&probe) - (1u << 20);
  } else {
    low = reinterpret_cast<uintptr_t>(addr);
  }
  return low;
}

std::string Printf(const char* fmt, long long v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

FuncCacheStore* DefaultCacheStore() {
  static DefaultStore* store = new DefaultStore;
  return store;
}

VMOption WithGasMapper(std::shared_ptr<const disasm::GasMapper> mapper) {
  return [mapper](Config& c) { c.GasMapper = mapper; };
}
VMOption WithGasLimit(int64_t limit) {
  return [limit](Config& c) { c.GasLimit = limit; };
}
VMOption WithLazyCompile(bool on) {
  return [on](Config& c) { c.LazyCompile = on; };
}

float Value::F32() const {
  uint32_t b = static_cast<uint32_t>(bits);
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}
double Value::F64() const {
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

void ThrowTrap(Status err) { throw Trap{std::move(err), false}; }
void ThrowTrapText(const ErrorCode& code, std::string text) {
  throw Trap{Status::Coded(code, std::move(text)), true};
}

Status VM::MapMemory(uint64_t len, uint8_t** out) {
  if (len == 0 || len > (uint64_t{1} << 47)) {
    if (len == 0) return kErrZeroLengthMapping;
    return Status::Error(std::strerror(ENOMEM));
  }
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p == MAP_FAILED) return Status::Error(std::strerror(errno));
  *out = static_cast<uint8_t*>(p);
  return Status::OK();
}

Result<std::unique_ptr<VM>> VM::NewVM(const wasm::Module* module, std::vector<VMOption> options) {
  std::unique_ptr<VM> vm(new VM);
  for (auto& o : options) o(vm->cfg_);
  const char* lazy = std::getenv("LORVIC_LAZY_COMPILE");
  if (!vm->cfg_.EnableAOT && lazy != nullptr && std::strcmp(lazy, "on") == 0) {
    vm->cfg_.LazyCompile = true;
  }
  if (vm->cfg_.LazyCompile && vm->cfg_.EnableAOT) return kErrLazyAndAOT;
  vm->gas_mapper_ = vm->cfg_.GasMapper;
  vm->gas_limit_ = vm->cfg_.GasLimit;
  vm->module_ = module;
  if (module->memory && !module->memory->entries.empty()) {
    if (module->memory->entries.size() > 1) return kErrMultipleLinearMemories;
    uint64_t pages = module->memory->entries[0].limits.initial;
    if (pages != 0) {
      QC_RETURN_IF_ERROR(MapMemory(pages * 65536, &vm->memory_));
      vm->memory_len_ = pages * 65536;
    }
    QC_RETURN_IF_ERROR(vm->InitMemory());
  }
  vm->funcs_.resize(module->function_index_space.size());
  vm->globals_.assign(module->global_index_space.size(), 0);
  vm->NewFuncTable();
  for (size_t i = 0; i < module->function_index_space.size(); ++i) {
    const wasm::Function& fn = module->function_index_space[i];
    if (fn.IsHost()) {
      vm->funcs_[i].host = fn.host;
    } else if (!vm->cfg_.LazyCompile) {
      QC_ASSIGN_OR_RETURN(vm->funcs_[i].compiled, vm->CompileFunction(fn));
    }
  }
  QC_RETURN_IF_ERROR(vm->ResetGlobals());
  if (module->start) {
    // Start sections are only present when the binary has one (NewModule's empty record aside).
    bool declared = false;
    for (const wasm::Section* s : module->sections) declared |= s == module->start.get();
    if (declared) {
      auto r = vm->ExecCode(module->start->index, {});
      if (!r.ok()) return r.status();
    }
  }
  // Native compilation would run here once a native back end exists; without EnableAOT it never
  // does.
  return vm;
}

VM::~VM() {
  if (memory_ != nullptr) munmap(memory_, memory_len_);
}

Status VM::InitMemory() {
  if (!module_->data || module_->data->entries.empty()) return Status::OK();
  uint64_t top = 0;
  for (const wasm::DataSegment& s : module_->data->entries) {
    if (s.index != 0) {
      return Status::Coded(wasm::kInvalidLinearMemoryIndexError,
                           "wasm: Invalid linear memory index: " + std::to_string(s.index));
    }
    QC_ASSIGN_OR_RETURN(wasm::InitValue v, module_->ExecInitExpr(s.offset));
    if (v.kind != wasm::InitValue::kInt32) {
      return Status::Coded(wasm::kInvalidValueTypeInitExprError,
                           "wasm: Wanted initializer expression to return int32 value, got " +
                               wasm::InitKindName(v.kind));
    }
    uint64_t offset = static_cast<uint32_t>(v.bits);
    uint64_t end = offset + s.data.size();
    if (end > memory_len_) {
      return Status::Coded(kErrDataOutOfMemory,
                           "data entry out of memory, offset:" + std::to_string(end));
    }
    if (!s.data.empty()) std::memcpy(memory_ + offset, s.data.data(), s.data.size());
    if (end > top) top = end;
  }
  StaticTop = static_cast<int64_t>(top);
  return Status::OK();
}

Status VM::ResetGlobals() {
  for (size_t i = 0; i < module_->global_index_space.size(); ++i) {
    QC_ASSIGN_OR_RETURN(wasm::InitValue v,
                        module_->ExecInitExpr(module_->global_index_space[i].init));
    switch (v.kind) {
      case wasm::InitValue::kInt32:
        globals_[i] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v.bits)));
        break;
      case wasm::InitValue::kInt64:
      case wasm::InitValue::kFloat64:
        globals_[i] = v.bits;
        break;
      case wasm::InitValue::kFloat32:
        globals_[i] = v.bits & 0xFFFFFFFFu;
        break;
      case wasm::InitValue::kNone:
        break;
    }
  }
  return Status::OK();
}

Result<std::shared_ptr<const CompiledFunction>> VM::CompileFunction(const wasm::Function& fn) {
  QC_ASSIGN_OR_RETURN(disasm::Disassembly d,
                      disasm::NewDisassemblyWithGas(fn, *module_, gas_mapper_.get()));
  uint64_t locals = fn.sig.param_types.size();
  if (fn.body) {
    for (const wasm::LocalEntry& e : fn.body->locals) {
      locals += e.count;
      if (locals > kMaxLocals) return kErrTooManyLocals;
    }
  }
  auto c = std::make_shared<CompiledFunction>();
  internal::compile::Compiled out = internal::compile::Compile(d.code);
  c->code = std::move(out.code);
  c->code_meta = std::move(out.meta);
  c->max_depth = d.max_depth;
  c->total_local_vars = locals;
  c->args = fn.sig.param_types.size();
  c->returns = !fn.sig.return_types.empty();
  return std::shared_ptr<const CompiledFunction>(std::move(c));
}

Result<const VM::FuncEntry*> VM::GetFunc(int64_t idx) {
  if (idx < 0 || static_cast<uint64_t>(idx) >= funcs_.size()) {
    ThrowTrap(Status::Coded(kInvalidFunctionIndexError,
                            Printf("Invalid index to function index space: %lld", idx)));
  }
  FuncEntry& e = funcs_[static_cast<size_t>(idx)];
  if (e.filled()) return &e;
  const wasm::Function& fn = module_->function_index_space[static_cast<size_t>(idx)];
  uint64_t hash = fn.body ? fn.body->hash : 0;
  if (cfg_.CacheStore) {
    if (auto c = cfg_.CacheStore->Get(hash)) {
      e.compiled = std::move(c);
      return &e;
    }
  }
  QC_ASSIGN_OR_RETURN(std::shared_ptr<const CompiledFunction> c, CompileFunction(fn));
  if (cfg_.CacheStore) cfg_.CacheStore->Put(hash, c);
  e.compiled = std::move(c);
  return &e;
}

const VM::FuncEntry& VM::GetFuncOrTrap(int64_t idx) {
  auto f = GetFunc(idx);
  if (!f.ok()) ThrowTrap(f.status());
  return **f;
}

void VM::CheckHostStack() {
  char probe;
  if (reinterpret_cast<uintptr_t>(&probe) < StackLow() + kStackReserve) {
    ThrowTrap(kErrCallStackExhausted);
  }
}

Result<Value> VM::ExecCode(int64_t fn_index, const std::vector<uint64_t>& args) {
  if (fn_index < 0 || static_cast<uint64_t>(fn_index) >= funcs_.size()) {
    return Status::Coded(kInvalidFunctionIndexError,
                         Printf("Invalid index to function index space: %lld", fn_index));
  }
  const wasm::Function& fn = module_->function_index_space[static_cast<size_t>(fn_index)];
  if (args.size() != fn.sig.param_types.size()) return kErrInvalidArgumentCount;
  const FuncEntry* entry = nullptr;
  try {
    QC_ASSIGN_OR_RETURN(entry, GetFunc(fn_index));
  } catch (Trap& t) {
    return t.err;
  }
  Value out;
  out.type = fn.sig.return_types.empty() ? 0 : fn.sig.return_types[0];
  Context saved;
  std::swap(saved, ctx_);
  ++exec_depth_;
  uint64_t r = 0;
  try {
    if (!entry->compiled) {
      ThrowTrapText(kErrNotCompiled,
                    Printf("exec: function at index %lld is not a compiled function", fn_index));
    }
    CheckHostStack();
    const CompiledFunction& f = *entry->compiled;
    ctx_.stack.reserve(static_cast<size_t>(f.max_depth) + 1);
    ctx_.locals.assign(f.total_local_vars, 0);
    for (size_t i = 0; i < args.size(); ++i) ctx_.locals[i] = args[i];
    ctx_.func = &f;
    ctx_.pc = 0;
    ctx_.cur_func = fn_index;
    r = ExecLoop();
  } catch (Trap& t) {
    std::swap(saved, ctx_);
    --exec_depth_;
    if (!RecoverPanic && exec_depth_ > 0) throw;
    if (t.text) return Status::Coded(*t.err.code(), "exec: " + t.err.message());
    return t.err;
  }
  std::swap(saved, ctx_);
  --exec_depth_;
  if (out.type == 0) return out;
  switch (out.type) {
    case wasm::ValueTypeI32:
    case wasm::ValueTypeF32:
      out.bits = r & 0xFFFFFFFFu;
      break;
    case wasm::ValueTypeI64:
    case wasm::ValueTypeF64:
      out.bits = r;
      break;
    default:
      return Status::Coded(kInvalidReturnTypeError,
                           "Function has invalid return value_type: " +
                               std::to_string(static_cast<int8_t>(out.type)));
  }
  return out;
}

void VM::DropN(int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > ctx_.stack.size()) ThrowTrap(kErrOperandUnderflow);
  ctx_.stack.resize(ctx_.stack.size() - static_cast<size_t>(n));
}

uint8_t VM::Fetch8() {
  const auto& code = ctx_.func->code;
  if (static_cast<uint64_t>(ctx_.pc) + 1 > code.size()) ThrowTrap(kErrCodeOverrun);
  return code[static_cast<size_t>(ctx_.pc++)];
}

uint32_t VM::Fetch32() {
  const auto& code = ctx_.func->code;
  if (static_cast<uint64_t>(ctx_.pc) + 4 > code.size()) ThrowTrap(kErrCodeOverrun);
  uint32_t v;
  std::memcpy(&v, code.data() + ctx_.pc, 4);
  ctx_.pc += 4;
  return v;
}

uint64_t VM::Fetch64() {
  const auto& code = ctx_.func->code;
  if (static_cast<uint64_t>(ctx_.pc) + 8 > code.size()) ThrowTrap(kErrCodeOverrun);
  uint64_t v;
  std::memcpy(&v, code.data() + ctx_.pc, 8);
  ctx_.pc += 8;
  return v;
}

uint64_t VM::ExecLoop() {
  namespace cc = internal::compile;
  const CompiledFunction* f = ctx_.func;
  const uint64_t len = f->code.size();
  const uint8_t* code = f->code.data();
  while (static_cast<uint64_t>(ctx_.pc) < len && !abort_) {
    uint8_t op = code[ctx_.pc++];
    switch (op) {
      case ops::Return:
        goto done;
      case cc::OpJmp:
        ctx_.pc = static_cast<int64_t>(Fetch64());
        break;
      case cc::OpJmpZ: {
        int64_t target = static_cast<int64_t>(Fetch64());
        if (PopUint32() == 0) ctx_.pc = target;
        break;
      }
      case cc::OpJmpNz: {
        int64_t target = static_cast<int64_t>(Fetch64());
        bool preserve = Fetch8() != 0;
        int64_t n = static_cast<int64_t>(Fetch64());
        if (PopUint32() != 0) {
          ctx_.pc = target;
          if (preserve) {
            uint64_t top = Top();
            DropN(n);
            Push(top);
          } else {
            DropN(n);
          }
        }
        break;
      }
      case ops::BrTable: {
        uint64_t index = Fetch64();
        int32_t label = PopInt32();
        const auto& tables = f->code_meta.branch_tables;
        if (index >= tables.size()) ThrowTrap(kErrCodeOverrun);
        const cc::BranchTable& t = *tables[static_cast<size_t>(index)];
        const cc::Target& tg = label < 0 || static_cast<uint64_t>(label) >= t.targets.size()
                                   ? t.default_target
                                   : t.targets[label];
        if (tg.return_) goto done;
        ctx_.pc = tg.addr;
        if (tg.preserve_top) {
          uint64_t top = Top();
          DropN(tg.discard);
          Push(top);
        } else {
          DropN(tg.discard);
        }
        break;
      }
      case cc::OpDiscard:
        DropN(static_cast<int64_t>(Fetch64()));
        break;
      case cc::OpDiscardPreserveTop: {
        uint64_t top = Top();
        DropN(static_cast<int64_t>(Fetch64()));
        Push(top);
        break;
      }
      case ops::LorvicNativeExec:
        ThrowTrap(kErrNoNative);
      default: {
        Handler h = func_table_[op];
        if (h == nullptr) ThrowTrap(kErrNoHandler);
        (this->*h)();
      }
    }
  }
done:
  if (!f->returns || abort_) return 0;
  if (ctx_.stack.empty()) ThrowTrap(kErrOperandUnderflow);
  return ctx_.stack.back();
}

void VM::CheckGas() {
  int64_t price = static_cast<int64_t>(Fetch64());
  int64_t used =
      static_cast<int64_t>(static_cast<uint64_t>(GasUsed) + static_cast<uint64_t>(price));
  if (used > gas_limit_) ThrowTrapText(kErrOutOfGas, "out of gas");
  GasUsed = used;
}

void VM::Restart() {
  (void)ResetGlobals();
  ctx_.locals.clear();
  abort_ = false;
}

Status VM::Close() {
  if (memory_ != nullptr) {
    munmap(memory_, memory_len_);
    memory_ = nullptr;
    memory_len_ = 0;
  }
  abort_ = true;
  return Status::OK();
}

Result<size_t> Process::ReadAt(std::span<uint8_t> p, int64_t off) {
  if (off < 0 || static_cast<uint64_t>(off) > vm_->memory_len_) ThrowTrap(kErrBadMemoryOffset);
  size_t n = p.size();
  if (n + static_cast<uint64_t>(off) > vm_->memory_len_) n = vm_->memory_len_ - off;
  if (n) std::memcpy(p.data(), vm_->memory_ + off, n);
  if (n < p.size()) return kErrShortBuffer;
  return n;
}

Result<size_t> Process::WriteAt(std::span<const uint8_t> p, int64_t off) {
  if (off < 0 || static_cast<uint64_t>(off) > vm_->memory_len_) ThrowTrap(kErrBadMemoryOffset);
  size_t n = p.size();
  if (n + static_cast<uint64_t>(off) > vm_->memory_len_) n = vm_->memory_len_ - off;
  if (n) std::memcpy(vm_->memory_ + off, p.data(), n);
  if (n < p.size()) return kErrShortWrite;
  return n;
}

int64_t Process::MemSize() const { return static_cast<int64_t>(vm_->memory_len_); }
void Process::Terminate() { vm_->abort_ = true; }

}  // namespace qchain::lorvic::exec
