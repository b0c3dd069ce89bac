// Compiled code over the C runtime, with libraries written here in C against the runtime
// header: loading and its refusals, traps from the library, from the runtime and from host
// functions, host re-entry, gas, memory and the export names.
#include "bcs/contract/qvm/exec/aot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "lib/testing/testing.h"

namespace qchain::qvm::exec {
namespace {

// The parts every library below shares: the ops table, the type registration, one import
// "env.host" of one i32 parameter and an instance record with one page of memory.
constexpr char kPrelude[] = R"(
#include "wasm-rt.h"
#include <string.h>
static wasm_rt_ops_t ops;
static uint32_t type_i_i;
static wasm_rt_func_handle_t host;
typedef struct { _wasm_rt_handle_t h; wasm_rt_memory_t mem; } inst_t;
void init_rt_ops(wasm_rt_ops_t* o) { ops = *o; }
)";
// Registers the signature of one i32 parameter and one i32 result. It is kept apart from the
// pieces below so that a test can build a library lacking just one of them.
constexpr char kTypes[] = R"(
void init_func_types(void* code) {
  type_i_i = ops.wasm_rt_register_func_type(code, 1, 1, WASM_RT_I32, WASM_RT_I32);
}
)";
// Stores the handle of the import in a static, which export_call_host later passes back to reach
// the host function.
constexpr char kImports[] = R"(
void init_import_funcs(void* code) { host = ops.wasm_rt_resolve_func(code, "env", "host"); }
)";
// Creates the instance and defines the exports the tests call. PAGES comes from Build, and the
// declared maximum is so high that the context's page cap is what limits growth. export_trap
// raises the trap whose number it is given, and export_burn keeps the gas count itself, as
// compiled code would.
constexpr char kNewHandle[] = R"(
void* new_handle(void* ctx) {
  inst_t* i = (inst_t*)ops.wasm_rt_malloc(ctx, sizeof(inst_t));
  i->h.user_ctx = ctx;
  ops.wasm_rt_allocate_memory(ctx, &i->mem, PAGES, 0xFFFFFFFFu);
  i->h.static_top = 1024;
  return i;
}
int64_t export_type_index(inst_t* i, int64_t* a, int64_t n) { return type_i_i; }
int64_t export_trap(inst_t* i, int64_t* a, int64_t n) { ops.wasm_rt_trap((wasm_rt_trap_t)a[0]); return 0; }
int64_t export_call_host(inst_t* i, int64_t* a, int64_t n) {
  uint32_t arg = (uint32_t)a[0];
  return ops.wasm_rt_call_func(i->h.user_ctx, host, &arg, 1);
}
int64_t export_burn(inst_t* i, int64_t* a, int64_t n) {
  i->h.gas.used += a[0];
  if (i->h.gas.used > i->h.gas.limit) ops.wasm_rt_trap(WASM_RT_TRAP_GAS_EXHAUSTION);
  return i->h.gas.used;
}
int64_t export_poke(inst_t* i, int64_t* a, int64_t n) { i->mem.data[a[0]] = (uint8_t)a[1]; return 0; }
int64_t export_grow(inst_t* i, int64_t* a, int64_t n) {
  return ops.wasm_rt_grow_memory(i->h.user_ctx, &i->mem, (uint32_t)a[0]);
}
int64_t export__my_name(inst_t* i, int64_t* a, int64_t n) { return 77; }
)";

// Compiles small C libraries with the system compiler and loads them like real contract code, so
// the tests need a working cc.
class AOTTest : public ::testing::Test {
 protected:
  // Builds `source` (after the prelude) into a library of its own.
  std::string Build(const std::string& source, int pages = 1) {
    // A fresh number per build gives each library its own path, because a library file may be
    // opened only once.
    const std::string name = "lib" + std::to_string(++built_);
    const std::string c = dir_ / (name + ".c");
    const std::string so = dir_ / (name + ".so");
    // PAGES is defined ahead of the prelude and source because the code in new_handle uses it.
    qchain::testing::WriteFile(c,
                               "#define PAGES " + std::to_string(pages) + "\n" + kPrelude + source);
    const std::string cmd = "cc -shared -fPIC -std=c99 -O1 -I" QCHAIN_SOURCE_DIR
                            "/bcs/contract/qvm/exec/runtime -o " +
                            so + " " + c + " 2>" + (dir_ / "cc.err");
    // The compiler's messages went to cc.err and are shown if the build fails. This is an EXPECT
    // because gtest's ASSERT macros can't be used in a function that returns a value.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << qchain::testing::ReadFile(dir_ / "cc.err");
    return so;
  }
  std::string Full(int pages = 1) {
    return Build(std::string(kTypes) + kImports + kNewHandle, pages);
  }
  // What `f` writes to standard error.
  std::string Stderr(const std::function<void()>& f) {
    // Anything already buffered is flushed to the real stream first, so it doesn't land in the
    // capture. The swap is made on descriptor 2 itself, which catches output written from C and by
    // the library loader alike.
    fflush(stderr);
    const std::string path = dir_ / "stderr.txt";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int saved = ::dup(2);
    ::dup2(fd, 2);
    f();
    // Flushed before the descriptor is restored, or the last text from f would miss the file.
    fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    return qchain::testing::ReadFile(path);
  }

