/*
 * Runs contract bytecode on the lorvic interpreter behind the Code and Context interfaces. Loading
 * happens once: for imported modules the engine calls back, and a provider module is built from
 * what the resolver supplies. Each context then gets its own VM, while the module, its providers
 * and the compiled functions are shared through one reference-counted Shared. A host call passes
 * from the engine through an adapter, which finds the calling context in the VM's user data. At
 * that border traps of this layer are turned into the engine's own.
 */
#include "bcs/contract/qvm/exec/interp.h"

#include <cstring>
#include <map>

#include "bcs/contract/qvm/exec/gas.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"
#include "lorvic/exec/vm.h"
#include "lorvic/wasm/internal/readpos/readpos.h"
#include "lorvic/wasm/leb128/leb128.h"
#include "lorvic/wasm/module.h"

namespace qchain::qvm::exec {
namespace {

namespace wasm = lorvic::wasm;
namespace lexec = lorvic::exec;

inline constexpr ErrorCode kErrHostTrap{"host trap"};

// The engine's rendering of a trap raised by a host function. Exhausted gas inside a nested call
// stays the engine's own out-of-gas failure.
[[noreturn]] void RaiseInEngine(const Trap& t) {
  // This must come before the general case, which keeps only the text and would lose the
  // out-of-gas code. ChargeGas also ends here when a host function uses up the limit, since its
  // trap keeps the engine's error as the cause.
  if (t.cause().Is(lexec::kErrOutOfGas)) lexec::ThrowTrapText(lexec::kErrOutOfGas, "out of gas");
  lexec::ThrowTrapText(kErrHostTrap, t.Reason());
}

// Functions compiled once for all contexts of one code. The engine uses an entry only when it
// was built from the same body, signature and price table, so a hash shared by two functions
// costs a compilation, never a wrong function.
class CodeFuncStore : public lexec::FuncCacheStore {
 public:
  // Returns a shared pointer taken under the lock, so the function stays alive for the caller even
  // if Put replaces the entry right after. Null means nothing is stored under the hash.
  std::shared_ptr<const lexec::CompiledFunction> Get(uint64_t hash) override {
    utils::MutexLock l(&mu_);
    auto it = funcs_.find(hash);
    return it == funcs_.end() ? nullptr : it->second;
  }
  void Put(uint64_t hash, std::shared_ptr<const lexec::CompiledFunction> f) override {
    utils::MutexLock l(&mu_);
    // The latest function wins. Two functions with the same hash push each other out.
    funcs_[hash] = std::move(f);
  }

