/*
 * Runs contract code from a compiled shared library through the C runtime, behind the Code and
 * Context interfaces. NewAOTCode opens the library and hands the runtime a token; the runtime
 * passes that token back to the static callbacks, which use it to find the resolver and the table
 * of host functions. A context made from the code owns one runtime instance and calls exports by
 * their C names. A failure in a host callback is parked in a thread-local and signalled to the
 * runtime, and the entry point that started the run then turns it into a Status.
 */
#include "bcs/contract/qvm/exec/aot.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "bcs/contract/qvm/exec/runtime/runtime.h"
#include "bcs/contract/qvm/pointer/pointer.h"
#include "lorvic/exec/errors.h"

namespace qchain::qvm::exec {
namespace {

// Engine page cap of a memory: 64 MiB.
constexpr uint32_t kDefaultPageLimit = 1024;

// One resolved import. Both names are kept so that a signature mismatch found at call time can
// still say which import it was.
struct ImportFunc {
  std::string module, name;
  HostFunc body;
};

// What the runtime's callbacks reach through the code's token.
struct ResolverBridge {
  std::shared_ptr<const Resolver> resolver;
  // Maps "module.name" to its index in funcs, so an import asked for twice gets the same handle
  // and is resolved once.
  std::map<std::string, uintptr_t, std::less<>> funcmap;
  std::vector<ImportFunc> funcs{ImportFunc{}};  // handles start at 1
};

// A trap a host callback met, taken by the entry point once the runtime is back.
thread_local std::optional<Trap> pending_trap;

// Stores the trap before signalling, because the runtime's own record holds no Trap object and
// LastTrap has to find it here. The callbacks carry on after this call and return a filler 0 or
// null.
void HostTrap(Trap t) {
  pending_trap = std::move(t);
  qvm_host_trap();
}

// Turns the token back into the bridge, or null if the token is unknown or holds another type. The
// shared pointer is returned by value, so the bridge stays alive for the whole callback.
std::shared_ptr<ResolverBridge> BridgeOf(void* env) {
  auto v = pointer::Restore(reinterpret_cast<uintptr_t>(env));
  if (!v) return nullptr;
  if (auto* b = std::any_cast<std::shared_ptr<ResolverBridge>>(&*v)) return *b;
  return nullptr;
}

// The trap that ended a run of the runtime's entry point.
Trap LastTrap() {
  const qvm_trap_info_t* t = qvm_last_trap();
  switch (t->code) {
    case QVM_TRAP_HOST: {
      // The optional stays engaged after its value is moved out, so the reset below is needed to
      // keep an emptied trap from being reported for a later host trap.
      Trap got = pending_trap ? std::move(*pending_trap) : Trap::String("host trap");
      pending_trap.reset();
      return got;
    }
    case QVM_TRAP_TEXT:
      return Trap::String(t->text);
    case WASM_RT_TRAP_OOB:
      return Trap::String(kTrapOOB);
    case WASM_RT_TRAP_INT_OVERFLOW:
      return Trap::String(kTrapIntOverflow);
    case WASM_RT_TRAP_DIV_BY_ZERO:
      return Trap::String(kTrapDivByZero);
    case WASM_RT_TRAP_INVALID_CONVERSION:
      return Trap::String(kTrapInvalidConvert);
    case WASM_RT_TRAP_UNREACHABLE:
      return Trap::String(kTrapUnreachable);
    case WASM_RT_TRAP_CALL_INDIRECT:
      return Trap::String(kTrapInvalidIndirectCall);
    case WASM_RT_TRAP_EXHAUSTION:
      return Trap::String(kTrapCallStackExhaustion);
    case WASM_RT_TRAP_GAS_EXHAUSTION:
      return Trap::String(kTrapGasExhaustion);
    case WASM_RT_TRAP_INVALID_ARGUMENT:
      return Trap::String(kTrapInvalidArgument);
    default:
      return Trap::String("trap code " + std::to_string(t->code));
  }
}

class AOTCode;

class AOTContext;

// The runtime's record with the context it belongs to right behind it: the record pointer the
// runtime hands to host calls leads back to the context.
struct RuntimeRecord {
  qvm_context_t rt{};
  AOTContext* self = nullptr;
};
// Standard layout is what makes a pointer to the first member, rt, convertible to a pointer to the
// whole record. From relies on it, so rt has to stay the first member.
static_assert(std::is_standard_layout_v<RuntimeRecord>);

class AOTContext : public Context {
 public:
  AOTContext(std::shared_ptr<AOTCode> code, const ContextConfig& cfg)
      : cfg_(cfg), code_(std::move(code)) {
    // The record points back at this object, so a context must keep its address for life;
    // NewContext holds it behind a unique_ptr.
    record_.self = this;
  }
  static AOTContext* From(qvm_context_t* rt) { return reinterpret_cast<RuntimeRecord*>(rt)->self; }
  ~AOTContext() override { Release(); }

