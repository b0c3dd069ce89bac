/*
 * Runs small modules through the whole engine and checks results, error texts, gas use and memory
 * set-up. In most tests a text module is turned into binary, loaded, given a VM with the options
 * under test, and then called by export name through ExecCode. The helpers hand back the module
 * together with its VM because the VM keeps only a raw pointer to it. Gas is read from the VM's
 * public counter after a run, and host calls go through an environment object that records what it
 * was passed and can call back into the same VM.
 */
#include "lorvic/exec/vm.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <map>

#include "lorvic/testwat/testwat.h"
#include "lorvic/wasm/operators/operators.h"

namespace qchain::lorvic::exec {
namespace {

using wasm::internal::readpos::BytesReader;

// Prices by name; every other instruction costs 1.
class Prices : public disasm::GasMapper {
 public:
  explicit Prices(std::map<std::string, int64_t> p = {}) : p_(std::move(p)) {}
  // The second member is false only for the engine's own check instruction. A name missing from
  // the map gets price 1 and true, so tests list just the prices they care about.
  std::pair<int64_t, bool> MapGas(std::string_view name) const override {
    if (name == "lorvic.checkGas") return {0, false};
    auto it = p_.find(std::string(name));
    return {it == p_.end() ? 1 : it->second, true};
  }