 private:
  utils::Mutex mu_;
  std::map<uint64_t, std::shared_ptr<const lexec::CompiledFunction>> funcs_ GUARDED_BY(mu_);
};

// What the contexts of one code have in common. Members are destroyed in reverse order, so the
// compiled functions go first, then the module, then the providers it was linked to; keep the
// declarations in this order.
struct Shared {
  std::shared_ptr<const Resolver> resolver;
  std::vector<std::unique_ptr<wasm::Module>> imports;  // providers; outlive `module`
  std::unique_ptr<wasm::Module> module;
  std::unique_ptr<CodeFuncStore> funcs;
};

class LorvicContext;

// The engine-facing form of a host function: the process handle and n 32-bit arguments.
std::shared_ptr<const wasm::HostFunction> MakeAdapter(const wasm::FunctionSig& sig, HostFunc fun,
                                                      std::string module, std::string field) {
  auto h = std::make_shared<wasm::HostFunction>();
  // The first parameter is the process handle, which reaches the callback as `p`. `args` holds
  // only the contract's own arguments, so its indexes start at 0.
  h->params.push_back(wasm::HostKind::kPtr);
  for (size_t i = 0; i < sig.param_types.size(); ++i) h->params.push_back(wasm::HostKind::kUint32);
  if (!sig.return_types.empty()) h->results.push_back(wasm::HostKind::kUint32);
  const size_t n = sig.param_types.size();
  const bool returns = !sig.return_types.empty();
  h->fn = [fun = std::move(fun), n, returns, module = std::move(module), field = std::move(field)](
              lexec::Process* p,
              const std::vector<wasm::HostValue>& args) -> std::vector<wasm::HostValue> {
    // UserData is untyped, so the cast must name exactly the type stored by the LorvicContext
    // constructor, Context*. Going through the running VM gives the host function the context that
    // called it.
    auto* ctx = static_cast<Context*>(p->vm()->UserData);
    // Eight slots suffice because MakeImportModule refuses signatures with eight or more
    // parameters.
    uint32_t a[8] = {};
    for (size_t i = 0; i < n && i < args.size(); ++i) {
      if (const uint32_t* v = std::get_if<uint32_t>(&args[i])) a[i] = *v;
    }
    uint32_t r = 0;
    try {
      // The host function's arity is compared with the import's signature here, not at load time.
      // A module that declares the wrong number of parameters still loads and traps when it makes
      // the call.
      auto [res, ok] = ApplyFuncCall(*ctx, fun, std::span<const uint32_t>(a, n));
      if (!ok) Throw(Trap::FuncSignatureNotMatch(module, field));
      r = res;
    } catch (const TrapException& t) {
      RaiseInEngine(t.trap);
    } catch (const lexec::Trap&) {
      // Rethrown untouched, ahead of the general handler, so an engine trap keeps its own code and
      // isn't reworded as a host trap.
      throw;
    } catch (const std::exception& e) {
      lexec::ThrowTrapText(kErrHostTrap, e.what());
    }
    if (!returns) return {};
    return {wasm::HostValue(r)};
  };
  return h;
}

// Encodes a global's value as a WebAssembly constant expression: the const opcode of its type,
// then the operand. An i32 of 7 becomes 41 07 in hex. A type outside the four cases gives an empty
// expression.
std::vector<uint8_t> GlobalInit(wasm::ValueType t, int64_t v) {
  std::vector<uint8_t> e;
  uint64_t u = static_cast<uint64_t>(v);
  switch (t) {
    case wasm::ValueTypeI32:
      e.push_back(0x41);
      // Keeps the low 32 bits and reads them as signed, as the signed LEB128 form of i32.const
      // needs: 0xFFFFFFFF is written as -1, the single byte 7F.
      lorvic::wasm::leb128::AppendSleb128(e, static_cast<int32_t>(static_cast<uint32_t>(u)));
      break;
    case wasm::ValueTypeI64:
      e.push_back(0x42);
      lorvic::wasm::leb128::AppendSleb128(e, v);
      break;
    case wasm::ValueTypeF32:
      e.push_back(0x43);
      // Float operands are raw little-endian bits, not LEB128: 1.0, with the pattern 0x3F800000,
      // is written 00 00 80 3F.
      for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(u >> (8 * i)));
      break;
    case wasm::ValueTypeF64:
      e.push_back(0x44);
      for (int i = 0; i < 8; ++i) e.push_back(static_cast<uint8_t>(u >> (8 * i)));
      break;
    default:
      break;
  }
  return e;
}

// The provider module of one imported module name.
Result<std::unique_ptr<wasm::Module>> MakeImportModule(const Resolver& resolver,
                                                       const std::string& name,
                                                       const wasm::Module& importer) {
  // The provider exports only what the importer asks of this module name, so the resolver is never
  // listed, just queried entry by entry.
  std::unique_ptr<wasm::Module> m = wasm::NewModule();
  if (!m->export_) m->export_ = std::make_unique<wasm::SectionExports>();
  if (!m->types) m->types = std::make_unique<wasm::SectionTypes>();
  if (!importer.import) return m;
  for (const wasm::ImportEntry& e : importer.import->entries) {
    if (e.module_name != name) continue;
    wasm::ExportEntry ex;
    ex.field_str = e.field_name;
    ex.kind = e.kind;
    switch (e.kind) {
      case wasm::ExternalFunction: {
        auto f = resolver.ResolveFunc(name, e.field_name);
        if (!f) return Status::Coded(kErrImportNotFound, name + "." + e.field_name + " not found");
        // The type index comes from the contract's bytes, so it is checked before it is used to
        // read the type section.
        if (!importer.types || e.func_type >= importer.types->entries.size()) {
          return kErrBadFunctionType;
        }
        const wasm::FunctionSig& sig = importer.types->entries[e.func_type];
        if (sig.param_types.size() >= 8) return kErrBadFunctionType;
        wasm::Function fn;
        fn.sig = sig;
        fn.host = MakeAdapter(sig, std::move(*f), name, e.field_name);
        m->types->entries.push_back(sig);
        // Read before the push below, so it is the position the new function will take: 0 for the
        // first, 1 for the second.
        ex.index = static_cast<uint32_t>(m->function_index_space.size());
        m->function_index_space.push_back(std::move(fn));
        break;
      }
      case wasm::ExternalTable:
        // Tables and memories are one empty placeholder at index 0, and the resolver is not
        // consulted for them.
        m->table_index_space.assign(1, {});
        ex.index = 0;
        break;
      case wasm::ExternalMemory:
        m->linear_memory_index_space.assign(1, {});
        ex.index = 0;
        break;
      case wasm::ExternalGlobal: {
        auto v = resolver.ResolveGlobal(name, e.field_name);
        if (!v) return Status::Coded(kErrImportNotFound, name + "." + e.field_name + " not found");
        wasm::GlobalEntry g;
        g.type = e.global;
        g.init = GlobalInit(e.global.type, *v);
        ex.index = static_cast<uint32_t>(m->global_index_space.size());
        m->global_index_space.push_back(std::move(g));
        break;
      }
      default:
        // Continues the loop, not just the switch, so an entry of an unknown kind gets no export.
        continue;
    }
    m->export_->entries[e.field_name] = ex;
    m->export_->names.push_back(e.field_name);
  }
  return m;
}

// One VM and the state of one call. After Release the object can still be queried: Exec returns an
// error, GasUsed gives the final count, and Memory gives nothing.
class LorvicContext : public Context {
 public:
  LorvicContext(std::shared_ptr<const Shared> code, std::unique_ptr<lexec::VM> vm,
                int64_t gas_limit)
      : code_(std::move(code)), vm_(std::move(vm)), gas_limit_(gas_limit) {
    vm_->RecoverPanic = true;
    vm_->UserData = static_cast<Context*>(this);
  }
  ~LorvicContext() override { Release(); }

