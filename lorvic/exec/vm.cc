/*
 * Turns the functions of a wasm module into checked code and sets up, enters and leaves the
 * virtual machine that runs it. CompileModuleFunction disassembles a body, compiles it to
 * bytecode, checks that bytecode once and then builds an execution form and a register form from
 * it. NewVM maps memory and stack slots and fills memory and globals before a start function may
 * run; GetFunc compiles whatever is still missing, or takes it from a shared store. ExecCode is
 * the boundary of a run: inside it errors travel as thrown traps, and there they turn into a
 * Status.
 */
#include "lorvic/exec/vm.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "lib/utils/mutex.h"
#include "lorvic/exec/regform.h"
#include "lorvic/wasm/operators/operators.h"

namespace qchain::lorvic::exec {

namespace ops = wasm::operators;

namespace {

// Bytes of the thread's stack kept free below the deepest run: room for host functions and for
// unwinding a trap.
constexpr uintptr_t kStackReserve = 256 * 1024;
// Locals of one frame; more is refused when the function is compiled.
constexpr uint64_t kMaxLocals = 50000;

// Keeps compiled functions by body hash, with one mutex guarding the map. Entries are shared
// pointers, so a function handed out by Get stays alive even after Put replaces it under the same
// hash.
class DefaultStore : public FuncCacheStore {
 public:
  std::shared_ptr<const CompiledFunction> Get(uint64_t hash) override {
    utils::MutexLock l(&mu_);
    auto it = m_.find(hash);
    return it == m_.end() ? nullptr : it->second;
  }
  // The last writer wins: two bodies with the same hash share one slot, which is why GetFunc
  // compares the contents of what it finds.
  void Put(uint64_t hash, std::shared_ptr<const CompiledFunction> f) override {
    utils::MutexLock l(&mu_);
    m_[hash] = std::move(f);
  }

