/*
 * Holds what contract engines and host functions share: traps, import lookup, host calls, checked
 * access to contract memory and gas for host work. Host code fails by throwing a TrapException;
 * CaptureTrapStatus, or an engine's own handler, catches it and TrapError makes it a Status. Codec
 * works on a span of the context's memory taken when NewCodec is called, and out-of-range
 * addresses leave it as traps.
 */
#include "bcs/contract/qvm/exec/exec.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qchain::qvm::exec {

Status ErrFuncNotFound(std::string_view name) {
  return Status::Coded(kErrFuncNotFound, std::string(name) + " not found");
}

Trap Trap::String(std::string reason) {
  Trap t;
  t.text_ = std::move(reason);
  return t;
}

// Keeps the original status as the cause besides copying its message, because Reason yields only
// the text.
Trap Trap::FromError(const Status& err) {
  Trap t = String(err.message());
  t.cause_ = err;
  return t;
}

Trap Trap::InvalidAddress(uint32_t addr) {
  Trap t;
  t.kind_ = Kind::kInvalidAddress;
  t.addr_ = addr;
  return t;
}

Trap Trap::SymbolNotFound(std::string module, std::string name) {
  Trap t;
  t.kind_ = Kind::kSymbolNotFound;
  t.module_ = std::move(module);
  t.name_ = std::move(name);
  return t;
}

// Built from SymbolNotFound since both kinds carry the same two names; only the kind, and with it
// the wording, changes.
Trap Trap::FuncSignatureNotMatch(std::string module, std::string name) {
  Trap t = SymbolNotFound(std::move(module), std::move(name));
  t.kind_ = Kind::kFuncSignatureNotMatch;
  return t;
}

std::string Trap::Reason() const {
  switch (kind_) {
    case Kind::kString:
      return text_;
    case Kind::kInvalidAddress: {
      // The longest text is 18 characters, 8 hex digits and the terminator, 27 bytes in all.
      char buf[32];
      std::snprintf(buf, sizeof buf, "invalid address:0x%x", addr_);
      return buf;
    }
    case Kind::kSymbolNotFound:
      return module_ + "." + name_ + " can't be resolved";
    case Kind::kFuncSignatureNotMatch:
      return module_ + "." + name_ + " not match with host signature";
  }
  return text_;
}

void Throw(Trap t) { throw TrapException{std::move(t)}; }
void ThrowMessage(std::string msg) { Throw(Trap::String(std::move(msg))); }
void ThrowError(const Status& err) { Throw(Trap::FromError(err)); }

Status TrapError(const Trap& t) { return Status::Coded(kErrTrap, "trap error:" + t.Reason()); }