  Result<int64_t> Exec(std::string_view name, const std::vector<int64_t>& params) override {
    return CaptureTrap<int64_t>([&]() -> Result<int64_t> {
      if (!vm_) return Status::Coded(kErrRuntime, "context released");
      const wasm::Module& m = *code_->module;
      if (!m.export_) return ErrFuncNotFound(name);
      auto it = m.export_->entries.find(std::string(name));
      if (it == m.export_->entries.end()) return ErrFuncNotFound(name);
      // The conversion to unsigned keeps the bits, so -1 is passed as 0xFFFFFFFFFFFFFFFF.
      std::vector<uint64_t> args(params.begin(), params.end());
      QC_ASSIGN_OR_RETURN(lexec::Value v, vm_->ExecCode(it->second.index, args));
      switch (v.type) {
        case 0:
          return int64_t{0};
        case wasm::ValueTypeI32:
        case wasm::ValueTypeF32:
          // Widened with zeros, not with the sign: an i32 result of -1 comes back as 4294967295.
          return static_cast<int64_t>(v.bits & 0xFFFFFFFFu);
        case wasm::ValueTypeI64:
        case wasm::ValueTypeF64:
          return static_cast<int64_t>(v.bits);
        default:
          return Status::Coded(
              kErrBadType, "bad type: " + std::to_string(v.bits) + ":" + std::to_string(v.type));
      }
    });
  }
  int64_t GasUsed() const override { return vm_ ? vm_->GasUsed : gas_after_release_; }
  void ChargeGas(int64_t amount) override {
    if (!vm_ || amount <= 0) return;
    int64_t used = 0;
    // Reaching the limit exactly is allowed. With a limit of 100 and 90 used, a charge of 10 gives
    // 100, while 11 traps and the count stays 90. A sum that overflows 64 bits counts as past the
    // limit.
    if (__builtin_add_overflow(vm_->GasUsed, amount, &used) || used > gas_limit_) {
      ThrowError(Status(lexec::kErrOutOfGas));
    }
    vm_->GasUsed = used;
  }
  const std::any* GetUserData(std::string_view key) const override {
    auto it = user_.find(key);
    // The pointer leads into the map, so it is dead once Release clears the user data.
    return it == user_.end() ? nullptr : &it->second;
  }
  std::optional<std::span<uint8_t>> Memory() override {
    const wasm::Module& m = *code_->module;
    if (!vm_ || !m.memory || m.memory->entries.empty()) return std::nullopt;
    return vm_->Memory();
  }
  void Release() override {
    if (!vm_) return;
    // The count must be saved before the VM goes, since GasUsed reads it from here afterwards. A
    // second Release, such as the destructor's, returns above and leaves it alone.
    gas_after_release_ = vm_->GasUsed;
    (void)vm_->Close();
    vm_.reset();
    user_.clear();
  }
  void ResetGasUsed() override {
    if (vm_) vm_->GasUsed = 0;
  }
  void SetUserData(std::string key, std::any value) override {
    user_[std::move(key)] = std::move(value);
  }
  uint32_t StaticTop() const override { return vm_ ? static_cast<uint32_t>(vm_->StaticTop) : 0; }

