/*
 * Serves the imports of Go contracts, with constant answers for the runtime's clock and random
 * data. Each import receives only a stack pointer: Wrap finds the Runtime registered in the
 * context, a Decoder reads the arguments upwards from sp + 8, and an Encoder writes results where
 * the decoder stopped. A handler with results must therefore read all its arguments in order
 * first, even those it ignores. Values outside the contract's memory are held by the runtime's
 * JavaScript VM and named by a Ref. RegisterRuntime must come before the first import call, which
 * otherwise traps.
 */
#include "bcs/contract/qvm/runtime/go/go.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "bcs/contract/qvm/runtime/emscripten/emscripten.h"
#include "bcs/contract/qvm/runtime/go/js/fs/fs.h"

namespace qchain::qvm::goruntime {
namespace {

using exec::Context;
using gojs::Ref;

std::span<uint8_t> MemoryOf(Context& ctx) {
  auto m = ctx.Memory();
  if (!m) exec::ThrowMessage(exec::kTrapNilMemory);
  return *m;
}

// A range (addr, n) of memory: addr + n, without wrap-around, strictly below the size.
void CheckRange(std::span<uint8_t> mem, uint64_t addr, uint64_t n) {
  uint64_t end;
  // In a memory of 65536 bytes, (65530, 5) passes and (65530, 6) is refused. An empty range must
  // still start below the size. After an overflow `end` holds the wrapped sum, whose low 32 bits
  // are what the trap reports.
  if (__builtin_add_overflow(addr, n, &end) || end >= mem.size()) {
    exec::Throw(exec::Trap::InvalidAddress(static_cast<uint32_t>(end)));
  }
}

}  // namespace

// In Go's WebAssembly calling convention the return address sits at sp, so the arguments begin 8
// bytes above it.
Decoder::Decoder(Context& ctx, uint32_t sp) : ctx_(ctx), pos_(static_cast<uint32_t>(sp + 8)) {
  if (pos_ >= MemoryOf(ctx_).size()) {
    exec::Throw(exec::Trap::InvalidAddress(static_cast<uint32_t>(pos_)));
  }
}

std::span<uint8_t> Decoder::Mem() const { return MemoryOf(ctx_); }

uint64_t Decoder::Number(int n) {
  auto mem = Mem();
  uint64_t v = 0;
  // A number that would cross the end of memory reads as 0 instead of trapping, and the position
  // still advances. A 4-byte read fills the low half of `v`, which relies on a little-endian host.
  if (pos_ + n <= mem.size()) std::memcpy(&v, mem.data() + pos_, n);
  pos_ += n;
  return v;
}

int32_t Decoder::Int32() { return static_cast<int32_t>(static_cast<uint32_t>(Number(4))); }
int64_t Decoder::Int64() { return static_cast<int64_t>(Number(8)); }

std::string Decoder::Text() {
  // A Go string is two words, address and length. Declarators in one declaration are evaluated
  // left to right, so the words are read in that order.
  const uint64_t addr = Number(8), len = Number(8);
  auto mem = Mem();
  CheckRange(mem, addr, len);
  // Charged before the copy, so a long string is paid for before the host allocates it.
  exec::ChargeHostWork(ctx_, len);
  return std::string(reinterpret_cast<const char*>(mem.data() + addr), len);
}

gojs::Bytes Decoder::ByteList() {
  const uint64_t addr = Number(8), len = Number(8);
  (void)Number(8);  // capacity
  CheckRange(Mem(), addr, len);
  // No bytes are copied: the result carries only the address and length, and handlers turn it into
  // a span through the VM's Resolve.
  return gojs::Bytes{nullptr, addr, len, false};
}

std::vector<gojs::Ref> Decoder::RefList() {
  const uint64_t addr = Number(8), count = Number(8);
  (void)Number(8);  // capacity
  auto mem = Mem();
  // Bounding the count first keeps count * 8 from wrapping. A count of 2^61 would wrap to 0 bytes,
  // pass the range check and then ask for a vector of 2^61 refs.
  if (count > mem.size() / 8) {
    exec::Throw(exec::Trap::InvalidAddress(static_cast<uint32_t>(addr + count * 8)));
  }
  CheckRange(mem, addr, count * 8);
  exec::ChargeHostWork(ctx_, count * 8);
  std::vector<gojs::Ref> refs(count);
  if (count) std::memcpy(refs.data(), mem.data() + addr, count * 8);
  return refs;
}

// The first write that does not fit is dropped without a trap, and so are all later ones, even a
// smaller one that would fit.
void Encoder::Put(const void* p, int n) {
  if (full_) return;
  auto mem = MemoryOf(ctx_);
  if (pos_ + n > mem.size()) {
    full_ = true;
    return;
  }
  std::memcpy(mem.data() + pos_, p, n);
  pos_ += n;
}

Runtime::Runtime(Context* ctx)
    : global_(std::make_shared<gojs::GlobalObject>()),
      ctx_(ctx),
      time_origin_(std::chrono::system_clock::now()) {
  // Memory is looked up through `ctx` at each use because growth can change it. The lambdas hold a
  // plain pointer, so the runtime must not be used after its context is gone.
  auto memory = std::make_shared<gojs::MemoryObject>([ctx] { return ctx->Memory(); });
  jsvm_ = std::make_unique<gojs::VM>(
      gojs::VMConfig{memory, global_, [ctx](uint64_t n) { exec::ChargeHostWork(*ctx, n); }});
  global_->Register("Fs", gojs::HostValue::Object(std::make_shared<gojs::fs::FS>(
                              gojs::fs::Constants{1, 2, 64, 512, 1024, 128})));
}

std::shared_ptr<Runtime> RegisterRuntime(Context& ctx) {
  auto rt = std::make_shared<Runtime>(&ctx);
  // The context shares ownership of the runtime, which points back with a plain pointer, so the
  // two do not keep each other alive.
  ctx.SetUserData(kRuntimeKey, rt);
  return rt;
}

Runtime* GetRuntime(Context& ctx) {
  const std::any* v = ctx.GetUserData(kRuntimeKey);
  if (v == nullptr) return nullptr;
  // Only a value stored as exactly shared_ptr<Runtime> is found; any other type gives null, as a
  // missing key does.
  if (const auto* rt = std::any_cast<std::shared_ptr<Runtime>>(v)) return rt->get();
  return nullptr;
}

// The handlers of the imports, one per name.
class Handlers {
 public:
  using Fn = void (*)(Runtime&, Decoder&);

