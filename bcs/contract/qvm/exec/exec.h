// The execution layer every WebAssembly contract runtime shares: a module loaded once as a
// Code, one Context per call made from it, Resolvers that supply host functions and globals,
// Traps that stop a running contract, and the Codec host functions reach contract memory by.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/utils/status.h"

namespace qchain::qvm::exec {

inline constexpr ErrorCode kErrTrap{"trap error"};
inline constexpr ErrorCode kErrFuncNotFound{"export not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrImportNotFound{"import not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrBadFunctionType{"bad function type"};
inline constexpr ErrorCode kErrBadType{"bad type"};
inline constexpr ErrorCode kErrRuntime{"runtime failure"};

// The error of an export that does not exist: "<name> not found".
Status ErrFuncNotFound(std::string_view name);

struct ContextConfig {
  int64_t gas_limit = 0;  // the most gas one context may consume
  // The most bytes of linear memory, rounded down to whole pages; negative for the engine's
  // own limit. Everything a host function copies out of memory is bounded by it.
  int64_t memory_limit = -1;
  // A wall-clock bound on the context's runs, for pre-execution only; none when zero.
  std::chrono::steady_clock::time_point deadline{};
};

// What stops a running contract. Made by value; thrown by Throw.
class Trap {
 public:
  enum class Kind { kString, kInvalidAddress, kSymbolNotFound, kFuncSignatureNotMatch };

  static Trap String(std::string reason);
  // The trap made from an error keeps the error, so that an exhausted gas limit inside a nested
  // call stays the engine's own out-of-gas failure.
  static Trap FromError(const Status& err);
  static Trap InvalidAddress(uint32_t addr);
  static Trap SymbolNotFound(std::string module, std::string name);
  static Trap FuncSignatureNotMatch(std::string module, std::string name);

  std::string Reason() const;
  Kind kind() const { return kind_; }
  uint32_t address() const { return addr_; }
  const Status& cause() const { return cause_; }

 private:
  Kind kind_ = Kind::kString;
  std::string text_;
  uint32_t addr_ = 0;
  std::string module_, name_;
  Status cause_;
};

// Reason texts of the predefined traps.
inline constexpr char kTrapOOB[] = "memory access out of bound";
inline constexpr char kTrapIntOverflow[] = "integer overflow on divide or truncation";
inline constexpr char kTrapDivByZero[] = "integer divide by zero";
inline constexpr char kTrapInvalidConvert[] = "conversion from NaN to integer";
inline constexpr char kTrapUnreachable[] = "unreachable instruction executed";
inline constexpr char kTrapInvalidIndirectCall[] = "invalid call_indirect";
inline constexpr char kTrapCallStackExhaustion[] = "call stack exhausted";
inline constexpr char kTrapGasExhaustion[] = "run out of gas limit";
inline constexpr char kTrapInvalidArgument[] = "invalid function argument";
inline constexpr char kTrapNilMemory[] = "code has no memory";

// The in-flight form of a trap; caught by CaptureTrap at every entry point of this layer and by
// the host adapters, never beyond them.
struct TrapException {
  Trap trap;
};

[[noreturn]] void Throw(Trap t);
[[noreturn]] void ThrowMessage(std::string msg);
[[noreturn]] void ThrowError(const Status& err);
// "trap error:<reason>".
Status TrapError(const Trap& t);

// Runs `body`; a trap it raises becomes its error (TrapError), any other failure an error with
// the failure's own text. Nothing escapes.
template <typename T>
Result<T> CaptureTrap(const std::function<Result<T>()>& body);
Status CaptureTrapStatus(const std::function<Status()>& body);

class Context;

// A host function: the calling context and `arity` unsigned 32-bit arguments in, one unsigned
// 32-bit value out. Addresses in contract memory are such values.
struct HostFunc {
  int arity = 0;
  std::function<uint32_t(Context&, const uint32_t*)> fn;
};

namespace internal {
template <typename F, size_t... I>
HostFunc MakeHost(F f, std::index_sequence<I...>) {
  return HostFunc{static_cast<int>(sizeof...(I)),
                  [f](Context& c, const uint32_t* a) -> uint32_t { return f(c, a[I]...); }};
}
}  // namespace internal

// A host function of N arguments from a callable (Context&, uint32_t x N) -> uint32_t.
template <size_t N, typename F>
HostFunc Host(F f) {
  return internal::MakeHost(std::move(f), std::make_index_sequence<N>());
}

// Calls `f` when it takes exactly as many arguments as `params` holds; else (0, false) and
// `f` is not called.
std::pair<uint32_t, bool> ApplyFuncCall(Context& ctx, const HostFunc& f,
                                        std::span<const uint32_t> params);

// Supplies a module's imports. Built before use and only read afterwards: safe to share.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual std::optional<HostFunc> ResolveFunc(std::string_view module,
                                              std::string_view name) const = 0;
  virtual std::optional<int64_t> ResolveGlobal(std::string_view module,
                                               std::string_view name) const = 0;
};

