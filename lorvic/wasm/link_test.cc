/*
 * Checks what module loading accepts, what it refuses and what it leaves in the index spaces. Each
 * test turns WebAssembly text into bytes with Wat, sends them through Load to LoadModule, and then
 * looks at the resulting module or the error. Tests with imports pass a resolver that returns a
 * module built in memory by Provider, so no second binary is decoded. The provider has to outlive
 * the importing module, so those tests create it first and hold it in a local.
 */
#include <gtest/gtest.h>

#include "lorvic/testwat/testwat.h"
#include "lorvic/wasm/module.h"

namespace qchain::lorvic::wasm {
namespace {

using internal::readpos::BytesReader;
using testwat::Wat;

Result<std::unique_ptr<Module>> Load(const std::vector<uint8_t>& b, ResolveModuleFunc res = {}) {
  BytesReader r(b);
  return LoadModule(r, res);
}

// A provider with function "f" (i32) -> i32, table "t", immutable global "g" = -5, mutable
// global "mg" and memory "mem".
std::unique_ptr<Module> Provider() {
  auto m = NewModule();
  m->types->entries.push_back(FunctionSig{0x60, {ValueTypeI32}, {ValueTypeI32}});
  // Function keeps only a raw pointer to its body, so the body is static to stay valid after this
  // function returns.
  static const FunctionBody kEmpty;
  Function f;
  f.sig = m->types->entries[0];
  f.body = &kEmpty;
  // A non-null host is what makes IsHost() true; its callable stays unset.
  f.host = std::make_shared<HostFunction>();
  m->function_index_space.push_back(f);
  // 0x41 is i32.const and 0x0B ends the expression. The operand is signed LEB128: 0x7B is 123 with
  // the sign bit 0x40 set, so it means 123 - 128 = -5.
  m->global_index_space.push_back(GlobalEntry{{ValueTypeI32, false}, {0x41, 0x7B, 0x0B}});
  m->global_index_space.push_back(GlobalEntry{{ValueTypeI32, true}, {0x41, 0x00, 0x0B}});
  m->table_index_space.push_back({});
  m->linear_memory_index_space.push_back({});
  // Each index counts within the space of its own kind, so "mg" is 1 as the second global while
  // the others are 0.
  m->export_->entries["f"] = {"f", ExternalFunction, 0};
  m->export_->entries["g"] = {"g", ExternalGlobal, 0};
  m->export_->entries["mg"] = {"mg", ExternalGlobal, 1};
  m->export_->entries["t"] = {"t", ExternalTable, 0};
  m->export_->entries["mem"] = {"mem", ExternalMemory, 0};
  return m;
}

TEST(LoadModule, Imports) {
  auto p = Provider();
  struct Case {
    std::string imports;
    std::string err;
  };
  // An empty err means the load must succeed. The last case imports three fields from the same
  // module, which makes the call count of 1 below meaningful.
  const Case cases[] = {
      {R"((import "p" "f" (func (param i32) (result i32))))", ""},
      {R"((import "p" "f" (func (param i64) (result i32))))",
       "wasm: invalid signature for import 0 with name 'f' in module p"},
      {R"((import "p" "mg" (global i32)))", "wasm: cannot import global mutable variable"},
      {R"((import "p" "t" (func)))",
       "wasm: mismatching import and export external kind values for t.p (function, table)"},
      {R"((import "p" "nope" (func)))", "wasm: couldn't find export with name nope in module p"},
      {R"((import "p" "g" (global i32)) (import "p" "t" (table 0 funcref)) (import "p" "mem" (memory 1)))",
       ""},
  };
  for (const auto& c : cases) {
    auto bin = Wat("(module " + c.imports + ")");
    ASSERT_FALSE(bin.empty()) << c.imports;
    int calls = 0;
    auto m = Load(bin, [&](const std::string& name, const Module*) -> Result<const Module*> {
      ++calls;
      return p.get();
    });
    if (c.err.empty()) {
      EXPECT_TRUE(m.ok()) << c.imports << ": " << m.status().message();
      EXPECT_EQ(calls, 1) << c.imports;  // one call per module name
    } else {
      ASSERT_FALSE(m.ok()) << c.imports;
      EXPECT_EQ(m.status().message(), c.err);
    }
  }
}

// The default resolver is an empty std::function, and calling one throws, so this passes only if a
// module without imports never reaches it.
TEST(LoadModule, NoImportsNeedNoResolver) {
  auto m = Load(Wat("(module (func))"));
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ((*m)->function_index_space.size(), 1u);
}

TEST(LoadModule, ElementSegmentsKeepOldEntries) {
  struct Case {
    std::string elems;
    std::vector<uint32_t> want;
  };
  // The table starts empty and grows to fit. Offset 2 with three entries gives five slots, the gap
  // filled with 0. A segment that fits inside the table overwrites its slots, as in the second
  // case. One that runs past the end leaves existing slots alone and adds only its tail: 3 4 5 6 7
  // at offset 1 over {0, 1, 2} appends just 5 6 7.
  const Case cases[] = {
      {"(elem (i32.const 2) 0 1 2)", {0, 0, 0, 1, 2}},
      {"(elem (i32.const 2) 0 1 2) (elem (i32.const 0) 2 2)", {2, 2, 0, 1, 2}},
      {"(elem (i32.const 0) 0 1 2) (elem (i32.const 1) 3 4 5 6 7)", {0, 1, 2, 5, 6, 7}},
      {"(elem (i32.const 0) 0 1 2) (elem (i32.const 2) 8 9)", {0, 1, 2, 9}},
  };
  for (const auto& c : cases) {
    // Ten functions are declared so that every index used above, up to 9, exists.
    auto m =
        Load(Wat("(module (table 0 funcref) (func) (func) (func) (func) (func) (func) (func) "
                 "(func) (func) (func) " +
                 c.elems + ")"));
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ((*m)->table_index_space[0], c.want) << c.elems;
  }
  auto bad = Load(Wat("(module (table 0 funcref) (func) (elem (i64.const 0) 0))"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(),
            "wasm: Wanted initializer expression to return int32 value, got int64");
  auto huge = Load(Wat("(module (table 0 funcref) (func) (elem (i32.const -1) 0))"));
  EXPECT_FALSE(huge.ok());
}

TEST(LoadModule, InitExpr) {
  // The third global is declared f32 but initialized by an i32 constant, which lets a case below
  // tell the declared type from the type of the expression.
  auto m =
      Load(Wat("(module (global i32 (i32.const 1)) (global i32 (i32.const 2)) "
               "(global f32 (i32.const 5)))"));
  ASSERT_TRUE(m.ok());
  struct Case {
    std::vector<uint8_t> expr;
    InitValue::Kind kind;
    uint64_t bits;
    std::string err;
  };
  // With two constants the last one wins, hence 2. A lone 0x0B yields kNone without an error,
  // while an expression with no bytes at all is an error. 0x23 reads a global by index, and 5 is
  // beyond the three defined above. 0x42 0x7F is i64.const -1, so all 64 bits are set.
  const Case cases[] = {
      {{0x41, 0x01, 0x41, 0x02, 0x0B}, InitValue::kInt32, 2, ""},
      {{0x0B}, InitValue::kNone, 0, ""},
      {{}, InitValue::kNone, 0, "wasm: Initializer expression produces no value"},
      {{0x23, 0x05}, InitValue::kNone, 0, "wasm: Invalid index to global index space: 0x5"},
      {{0x23, 0x01, 0x0B}, InitValue::kInt32, 2, ""},
      {{0x23, 0x02, 0x0B}, InitValue::kFloat32, 5, ""},  // read in the global's declared type
      {{0x42, 0x7F, 0x0B}, InitValue::kInt64, ~uint64_t{0}, ""},
  };
  for (const auto& c : cases) {
    auto v = (*m)->ExecInitExpr(c.expr);
    if (!c.err.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.status().message(), c.err);
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.status().message();
    EXPECT_EQ(v->kind, c.kind);
    EXPECT_EQ(v->bits, c.bits);
  }
  // A global that refers to itself is refused instead of recursing without end.
  (*m)->global_index_space[0].init = {0x23, 0x00, 0x0B};
  EXPECT_FALSE((*m)->ExecInitExpr({0x23, 0x00, 0x0B}).ok());
}

// Imported functions come first in the index space, so "imp" is 0, "own" is 1 and "x" is 2. The
// import is named after its identifier in the importing module, not after the provider's export
// "f".
TEST(LoadModule, NamesAndSignatures) {
  auto p = Provider();
  auto bin = Wat(R"((module (import "p" "f" (func $imp (param i32) (result i32)))
                   (func $own (param i64)) (func $x)))");
  auto m = Load(
      bin, [&](const std::string&, const Module*) -> Result<const Module*> { return p.get(); });
  ASSERT_TRUE(m.ok()) << m.status().message();
  ASSERT_EQ((*m)->function_index_space.size(), 3u);
  EXPECT_EQ((*m)->function_index_space[1].name, "own");
  EXPECT_EQ((*m)->function_index_space[0].name, "imp");
  auto s0 = (*m)->GetFunctionSig(0);
  auto s1 = (*m)->GetFunctionSig(1);
  ASSERT_TRUE(s0.ok() && s1.ok());
  EXPECT_EQ((*s0)->param_types, std::vector<ValueType>{ValueTypeI32});
  EXPECT_EQ((*s1)->param_types, std::vector<ValueType>{ValueTypeI64});
  // Index 3 is one past the last of the three functions.
  EXPECT_EQ((*m)->GetFunctionSig(3).status().message(), "fsig out of len");
}

}  // namespace
}  // namespace qchain::lorvic::wasm