  std::shared_ptr<const Resolver> HostResolver(HostFunc f) {
    std::map<std::string, MapResolver::Value, std::less<>> m;
    // The key has the "module.name" form that MapResolver builds for its lookups.
    m["env.host"] = std::move(f);
    return std::make_shared<MapResolver>(std::move(m));
  }

  qchain::testing::TempDir dir_{"qvm-aot"};
  int built_ = 0;
};

// Each case leaves out one of the three pieces, so the load stops at that symbol. The text is
// compared whole, including its newline, which also shows that nothing else was printed.
TEST_F(AOTTest, ALibraryMissingASymbolIsRefusedWithItsText) {
  struct Case {
    const char* what;
    std::string source;
    const char* text;
  } cases[] = {
      {"no init_func_types", std::string(kImports) + kNewHandle,
       "function init_func_types not found\n"},
      {"no init_import_funcs", std::string(kTypes) + kNewHandle,
       "function init_import_funcs not found\n"},
      {"no new_handle", std::string(kTypes) + kImports, "new_handle function not found\n"},
  };
  for (const auto& c : cases) {
    const std::string so = Build(c.source);
    // Result needs a value before the lambda assigns the real one; being an error, it can't pass
    // for a successful load.
    Result<std::shared_ptr<Code>> r = Status::Error("not run");
    EXPECT_EQ(Stderr([&] {
                r = NewAOTCode(so, HostResolver(Host<1>([](Context&, uint32_t) { return 0u; })));
              }),
              c.text)
        << c.what;
    EXPECT_FALSE(r.ok()) << c.what;
  }
  // A valid shared library with none of the runtime's hooks, to show that init_rt_ops is the one
  // reported when all are absent.
  const std::string none = dir_ / "none.c";
  qchain::testing::WriteFile(none, "int x;\n");
  ASSERT_EQ(std::system(("cc -shared -fPIC -o " + (dir_ / "none.so") + " " + none).c_str()), 0);
  std::string err = Stderr([&] { EXPECT_FALSE(NewAOTCode(dir_ / "none.so", nullptr).ok()); });
  EXPECT_EQ(err, "function init_rt_ops not found\n");
  err = Stderr([&] { EXPECT_FALSE(NewAOTCode(dir_ / "missing.so", nullptr).ok()); });
  // The loader's wording differs between systems, so only the start of the message is compared.
  EXPECT_EQ(err.rfind("dlopen:", 0), 0u) << err;
}

// The cases share one context and run in order, which is what shows that a trap leaves the context
// usable for the next call.
TEST_F(AOTTest, TrapsFromTheLibraryTheRuntimeAndHostFunctions) {
  // The argument picks the behaviour: 1 traps, 2 runs another export on the same context, and
  // other values come back doubled, so 21 gives 42.
  auto code = NewAOTCode(Full(), HostResolver(Host<1>([](Context& c, uint32_t v) -> uint32_t {
                           if (v == 1) ThrowMessage("host says no");
                           if (v == 2) {
                             // Re-entry: a nested run traps; its error comes back here.
                             auto r = c.Exec("trap", {5});
                             // If the nested run wrongly succeeded, this returns a plain 0 and the
                             // case waiting for an error fails.
                             if (r.ok()) return 0;
                             // The nested Exec has already put "trap error:" before its reason.
                             // This adds "nested: ", and the outer Exec puts a second "trap
                             // error:" in front of it all.
                             ThrowMessage("nested: " + r.status().message());
                           }
                           return v * 2;
                         })));
  ASSERT_TRUE(code.ok()) << code.status().ToString();
  // The limit of 100 matters for the burn calls at the end, where one call of 60 fits and two do
  // not.
  auto ctx = (*code)->NewContext({.gas_limit = 100});
  ASSERT_TRUE(ctx.ok()) << ctx.status().ToString();
  Context& c = **ctx;
  struct Case {
    const char* what;
    const char* fn;
    std::vector<int64_t> args;
    std::string error;  // empty: result
    int64_t result;
  } cases[] = {
      {"out of bounds", "trap", {1}, "trap error:memory access out of bound", 0},
      {"divide by zero", "trap", {3}, "trap error:integer divide by zero", 0},
      {"unreachable", "trap", {5}, "trap error:unreachable instruction executed", 0},
      {"call stack", "trap", {7}, "trap error:call stack exhausted", 0},
      {"a host function answers", "call_host", {21}, "", 42},
      {"a host function traps", "call_host", {1}, "trap error:host says no", 0},
      {"a nested run traps inside a host function",
       "call_host",
       {2},
       "trap error:nested: trap error:unreachable instruction executed",
       0},
      {"the run after a trap", "call_host", {4}, "", 8},
      {"legal names", "_my_name", {}, "", 77},
      {"no such export", "nothere", {}, "nothere not found", 0},
  };
  for (const auto& k : cases) {
    // Exec is given plain export names; the lookup adds the "export_" prefix, so "_my_name"
    // reaches export__my_name.
    auto r = c.Exec(k.fn, k.args);
    if (k.error.empty()) {
      ASSERT_TRUE(r.ok()) << k.what << ": " << r.status().ToString();
      EXPECT_EQ(*r, k.result) << k.what;
    } else {
      ASSERT_FALSE(r.ok()) << k.what;
      EXPECT_EQ(r.status().message(), k.error) << k.what;
    }
  }
  // Gas: the limit given at NewContext, reset between calls.
  EXPECT_EQ(*c.Exec("burn", {60}), 60);
  EXPECT_EQ(c.GasUsed(), 60);
  // Gas adds up over calls on one context: 60 + 60 = 120 is above 100, so the second call traps.
  EXPECT_EQ(c.Exec("burn", {60}).status().message(), "trap error:run out of gas limit");
  c.ResetGasUsed();
  EXPECT_EQ(c.GasUsed(), 0);
  // This is the value new_handle stored in the instance's static_top.
  EXPECT_EQ(c.StaticTop(), 1024u);
  // Release may be repeated: it is called twice here and once more by the context's destructor.
  c.Release();
  c.Release();
}