// Entries keyed "<module>.<name>": a host function, or a 64-bit integer global (for f32 and f64
// globals the IEEE bit pattern).
class MapResolver : public Resolver {
 public:
  using Value = std::variant<HostFunc, int64_t>;
  MapResolver() = default;
  explicit MapResolver(std::map<std::string, Value, std::less<>> entries)
      : entries_(std::move(entries)) {}
  std::optional<HostFunc> ResolveFunc(std::string_view module,
                                      std::string_view name) const override;
  std::optional<int64_t> ResolveGlobal(std::string_view module,
                                       std::string_view name) const override;

 private:
  std::map<std::string, Value, std::less<>> entries_;
};

// Asks its members in order; the first that knows a name answers.
class MultiResolver : public Resolver {
 public:
  explicit MultiResolver(std::vector<std::shared_ptr<const Resolver>> members)
      : members_(std::move(members)) {}
  std::optional<HostFunc> ResolveFunc(std::string_view module,
                                      std::string_view name) const override;
  std::optional<int64_t> ResolveGlobal(std::string_view module,
                                       std::string_view name) const override;

 private:
  std::vector<std::shared_ptr<const Resolver>> members_;
};

// One contract call's instance of a code: its own memory, gas counter and user data. Used by
// one thread at a time.
class Context {
 public:
  virtual ~Context() = default;
  // Runs export `name`; the result is its return value widened to 64 bits, 0 for none.
  virtual Result<int64_t> Exec(std::string_view name, const std::vector<int64_t>& params) = 0;
  virtual int64_t GasUsed() const = 0;
  // Adds `amount` (at least 0) to the gas used, for work done outside the contract's own
  // instructions; raises the out-of-gas trap, leaving the count as it was, when the sum would
  // pass the context's limit.
  virtual void ChargeGas(int64_t amount) = 0;
  virtual const std::any* GetUserData(std::string_view key) const = 0;
  // The whole current linear memory; nothing when the module has none. A view is valid until
  // contract code runs again (it may grow the memory).
  virtual std::optional<std::span<uint8_t>> Memory() = 0;
  virtual void Release() = 0;
  virtual void ResetGasUsed() = 0;
  virtual void SetUserData(std::string key, std::any value) = 0;
  // The end of the module's static data.
  virtual uint32_t StaticTop() const = 0;
};

// Host work is charged on top of the call instruction's price: each byte a host function reads
// from or writes to contract memory, or hands to or takes from the chain, and a fixed price for
// each signature verification, so that a call's gas grows with the work it makes the node do.
inline constexpr int64_t kHostGasPerByte = 1;
inline constexpr int64_t kHostGasSignatureCheck = 10000;
// Charges `bytes` bytes of host work plus `fixed` to `ctx` (ChargeGas).
void ChargeHostWork(Context& ctx, uint64_t bytes, int64_t fixed = 0);

// A loaded module. Every context made from it keeps it alive.
class Code {
 public:
  virtual ~Code() = default;
  virtual Result<std::unique_ptr<Context>> NewContext(const ContextConfig& cfg) = 0;
  virtual void Release() = 0;
};

// A bounded view of a context's memory. Every access of n bytes at addr needs addr + n, computed
// without wrap-around, strictly below the memory size; otherwise it raises the invalid-address
// trap naming the end (modulo 2^32). Integers are little-endian.
class Codec {
 public:
  explicit Codec(std::span<uint8_t> mem) : mem_(mem) {}
  uint32_t Uint32(uint32_t addr) const;
  void SetUint32(uint32_t addr, uint32_t val);
  uint64_t Uint64(uint32_t addr) const;
  void SetUint64(uint32_t addr, uint64_t val);
  std::span<uint8_t> Bytes(uint32_t addr, uint32_t length) const;
  std::string String(uint32_t addr, uint32_t length) const;
  // From addr to the first zero byte or the end of memory. Address 0, or one at or past the
  // end, raises the invalid-address trap naming it.
  std::string CString(uint32_t addr) const;
  // The (address, length) pair of a Go slice or string at sp and sp + 8.
  std::span<uint8_t> GoBytes(uint32_t sp) const;
  std::string GoString(uint32_t sp) const;
  size_t size() const { return mem_.size(); }

 private:
  void Check(uint32_t addr, uint64_t n) const;
  std::span<uint8_t> mem_;
};

// A codec over the context's memory; raises the no-memory trap when it has none.
Codec NewCodec(Context& ctx);

template <typename T>
Result<T> CaptureTrap(const std::function<Result<T>()>& body) {
  try {
    return body();
  } catch (const TrapException& t) {
    return TrapError(t.trap);
  } catch (const std::exception& e) {
    return Status::Coded(kErrRuntime, e.what());
  } catch (...) {
    return Status::Coded(kErrRuntime, "unknown failure");
  }
}

}  // namespace qchain::qvm::exec