  Status Init();
  // The error of a run that ended in a trap: the wall-clock bound's own, or the trap's.
  static Status RunError() {
    // The deadline is tested first because LastTrap has no case for it and would report it as a
    // numbered trap code.
    if (qvm_last_trap()->code == QVM_TRAP_DEADLINE) {
      return Status(lorvic::exec::kErrDeadlineExceeded);
    }
    return TrapError(LastTrap());
  }

  // Calls the export under its C name: "_my_name" is looked up as "export__my_name". A missing
  // export is reported under the name the caller gave, not the legalized one.
  Result<int64_t> Exec(std::string_view name, const std::vector<int64_t>& params) override {
    if (rt_.module_handle == nullptr) return Status::Coded(kErrRuntime, "context released");
    const std::string entry = "export_" + LegalizeName(name);
    // The export receives a writable argument array, so it gets a copy and the caller's vector
    // stays as it was.
    std::vector<int64_t> args(params);
    int64_t ret = 0;
    const uint32_t r = qvm_call(&rt_, entry.c_str(), args.empty() ? nullptr : args.data(),
                                static_cast<int64_t>(args.size()), &ret);
    if (r == QVM_MISSING) return ErrFuncNotFound(name);
    if (r == QVM_TRAPPED) return RunError();
    return ret;
  }
  int64_t GasUsed() const override {
    if (rt_.module_handle == nullptr) return gas_after_release_;
    return static_cast<int64_t>(qvm_gas_used(const_cast<qvm_context_t*>(&rt_)));
  }
  const std::any* GetUserData(std::string_view key) const override {
    auto it = user_.find(key);
    return it == user_.end() ? nullptr : &it->second;
  }
  // No memory record gives nullopt, while a record without data gives an empty span. The length is
  // taken from the current page count, so a span fetched before the memory grew is too short and
  // should be fetched again.
  std::optional<std::span<uint8_t>> Memory() override {
    if (rt_.mem == nullptr) return std::nullopt;
    const size_t len = size_t{rt_.mem->pages} * 65536;
    if (rt_.mem->data == nullptr) return std::span<uint8_t>();
    return std::span<uint8_t>(rt_.mem->data, len);
  }
  void Release() override {
    // Gas is read before the instance goes, so GasUsed can still answer after release.
    if (rt_.module_handle != nullptr) gas_after_release_ = GasUsed();
    // Either field being set means there is something to give back, which also covers a context
    // whose Init stopped partway.
    if (rt_.code != nullptr || rt_.module_handle != nullptr) qvm_release_context(&rt_);
    user_.clear();
  }
  void ResetGasUsed() override {
    if (rt_.module_handle != nullptr) qvm_reset_gas_used(&rt_);
  }
  void ChargeGas(int64_t amount) override {
    // Zero and negative amounts are ignored, so a charge can't lower the gas already used.
    if (rt_.module_handle == nullptr || amount <= 0) return;
    // The same failure as the compiled code's own gas check.
    if (qvm_charge_gas(&rt_, amount) != 0) Throw(Trap::String(kTrapGasExhaustion));
  }
  void SetUserData(std::string key, std::any value) override {
    user_[std::move(key)] = std::move(value);
  }
  uint32_t StaticTop() const override {
    return rt_.module_handle ? qvm_mem_static_top(const_cast<qvm_context_t*>(&rt_)) : 0;
  }

