// Interpreted code: linking imports, host adapters, results, gas and separate contexts.
#include "bcs/contract/qvm/exec/interp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "lorvic/testwat/testwat.h"

namespace qchain::qvm::exec {
namespace {

// Assembles WebAssembly text into a byte string. The iterator pair keeps zero bytes, which a C
// string would cut at. An empty result is reported with the text that caused it, but the test goes
// on.
std::string Wasm(const std::string& wat) {
  auto b = lorvic::testwat::Wat(wat);
  EXPECT_FALSE(b.empty()) << wat;
  return std::string(b.begin(), b.end());
}

// Builds a fresh resolver on each call, keyed by "module.field". The one-parameter env.one exists
// to be imported with two parameters, and env.gmax is 2^32 - 1, whose low 32 bits are those of an
// i32 -1.
std::shared_ptr<const Resolver> Imports() {
  std::map<std::string, MapResolver::Value, std::less<>> m;
  m["env.add"] = Host<2>([](Context&, uint32_t a, uint32_t b) { return a + b; });
  m["env.one"] = Host<1>([](Context&, uint32_t a) { return a; });
  m["env.peek"] = Host<1>([](Context& c, uint32_t addr) { return NewCodec(c).Uint32(addr); });
  m["env.g64"] = int64_t{64};
  m["env.gmax"] = int64_t{4294967295};
  return std::make_shared<MapResolver>(std::move(m));
}

// Members are destroyed in reverse order, so the context goes before this reference to its code. A
// null ctx tells the test that loading failed.
struct Loaded {
  std::shared_ptr<Code> code;
  std::unique_ptr<Context> ctx;
};

// Uses EXPECT because gtest's ASSERT macros return void and can't stand in a function with a
// result. The early return keeps a failed code result from being dereferenced.
Loaded Load(const std::string& wat, int64_t gas = 1 << 30) {
  auto code = NewInterpCode(Wasm(wat), Imports());
  EXPECT_TRUE(code.ok()) << code.status().ToString();
  if (!code.ok()) return {};
  auto ctx = (*code)->NewContext({gas});
  EXPECT_TRUE(ctx.ok()) << ctx.status().ToString();
  return {*code, ctx.ok() ? std::move(*ctx) : nullptr};
}

// The third module names an import that does exist, so its error comes from the eight parameters
// and not from the lookup. A smaller mismatch, such as env.one with two parameters, loads and
// fails only when called.
TEST(InterpTest, LoadErrors) {
  struct Case {
    const char* wat;
    const char* want;
  } cases[] = {
      {R"wat((module (import "env" "nothere" (func))))wat", "env.nothere not found"},
      {R"wat((module (import "env" "nog" (global i32))))wat", "env.nog not found"},
      {R"wat((module (import "env" "add" (func (param i32 i32 i32 i32 i32 i32 i32 i32)))))wat",
       "bad function type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewInterpCode(Wasm(c.wat), Imports()).status().message(), c.want) << c.wat;
  }
}

TEST(InterpTest, ExecResultsGlobalsAndHostCalls) {
  Loaded l = Load(R"wat((module
    (import "env" "add" (func $add (param i32 i32) (result i32)))
    (import "env" "one" (func $one_as_two (param i32 i32) (result i32)))
    (import "env" "peek" (func $peek (param i32) (result i32)))
    (import "env" "g64" (global $g64 i32))
    (import "env" "gmax" (global $gmax i32))
    (memory 1)
    (func (export "sum") (param i32 i32) (result i32) (call $add (local.get 0) (local.get 1)))
    (func (export "minus1") (result i32) (i32.const -1))
    (func (export "wide") (result i64) (i64.const -2))
    (func (export "none"))
    (func (export "g64") (result i32) (global.get $g64))
    (func (export "gmax") (result i32) (global.get $gmax))
    (func (export "mismatch") (result i32) (call $one_as_two (i32.const 1) (i32.const 2)))
    (func (export "peek") (param i32) (result i32) (call $peek (local.get 0)))))wat");
  ASSERT_TRUE(l.ctx);
  // An empty err means success. In rows that expect an error, want is a filler that is never
  // compared.
  struct Case {
    const char* name;
    std::vector<int64_t> params;
    int64_t want;
    const char* err;
  } cases[] = {
      {"sum", {2, 3}, 5, ""},
      {"minus1", {}, 4294967295, ""},  // i32 results are zero-extended
      {"wide", {}, -2, ""},
      {"none", {}, 0, ""},
      {"g64", {}, 64, ""},
      {"gmax", {}, 4294967295, ""},  // the global reads -1
      {"nothere", {}, 0, "nothere not found"},
      {"mismatch", {}, 0, "exec: env.one not match with host signature"},
      {"peek", {65532}, 0, "exec: invalid address:0x10000"},
      {"peek", {65531}, 0, ""},
      {"sum", {1}, 0, "exec: invalid number of arguments to function"},
  };
  // All rows share one context, so a call that fails must leave it usable for the next row. For
  // peek, address plus four must stay below the memory size: 65531 + 4 = 65535 passes, while 65532
  // + 4 = 65536 is the 0x10000 in the error.
  for (const auto& c : cases) {
    auto r = l.ctx->Exec(c.name, c.params);
    EXPECT_EQ(r.status().message(), c.err) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  auto mem = l.ctx->Memory();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->size(), 65536u);
}

TEST(InterpTest, GasByTheTable) {
  struct Case {
    const char* body;
    int64_t gas;
  } cases[] = {
      {"(i32.const 1) (drop)", 3},                          // const 0, drop 3, end 0
      {"(drop (i32.add (i32.const 1) (i32.const 2)))", 4},  // add 1, drop 3
      {"(drop (i32.div_u (i32.const 1) (i32.const 2)))", 83},
      {"(drop (i32.clz (i32.const 1)))", 108},
      {"(nop)", 0},
  };
  // A new context for each row starts the count at 0. With constants free and drop at 3, the
  // totals give 80 for div_u (83 - 3) and 105 for clz (108 - 3).
  for (const auto& c : cases) {
    Loaded l = Load(std::string("(module (func (export \"f\") ") + c.body + "))");
    ASSERT_TRUE(l.ctx);
    ASSERT_TRUE(l.ctx->Exec("f", {}).ok()) << c.body;
    EXPECT_EQ(l.ctx->GasUsed(), c.gas) << c.body;
    ASSERT_TRUE(l.ctx->Exec("f", {}).ok());
    EXPECT_EQ(l.ctx->GasUsed(), 2 * c.gas) << "gas accumulates over calls: " << c.body;
    l.ctx->ResetGasUsed();
    EXPECT_EQ(l.ctx->GasUsed(), 0);
  }
  // Exactly the limit passes; one less runs out.
  const char* add = "(module (func (export \"f\") (drop (i32.add (i32.const 1) (i32.const 2)))))";
  // The temporary Loaded lives until the end of the full expression, so code and context outlast
  // the call. The body costs 1 + 3 = 4, which makes 4 the smallest limit that passes.
  EXPECT_TRUE(Load(add, 4).ctx->Exec("f", {}).ok());
  EXPECT_EQ(Load(add, 3).ctx->Exec("f", {}).status().message(), "exec: out of gas");
}

// Contexts of one code share compiled functions; two functions with the same body bytes under
// different signatures must each run as themselves, whichever was compiled first.
// A loop with more gas than it could burn in hours stops at the wall-clock bound; without one
// only its gas stops it.
TEST(InterpTest, DeadlineStopsALoopThatGasWouldNot) {
  const std::string wasm = Wasm(R"wat((module
    (func (export "spin") (loop $l (br $l)))
    (func (export "quick") (result i32) (i32.const 7))))wat");
  auto code = *NewInterpCode(wasm, Imports());
  // The deadline is a fixed point in time, set before the context exists, so creating the context
  // uses up part of the 100 ms too.
  ContextConfig bounded{int64_t{1} << 60};
  bounded.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  auto ctx = std::move(*code->NewContext(bounded));
  auto r = ctx->Exec("spin", {});
  EXPECT_EQ(r.status().message(), "exec: run time limit exceeded");
  // A run stopped by the clock still reports the gas it burned.
  EXPECT_GT(ctx->GasUsed(), 0);
  auto small = std::move(*code->NewContext({100000}));
  EXPECT_EQ(small->Exec("spin", {}).status().message(), "exec: out of gas");
  // Before its deadline a context runs as any other.
  ContextConfig later{1000};
  later.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(*(*code->NewContext(later))->Exec("quick", {}), 7);
}

// Both $f1 and $f2 have the body i32.const 5, but only $f1 takes a parameter. If $f2 ran as $f1,
// it could consume the 100 waiting on the stack, and g would not return 100 + 5 = 105. The second
// round repeats this in a new context of the same code, after the functions have already run once.
TEST(InterpTest, SharedCompiledFunctionsKeepTheirSignatures) {
  auto code = NewInterpCode(Wasm(R"wat((module
      (func $f1 (export "f1") (param i32) (result i32) (i32.const 5))
      (func $f2 (result i32) (i32.const 5))
      (func (export "g") (result i32) (i32.add (i32.const 100) (call $f2)))))wat"),
                            Imports());
  ASSERT_TRUE(code.ok());
  for (int round = 0; round < 2; ++round) {
    auto ctx = std::move(*(*code)->NewContext({1000}));
    EXPECT_EQ(*ctx->Exec("f1", {9}), 5);
    EXPECT_EQ(*ctx->Exec("g", {}), 105) << "round " << round;
  }
}