  static void Debug(Runtime&, Decoder& d) { (void)d.Int64(); }
  static void WasmExit(Runtime& rt, Decoder& d) {
    // The exit is only recorded here: the handler returns normally and does not stop the contract.
    rt.exitcode_ = d.Int32();
    rt.exited_ = true;
  }
  static void WasmWrite(Runtime& rt, Decoder& d) {
    const int64_t fd = d.Int64(), p = d.Int64();
    const int32_t n = d.Int32();
    // Other descriptors are ignored silently, as this import has no result to carry an error.
    if (fd != 1 && fd != 2) return;
    auto mem = MemoryOf(rt.ctx());
    // Both are cut to 32 bits and taken as unsigned, so a length of -1 becomes 4294967295 and
    // fails the range check in any memory below 4 GiB.
    const uint64_t addr = static_cast<uint32_t>(p), len = static_cast<uint32_t>(n);
    CheckRange(mem, addr, len);
    exec::ChargeHostWork(rt.ctx(), len);
    emscripten::Write(rt.ctx(),
                      std::string_view(reinterpret_cast<const char*>(mem.data() + addr), len));
  }
  // The clock stands still, so a contract reads the same time on every run.
  static void Nanotime(Runtime& rt, Decoder& d) { Encoder(rt.ctx(), d.pos()).Int64(1); }
  static void Walltime(Runtime& rt, Decoder& d) {
    Encoder e(rt.ctx(), d.pos());
    e.Int64(0);
    e.Int32(0);
  }
  // The delay is read only to reach the result slot. No timer is set, and the identifier is always
  // 0.
  static void Schedule(Runtime& rt, Decoder& d) {
    (void)d.Int64();
    Encoder(rt.ctx(), d.pos()).Int32(0);
  }
  static void ClearScheduled(Runtime&, Decoder& d) { (void)d.Int32(); }
  static void GetRandomData(Runtime& rt, Decoder& d) {
    auto b = rt.jsvm().Resolve(d.ByteList());
    exec::ChargeHostWork(rt.ctx(), b.size());
    // Zeros instead of random bytes keep repeated runs identical.
    std::fill(b.begin(), b.end(), uint8_t{0});
  }
  static void StringVal(Runtime& rt, Decoder& d) {
    std::string s = d.Text();
    Ref r = rt.jsvm().Store(gojs::HostValue::Text(std::move(s)));
    Encoder(rt.ctx(), d.pos()).Ref(r);
  }
  static void ValueGet(Runtime& rt, Decoder& d) {
    const Ref v = d.Ref();
    const std::string p = d.Text();
    Ref r = 0;
    try {
      r = rt.jsvm().Property(v, p);
    } catch (const gojs::JsError& e) {
      // There is no success flag here, unlike in Finish: the exception's ref takes the place of
      // the property's value.
      r = rt.jsvm().StoreException(e.exception);
    }
    Encoder(rt.ctx(), d.pos()).Ref(r);
  }
  // The assignment has no effect, but Text still checks its range and charges gas, so leaving out
  // the read would change what a call costs.
  static void ValueSet(Runtime&, Decoder& d) {
    (void)d.Ref();
    (void)d.Text();
    (void)d.Ref();
  }
  static void ValueIndex(Runtime& rt, Decoder& d) {
    (void)d.Ref();
    (void)d.Int64();
    Encoder(rt.ctx(), d.pos()).Ref(gojs::kRefUndefined);
  }
  static void ValueSetIndex(Runtime&, Decoder& d) {
    (void)d.Ref();
    (void)d.Int64();
    (void)d.Ref();
  }
  // Shared ending of call, invoke and new: runs `op`, then writes a ref and a success flag. A
  // JsError becomes an ordinary result, the exception's ref with false; anything else thrown, such
  // as a trap, passes through. All arguments must be decoded before this is called, because the
  // results start at the decoder's position.
  template <typename Op>
  static void Finish(Runtime& rt, Decoder& d, Op op) {
    Ref r = 0;
    bool ok = true;
    try {
      r = op();
    } catch (const gojs::JsError& e) {
      r = rt.jsvm().StoreException(e.exception);
      ok = false;
    }
    Encoder e(rt.ctx(), d.pos());
    e.Ref(r);
    e.Bool(ok);
  }
  static void ValueCall(Runtime& rt, Decoder& d) {
    const Ref v = d.Ref();
    const std::string m = d.Text();
    const std::vector<Ref> args = d.RefList();
    Finish(rt, d, [&] { return rt.jsvm().Call(v, m, args); });
  }
  static void ValueInvoke(Runtime& rt, Decoder& d) {
    const Ref v = d.Ref();
    const std::vector<Ref> args = d.RefList();
    Finish(rt, d, [&] { return rt.jsvm().Invoke(v, args); });
  }
  static void ValueNew(Runtime& rt, Decoder& d) {
    const Ref v = d.Ref();
    const std::vector<Ref> args = d.RefList();
    Finish(rt, d, [&] { return rt.jsvm().New(v, args); });
  }
  static void ValueLength(Runtime& rt, Decoder& d) {
    (void)d.Ref();
    Encoder(rt.ctx(), d.pos()).Int64(0);
  }
  // First half of fetching a string: stores the rendered text and answers its ref and byte length,
  // so the contract can make room before valueLoadString copies the bytes.
  static void ValuePrepareString(Runtime& rt, Decoder& d) {
    const Ref v = d.Ref();
    gojs::VM& vm = rt.jsvm();
    Encoder e(rt.ctx(), d.pos());
    if (auto val = vm.Get(v)) {
      std::string s = vm.Render(val->value);
      exec::ChargeHostWork(rt.ctx(), s.size());
      const int64_t n = static_cast<int64_t>(s.size());
      e.Ref(vm.Store(gojs::HostValue::Text(std::move(s))));
      e.Int64(n);
      return;
    }
    // The same not-found exception a property lookup raises.
    Ref ex = 0;
    try {
      (void)vm.Property(v, "");
    } catch (const gojs::JsError& err) {
      ex = vm.StoreException(err.exception);
    }
    e.Ref(ex);
    e.Int64(0);
  }
  static void ValueLoadString(Runtime& rt, Decoder& d) {
    const Ref v = d.Ref();
    const gojs::Bytes b = d.ByteList();
    gojs::VM& vm = rt.jsvm();
    auto val = vm.Get(v);
    // An unknown ref leaves the destination untouched; the import has no result to say so.
    if (!val) return;
    const std::string s = vm.Render(val->value);
    auto out = vm.Resolve(b);
    // Text longer than the destination is cut: 10 bytes into room for 4 copies 4.
    const size_t n = std::min(s.size(), out.size());
    exec::ChargeHostWork(rt.ctx(), n);
    if (n) std::memcpy(out.data(), s.data(), n);
  }
  static void ValueInstanceOf(Runtime&, Decoder& d) {
    (void)d.Ref();
    (void)d.Ref();
  }
  // Null when the ref was unknown or its value is not a byte buffer. The pointer leads into `v`,
  // so callers keep the optional in a local while they use it.
  static const gojs::Bytes* BufferOf(const std::optional<gojs::Value>& v) {
    return v ? v->value.Get<gojs::Bytes>() : nullptr;
  }
  static void CopyBytesToGo(Runtime& rt, Decoder& d) {
    const gojs::Bytes dst = d.ByteList();
    const Ref src = d.Ref();
    gojs::VM& vm = rt.jsvm();
    auto val = vm.Get(src);
    int64_t n = 0;
    bool ok = false;
    // For any other source the answer stays 0 and false, and nothing is copied or charged.
    if (const gojs::Bytes* b = BufferOf(val)) {
      auto from = vm.Resolve(*b);
      auto to = vm.Resolve(dst);
      n = static_cast<int64_t>(std::min(from.size(), to.size()));
      exec::ChargeHostWork(rt.ctx(), static_cast<uint64_t>(n));
      // The source may itself describe contract memory and overlap the target, so this must be
      // memmove.
      if (n) std::memmove(to.data(), from.data(), static_cast<size_t>(n));
      ok = true;
    }
    Encoder e(rt.ctx(), d.pos());
    e.Int64(n);
    e.Bool(ok);
  }
  // The mirror of CopyBytesToGo; here the ref comes before the byte slice, and the reads must keep
  // that order.
  static void CopyBytesToJS(Runtime& rt, Decoder& d) {
    const Ref dst = d.Ref();
    const gojs::Bytes src = d.ByteList();
    gojs::VM& vm = rt.jsvm();
    auto val = vm.Get(dst);
    int64_t n = 0;
    bool ok = false;
    if (const gojs::Bytes* b = BufferOf(val)) {
      auto from = vm.Resolve(src);
      auto to = vm.Resolve(*b);
      n = static_cast<int64_t>(std::min(from.size(), to.size()));
      exec::ChargeHostWork(rt.ctx(), static_cast<uint64_t>(n));
      if (n) std::memmove(to.data(), from.data(), static_cast<size_t>(n));
      ok = true;
    }
    Encoder e(rt.ctx(), d.pos());
    e.Int64(n);
    e.Bool(ok);
  }
};

namespace {

// Every import: find the runtime, decode from sp + 8, run the handler; always 0.
exec::HostFunc Wrap(Handlers::Fn fn) {
  return exec::Host<1>([fn](Context& ctx, uint32_t sp) -> uint32_t {
    // Looked up on each call, since one shared resolver serves every context and cannot hold a
    // runtime itself.
    Runtime* rt = GetRuntime(ctx);
    if (rt == nullptr) exec::ThrowMessage(kErrNoRuntime);
    try {
      Decoder d(ctx, sp);
      fn(*rt, d);
    } catch (const gojs::JsError& e) {
      // Every exception a handler may meet is caught where the import defines its answer.
      exec::ThrowMessage("js exception: " + e.exception->Message());
    }
    return 0;
  });
}

// Finds handlers by "module::name": module "go" with name "runtime.wasmExit" gives
// "go::runtime.wasmExit". The table is filled in the constructor and only read afterwards, so
// codes can share it. The schedule and clear handlers each serve two names.
class GoResolver : public exec::Resolver {
 public:
  GoResolver() {
    using H = Handlers;
    m_ = {
        {"go::debug", H::Debug},
        {"go::runtime.wasmExit", H::WasmExit},
        {"go::runtime.wasmWrite", H::WasmWrite},
        {"go::runtime.nanotime", H::Nanotime},
        {"go::runtime.walltime", H::Walltime},
        {"go::runtime.scheduleCallback", H::Schedule},
        {"go::runtime.scheduleTimeoutEvent", H::Schedule},
        {"go::runtime.clearScheduledCallback", H::ClearScheduled},
        {"go::runtime.clearTimeoutEvent", H::ClearScheduled},
        {"go::runtime.getRandomData", H::GetRandomData},
        {"go::syscall/js.stringVal", H::StringVal},
        {"go::syscall/js.valueGet", H::ValueGet},
        {"go::syscall/js.valueSet", H::ValueSet},
        {"go::syscall/js.valueIndex", H::ValueIndex},
        {"go::syscall/js.valueSetIndex", H::ValueSetIndex},
        {"go::syscall/js.valueCall", H::ValueCall},
        {"go::syscall/js.valueInvoke", H::ValueInvoke},
        {"go::syscall/js.valueNew", H::ValueNew},
        {"go::syscall/js.valueLength", H::ValueLength},
        {"go::syscall/js.valuePrepareString", H::ValuePrepareString},
        {"go::syscall/js.valueLoadString", H::ValueLoadString},
        {"go::syscall/js.valueInstanceOf", H::ValueInstanceOf},
        {"go::syscall/js.copyBytesToGo", H::CopyBytesToGo},
        {"go::syscall/js.copyBytesToJS", H::CopyBytesToJS},
    };
  }
  std::optional<exec::HostFunc> ResolveFunc(std::string_view module,
                                            std::string_view name) const override {
    std::string key;
    key.reserve(module.size() + 2 + name.size());
    key.append(module).append("::").append(name);
    auto it = m_.find(key);
    // An unknown name is no error here, which lets another resolver answer it.
    if (it == m_.end()) return std::nullopt;
    return Wrap(it->second);
  }
  std::optional<int64_t> ResolveGlobal(std::string_view, std::string_view) const override {
    return std::nullopt;
  }

 private:
  std::map<std::string, Handlers::Fn, std::less<>> m_;
};

}  // namespace

std::shared_ptr<const exec::Resolver> Resolver() {
  static const auto* r = new std::shared_ptr<const exec::Resolver>(std::make_shared<GoResolver>());
  return *r;
}

}  // namespace qchain::qvm::goruntime