 private:
  ContextConfig cfg_;
  std::map<std::string, std::any, std::less<>> user_;
  std::shared_ptr<AOTCode> code_;  // outlives the instance
  int64_t gas_after_release_ = 0;
  RuntimeRecord record_;
  qvm_context_t& rt_ = record_.rt;
};

// NewContext calls shared_from_this, so an object of this class must be owned by a shared_ptr, as
// NewAOTCode arranges.
class AOTCode : public Code, public std::enable_shared_from_this<AOTCode> {
 public:
  ~AOTCode() override { Release(); }

  Status Open(const std::string& path, std::shared_ptr<const Resolver> resolver) {
    auto bridge = std::make_shared<ResolverBridge>();
    bridge->resolver = std::move(resolver);
    // Saved as a shared_ptr to ResolverBridge, the exact type BridgeOf casts to; saving any other
    // type would make each callback see no bridge.
    token_ = pointer::Save(bridge);
    qvm_resolver_t r{};
    r.env = reinterpret_cast<void*>(token_);
    r.resolve_func = &ResolveFunc;
    r.resolve_global = &ResolveGlobal;
    r.call_func = &CallFunc;
    code_ = qvm_new_code(path.c_str(), r);
    if (code_ == nullptr) return Status::Coded(kErrRuntime, "open module " + path + " error");
    // Imports are resolved while the library is being loaded, so the token and callbacks must be
    // in place before this. A failed import shows up here as a trap.
    if (qvm_init_code(code_) != QVM_OK) return TrapError(LastTrap());
    return Status::OK();
  }

  Result<std::unique_ptr<Context>> NewContext(const ContextConfig& cfg) override {
    if (code_ == nullptr) return Status::Coded(kErrRuntime, "code released");
    auto ctx = std::make_unique<AOTContext>(shared_from_this(), cfg);
    // If Init fails, ctx is destroyed on return and its destructor releases whatever the runtime
    // had set up.
    QC_RETURN_IF_ERROR(ctx->Init());
    return std::unique_ptr<Context>(std::move(ctx));
  }

  void Release() override {
    // The runtime's code goes before the token, so the token it was given stays valid for as long
    // as the runtime holds it. Clearing both fields makes a second Release do nothing.
    if (code_ != nullptr) qvm_release_code(code_);
    code_ = nullptr;
    if (token_ != 0) pointer::Delete(token_);
    token_ = 0;
  }

  qvm_code_t* code() const { return code_; }

 private:
  // Returns the import's index in funcs, dressed as a pointer. With only the placeholder in the
  // table, "env.host" is pushed as the second element and gets handle 1. Null is left to mean
  // failure and comes with a recorded trap.
  static wasm_rt_func_handle_t ResolveFunc(void* env, const char* module, const char* name) {
    // The caller is C code, which an exception must not unwind through, so failures leave as a
    // trap and a filler result.
    try {
      auto b = BridgeOf(env);
      if (b == nullptr) {
        HostTrap(Trap::SymbolNotFound(module, name));
        return nullptr;
      }
      std::string key = std::string(module) + "." + name;
      if (auto it = b->funcmap.find(key); it != b->funcmap.end()) {
        return reinterpret_cast<wasm_rt_func_handle_t>(it->second);
      }
      std::optional<HostFunc> f;
      if (b->resolver) f = b->resolver->ResolveFunc(module, name);
      if (!f) {
        HostTrap(Trap::SymbolNotFound(module, name));
        return nullptr;
      }
      b->funcs.push_back(ImportFunc{module, name, std::move(*f)});
      const uintptr_t h = b->funcs.size() - 1;
      b->funcmap.emplace(std::move(key), h);
      return reinterpret_cast<wasm_rt_func_handle_t>(h);
    } catch (const std::exception& e) {
      HostTrap(Trap::String(e.what()));
      return nullptr;
    }
  }

  // Returns the global's value directly. Since 0 is also a valid value, a failure is told apart by
  // the recorded trap and not by the result.
  static int64_t ResolveGlobal(void* env, const char* module, const char* name) {
    try {
      auto b = BridgeOf(env);
      std::optional<int64_t> v;
      if (b && b->resolver) v = b->resolver->ResolveGlobal(module, name);
      if (!v) {
        HostTrap(Trap::SymbolNotFound(module, name));
        return 0;
      }
      return *v;
    } catch (const std::exception& e) {
      HostTrap(Trap::String(e.what()));
      return 0;
    }
  }