 private:
  utils::Mutex mu_;
  std::map<uint64_t, std::shared_ptr<const CompiledFunction>> m_ GUARDED_BY(mu_);
};

// Lowest usable address of the calling thread's stack.
uintptr_t StackLow() {
  // Cached per thread, since each thread has its own stack; zero means not looked up yet.
  thread_local uintptr_t low = 0;
  if (low != 0) return low;
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  // The address stays null when the attributes could not be read.
  if (addr == nullptr) {
    // Unknown bounds: assume 1 MiB below the current frame.
    char probe;
    low = reinterpret_cast<uintptr_t>(&probe) - (1u << 20);
  } else {
    low = reinterpret_cast<uintptr_t>(addr);
  }
  return low;
}

// The format must hold exactly one conversion, and it must take a long long. Text beyond 127
// characters is cut off.
std::string Printf(const char* fmt, long long v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Size of each bytecode instruction, opcode included (the layout the compiler writes).
int64_t InstrSize(uint8_t op) {
  namespace cc = internal::compile;
  // Most sizes are the opcode plus one immediate: 9 is 1 + 8 bytes and 5 is 1 + 4. OpJmpNz has its
  // 8-byte target first and nine more bytes after it. CheckBytecode compares these sizes with the
  // compiler's metadata, so a change of layout must be made on both sides.
  switch (op) {
    case cc::OpJmpNz:
      return 18;
    case ops::CheckGas:
    case ops::I64Const:
    case ops::F64Const:
    case ops::CallIndirect:
    case cc::OpJmp:
    case cc::OpJmpZ:
    case cc::OpDiscard:
    case cc::OpDiscardPreserveTop:
    case ops::BrTable:
      return 9;
    case ops::I32Const:
    case ops::F32Const:
    case ops::Call:
    case ops::GetLocal:
    case ops::SetLocal:
    case ops::TeeLocal:
    case ops::GetGlobal:
    case ops::SetGlobal:
      return 5;
    case ops::CurrentMemory:
    case ops::GrowMemory:
      return 2;
    default:
      // Loads and stores form one unbroken opcode range and carry 4 bytes of immediate; whatever
      // is left is a bare opcode.
      return op >= ops::I32Load && op <= ops::I64Store32 ? 5 : 1;
  }
}

// Checks the compiler's output once, so that the execution loop reads immediates and jumps
// without bounds checks: instructions tile the code with their exact sizes, the code ends
// with a nop, and every jump and branch-table target is the start of an instruction.
Status CheckBytecode(const CompiledFunction& f) {
  namespace cc = internal::compile;
  static constexpr ErrorCode kBad{"exec: inconsistent bytecode"};
  const std::vector<uint8_t>& code = f.code;
  const int64_t len = static_cast<int64_t>(code.size());
  // The closing nop gives a jump to the end of the function a real instruction to land on.
  if (len == 0 || code.back() != ops::Nop) return kBad;
  std::vector<bool> starts(code.size(), false);
  // The metadata does not list the closing nop, so it is marked as a valid target by hand.
  starts[code.size() - 1] = true;
  int64_t at = 0;
  for (const cc::InstructionMetadata& m : f.code_meta.instructions) {
    // Each instruction must begin where the last one ended and stop before the closing nop. The
    // opcode byte is compared last, because only the earlier tests prove that its index is inside
    // the code.
    if (m.start != at || m.size != InstrSize(m.op) || m.start + m.size > len - 1 ||
        code[static_cast<size_t>(m.start)] != m.op) {
      return kBad;
    }
    starts[static_cast<size_t>(m.start)] = true;
    at += m.size;
  }
  // Catches bytes between the last listed instruction and the closing nop, which no metadata
  // describes.
  if (at != len - 1) return kBad;
  auto target_ok = [&](int64_t t) { return t >= 0 && t < len && starts[static_cast<size_t>(t)]; };
  for (const cc::InstructionMetadata& m : f.code_meta.instructions) {
    int64_t imm;
    switch (m.op) {
      case cc::OpJmp:
      case cc::OpJmpZ:
      case cc::OpJmpNz:
        std::memcpy(&imm, code.data() + m.start + 1, 8);
        if (!target_ok(imm)) return kBad;
        break;
      case ops::BrTable:
        std::memcpy(&imm, code.data() + m.start + 1, 8);
        // Only the table index is checked here; the targets in the tables are checked once for all
        // below.
        if (imm < 0 || static_cast<uint64_t>(imm) >= f.code_meta.branch_tables.size()) return kBad;
        break;
      default:
        break;
    }
  }
  for (const auto& t : f.code_meta.branch_tables) {
    if (!t) return kBad;
    // The extra round, with i equal to the number of targets, stands for the default target, so an
    // empty table still has one entry checked.
    for (size_t i = 0; i <= t->targets.size(); ++i) {
      const cc::Target& tg = i < t->targets.size() ? t->targets[i] : t->default_target;
      // A target that returns has no address to jump to, so its address and discard count are not
      // looked at.
      if (!tg.return_ && (!target_ok(tg.addr) || tg.discard < 0)) return kBad;
    }
  }
  return Status::OK();
}

// Calls are in the list because the callee charges gas of its own. A sum taken before the call
// must not include instructions after it, or gas would run out at a different point.
bool EndsRun(uint8_t op) {
  namespace cc = internal::compile;
  return op == cc::OpJmp || op == cc::OpJmpZ || op == cc::OpJmpNz || op == ops::BrTable ||
         op == ops::Return || op == ops::Call || op == ops::CallIndirect;
}
// After these, control never falls through to the next instruction. Conditional jumps and calls
// can continue there, so they are left out.
bool Unconditional(uint8_t op) {
  namespace cc = internal::compile;
  return op == cc::OpJmp || op == ops::BrTable || op == ops::Return;
}

// Builds the execution form of a checked function. A run is a straight line of
// instructions: it starts at a jump target or after a branch or call and ends before the
// next such point. When every check price in it is non-negative and their sum fits, the
// run's checks are replaced by one charge of the sum at its start; when the gas left does
// not cover the sum, control moves to a copy of the run that keeps every check, so the gas
// used at an out-of-gas point is the same as with a check before each instruction.
void BuildExecForm(CompiledFunction* f) {
  namespace cc = internal::compile;
  const std::vector<uint8_t>& code = f->code;
  const int64_t len = static_cast<int64_t>(code.size());
  struct Item {
    int64_t start, size;
    uint8_t op;
  };
  std::vector<Item> items;
  items.reserve(f->code_meta.instructions.size() + 1);
  for (const cc::InstructionMetadata& m : f->code_meta.instructions) {
    items.push_back({m.start, m.size, m.op});
  }
  // Added by hand because the metadata stops before it; without it a jump to the end would have no
  // run to land in.
  items.push_back({len - 1, 1, ops::Nop});  // the final nop, which ends the function
  auto rd64 = [&](int64_t at) {
    int64_t v;
    std::memcpy(&v, code.data() + at, 8);
    return v;
  };
  // Indexed by bytecode offset; true where a run must start.
  std::vector<bool> leader(code.size() + 1, false);
  leader[0] = true;
  for (const Item& it : items) {
    if (it.op == cc::OpJmp || it.op == cc::OpJmpZ || it.op == cc::OpJmpNz) {
      leader[static_cast<size_t>(rd64(it.start + 1))] = true;
    }
    // Whatever follows a branch or call starts a run, even if no jump names it.
    if (EndsRun(it.op)) leader[static_cast<size_t>(it.start + it.size)] = true;
  }
  for (const auto& t : f->code_meta.branch_tables) {
    for (size_t i = 0; i <= t->targets.size(); ++i) {
      const cc::Target& tg = i < t->targets.size() ? t->targets[i] : t->default_target;
      if (!tg.return_) leader[static_cast<size_t>(tg.addr)] = true;
    }
  }
  struct Run {
    size_t first, last;  // items [first, last)
    int64_t sum = 0;
    bool charged = false;  // one charge at the start, with a checked copy
    int64_t fast = 0, slow = 0;
  };
  std::vector<Run> runs;
  // Cuts the items into runs without gaps: each run starts where the last one stopped.
  for (size_t i = 0; i < items.size();) {
    Run r;
    r.first = i;
    bool fits = true, any = false;
    // The body runs at least once, so each run holds an item and the outer loop moves on even when
    // its first item is a leader.
    do {
      const Item& it = items[i];
      if (it.op == ops::CheckGas) {
        int64_t price = rd64(it.start + 1);
        any = true;
        // After an overflow the sum is meaningless, but clearing fits keeps the run uncharged and
        // the sum unused.
        if (price < 0 || __builtin_add_overflow(r.sum, price, &r.sum)) fits = false;
      }
      ++i;
    } while (i < items.size() && !leader[static_cast<size_t>(items[i].start)] &&
             !EndsRun(items[i - 1].op));
    r.last = i;
    // A run that costs nothing keeps its checks in line, where they look at a deadline.
    r.charged = any && fits && r.sum > 0;
    runs.push_back(r);
  }
  // Positions: the runs in order, then the checked copies.
  std::vector<int32_t> fast_at(code.size() + 1, -1);
  int64_t pos = 0;
  // Lays out the code before any of it is written, because forward jumps and the charges need
  // addresses that come later. A charge takes 17 bytes: opcode, sum and address of the copy. For
  // example, two 9-byte checks and two 5-byte instructions are 28 bytes in bytecode, 17 + 10 = 27
  // in the charged run and 28 in its checked copy.
  for (Run& r : runs) {
    r.fast = pos;
    fast_at[static_cast<size_t>(items[r.first].start)] = static_cast<int32_t>(pos);
    if (r.charged) pos += 17;
    for (size_t i = r.first; i < r.last; ++i) {
      if (!(r.charged && items[i].op == ops::CheckGas)) pos += items[i].size;
    }
  }
  for (Run& r : runs) {
    if (!r.charged) continue;
    r.slow = pos;
    for (size_t i = r.first; i < r.last; ++i) pos += items[i].size;
    // Room for the 9-byte jump that leads from the copy back to the next run. This condition must
    // match the one used when the copies are written, or later addresses would be off.
    if (!Unconditional(items[r.last - 1].op) && r.last < items.size()) pos += 9;
  }
  std::vector<uint8_t>& out = f->exec_code;
  out.clear();
  out.reserve(static_cast<size_t>(pos));
  auto put64 = [&](int64_t v) {
    uint8_t b[8];
    std::memcpy(b, &v, 8);
    out.insert(out.end(), b, b + 8);
  };
  auto emit = [&](const Item& it) {
    // Reaching the closing nop means leaving the function, so it becomes a return. Both are one
    // byte, which keeps the layout valid; other nops are copied as they are.
    if (it.op == ops::Nop && it.start == len - 1) {
      out.push_back(ops::Return);
      return;
    }
    size_t at = out.size();
    out.insert(out.end(), code.begin() + it.start, code.begin() + it.start + it.size);
    if (it.op == cc::OpJmp || it.op == cc::OpJmpZ || it.op == cc::OpJmpNz) {
      // Jumps lead to the charged form of the target run, from the checked copies too, so a copy
      // is left again as soon as its run ends.
      int64_t t = fast_at[static_cast<size_t>(rd64(it.start + 1))];
      std::memcpy(out.data() + at + 1, &t, 8);
    }
  };
  for (const Run& r : runs) {
    if (r.charged) {
      out.push_back(kOpGasRun);
      put64(r.sum);
      put64(r.slow);
    }
    // The part of the sum that belongs to checks further on in the run. With prices 3 and 4 the
    // charge is 7: instructions after the first check are recorded with 4 still ahead, those after
    // the second with 0.
    int64_t after = r.sum;
    for (size_t i = r.first; i < r.last; ++i) {
      const Item& it = items[i];
      if (r.charged && it.op == ops::CheckGas) {
        after -= rd64(it.start + 1);
        continue;
      }
      if (r.charged) {
        // The recorded range uses execution-form offsets, from the instruction's first byte up to
        // but not including the next one. Only the charged form needs it, since the copies charge
        // as they go.
        int64_t at = static_cast<int64_t>(out.size());
        f->refunds.push_back({at, at + it.size, after});
      }
      emit(it);
    }
  }
  // Written in the same order as the second layout pass, so that each copy lands at the address
  // already stored in its charge.
  for (const Run& r : runs) {
    if (!r.charged) continue;
    for (size_t i = r.first; i < r.last; ++i) emit(items[i]);
    if (!Unconditional(items[r.last - 1].op) && r.last < items.size()) {
      out.push_back(cc::OpJmp);
      put64(fast_at[static_cast<size_t>(items[r.last].start)]);
    }
  }
  // The tables are copied because code_meta keeps bytecode offsets while these need execution-form
  // addresses. Table indexes stay the same, so the immediate of a table branch needs no change.
  f->exec_tables.clear();
  for (const auto& t : f->code_meta.branch_tables) {
    cc::BranchTable e;
    e.targets = t->targets;
    e.default_target = t->default_target;
    for (size_t i = 0; i <= e.targets.size(); ++i) {
      cc::Target& tg = i < e.targets.size() ? e.targets[i] : e.default_target;
      if (!tg.return_) tg.addr = fast_at[static_cast<size_t>(tg.addr)];
    }
    f->exec_tables.push_back(std::move(e));
  }
}

}  // namespace

// The run charge exists only in the execution form, so InstrSize does not know it.
int64_t ExecInstrSize(uint8_t op) { return op == kOpGasRun ? 17 : InstrSize(op); }

// The store is never deleted, so it can still be used while other static objects are being
// destroyed.
FuncCacheStore* DefaultCacheStore() {
  static DefaultStore* store = new DefaultStore;
  return store;
}

// Options are applied by NewVM in the order given, so the later of two that set the same field
// wins.
VMOption WithGasMapper(std::shared_ptr<const disasm::GasMapper> mapper) {
  return [mapper](Config& c) { c.GasMapper = mapper; };
}
VMOption WithGasLimit(int64_t limit) {
  return [limit](Config& c) { c.GasLimit = limit; };
}
VMOption WithLazyCompile(bool on) {
  return [on](Config& c) { c.LazyCompile = on; };
}
VMOption WithMemoryPageLimit(uint32_t pages) {
  return [pages](Config& c) { c.MemoryPageLimit = pages; };
}
// A slot is 8 bytes. NewVM refuses zero and anything above 2^32 slots.
VMOption WithStackSlots(uint64_t slots) {
  return [slots](Config& c) { c.StackSlots = slots; };
}
// The VM does not own the store. It goes back to it whenever a function is first needed, so the
// store must outlive the VM.
VMOption WithCacheStore(FuncCacheStore* store) {
  return [store](Config& c) { c.CacheStore = store; };
}

// A default-constructed time point counts as no deadline.
VMOption WithDeadline(std::chrono::steady_clock::time_point deadline) {
  return [deadline](Config& c) { c.Deadline = deadline; };
}

// Takes the low 32 bits as they are, without numeric conversion, so NaN payloads survive.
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

// The flag tells ExecCode how to report the trap: false passes the status on unchanged, true puts
// "exec: " in front of its message.
void ThrowTrap(Status err) { throw Trap{std::move(err), false}; }
void ThrowTrapText(const ErrorCode& code, std::string text) {
  throw Trap{Status::Coded(code, std::move(text)), true};
}

// Needs a module with at least one memory entry. Bit 0 of the flags says that a maximum was
// declared: with a configured limit of 1024 pages and a declared maximum of 16 the result is 16,
// without the bit it is 1024. The cap of 65536 pages is the 4 GiB that a 32-bit address can reach.
uint32_t VM::MemoryMaxPages() const {
  const wasm::ResizableLimits& l = module_->memory->entries[0].limits;
  uint32_t max = cfg_.MemoryPageLimit;
  if ((l.flags & 1) != 0 && l.maximum < max) max = l.maximum;
  return std::min<uint32_t>(max, 65536);
}

// Reserves the memory at its largest size without committing it; growing only opens more of
// the reservation, so the bytes never move.
Status VM::MapMemory(uint32_t initial, uint32_t max_pages) {
  memory_max_pages_ = max_pages;
  // A mapping of length zero would fail, so such a memory stays null with length zero.
  if (max_pages == 0) return Status::OK();
  size_t reserve = size_t{max_pages} * 65536;
  void* p = mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return kErrMemoryMap;
  // Stored before mprotect is tried, so that the destructor releases the reservation if that call
  // fails.
  memory_ = static_cast<uint8_t*>(p);
  memory_reserved_ = reserve;
  size_t len = size_t{initial} * 65536;
  if (len != 0 && mprotect(memory_, len, PROT_READ | PROT_WRITE) != 0) return kErrMemoryMap;
  memory_len_ = len;
  return Status::OK();
}

Result<std::unique_ptr<VM>> VM::NewVM(const wasm::Module* module, std::vector<VMOption> options) {
  try {
    std::unique_ptr<VM> vm(new VM);
    for (auto& o : options) o(vm->cfg_);
    const char* lazy = std::getenv("LORVIC_LAZY_COMPILE");
    // The environment can switch lazy compiling on but yields to AOT, so it cannot cause the
    // conflict error below; only the options can.
    if (!vm->cfg_.EnableAOT && lazy != nullptr && std::strcmp(lazy, "on") == 0) {
      vm->cfg_.LazyCompile = true;
    }
    if (vm->cfg_.LazyCompile && vm->cfg_.EnableAOT) return kErrLazyAndAOT;
    vm->gas_mapper_ = vm->cfg_.GasMapper;
    vm->gas_limit_ = vm->cfg_.GasLimit;
    vm->deadline_ = vm->cfg_.Deadline;
    vm->charge_limit_ = vm->gas_limit_;
    if (vm->deadline_ != std::chrono::steady_clock::time_point{}) {
      vm->has_deadline_ = true;
      vm->deadline_countdown_ = kDeadlineStride;
      // Charging up to charge_limit_ needs no look at the clock. With a deadline it starts at
      // kDeadlineGas or the gas limit, whichever is lower, and CheckDeadline moves it on.
      vm->charge_limit_ = std::min(vm->gas_limit_, kDeadlineGas);
    }
    vm->module_ = module;
    if (module->memory && !module->memory->entries.empty()) {
      if (module->memory->entries.size() > 1) return kErrMultipleLinearMemories;
      uint32_t pages = module->memory->entries[0].limits.initial;
      uint32_t max = vm->MemoryMaxPages();
      if (pages > max) return kErrMemoryLimit;
      QC_RETURN_IF_ERROR(vm->MapMemory(pages, max));
      QC_RETURN_IF_ERROR(vm->InitMemory());
    }
    uint64_t slots = vm->cfg_.StackSlots;
    // The upper bound also keeps the byte size, at most 2^35, from overflowing. Pages are only
    // committed when touched, so a large stack costs little until it is used.
    if (slots == 0 || slots > (uint64_t{1} << 32)) return kErrStackSlots;
    void* p = mmap(nullptr, slots * 8, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return kErrStackSlots;
    vm->slots_ = static_cast<uint64_t*>(p);
    // Must be set before any function is compiled, since SetCompiled works out stack limits from
    // slots_ and slots_end_.
    vm->slots_end_ = vm->slots_ + slots;
    vm->funcs_.resize(module->function_index_space.size());
    // Runs parallel to funcs_, with one record for each function index.
    vm->reg_callees_.resize(vm->funcs_.size());
    vm->globals_.assign(module->global_index_space.size(), 0);
    vm->NewFuncTable();
    for (size_t i = 0; i < module->function_index_space.size(); ++i) {
      const wasm::Function& fn = module->function_index_space[i];
      if (fn.IsHost()) {
        vm->funcs_[i].host = fn.host;
      } else if (!vm->cfg_.LazyCompile) {
        QC_ASSIGN_OR_RETURN(std::shared_ptr<const CompiledFunction> c, vm->CompileFunction(fn));
        vm->SetCompiled(i, std::move(c));
      }
    }
    // Globals need their values before the start function runs, because it may read them.
    QC_RETURN_IF_ERROR(vm->ResetGlobals());
    if (module->start) {
      // Start sections are only present when the binary has one (NewModule's empty record
      // aside).
      bool declared = false;
      for (const wasm::Section* s : module->sections) declared |= s == module->start.get();
      if (declared) {
        auto r = vm->ExecCode(module->start->index, {});
        if (!r.ok()) return r.status();
      }
    }
    if (vm->cfg_.EnableAOT) {
      vm->native_ = internal::compile::NativeBackend();
      QC_RETURN_IF_ERROR(vm->TryNativeCompile());
    }
    return vm;
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (const std::exception& e) {
    return Status::Coded(kErrInternal, std::string("exec: internal fault: ") + e.what());
  }
}

VM::~VM() {
  // Unmaps the whole reservation, not just the open part. Close may already have released it and
  // left the pointer null.
  if (memory_ != nullptr) munmap(memory_, memory_reserved_);
  if (slots_ != nullptr) munmap(slots_, static_cast<size_t>(slots_end_ - slots_) * 8);
}

Status VM::InitMemory() {
  if (!module_->data || module_->data->entries.empty()) return Status::OK();
  uint64_t top = 0;
  // Shared by all segments, so that a global used in several offsets need not be worked out again.
  std::vector<std::optional<wasm::InitValue>> memo(module_->global_index_space.size());
  for (const wasm::DataSegment& s : module_->data->entries) {
    if (s.index != 0) {
      return Status::Coded(wasm::kInvalidLinearMemoryIndexError,
                           "wasm: Invalid linear memory index: " + std::to_string(s.index));
    }
    QC_ASSIGN_OR_RETURN(wasm::InitValue v, module_->ExecInitExpr(s.offset, &memo));
    if (v.kind != wasm::InitValue::kInt32) {
      return Status::Coded(wasm::kInvalidValueTypeInitExprError,
                           "wasm: Wanted initializer expression to return int32 value, got " +
                               wasm::InitKindName(v.kind));
    }
    // The offset is read as unsigned and added in 64 bits, so the sum cannot wrap. In a one-page
    // memory, offset 65530 with 10 bytes gives an end of 65540, which is above 65536 and refused;
    // the message reports that end, not the start.
    uint64_t offset = static_cast<uint32_t>(v.bits);
    uint64_t end = offset + s.data.size();
    if (end > memory_len_) {
      return Status::Coded(kErrDataOutOfMemory,
                           "data entry out of memory, offset:" + std::to_string(end));
    }
    if (!s.data.empty()) std::memcpy(memory_ + offset, s.data.data(), s.data.size());
    // Segments may come in any order or overlap, so the highest end is kept rather than the last.
    if (end > top) top = end;
  }
  StaticTop = static_cast<int64_t>(top);
  return Status::OK();
}

Status VM::ResetGlobals() {
  std::vector<std::optional<wasm::InitValue>> memo(module_->global_index_space.size());
  for (size_t i = 0; i < module_->global_index_space.size(); ++i) {
    std::optional<wasm::InitValue>& known = memo[i];
    // The entry may already be filled, when an earlier initializer referred to this global.
    if (!known) {
      QC_ASSIGN_OR_RETURN(wasm::InitValue got,
                          module_->ExecInitExpr(module_->global_index_space[i].init, &memo));
      known = got;
    }
    wasm::InitValue v = *known;
    switch (v.kind) {
      case wasm::InitValue::kInt32:
        // A 32-bit integer is sign-extended in its 64-bit slot: -1 is stored with all 64 bits set.
        // A 32-bit float, below, has its upper half cleared instead.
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

Result<std::shared_ptr<const CompiledFunction>> CompileModuleFunction(
    const wasm::Module& module, const wasm::Function& fn, const disasm::GasMapper* mapper) {
  uint64_t size = fn.body ? fn.body->code.size() : 0;
  if (size > kMaxBodyBytes) return kErrBodyTooLarge;
  QC_ASSIGN_OR_RETURN(disasm::Disassembly d, disasm::NewDisassemblyWithGas(fn, module, mapper));
  uint64_t locals = fn.sig.param_types.size();
  if (fn.body) {
    for (const wasm::LocalEntry& e : fn.body->locals) {
      locals += e.count;
      // Tested after each addition, so a long list of large counts is refused long before the
      // total could wrap.
      if (locals > kMaxLocals) return kErrTooManyLocals;
    }
  }
  auto c = std::make_shared<CompiledFunction>();
  {
    // Collects the signatures this code relies on, each once. GetFunc compares them before it
    // reuses the function in another module, where the same index may mean something else.
    std::set<uint32_t> called, typed;
    for (const disasm::Instr& in : d.code) {
      uint8_t op = in.op->code;
      if (op == ops::Call) called.insert(std::get<uint32_t>(in.immediates[0]));
      if (op == ops::CallIndirect) typed.insert(std::get<uint32_t>(in.immediates[0]));
    }
    for (uint32_t i : called) {
      auto sig = module.GetFunctionSig(i);
      if (sig.ok()) c->callees.emplace_back(i, **sig);
    }
    for (uint32_t t : typed) c->indirect_types.emplace_back(t, module.types->entries[t]);
  }
  internal::compile::Compiled out = internal::compile::Compile(d.code);
  std::vector<disasm::Instr>().swap(d.code);  // the analysis is done with
  if (fn.body) c->body = fn.body->code;
  c->params = fn.sig.param_types;
  c->results = fn.sig.return_types;
  c->gas_mapper = mapper;
  c->code = std::move(out.code);
  c->code_meta = std::move(out.meta);
  c->max_depth = d.max_depth;
  c->total_local_vars = locals;
  c->args = fn.sig.param_types.size();
  c->returns = !fn.sig.return_types.empty();
  // The check must come first, because the builders read immediates and follow targets without
  // bounds checks of their own.
  QC_RETURN_IF_ERROR(CheckBytecode(*c));
  BuildExecForm(c.get());
  BuildRegForm(c.get());
  return std::shared_ptr<const CompiledFunction>(std::move(c));
}

Result<std::shared_ptr<const CompiledFunction>> VM::CompileFunction(const wasm::Function& fn) {
  uint64_t size = fn.body ? fn.body->code.size() : 0;
  // Tested before the running total, so an oversized body gets its own error and does not use up
  // the budget. The total covers this VM's own compilations; functions taken from the store do not
  // count.
  if (size > kMaxBodyBytes) return kErrBodyTooLarge;
  if (compiled_bytes_ + size > kMaxCompileBytes) return kErrCompileLimit;
  compiled_bytes_ += size;
  return CompileModuleFunction(*module_, fn, gas_mapper_.get());
}

Result<const VM::FuncEntry*> VM::GetFunc(int64_t idx) {
  if (idx < 0 || static_cast<uint64_t>(idx) >= funcs_.size()) {
    // A bad index is thrown as a trap, while a failed compilation is returned as a status. Callers
    // have to handle both.
    ThrowTrap(Status::Coded(kInvalidFunctionIndexError,
                            Printf("Invalid index to function index space: %lld", idx)));
  }
  FuncEntry& e = funcs_[static_cast<size_t>(idx)];
  if (e.filled()) return &e;
  const wasm::Function& fn = module_->function_index_space[static_cast<size_t>(idx)];
  uint64_t hash = fn.body ? fn.body->hash : 0;
  if (cfg_.CacheStore) {
    // The hash only finds a candidate: it is used when it was built from the same body, locals,
    // signature and price table. Otherwise this function is compiled on its own.
    std::shared_ptr<const CompiledFunction> c = cfg_.CacheStore->Get(hash);
    // The price table is compared by address, so an equal table in another object does not match
    // and the function is compiled again.
    if (c && fn.body && c->body == fn.body->code && c->params == fn.sig.param_types &&
        c->results == fn.sig.return_types && c->gas_mapper == gas_mapper_.get()) {
      uint64_t locals = fn.sig.param_types.size();
      for (const wasm::LocalEntry& le : fn.body->locals) locals += le.count;
      auto same = [](const wasm::FunctionSig& a, const wasm::FunctionSig& b) {
        return a.param_types == b.param_types && a.return_types == b.return_types;
      };
      // Equal bytes are not enough: a call to index 3 may take two arguments in one module and
      // none in another, and the compiled code depends on that.
      bool agrees = c->total_local_vars == locals;
      for (const auto& [i, sig] : c->callees) {
        auto mine = module_->GetFunctionSig(i);
        agrees = agrees && mine.ok() && same(**mine, sig);
      }
      for (const auto& [t, sig] : c->indirect_types) {
        agrees = agrees && module_->types && t < module_->types->entries.size() &&
                 same(module_->types->entries[t], sig);
      }
      if (agrees) {
        SetCompiled(static_cast<size_t>(idx), std::move(c));
        return &e;
      }
    }
  }
  QC_ASSIGN_OR_RETURN(std::shared_ptr<const CompiledFunction> c, CompileFunction(fn));
  if (cfg_.CacheStore) cfg_.CacheStore->Put(hash, c);
  SetCompiled(static_cast<size_t>(idx), std::move(c));
  return &e;
}

void VM::SetCompiled(size_t index, std::shared_ptr<const CompiledFunction> c) {
  RegCallee& r = reg_callees_[index];
  r = RegCallee{};
  if (c && c->reg_call_args >= 0) {
    const uint64_t budget = static_cast<uint64_t>(slots_end_ - slots_);
    // The highest address at which this function's frame still fits. With 1000 slots and a frame
    // of 40 it is the address of slot 960. Zero stands for a frame larger than the whole stack, as
    // no slot lies that low.
    const uintptr_t last = c->reg_frame_slots <= budget
                               ? reinterpret_cast<uintptr_t>(slots_end_ - c->reg_frame_slots)
                               : 0;
    // The form's builder keeps locals and frame within 2^31 slots.
    r = {c->reg_code.data(), c.get(), last, static_cast<uint32_t>(c->reg_call_args),
         static_cast<uint32_t>(c->total_local_vars)};
  }
  // The record above holds plain pointers into the compiled function; this shared pointer keeps
  // them valid, so the two must be replaced together.
  funcs_[index].compiled = std::move(c);
}

const VM::FuncEntry& VM::GetFuncOrTrap(int64_t idx) {
  auto f = GetFunc(idx);
  if (!f.ok()) ThrowTrap(f.status());
  return **f;
}

void VM::CheckHostStack() {
  // The address of a local variable shows how deep the thread's stack is, given that it grows
  // downwards.
  char probe;
  // Worked out once per outermost run; ExecCode resets it to zero.
  if (stack_floor_ == 0) stack_floor_ = StackLow() + kStackReserve;
  if (reinterpret_cast<uintptr_t>(&probe) < stack_floor_) ThrowTrap(kErrCallStackExhausted);
}

uint64_t VM::RunGuarded(int64_t fn_index, const CompiledFunction& f,
                        const std::vector<uint64_t>& args) {
  DepthGuard depth(this);
  CheckHostStack();
  // A run started from inside another one begins at the current top of the slot stack, so it
  // leaves the outer run's values alone. The outermost run starts at the bottom.
  uint64_t* at = ctx_.sp != nullptr ? ctx_.sp : slots_;
  if (static_cast<uint64_t>(slots_end_ - at) < args.size()) ThrowTrap(kErrCallStackExhausted);
  // The arguments are placed where the new frame starts, so they become its first locals.
  for (size_t i = 0; i < args.size(); ++i) at[i] = args[i];
  EnterFrame(f, at);
  return ExecLoop();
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
    // Done before the context is saved and the depth raised, so a failure here has nothing to
    // undo.
    QC_ASSIGN_OR_RETURN(entry, GetFunc(fn_index));
  } catch (Trap& t) {
    return t.err;
  } catch (const std::bad_alloc&) {
    return kErrOutOfMemory;
  } catch (const std::exception& e) {
    return Status::Coded(kErrInternal, std::string("exec: internal fault: ") + e.what());
  }
  Value out;
  out.type = fn.sig.return_types.empty() ? 0 : fn.sig.return_types[0];
  // Kept so that a nested run hands the outer one its program counter and stack back unchanged,
  // whether it ends normally or by a trap.
  Context saved = ctx_;
  if (exec_depth_ == 0) stack_floor_ = 0;  // a VM may run on another thread next time
  ++exec_depth_;
  uint64_t r = 0;
  // No C++ exception leaves a run: traps become errors (or pass to the outer run), and any
  // other exception, an allocation failure included, becomes a trap first.
  try {
    try {
      if (!entry->compiled) {
        ThrowTrapText(kErrNotCompiled,
                      Printf("exec: function at index %lld is not a compiled function", fn_index));
      }
      r = RunGuarded(fn_index, *entry->compiled, args);
    } catch (Trap&) {
      throw;
    } catch (const std::bad_alloc&) {
      ThrowTrap(kErrOutOfMemory);
    } catch (const std::exception& e) {
      ThrowTrap(Status::Coded(kErrInternal, std::string("exec: internal fault: ") + e.what()));
    } catch (...) {
      ThrowTrap(Status::Coded(kErrInternal, "exec: internal fault"));
    }
  } catch (Trap& t) {
    ctx_ = saved;
    --exec_depth_;
    // A nested run passes the trap on to the run around it unless RecoverPanic is set. The
    // outermost run turns it into a status either way.
    if (!RecoverPanic && exec_depth_ > 0) throw;
    if (t.text) return Status::Coded(*t.err.code(), "exec: " + t.err.message());
    return t.err;
  }
  ctx_ = saved;
  --exec_depth_;
  if (out.type == 0) return out;
  switch (out.type) {
    case wasm::ValueTypeI32:
    case wasm::ValueTypeF32:
      // Drops the upper half of the slot, which may hold sign bits: an i32 of -1 comes back as
      // 0xFFFFFFFF.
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
  // Checked before the pointer moves, so a trap leaves the stack as it was.
  if (n < 0 || static_cast<uint64_t>(n) > StackSize()) ThrowTrap(kErrOperandUnderflow);
  ctx_.sp -= n;
}

uint8_t VM::Fetch8() {
  const auto& code = ctx_.func->exec_code;
  if (static_cast<uint64_t>(ctx_.pc) + 1 > code.size()) ThrowTrap(kErrCodeOverrun);
  return code[static_cast<size_t>(ctx_.pc++)];
}

uint32_t VM::Fetch32() {
  const auto& code = ctx_.func->exec_code;
  if (static_cast<uint64_t>(ctx_.pc) + 4 > code.size()) ThrowTrap(kErrCodeOverrun);
  uint32_t v;
  // Immediates follow the opcode directly and are often unaligned, so they are copied out rather
  // than read through a cast pointer.
  std::memcpy(&v, code.data() + ctx_.pc, 4);
  ctx_.pc += 4;
  return v;
}

uint64_t VM::Fetch64() {
  const auto& code = ctx_.func->exec_code;
  if (static_cast<uint64_t>(ctx_.pc) + 8 > code.size()) ThrowTrap(kErrCodeOverrun);
  uint64_t v;
  std::memcpy(&v, code.data() + ctx_.pc, 8);
  ctx_.pc += 8;
  return v;
}

void VM::CheckDeadline(int64_t total) {
  deadline_countdown_ = kDeadlineStride;
  int64_t next;
  // Sets the gas total at which the clock is read next. If kDeadlineGas were 300, a total of 500
  // under a limit of 1000 would give 800, and a total of 900 would give the limit itself. A sum
  // that overflows also falls back to the limit.
  charge_limit_ = __builtin_add_overflow(std::max<int64_t>(total, 0), kDeadlineGas, &next)
                      ? gas_limit_
                      : std::min(gas_limit_, next);
  if (std::chrono::steady_clock::now() >= deadline_) {
    ThrowTrapText(kErrDeadlineExceeded, "run time limit exceeded");
  }
}

// Expects the program counter just past the opcode, at the 8-byte price.
void VM::CheckGas() { ChargeCheck(&GasUsed, static_cast<int64_t>(Fetch64())); }

// Clears globals and execution state only; linear memory and the gas used so far stay as they are.
void VM::Restart() {
  (void)ResetGlobals();
  ctx_ = Context{};
  abort_ = false;
}

Status VM::Close() {
  if (memory_ != nullptr) {
    munmap(memory_, memory_reserved_);
    // Clearing the pointer makes a second Close harmless and keeps the destructor from unmapping
    // the memory twice. The slot stack stays mapped until the destructor runs.
    memory_ = nullptr;
    memory_len_ = 0;
    memory_reserved_ = 0;
  }
  abort_ = true;
  if (native_) return native_->Close();
  return Status::OK();
}

Result<size_t> Process::ReadAt(std::span<uint8_t> p, int64_t off) {
  // An offset equal to the memory length is allowed and leaves zero bytes to read; anything beyond
  // it traps instead of returning an error.
  if (off < 0 || static_cast<uint64_t>(off) > vm_->memory_len_) ThrowTrap(kErrBadMemoryOffset);
  size_t n = p.size();
  // Cuts the read at the end of memory. In a one-page memory, 10 bytes at offset 65530 copy 6 and
  // then return kErrShortBuffer, so the buffer is partly filled despite the error.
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
  // The bytes that did fit have already been written and stay in memory when this error is
  // returned.
  if (n < p.size()) return kErrShortWrite;
  return n;
}

int64_t Process::MemSize() const { return static_cast<int64_t>(vm_->memory_len_); }
// Only raises the flag; nothing is unwound here, and control returns to the caller as usual.
void Process::Terminate() { vm_->abort_ = true; }

}  // namespace qchain::lorvic::exec