// Covers import resolution and the page cap, using a library that starts with two pages so that
// caps above, equal to and below that size can be told apart.
TEST_F(AOTTest, ImportsAndMemory) {
  // An import no resolver knows stops the load as a trap naming it.
  EXPECT_EQ(NewAOTCode(Full(), std::make_shared<MapResolver>()).status().message(),
            "trap error:env.host can't be resolved");

  auto resolver = HostResolver(Host<1>([](Context&, uint32_t v) { return v; }));
  auto code = NewAOTCode(Full(2), resolver);
  ASSERT_TRUE(code.ok()) << code.status().ToString();
  // Signature indexes start at 1, and this library registers a single signature.
  EXPECT_EQ(*(*(*code)->NewContext({}))->Exec("type_index", {}), 1);

  // Memory: the page cap of the context, grown in place.
  struct Case {
    // In bytes: -1 selects the default of 1024 pages, 2 * 65536 is exactly the two starting pages,
    // and 65536 is one page, too few for the library to start.
    int64_t memory_limit;
    std::string error;
  } limits[] = {{-1, ""}, {2 * 65536, ""}, {65536, "trap error:memory above the page limit"}};
  for (const auto& l : limits) {
    auto ctx = (*code)->NewContext({.gas_limit = 10, .memory_limit = l.memory_limit});
    if (!l.error.empty()) {
      // The refusal comes from NewContext itself, so there is no context to go on with.
      EXPECT_EQ(ctx.status().message(), l.error);
      continue;
    }
    ASSERT_TRUE(ctx.ok()) << ctx.status().ToString();
    Context& c = **ctx;
    ASSERT_TRUE(c.Memory().has_value());
    EXPECT_EQ(c.Memory()->size(), 2u * 65536);
    // The offset lies in the second page, so the write and the read below prove that both starting
    // pages are usable.
    ASSERT_TRUE(c.Exec("poke", {65536 + 7, 9}).ok());
    uint8_t* before = c.Memory()->data();
    EXPECT_EQ((*c.Memory())[65536 + 7], 9);
    // Growing returns the page count from before the call, or 0xFFFFFFFF on failure. That value is
    // unsigned, so it widens to a positive int64_t and not to -1.
    const int64_t grown = *c.Exec("grow", {1});
    if (l.memory_limit < 0) {
      EXPECT_EQ(grown, 2);
      EXPECT_EQ(c.Memory()->size(), 3u * 65536);
      // The data pointer stays the same across growth, but a span taken earlier keeps its old
      // length, which is why Memory() is called anew for each check.
      EXPECT_EQ(c.Memory()->data(), before) << "grown in place";
      EXPECT_EQ((*c.Memory())[65536 + 7], 9);
    } else {
      EXPECT_EQ(grown, 0xFFFFFFFF) << "past the cap the memory stays";
      EXPECT_EQ(c.Memory()->size(), 2u * 65536);
    }
  }
}

// The last input is an accented letter on both sides of "t". Each accented letter is two bytes in
// UTF-8, so each becomes two underscores.
TEST_F(AOTTest, LegalizeName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "_"},          {"run", "run"}, {"_invoke", "_invoke"},        {"9lives", "_lives"},
      {"a-b.c", "a_b_c"}, {"x1", "x1"},   {"\xc3\xa9t\xc3\xa9", "__t__"}};
  for (const auto& c : cases) EXPECT_EQ(LegalizeName(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qchain::qvm::exec
