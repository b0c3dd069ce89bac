/*
 * Builds one import table on first use and shares it between codes. Its entries are constants,
 * fixed answers, traps, or small host functions that work on the calling context's memory. Init
 * and Malloc go the other way and call the contract's own exports. Contract output runs from
 * Syscall146 through Write to the writer found in the context's user data, so the table itself
 * holds no per-call state.
 */
#include "bcs/contract/qvm/runtime/emscripten/emscripten.h"

#include <cstring>
#include <string>

namespace qchain::qvm::emscripten {
namespace {

using exec::Codec;
using exec::Context;
using exec::Host;
using exec::HostFunc;

// Answers 0 without a memory. The cap makes a full 4 GiB memory read as 4294967295, where a plain
// cast would wrap to 0.
uint32_t MemSize(Context& ctx) {
  auto m = ctx.Memory();
  return m ? static_cast<uint32_t>(std::min<size_t>(m->size(), 0xFFFFFFFFu)) : 0;
}

HostFunc Returns0(int arity) {
  return HostFunc{arity, [](Context&, const uint32_t*) -> uint32_t { return 0; }};
}
HostFunc Traps(int arity, std::string reason) {
  return HostFunc{arity,
                  [reason](Context&, const uint32_t*) -> uint32_t { exec::ThrowMessage(reason); }};
}
HostFunc NotImplemented(int arity, const char* name) {
  return Traps(arity, std::string(name) + " not implemented");
}

uint32_t MemcpyBig(Context& ctx, uint32_t dest, uint32_t src, uint32_t n) {
  Codec c = exec::NewCodec(ctx);
  // Both ranges are resolved before anything is charged or moved, so a bad address traps with
  // memory unchanged.
  auto d = c.Bytes(dest, n);
  auto s = c.Bytes(src, n);
  exec::ChargeHostWork(ctx, uint64_t{n} * 2);  // read and written
  if (n) std::memmove(d.data(), s.data(), n);
  return n;
}

// writev to standard output or standard error.
uint32_t Syscall146(Context& ctx, uint32_t /*which*/, uint32_t varargs) {
  // `varargs` points at three words: the descriptor, the address of the vector and its entry
  // count. Each entry is 8 bytes, an address and then a length.
  Codec c = exec::NewCodec(ctx);
  uint32_t fd = c.Uint32(varargs);
  uint32_t iov = c.Uint32(varargs + 4);
  uint32_t count = c.Uint32(varargs + 8);
  // This is -9 as a signed word, the way a Linux system call reports EBADF.
  if (fd != 1 && fd != 2) return 0xFFFFFFF7u;
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t at = iov + 8 * i;
    uint32_t base = c.Uint32(at);
    uint32_t len = c.Uint32(at + 4);
    auto b = c.Bytes(base, len);
    // The fixed 8 makes empty entries cost gas too, so a long vector of them is not free to walk.
    exec::ChargeHostWork(ctx, uint64_t{8} + len);  // the vector entry and its bytes
    Write(ctx, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    total += len;
  }
  return total;
}

std::shared_ptr<const exec::Resolver> Build() {
  std::map<std::string, exec::MapResolver::Value, std::less<>> m;
  m["env.___setErrNo"] = Returns0(1);
  m["env.abortOnCannotGrowMemory"] = Traps(1, "cannot grow memory");
  m["env.abortStackOverflow"] = Traps(1, "stack overflow");
  m["env.getTotalMemory"] = Host<0>([](Context& c) { return MemSize(c); });
  m["env.enlargeMemory"] = Returns0(0);
  m["env._emscripten_memcpy_big"] = Host<3>(MemcpyBig);
  m["env._emscripten_get_heap_size"] = Host<0>([](Context& c) { return MemSize(c); });
  m["env._emscripten_resize_heap"] = NotImplemented(1, "emscripten_resize_heap");
  m["env.abort"] = Traps(1, "abort");
  m["env._abort"] = Traps(0, "abort");
  m["env.___cxa_allocate_exception"] = Traps(1, "allocate exception");
  m["env.___cxa_throw"] = Traps(3, "throw");
  m["env.___cxa_pure_virtual"] = NotImplemented(0, "___cxa_pure_virtual");
  m["env.___syscall140"] = NotImplemented(2, "syscall140");
  m["env.___syscall146"] = Host<2>(Syscall146);
  m["env.___syscall54"] = Returns0(2);
  m["env.___syscall6"] = NotImplemented(2, "syscall6");
  m["env.___lock"] = Returns0(1);
  m["env.___unlock"] = Returns0(1);
  m["env._pthread_equal"] = Returns0(2);
  m["env._llvm_trap"] = Traps(0, "llvm trap called");
  m["env.___assert_fail"] = Traps(4, "assert_fail");
  m["env._llvm_stackrestore"] = Returns0(1);
  m["env._llvm_stacksave"] = Returns0(0);
  m["env._getenv"] = Returns0(1);
  m["env._strftime_l"] = Traps(5, "assert_fail");
  m["env._pthread_cond_wait"] = Traps(2, "assert_fail");
  m["env.___syscall91"] = Traps(2, "assert_fail");
  m["env.___syscall145"] = Traps(2, "assert_fail");
  m["env.___map_file"] = Traps(2, "assert_fail");
  m["env.___cxa_uncaught_exception"] = Traps(0, "assert_fail");
  m["env.__table_base"] = int64_t{0};
  m["env.tableBase"] = int64_t{0};
  m["env.DYNAMICTOP_PTR"] = int64_t{kDynamicTopPtr};
  // Floating-point globals are given as the raw bits of a double, because the table holds
  // integers.
  m["global.NaN"] = static_cast<int64_t>(0x7FF8000000000001ull);
  m["global.Infinity"] = static_cast<int64_t>(0x7FF0000000000000ull);
  return std::make_shared<exec::MapResolver>(std::move(m));
}

// stackAlloc(0), or the static top rounded up to a page when the export is missing.
Result<uint32_t> StackBase(Context& ctx) {
  auto r = ctx.Exec("stackAlloc", {0});
  if (r.ok()) {
    // This clears the whole count, not just the cost of stackAlloc, so it suits only a context
    // that has run nothing yet.
    ctx.ResetGasUsed();
    return static_cast<uint32_t>(*r);
  }
  // Only a missing export leads to the fallback; a trap inside stackAlloc is passed on.
  if (!r.status().Is(exec::kErrFuncNotFound)) return r.status();
  uint64_t top = ctx.StaticTop();
  // Rounds up to a multiple of 4096: 5000 becomes 8192, and 8192 stays as it is.
  top = (top + 4095) / 4096 * 4096;
  return static_cast<uint32_t>(top);
}

}  // namespace

std::shared_ptr<const exec::Resolver> Resolver() {
  static const auto* r = new std::shared_ptr<const exec::Resolver>(Build());
  return *r;
}

Status Init(Context& ctx) {
  auto mem = ctx.Memory();
  if (!mem) return kErrNoMemory;
  // An empty memory fails here, before any contract code runs.
  if (mem->size() <= kDynamicTopPtr) return kErrBadMemorySize;
  QC_ASSIGN_OR_RETURN(uint32_t base, StackBase(ctx));
  mem = ctx.Memory();  // the call may have grown it
  if (!mem || mem->size() < kDynamicTopPtr + 4) return kErrBadMemorySize;
  // A base of 70000 gives 70000 + 262144 = 332144; the gap is left to the stack.
  uint32_t top = base + kStackReserve;
  std::memcpy(mem->data() + kDynamicTopPtr, &top, 4);
  return Status::OK();
}

Result<uint32_t> Malloc(Context& ctx, int64_t size) {
  // A trap or a missing "_malloc" keeps its own status.
  QC_ASSIGN_OR_RETURN(int64_t r, ctx.Exec("_malloc", {size}));
  if (r == 0) return kErrOutOfMemory;
  return static_cast<uint32_t>(r);
}

Writer* GetWriter(Context& ctx) {
  const std::any* v = ctx.GetUserData(kDebugWriterKey);
  if (v == nullptr) return nullptr;
  // The cast matches the stored type exactly: a shared_ptr to a derived class would not be found,
  // and its output would be dropped.
  if (const auto* w = std::any_cast<std::shared_ptr<Writer>>(v)) return w->get();
  return nullptr;
}

void Write(Context& ctx, std::string_view bytes) {
  if (Writer* w = GetWriter(ctx)) w->Write(bytes);
}

}  // namespace qchain::qvm::emscripten