 private:
  std::map<std::string, int64_t> p_;
};

// Members are destroyed in reverse order, so the VM goes before the module it points into; keep
// `module` declared above `vm`.
struct Loaded {
  std::unique_ptr<wasm::Module> module;
  std::unique_ptr<VM> vm;
  Status err;
};

// Loads `wat` and makes a VM for it. If either step fails, `err` is set and `vm` stays null, so a
// caller has to check `vm` before using it.
Loaded Load(const std::string& wat, std::vector<VMOption> opts = {},
            wasm::ResolveModuleFunc res = {}) {
  Loaded l;
  auto bin = testwat::Wat(wat);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions returning void;
  // an empty binary is reported and loading still goes on.
  EXPECT_FALSE(bin.empty()) << wat;
  BytesReader r(bin);
  auto m = wasm::LoadModule(r, res);
  if (!m.ok()) {
    l.err = m.status();
    return l;
  }
  // The module moves into the result first. It lives on the heap, so the pointer given to NewVM
  // stays good when the struct itself is returned.
  l.module = std::move(*m);
  auto vm = VM::NewVM(l.module.get(), std::move(opts));
  if (!vm.ok()) {
    l.err = vm.status();
    return l;
  }
  l.vm = std::move(*vm);
  // With this set, a trap inside a nested ExecCode comes back to the host function as an error
  // instead of unwinding the outer run.
  l.vm->RecoverPanic = true;
  return l;
}

// Gives the export's position in the function index space, where imports come first: with one
// imported function, the first function defined in the module is 1. An unknown name throws from
// `at`.
int64_t Export(const Loaded& l, const std::string& name) {
  return l.module->export_->entries.at(name).index;
}

// With a limit of 10, the constant brings the counter to 4 and the drop to 10, which is still
// allowed because only a total above the limit traps. The nop would make 11, so its check fails
// and the counter stays at 10.
TEST(VM, GasChargedBeforeEachInstruction) {
  auto prices = std::make_shared<Prices>(
      std::map<std::string, int64_t>{{"i32.const", 4}, {"drop", 6}, {"nop", 1}});
  Loaded l = Load("(module (func (export \"f\") i32.const 0 drop nop))",
                  {WithGasMapper(prices), WithGasLimit(10)});
  ASSERT_TRUE(l.vm) << l.err.message();
  auto r = l.vm->ExecCode(Export(l, "f"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "exec: out of gas");
  EXPECT_TRUE(r.status().Is(kErrOutOfGas));
  EXPECT_EQ(l.vm->GasUsed, 10);  // the two first instructions ran; the failed check charged nothing
  l.vm->GasUsed = 0;
  Loaded exact = Load("(module (func (export \"f\") i32.const 0 drop))",
                      {WithGasMapper(prices), WithGasLimit(10)});
  ASSERT_TRUE(exact.vm);
  EXPECT_TRUE(exact.vm->ExecCode(Export(exact, "f"), {}).ok());  // reaching the limit is allowed
  EXPECT_EQ(exact.vm->GasUsed, 10);
}

// Prices use the older instruction names (get_local, tee_local) although the bodies are written
// with local.get and local.tee; the mapper is asked by the older names. Else costs 1000, so
// charging it even once would be plain in the total. The function's own closing end is not
// charged: the straight-line case comes to 44 with no 13 for it.
TEST(VM, GasCounts) {
  // Each case: a body and the gas it must use with the prices below.
  auto prices = std::make_shared<Prices>(std::map<std::string, int64_t>{{"i32.const", 2},
                                                                        {"i32.add", 3},
                                                                        {"get_local", 5},
                                                                        {"br_if", 7},
                                                                        {"loop", 11},
                                                                        {"end", 13},
                                                                        {"if", 17},
                                                                        {"else", 1000},
                                                                        {"call", 19},
                                                                        {"return", 23},
                                                                        {"i32.sub", 29},
                                                                        {"tee_local", 31},
                                                                        {"drop", 37}});
  struct Case {
    const char* what;
    std::string body;
    std::vector<uint64_t> args;
    int64_t want;
  };
  // In the loop case the local goes 3, 2, 1, 0 and the branch is taken on 2 and 1. One pass costs
  // 5 + 2 + 29 + 31 + 7 = 74, so the total is 11 + 222 + 13 = 246; branching back does not charge
  // the loop instruction again.
  const Case cases[] = {
      {"straight line", "i32.const 1 i32.const 2 i32.add drop", {0}, 2 + 2 + 3 + 37},
      // if with else: the then-part jumps past the end's check; else costs nothing
      {"if taken",
       "local.get 0 if i32.const 1 drop else i32.const 2 drop end",
       {1},
       5 + 17 + 2 + 37},
      {"if not taken",
       "local.get 0 if i32.const 1 drop else i32.const 2 drop end",
       {0},
       5 + 17 + 2 + 37 + 13},
      // if without else and a false condition: lands after the end's check
      {"if skipped", "local.get 0 if i32.const 1 drop end", {0}, 5 + 17},
      // a loop of n = 3 iterations: loop check once, per iteration the body, end once
      {"loop",
       "loop local.get 0 i32.const 1 i32.sub local.tee 0 br_if 0 end",
       {3},
       11 + 3 * (5 + 2 + 29 + 31 + 7) + 13},
      {"return", "return", {0}, 23},
  };
  for (const auto& c : cases) {
    // A new VM per case starts the gas counter at zero. The wrapper function has one i32 parameter
    // and no result, so a body must drop whatever it leaves on the stack.
    Loaded l = Load("(module (func (export \"f\") (param i32) " + c.body + "))",
                    {WithGasMapper(prices), WithGasLimit(1 << 30)});
    ASSERT_TRUE(l.vm) << c.what << ": " << l.err.message();
    auto r = l.vm->ExecCode(Export(l, "f"), c.args);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.status().message();
    EXPECT_EQ(l.vm->GasUsed, c.want) << c.what;
  }
  // With a price table, a limit of 0 would trap on the first instruction that costs anything.
  Loaded free = Load("(module (func (export \"f\") i32.const 1 drop))", {WithGasLimit(0)});
  ASSERT_TRUE(free.vm);
  EXPECT_TRUE(free.vm->ExecCode(Export(free, "f"), {}).ok());  // no price table: no gas
  EXPECT_EQ(free.vm->GasUsed, 0);
}

// The export named "add" subtracts, which makes argument order visible: 7 - 9 wraps to 0xFFFFFFFE,
// while swapped arguments would give 2.
TEST(VM, ExecCodeArgumentsAndResults) {
  Loaded l = Load(R"((module
      (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.sub)
      (func (export "neg") (result i32) i32.const -1)
      (func (export "wide") (result i64) i64.const -1)))");
  ASSERT_TRUE(l.vm) << l.err.message();
  auto r = l.vm->ExecCode(Export(l, "add"), {7, 9});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->U32(), 0xFFFFFFFEu);  // 7 in local 0, 9 in local 1
  // U32 keeps only the low 32 bits, so this holds whether the slot carries the -1 sign-extended or
  // zero-extended.
  EXPECT_EQ(l.vm->ExecCode(Export(l, "neg"), {})->U32(), 4294967295u);
  EXPECT_EQ(l.vm->ExecCode(Export(l, "wide"), {})->U64(), ~uint64_t{0});
  // The module has functions 0 to 2, so 3 is the first index out of range.
  EXPECT_EQ(l.vm->ExecCode(3, {}).status().message(), "Invalid index to function index space: 3");
  EXPECT_EQ(l.vm->ExecCode(-1, {}).status().message(), "Invalid index to function index space: -1");
  EXPECT_EQ(l.vm->ExecCode(Export(l, "add"), {1, 2, 3}).status().message(),
            "exec: invalid number of arguments to function");
}

TEST(VM, DataSegmentsAndMemories) {
  struct Case {
    std::string module;
    std::string err;
    // Compared only when a VM was made; the 0 in the failing cases is never looked at.
    int64_t static_top;
  };
  // One page is 65536 bytes: six bytes at 65530 end exactly there and fit, a seventh ends at 65537
  // and is refused. An offset of -1 is read as unsigned 4294967295, so one byte ends at 4294967296
  // rather than wrapping to 0. StaticTop is the highest segment end, not the last one: the ends
  // 100, 4000 and 2000 give 4000.
  const Case cases[] = {
      {"(memory 1) (data (i32.const 65530) \"abcdef\")", "", 65536},
      {"(memory 1) (data (i32.const 65530) \"abcdefg\")", "data entry out of memory, offset:65537",
       0},
      {"(memory 1) (data (i32.const -1) \"a\")", "data entry out of memory, offset:4294967296", 0},
      {"(memory 1) (data (i32.const 96) \"abcd\") (data (i32.const 3990) \"0123456789\") "
       "(data (i32.const 1990) \"0123456789\")",
       "", 4000},
      {"(memory 1)", "", 0},
  };
  for (const auto& c : cases) {
    Loaded l = Load("(module " + c.module + ")");
    EXPECT_EQ(l.err.message(), c.err) << c.module;
    if (l.vm) {
      EXPECT_EQ(l.vm->StaticTop, c.static_top) << c.module;
    }
  }
  // Two memories need a hand-built module: the text format allows one.
  auto m = wasm::NewModule();
  m->memory->entries.resize(2);
  EXPECT_EQ(VM::NewVM(m.get()).status().message(), "exec: more than one linear memories in module");
}

// Host function f(process, a u32, b u32) -> u32 that records its arguments and may re-enter the
// VM through export "inner".
struct HostEnv {
  std::vector<uint32_t> seen;
  bool reenter = false;
  bool terminate = false;
  std::unique_ptr<wasm::Module> provider = wasm::NewModule();
  wasm::FunctionBody empty;
  Loaded* loaded = nullptr;
  // The function's body pointer and the host lambda both refer to this object, so it must stay
  // where it was built and outlive every VM that imports from `provider`.
  HostEnv() {
    provider->types->entries.push_back({0x60, {0x7F, 0x7F}, {0x7F}});
    wasm::Function f;
    f.sig = provider->types->entries[0];
    f.body = &empty;
    auto h = std::make_shared<wasm::HostFunction>();
    // The process handle is listed as a parameter here but is passed separately, so the value
    // vector holds only the two wasm arguments, from index 0.
    h->params = {wasm::HostKind::kPtr, wasm::HostKind::kUint32, wasm::HostKind::kUint32};
    h->results = {wasm::HostKind::kUint32};
    h->fn = [this](Process* p, const std::vector<wasm::HostValue>& a) {
      seen = {std::get<uint32_t>(a[0]), std::get<uint32_t>(a[1])};
      // The top bit is set so that a result wrongly sign-extended on its way to i64 would change
      // the sum checked by the test.
      uint32_t out = 0x80000000u;
      if (reenter) {
        // Runs on the same VM while the outer call is still waiting. `loaded` must be set before
        // `reenter` is turned on; a failed nested run is passed on as 0.
        auto r = p->vm()->ExecCode(Export(*loaded, "inner"), {});
        out = r.ok() ? r->U32() : 0;
      }
      if (terminate) p->Terminate();
      return std::vector<wasm::HostValue>{out};
    };
    f.host = h;
    provider->function_index_space.push_back(f);
    provider->export_->entries["f"] = {"f", wasm::ExternalFunction, 0};
  }
};

TEST(VM, HostFunctions) {
  // Declared before the loaded module so that it is destroyed after it.
  HostEnv env;
  Loaded l = Load(R"((module
      (import "env" "f" (func $f (param i32 i32) (result i32)))
      (memory 1)
      (func (export "outer") (result i64)
        (local i32)
        i32.const 41 local.set 0
        i32.const 5 i64.const 0xFFFFFFFF00000007 i32.wrap_i64 call $f
        i64.extend_i32_u local.get 0 i64.extend_i32_u i64.add)
      (func (export "inner") (result i32) (i32.store (i32.const 0) (i32.const 9)) i32.const 1)))",
                  {}, [&](const std::string&, const wasm::Module*) -> Result<const wasm::Module*> {
                    return env.provider.get();
                  });
  ASSERT_TRUE(l.vm) << l.err.message();
  env.loaded = &l;
  auto r = l.vm->ExecCode(Export(l, "outer"), {});
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The second argument was 0xFFFFFFFF00000007 before the wrap, so seeing 7 shows that the upper
  // half was dropped.
  EXPECT_EQ(env.seen, (std::vector<uint32_t>{5, 7}));
  EXPECT_EQ(r->U64(), 0x80000000ull + 41);
  // Re-entry: the outer frame's locals and stack survive; memory written inside is visible.
  env.reenter = true;
  r = l.vm->ExecCode(Export(l, "outer"), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->U64(), 1u + 41);
  EXPECT_EQ(l.vm->Memory()[0], 9);
  // Terminate: zero result, no error, and later runs return zero at once.
  env.terminate = true;
  // `reenter` is still on, so the nested run completes before Terminate is called, and the outer
  // run then yields 0 instead of 42.
  r = l.vm->ExecCode(Export(l, "outer"), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->U64(), 0u);
  EXPECT_EQ(l.vm->ExecCode(Export(l, "inner"), {})->U32(), 0u);
  // Termination lasts across runs until this call. `terminate` stays true in the environment, but
  // "inner" never calls the host function, so it runs normally.
  l.vm->Restart();
  EXPECT_EQ(l.vm->ExecCode(Export(l, "inner"), {})->U32(), 1u);
  // The host function itself cannot be run directly.
  EXPECT_EQ(l.vm->ExecCode(0, {5, 6}).status().message(),
            "exec: exec: function at index 0 is not a compiled function");
}