// Memory never grows past the context's memory limit, so nothing copied out of it can either.
TEST(InterpTest, MemoryLimit) {
  auto code = NewInterpCode(Wasm(R"wat((module (memory 2)
      (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))))wat"),
                            Imports());
  ASSERT_TRUE(code.ok());
  // The module starts with 2 pages. A limit of 3 * 65536 + 100 bytes allows 3 pages, so growing by
  // 2 would need 4 and is refused; growing by 1 reaches 3 and returns the old size, 2.
  struct Case {
    int64_t limit;
    int64_t grow;
    int64_t want;  // the old size in pages, or -1 (as u32) when refused
    bool loads;
  } cases[] = {
      {3 * 65536, 1, 2, true},                 // up to the limit
      {3 * 65536 + 100, 2, 4294967295, true},  // rounded down to whole pages
      {-1, 100, 2, true},                      // the engine's own limit
      {65536, 0, 0, false},                    // the initial memory alone is too large
  };
  for (const auto& c : cases) {
    // Each row gets its own context, so growth in one row doesn't change the starting size of the
    // next.
    auto ctx = (*code)->NewContext({1 << 30, c.limit});
    ASSERT_EQ(ctx.ok(), c.loads) << c.limit;
    if (!ctx.ok()) continue;
    EXPECT_EQ(*(*ctx)->Exec("grow", {c.grow}), c.want) << c.limit;
  }
}