// Runs body and lets no exception out. A trap keeps its own error code, while other exceptions are
// reported as runtime errors, so callers can tell a contract's trap from a failure in the host.
Status CaptureTrapStatus(const std::function<Status()>& body) {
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

std::pair<uint32_t, bool> ApplyFuncCall(Context& ctx, const HostFunc& f,
                                        std::span<const uint32_t> params) {
  // The parameter count must equal the arity exactly. False means the function was not run, and
  // the caller makes that a signature error.
  if (!f.fn || static_cast<size_t>(f.arity) != params.size()) return {0, false};
  return {f.fn(ctx, params.data()), true};
}

namespace {
std::string Key(std::string_view module, std::string_view name) {
  std::string k;
  k.reserve(module.size() + name.size() + 1);
  k.append(module).push_back('.');
  k.append(name);
  return k;
}
}  // namespace

std::optional<HostFunc> MapResolver::ResolveFunc(std::string_view module,
                                                 std::string_view name) const {
  auto it = entries_.find(Key(module, name));
  if (it == entries_.end()) return std::nullopt;
  // Functions and globals share one map, so a name bound to the other sort counts as unresolved
  // here.
  if (const HostFunc* f = std::get_if<HostFunc>(&it->second)) return *f;
  return std::nullopt;
}

std::optional<int64_t> MapResolver::ResolveGlobal(std::string_view module,
                                                  std::string_view name) const {
  auto it = entries_.find(Key(module, name));
  if (it == entries_.end()) return std::nullopt;
  if (const int64_t* v = std::get_if<int64_t>(&it->second)) return *v;
  return std::nullopt;
}

std::optional<HostFunc> MultiResolver::ResolveFunc(std::string_view module,
                                                   std::string_view name) const {
  // Members are asked in order and the first answer wins, so an earlier resolver hides the same
  // name in a later one.
  for (const auto& r : members_) {
    if (auto f = r->ResolveFunc(module, name)) return f;
  }
  return std::nullopt;
}

std::optional<int64_t> MultiResolver::ResolveGlobal(std::string_view module,
                                                    std::string_view name) const {
  for (const auto& r : members_) {
    if (auto v = r->ResolveGlobal(module, name)) return v;
  }
  return std::nullopt;
}

// Adds in 64 bits so the end can't wrap: 0xFFFFFFFC + 8 is 0x100000004 and is refused. The end
// must be strictly below the memory size, so with 65536 bytes a 4-byte access at 65531 passes and
// one at 65532 traps. The trap reports the end, cut to 32 bits, not the start.
void Codec::Check(uint32_t addr, uint64_t n) const {
  uint64_t end = uint64_t{addr} + n;
  if (end > 0xFFFFFFFFull || end >= mem_.size()) {
    Throw(Trap::InvalidAddress(static_cast<uint32_t>(end)));
  }
}

uint32_t Codec::Uint32(uint32_t addr) const {
  Check(addr, 4);
  uint32_t v;
  // Copied with memcpy because a contract address need not be aligned. The bytes are taken in the
  // host's own order.
  std::memcpy(&v, mem_.data() + addr, 4);
  return v;
}

void Codec::SetUint32(uint32_t addr, uint32_t val) {
  Check(addr, 4);
  std::memcpy(mem_.data() + addr, &val, 4);
}

uint64_t Codec::Uint64(uint32_t addr) const {
  Check(addr, 8);
  uint64_t v;
  std::memcpy(&v, mem_.data() + addr, 8);
  return v;
}

void Codec::SetUint64(uint32_t addr, uint64_t val) {
  Check(addr, 8);
  std::memcpy(mem_.data() + addr, &val, 8);
}

// Returns a view of contract memory, not a copy: writes through it reach the contract, and it must
// not outlive the memory. String makes a copy instead.
std::span<uint8_t> Codec::Bytes(uint32_t addr, uint32_t length) const {
  Check(addr, length);
  return mem_.subspan(addr, length);
}

std::string Codec::String(uint32_t addr, uint32_t length) const {
  auto b = Bytes(addr, length);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Address 0 is treated as a null pointer and traps. Without a terminator the string runs to the
// end of memory, so at 65530 of 65536 bytes it has at most 6 characters.
std::string Codec::CString(uint32_t addr) const {
  if (addr == 0 || addr >= mem_.size()) Throw(Trap::InvalidAddress(addr));
  const char* p = reinterpret_cast<const char*>(mem_.data() + addr);
  size_t max = mem_.size() - addr;
  const void* z = std::memchr(p, 0, max);
  size_t n = z ? static_cast<size_t>(static_cast<const char*>(z) - p) : max;
  return std::string(p, n);
}

// Reads a data pointer at sp and a length at sp + 8, each stored in 8 bytes, and keeps the low 32
// bits of both. The first read has already checked sp + 8, so the second address can't wrap.
std::span<uint8_t> Codec::GoBytes(uint32_t sp) const {
  uint32_t data = static_cast<uint32_t>(Uint64(sp));
  uint32_t len = static_cast<uint32_t>(Uint64(sp + 8));
  return Bytes(data, len);
}

std::string Codec::GoString(uint32_t sp) const {
  auto b = GoBytes(sp);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

Codec NewCodec(Context& ctx) {
  auto m = ctx.Memory();
  // A context without memory is an error of the call, so it ends as a trap and no Codec is made.
  if (!m) ThrowMessage(kTrapNilMemory);
  return Codec(*m);
}

void ChargeHostWork(Context& ctx, uint64_t bytes, int64_t fixed) {
  // Bytes come from 32-bit lengths, so the product cannot pass 2^63; the sum is checked.
  int64_t amount = 0;
  // Divides the limit instead of multiplying first, so the product on the next line is known to
  // fit before it is computed.
  if (bytes > static_cast<uint64_t>(INT64_MAX / kHostGasPerByte) ||
      __builtin_add_overflow(static_cast<int64_t>(bytes) * kHostGasPerByte, fixed, &amount)) {
    // An amount too large to hold is charged as the maximum. Wrapped to a negative number, it
    // would be ignored by a ChargeGas that skips amounts of zero or less.
    amount = INT64_MAX;
  }
  ctx.ChargeGas(amount);
}

}  // namespace qchain::qvm::exec