 private:
  std::shared_ptr<const Shared> code_;  // keeps the module alive while the VM runs
  std::unique_ptr<lexec::VM> vm_;
  std::map<std::string, std::any, std::less<>> user_;
  int64_t gas_after_release_ = 0;
  const int64_t gas_limit_;
};

class InterpCode : public Code {
 public:
  explicit InterpCode(std::shared_ptr<const Shared> s) : shared_(std::move(s)) {}
  Result<std::unique_ptr<Context>> NewContext(const ContextConfig& cfg) override {
    return CaptureTrap<std::unique_ptr<Context>>([&]() -> Result<std::unique_ptr<Context>> {
      std::vector<lexec::VMOption> opts = {
          lexec::WithLazyCompile(true), lexec::WithGasMapper(DefaultGasMapper()),
          lexec::WithGasLimit(cfg.gas_limit), lexec::WithCacheStore(shared_->funcs.get())};
      // The default time point means no deadline, so the option is left out.
      if (cfg.deadline != std::chrono::steady_clock::time_point{}) {
        opts.push_back(lexec::WithDeadline(cfg.deadline));
      }
      if (cfg.memory_limit >= 0) {
        // Division rounds down: 200000 bytes give 3 pages, and anything under 65536 gives 0. The
        // cap at the engine's limit is applied before the narrowing cast.
        const int64_t pages =
            std::min<int64_t>(cfg.memory_limit / 65536, lexec::kDefaultMemoryPageLimit);
        opts.push_back(lexec::WithMemoryPageLimit(static_cast<uint32_t>(pages)));
      }
      QC_ASSIGN_OR_RETURN(std::unique_ptr<lexec::VM> vm,
                          lexec::VM::NewVM(shared_->module.get(), std::move(opts)));
      // The context takes its own reference to Shared, because the VM holds only raw pointers to
      // the module and the function store. It may therefore outlive this InterpCode.
      return std::unique_ptr<Context>(new LorvicContext(shared_, std::move(vm), cfg.gas_limit));
    });
  }
  // Nothing to free here: contexts may still be using the shared module, which goes with its last
  // owner.
  void Release() override {}

 private:
  std::shared_ptr<const Shared> shared_;
};

}  // namespace

Result<std::shared_ptr<Code>> NewInterpCode(std::string_view bytes,
                                            std::shared_ptr<const Resolver> resolver) {
  return CaptureTrap<std::shared_ptr<Code>>([&]() -> Result<std::shared_ptr<Code>> {
    auto shared = std::make_shared<Shared>();
    shared->resolver = resolver;
    Shared* s = shared.get();
    wasm::ResolveModuleFunc cb = [s](const std::string& name,
                                     const wasm::Module* importer) -> Result<const wasm::Module*> {
      QC_ASSIGN_OR_RETURN(auto m, MakeImportModule(*s->resolver, name, *importer));
      // Stored before its address is handed to the engine. The vector holds pointers, so its
      // growth doesn't move providers given out earlier.
      s->imports.push_back(std::move(m));
      return static_cast<const wasm::Module*>(s->imports.back().get());
    };
    // Reads the caller's bytes in place, so they must stay valid while the module loads.
    lorvic::wasm::internal::readpos::BytesReader r(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    QC_ASSIGN_OR_RETURN(shared->module, wasm::LoadModule(r, cb));
    // Created before the code is returned, as NewContext passes its raw pointer to each VM.
    shared->funcs = std::make_unique<CodeFuncStore>();
    return std::shared_ptr<Code>(std::make_shared<InterpCode>(std::move(shared)));
  });
}

}  // namespace qchain::qvm::exec