// Two contexts of one code must share neither linear memory nor user data: the 42 stored through a
// stays invisible to b, and a key set on a reads as null from b.
TEST(InterpTest, ContextsHaveTheirOwnMemory) {
  auto code = NewInterpCode(Wasm(R"wat((module (memory 1)
      (func (export "set") (i32.store (i32.const 8) (i32.const 42)))
      (func (export "get") (result i32) (i32.load (i32.const 8)))))wat"),
                            Imports());
  ASSERT_TRUE(code.ok());
  auto a = std::move(*(*code)->NewContext({1000}));
  auto b = std::move(*(*code)->NewContext({1000}));
  ASSERT_TRUE(a->Exec("set", {}).ok());
  EXPECT_EQ(*a->Exec("get", {}), 42);
  EXPECT_EQ(*b->Exec("get", {}), 0);
  a->SetUserData("k", std::string("v"));
  EXPECT_EQ(std::any_cast<std::string>(*a->GetUserData("k")), "v");
  EXPECT_EQ(b->GetUserData("k"), nullptr);

  // A module that declares no memory still loads and runs, and its context reports the absence
  // through an empty Memory() result.
  auto nomem = NewInterpCode(Wasm("(module (func (export \"f\")))"), Imports());
  ASSERT_TRUE(nomem.ok());
  EXPECT_FALSE((*(*nomem)->NewContext({10}))->Memory());
}

}  // namespace
}  // namespace qchain::qvm::exec