// Has the signature pthread_create needs, and takes the string to write its outcome to. The
// recursion has no exit and the VM no price table, so only the engine's call and stack bounds can
// end it.
void* DeepRecursion(void* arg) {
  auto* out = static_cast<std::string*>(arg);
  Loaded l = Load(
      "(module (func $r (export \"r\") (param i32) (result i32) "
      "local.get 0 i32.const 1 i32.add call $r))");
  auto r = l.vm->ExecCode(Export(l, "r"), {0});
  *out = r.ok() ? "no error" : r.status().message();
  return nullptr;
}

TEST(VM, DeepRecursionTrapsBeforeTheHostStackEnds) {
  // On the test thread and on a thread with a small stack.
  std::string main_result;
  DeepRecursion(&main_result);
  EXPECT_EQ(main_result, "exec: call stack exhausted");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t t;
  std::string thread_result;
  ASSERT_EQ(pthread_create(&t, &attr, DeepRecursion, &thread_result), 0);
  // The join must come before the result is read, and keeps the string alive while the thread
  // still writes to it.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(thread_result, "exec: call stack exhausted");
}

TEST(VM, LazyCompileSwitch) {
  // A body holding the engine's own gas-check byte fails to compile.
  const std::string wat =
      "(module (func (export \"ok\")) (func (export \"bad\") i32.const 1 drop))";
  auto bin = testwat::Wat(wat);
  ASSERT_FALSE(bin.empty());
  // Patch `i32.const 1` (41 01) of the second body into FD 01.
  for (size_t i = bin.size() - 1; i > 0; --i) {
    // Searching from the end finds the pair in the second body before any equal bytes earlier in
    // the binary. Both bytes are overwritten in place, the second with the drop opcode, so the
    // body length and section sizes stay valid.
    if (bin[i - 1] == 0x41 && bin[i] == 0x01) {
      bin[i - 1] = 0xFD;
      bin[i] = 0x1A;
      break;
    }
  }
  BytesReader r(bin);
  auto m = wasm::LoadModule(r, {});
  // Loading accepts the patched body; it is rejected only when it is compiled.
  ASSERT_TRUE(m.ok()) << m.status().message();
  struct Case {
    const char* env;  // nullptr: unset
    bool lazy;
  };
  // Only the exact text "on" selects lazy compilation; other case, a trailing space or "1" leave
  // it off.
  const Case cases[] = {
      {nullptr, false}, {"on", true}, {"ON", false}, {"1", false}, {"on ", false}};
  for (const auto& c : cases) {
    if (c.env) {
      setenv("LORVIC_LAZY_COMPILE", c.env, 1);
    } else {
      unsetenv("LORVIC_LAZY_COMPILE");
    }
    auto vm = VM::NewVM(m->get());
    // Eager compilation meets the bad body while the VM is being made, so creation fails. Lazy
    // creation succeeds, and the error appears only when function 1 is run.
    EXPECT_EQ(vm.ok(), c.lazy) << (c.env ? c.env : "unset");
    if (vm.ok()) {
      (*vm)->RecoverPanic = true;
      EXPECT_TRUE((*vm)->ExecCode(0, {}).ok());
      EXPECT_FALSE((*vm)->ExecCode(1, {}).ok());
    }
  }
  // The variable belongs to the whole process: clearing it leaves the option as the only thing
  // asking for lazy compilation below, and keeps later tests unaffected.
  unsetenv("LORVIC_LAZY_COMPILE");
  auto lazy = VM::NewVM(m->get(), {WithLazyCompile(true)});
  EXPECT_TRUE(lazy.ok());
}

// The table holds $a, $b, $a. Element 2 returns 1, 3 is just past the end, and 1 is $b, whose i64
// result does not match the i32 type named at the call.
TEST(VM, CallIndirect) {
  Loaded l = Load(R"((module
      (type $v (func (result i32)))
      (table 3 funcref)
      (elem (i32.const 0) $a $b $a)
      (func $a (result i32) i32.const 1)
      (func $b (result i64) i64.const 2)
      (func (export "call") (param i32) (result i32) local.get 0 call_indirect (type $v))))");
  ASSERT_TRUE(l.vm) << l.err.message();
  EXPECT_EQ(l.vm->ExecCode(Export(l, "call"), {2})->U32(), 1u);
  EXPECT_EQ(l.vm->ExecCode(Export(l, "call"), {3}).status().message(),
            "exec: undefined element index");
  EXPECT_EQ(l.vm->ExecCode(Export(l, "call"), {1}).status().message(),
            "exec: signature mismatch in call_indirect");
}

}  // namespace
}  // namespace qchain::lorvic::exec