  // Host functions run here, inside try/catch: a trap they raise is handed back to the runtime,
  // which ends the run from C once this frame is gone.
  static uint32_t CallFunc(void* env, wasm_rt_func_handle_t func, qvm_context_t* rt,
                           uint32_t* params, uint32_t count) {
    try {
      auto b = BridgeOf(env);
      const uintptr_t h = reinterpret_cast<uintptr_t>(func);
      // The handle comes back from compiled code, so it is checked against the table; 0 is the
      // placeholder entry and is refused too.
      if (b == nullptr || h < 1 || h >= b->funcs.size()) {
        HostTrap(Trap::String("bad func idx " + std::to_string(h)));
        return 0;
      }
      const ImportFunc& f = b->funcs[h];
      AOTContext* ctx = AOTContext::From(rt);
      auto [r, called] = ApplyFuncCall(*ctx, f.body, std::span<const uint32_t>(params, count));
      if (!called) {
        HostTrap(Trap::FuncSignatureNotMatch(f.module, f.name));
        return 0;
      }
      // The value of a host function is one 32-bit word, passed back unchanged.
      return r;
    } catch (const TrapException& t) {
      HostTrap(t.trap);
    } catch (const std::exception& e) {
      HostTrap(Trap::String(e.what()));
    } catch (...) {
      HostTrap(Trap::String("unknown failure"));
    }
    return 0;
  }

  qvm_code_t* code_ = nullptr;
  uintptr_t token_ = 0;
};

Status AOTContext::Init() {
  const int r = qvm_init_context(&rt_, code_->code(), static_cast<uint64_t>(cfg_.gas_limit),
                                 MemoryPageLimit(cfg_));
  // A memory larger than the page cap is refused during this step, so it fails the context before
  // any contract code runs.
  if (r != QVM_OK) return TrapError(LastTrap());
  // A default time point means no deadline. One that is set is raised to at least 1, so it can't
  // equal the zero the record starts with. It is stored before the start function, which is
  // therefore bound by it as well.
  if (cfg_.deadline != std::chrono::steady_clock::time_point{}) {
    // libstdc++'s steady clock is CLOCK_MONOTONIC, the runtime's.
    rt_.deadline_ns = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.deadline.time_since_epoch())
               .count());
  }
  // The start function runs once the gas limit is in place.
  int64_t ignored = 0;
  const uint32_t s = qvm_call(&rt_, "qvm_start", nullptr, 0, &ignored);
  // Only a trap is an error here: a library without a start function yields QVM_MISSING and the
  // context is still good.
  if (s == QVM_TRAPPED) return RunError();
  return Status::OK();
}

}  // namespace

// Works byte by byte and keeps the length of a non-empty name: "a-b.c" becomes "a_b_c", and
// "9lives" becomes "_lives" because a leading digit is replaced, not prefixed. Different names can
// end up the same, such as "a-b" and "a_b".
std::string LegalizeName(std::string_view name) {
  if (name.empty()) return "_";
  std::string out(name);
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    const bool keep = letter(c) || (i > 0 && c >= '0' && c <= '9');
    if (!keep) out[i] = '_';
  }
  return out;
}

uint32_t MemoryPageLimit(const ContextConfig& cfg) {
  if (cfg.memory_limit < 0) return kDefaultPageLimit;
  // Rounds down to whole pages: 65536 bytes give 1 page, 100000 also give 1, and less than 65536
  // gives 0. The minimum is taken in 64 bits before narrowing, so a huge limit becomes 1024
  // instead of wrapping.
  return static_cast<uint32_t>(std::min<int64_t>(cfg.memory_limit / 65536, kDefaultPageLimit));
}

Result<std::shared_ptr<Code>> NewAOTCode(const std::string& path,
                                         std::shared_ptr<const Resolver> resolver) {
  static std::once_flag once;
  // The trap setup runs once per process, however many libraries are opened and from however many
  // threads.
  std::call_once(once, [] { init_go_trap(); });
  auto code = std::make_shared<AOTCode>();
  Status st = code->Open(path, std::move(resolver));
  if (!st.ok()) {
    code->Release();
    return st;
  }
  return std::shared_ptr<Code>(std::move(code));
}

}  // namespace qchain::qvm::exec
