// Small modules that once made the interpreter leak, grow without bound, escape with a C++
// exception or compile in more than linear time.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <new>
#include <stdexcept>

#include "lorvic/exec/regform.h"
#include "lorvic/exec/vm.h"
#include "lorvic/testwat/testwat.h"

namespace qchain::lorvic::exec {
namespace {

using wasm::internal::readpos::BytesReader;

class UnitPrices : public disasm::GasMapper {
 public:
  std::pair<int64_t, bool> MapGas(std::string_view name) const override {
    return {1, name != "lorvic.checkGas"};
  }
};

struct Loaded {
  std::unique_ptr<wasm::Module> module;
  std::unique_ptr<VM> vm;
  Status err;
  int64_t Export(const std::string& name) const {
    return module->export_->entries.at(name).index;
  }
};

Loaded LoadBinary(const std::vector<uint8_t>& bin, std::vector<VMOption> opts = {},
                  wasm::ResolveModuleFunc res = {}) {
  Loaded l;
  BytesReader r(bin);
  auto m = wasm::LoadModule(r, res);
  if (!m.ok()) {
    l.err = m.status();
    return l;
  }
  l.module = std::move(*m);
  auto vm = VM::NewVM(l.module.get(), std::move(opts));
  if (!vm.ok()) {
    l.err = vm.status();
    return l;
  }
  l.vm = std::move(*vm);
  l.vm->RecoverPanic = true;
  return l;
}

Loaded Load(const std::string& wat, std::vector<VMOption> opts = {},
            wasm::ResolveModuleFunc res = {}) {
  auto bin = testwat::Wat(wat);
  EXPECT_FALSE(bin.empty()) << wat;
  return LoadBinary(bin, std::move(opts), std::move(res));
}

// A provider module "env" with one host function "h" of the given type.
struct HostModule {
  std::unique_ptr<wasm::Module> module = wasm::NewModule();
  wasm::FunctionBody empty;
  HostModule(wasm::FunctionSig sig, std::vector<wasm::HostKind> results,
             std::function<std::vector<wasm::HostValue>(Process*)> fn) {
    module->types->entries.push_back(sig);
    wasm::Function f;
    f.sig = sig;
    f.body = &empty;
    auto h = std::make_shared<wasm::HostFunction>();
    h->params = {wasm::HostKind::kPtr};
    for (size_t i = 0; i < sig.param_types.size(); ++i) h->params.push_back(wasm::HostKind::kInt32);
    h->results = std::move(results);
    h->fn = [fn](Process* p, const std::vector<wasm::HostValue>&) { return fn(p); };
    f.host = h;
    module->function_index_space.push_back(f);
    module->export_->entries["h"] = {"h", wasm::ExternalFunction, 0};
  }
  wasm::ResolveModuleFunc Resolver() {
    return [this](const std::string&, const wasm::Module*) -> Result<const wasm::Module*> {
      return module.get();
    };
  }
};

TEST(Branches, DiscardSurplusValuesAndLoopLabelsCarryNone) {
  struct Case {
    const char* what;
    const char* body;  // of (func (export "f") (param i32) (result i32) (local i32) ...)
    uint64_t arg;
    uint32_t want;
  };
  const Case cases[] = {
      {"br drops a value left in an empty block",
       "i32.const 10 block i32.const 1 br 0 end i32.const 3 i32.add", 0, 13},
      {"br_if drops a value left in an empty block",
       "i32.const 10 block i32.const 1 i32.const 1 br_if 0 drop end i32.const 3 i32.add", 0, 13},
      {"br keeps the block's value and drops the one below it",
       "i32.const 10 block (result i32) i32.const 1 i32.const 2 br 0 end i32.add", 0, 12},
      {"br_table drops a surplus value",
       "i32.const 10 block i32.const 1 i32.const 0 br_table 0 0 end i32.const 3 i32.add", 0, 13},
      // A loop that leaves a value before each branch back: the stack stays flat.
      {"br_if back to a loop",
       "loop i32.const 7 local.get 1 i32.const 1 i32.add local.tee 1 i32.const 100000 i32.lt_u "
       "br_if 0 drop end local.get 1",
       0, 100000},
      // The label of a loop with a result carries no value.
      {"br_table back to an i32 loop",
       "loop (result i32) local.get 0 i32.const 1 i32.sub local.tee 0 "
       "if local.get 0 br_table 1 1 end i32.const 42 end",
       3, 42},
      {"br back to an i32 loop",
       "loop (result i32) local.get 0 i32.const 1 i32.sub local.tee 0 br_if 0 i32.const 42 end", 5,
       42},
  };
  for (const Case& c : cases) {
    // 64 slots: a leak of one slot per turn would overflow at once.
    Loaded l = Load(std::string("(module (func (export \"f\") (param i32) (result i32) (local i32) ") +
                        c.body + "))",
                    {WithStackSlots(64)});
    ASSERT_TRUE(l.vm) << c.what << ": " << l.err.message();
    auto r = l.vm->ExecCode(l.Export("f"), {c.arg});
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.status().message();
    EXPECT_EQ(r->U32(), c.want) << c.what;
  }
}

TEST(OperandStack, AFixedNumberOfSlotsThenATrap) {
  // A block that leaves a value its type does not declare would grow the stack by one slot
  // per turn of the loop around it: refused when compiled.
  Loaded leak = Load("(module (func (export \"f\") loop i32.const 1 block i32.const 2 end br 0 end))");
  ASSERT_FALSE(leak.vm);
  EXPECT_TRUE(leak.err.Is(disasm::kErrBlockDepth)) << leak.err.message();
  // A frame whose analysed height does not fit in the VM's slots traps on entry.
  std::string pushes;
  for (int i = 0; i < 300; ++i) pushes += " i32.const 1";
  for (int i = 0; i < 299; ++i) pushes += " i32.add";
  const std::string wat =
      "(module (func (export \"f\") (result i32)" + pushes + "))";
  Loaded small = Load(wat, {WithStackSlots(256)});
  ASSERT_TRUE(small.vm) << small.err.message();
  auto r = small.vm->ExecCode(small.Export("f"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "exec: call stack exhausted");
  Loaded enough = Load(wat, {WithStackSlots(512)});
  ASSERT_TRUE(enough.vm);
  EXPECT_EQ(enough.vm->ExecCode(enough.Export("f"), {})->U32(), 300u);
}

TEST(HostCalls, PushExactlyTheImportsResults) {
  wasm::FunctionSig none{0x60, {}, {}};
  // The host declares and returns one result; the import's type has none.
  HostModule extra(none, {wasm::HostKind::kInt32}, [](Process*) {
    return std::vector<wasm::HostValue>{int32_t{5}};
  });
  Loaded l = Load(R"((module (import "env" "h" (func $h))
      (func (export "f") (result i32) i32.const 100 call $h)))",
                  {}, extra.Resolver());
  ASSERT_TRUE(l.vm) << l.err.message();
  auto r = l.vm->ExecCode(l.Export("f"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(kErrHostResults)) << r.status().message();

  wasm::FunctionSig one{0x60, {}, {wasm::ValueTypeI32}};
  HostModule fine(one, {wasm::HostKind::kInt32}, [](Process*) {
    return std::vector<wasm::HostValue>{int32_t{5}};
  });
  HostModule missing(one, {}, [](Process*) { return std::vector<wasm::HostValue>{}; });
  const char* wat = R"((module (import "env" "h" (func $h (result i32)))
      (func (export "f") (result i32) i32.const 100 call $h i32.add)))";
  Loaded good = Load(wat, {}, fine.Resolver());
  ASSERT_TRUE(good.vm) << good.err.message();
  EXPECT_EQ(good.vm->ExecCode(good.Export("f"), {})->U32(), 105u);
  Loaded bad = Load(wat, {}, missing.Resolver());
  ASSERT_TRUE(bad.vm) << bad.err.message();
  r = bad.vm->ExecCode(bad.Export("f"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(kErrHostResults)) << r.status().message();
}

TEST(Memory, DeclaredMaximumAndPageLimit) {
  const char* ops = R"(
      (func (export "grow") (param i32) (result i32) local.get 0 memory.grow)
      (func (export "size") (result i32) memory.size)
      (func (export "poke") (param i32) local.get 0 i32.const 77 i32.store8)
      (func (export "peek") (param i32) (result i32) local.get 0 i32.load8_u))";
  // Above the page limit: refused with a fixed error, whatever the host would allow.
  Loaded big = Load(std::string("(module (memory 2000)") + ops + ")");
  ASSERT_FALSE(big.vm);
  EXPECT_TRUE(big.err.Is(kErrMemoryLimit)) << big.err.message();
  EXPECT_EQ(big.err.message(), "exec: memory above the page limit");
  Loaded raised = Load(std::string("(module (memory 2000)") + ops + ")",
                       {WithMemoryPageLimit(4096)});
  EXPECT_TRUE(raised.vm) << raised.err.message();

  struct Step {
    uint32_t delta;
    uint32_t want;  // the old size, or 0xFFFFFFFF
  };
  struct Case {
    const char* what;
    const char* memory;
    uint32_t page_limit;
    std::vector<Step> steps;
    uint32_t final_pages;
  };
  const Case cases[] = {
      {"declared maximum", "(memory 1 3)", kDefaultMemoryPageLimit,
       {{1, 1}, {2, 0xFFFFFFFFu}, {1, 2}, {0, 3}, {1, 0xFFFFFFFFu}}, 3},
      {"page limit without a maximum", "(memory 1)", 4, {{3, 1}, {1, 0xFFFFFFFFu}, {0, 4}}, 4},
      {"the operand is unsigned", "(memory 2)", kDefaultMemoryPageLimit,
       {{0xFFFFFFFFu, 0xFFFFFFFFu}, {0x80000000u, 0xFFFFFFFFu}}, 2},
      {"a zero maximum", "(memory 0 0)", kDefaultMemoryPageLimit, {{0, 0}, {1, 0xFFFFFFFFu}}, 0},
  };
  for (const Case& c : cases) {
    Loaded l = Load(std::string("(module ") + c.memory + ops + ")",
                    {WithMemoryPageLimit(c.page_limit)});
    ASSERT_TRUE(l.vm) << c.what << ": " << l.err.message();
    for (const Step& s : c.steps) {
      auto r = l.vm->ExecCode(l.Export("grow"), {s.delta});
      ASSERT_TRUE(r.ok()) << c.what;
      EXPECT_EQ(r->U32(), s.want) << c.what << " delta " << s.delta;
    }
    EXPECT_EQ(l.vm->ExecCode(l.Export("size"), {})->U32(), c.final_pages) << c.what;
  }

  // Growing keeps the bytes where they are.
  Loaded l = Load(std::string("(module (memory 1 8)") + ops + ")");
  ASSERT_TRUE(l.vm);
  ASSERT_TRUE(l.vm->ExecCode(l.Export("poke"), {65535}).ok());
  const uint8_t* before = l.vm->Memory().data();
  EXPECT_EQ(l.vm->ExecCode(l.Export("grow"), {7})->U32(), 1u);
  EXPECT_EQ(l.vm->Memory().data(), before);
  EXPECT_EQ(l.vm->Memory().size(), 8u * 65536);
  EXPECT_EQ(l.vm->ExecCode(l.Export("peek"), {65535})->U32(), 77u);
  EXPECT_EQ(l.vm->ExecCode(l.Export("peek"), {8 * 65536 - 1})->U32(), 0u);
}

// r(n) nests n + 1 frames.
const char* kCount = R"(
    (func $r (export "r") (param i32) (result i32)
      local.get 0
      if (result i32) local.get 0 i32.const 1 i32.sub call $r i32.const 1 i32.add
      else i32.const 0 end))";

TEST(CallDepth, FiveHundredNestedCallsHostReentryIncluded) {
  Loaded l = Load(std::string("(module") + kCount + ")");
  ASSERT_TRUE(l.vm) << l.err.message();
  auto r = l.vm->ExecCode(l.Export("r"), {kMaxCallDepth - 1});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->U32(), static_cast<uint32_t>(kMaxCallDepth - 1));
  r = l.vm->ExecCode(l.Export("r"), {kMaxCallDepth});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "exec: call stack exhausted");

  // The outer function and the host's nested run share the count.
  Loaded* self = nullptr;
  uint32_t nested_arg = 0;
  HostModule host(wasm::FunctionSig{0x60, {}, {wasm::ValueTypeI32}}, {wasm::HostKind::kInt32},
                  [&](Process* p) {
                    auto nr = p->vm()->ExecCode(self->Export("r"), {nested_arg});
                    if (!nr.ok()) ThrowTrap(nr.status());
                    return std::vector<wasm::HostValue>{static_cast<int32_t>(nr->U32())};
                  });
  Loaded re = Load(std::string("(module (import \"env\" \"h\" (func $h (result i32)))") + kCount +
                       "(func (export \"outer\") (result i32) call $h))",
                   {}, host.Resolver());
  ASSERT_TRUE(re.vm) << re.err.message();
  self = &re;
  re.vm->RecoverPanic = false;  // the nested trap passes to the outer run
  nested_arg = kMaxCallDepth - 2;  // 1 outer frame + 499 nested
  r = re.vm->ExecCode(re.Export("outer"), {});
  ASSERT_TRUE(r.ok()) << r.status().message();
  nested_arg = kMaxCallDepth - 1;
  r = re.vm->ExecCode(re.Export("outer"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "exec: call stack exhausted");
}

TEST(CallDepth, LocalsAndOperandsShareOneBudget) {
  // Each frame holds 50,000 locals (the parameter included); recursion stops when the budget
  // of slots is spent, long before 500 frames: 8 MiB of slots, about 20 frames.
  std::string locals;
  for (int i = 0; i < 49'999; ++i) locals += " i64";
  Loaded l = Load("(module (global $n (mut i32) (i32.const 0))"
                  "(func $r (export \"r\") (param i32) (local" +
                  locals +
                  ") global.get $n i32.const 1 i32.add global.set $n local.get 0 call $r)"
                  "(func (export \"n\") (result i32) global.get $n))");
  ASSERT_TRUE(l.vm) << l.err.message();
  auto r = l.vm->ExecCode(l.Export("r"), {0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "exec: call stack exhausted");
  uint32_t frames = l.vm->ExecCode(l.Export("n"), {})->U32();
  EXPECT_EQ(frames, kDefaultStackSlots / 50'000);
  // One more local than the frame limit is refused when compiling.
  Loaded over = Load("(module (func (export \"f\") (param i32 i32) (local" + locals + ")))");
  ASSERT_FALSE(over.vm);
  EXPECT_TRUE(over.err.Is(kErrTooManyLocals)) << over.err.message();
}

TEST(Traps, NoCxxExceptionLeavesARun) {
  struct Case {
    const char* what;
    std::function<void()> raise;
    const ErrorCode* want;
  };
  const Case cases[] = {
      {"allocation failure", [] { throw std::bad_alloc(); }, &kErrOutOfMemory},
      {"standard exception", [] { throw std::runtime_error("boom"); }, &kErrInternal},
      {"any other value", [] { throw 7; }, &kErrInternal},
  };
  for (const Case& c : cases) {
    for (bool recover : {true, false}) {
      HostModule host(wasm::FunctionSig{0x60, {}, {}}, {}, [&](Process*) {
        c.raise();
        return std::vector<wasm::HostValue>{};
      });
      Loaded l = Load(R"((module (import "env" "h" (func $h))
          (func (export "f") (result i32) call $h i32.const 1)))",
                      {}, host.Resolver());
      ASSERT_TRUE(l.vm) << l.err.message();
      l.vm->RecoverPanic = recover;
      Result<Value> r = Status::OK();
      EXPECT_NO_THROW(r = l.vm->ExecCode(l.Export("f"), {})) << c.what;
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_TRUE(r.status().Is(*c.want)) << c.what << ": " << r.status().message();
      // The VM stays usable.
      EXPECT_FALSE(l.vm->ExecCode(l.Export("f"), {}).ok());
    }
  }
}

TEST(Globals, EachInitialiserRunsOnce) {
  // 40 globals, each initialised from the previous one read twice: 2^40 evaluations if
  // every read evaluated its expression again.
  std::string wat = "(module (global $g0 i32 (i32.const 7))";
  for (int i = 1; i < 40; ++i) {
    wat += "(global $g" + std::to_string(i) + " i32 global.get $g" + std::to_string(i - 1) +
           " global.get $g" + std::to_string(i - 1) + ")";
  }
  wat += "(memory 1) (data (global.get $g39) \"x\")";
  wat += "(func (export \"last\") (result i32) global.get $g39))";
  Loaded l = Load(wat);
  ASSERT_TRUE(l.vm) << l.err.message();
  EXPECT_EQ(l.vm->ExecCode(l.Export("last"), {})->U32(), 7u);
  EXPECT_EQ(l.vm->Memory()[7], 'x');
}

// A module with one exported function "f" () -> () whose body is `code` (no locals).
std::vector<uint8_t> OneFunction(const std::vector<uint8_t>& code) {
  auto leb = [](std::vector<uint8_t>& out, uint64_t v) {
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      out.push_back(v ? b | 0x80 : b);
    } while (v);
  };
  std::vector<uint8_t> body;
  body.push_back(0);  // no local entries
  body.insert(body.end(), code.begin(), code.end());
  body.push_back(0x0B);
  std::vector<uint8_t> m = {0, 'a', 's', 'm', 1, 0, 0, 0};
  m.insert(m.end(), {1, 4, 1, 0x60, 0, 0});          // type () -> ()
  m.insert(m.end(), {3, 2, 1, 0});                   // one function
  m.insert(m.end(), {7, 5, 1, 1, 'f', 0, 0});        // export "f"
  std::vector<uint8_t> sec;
  sec.push_back(1);
  leb(sec, body.size());
  sec.insert(sec.end(), body.begin(), body.end());
  m.push_back(10);
  leb(m, sec.size());
  m.insert(m.end(), sec.begin(), sec.end());
  return m;
}

TEST(Compile, BodySizeIsCapped) {
  auto prices = std::make_shared<UnitPrices>();
  // The largest body that compiles: nops, counted with their gas checks.
  std::vector<uint8_t> nops(kMaxBodyBytes, 0x01);
  Loaded l = LoadBinary(OneFunction(nops), {WithGasMapper(prices), WithGasLimit(1 << 30)});
  ASSERT_TRUE(l.vm) << l.err.message();
  ASSERT_TRUE(l.vm->ExecCode(0, {}).ok());
  EXPECT_EQ(l.vm->GasUsed, static_cast<int64_t>(nops.size()));
  nops.push_back(0x01);
  Loaded big = LoadBinary(OneFunction(nops), {WithGasMapper(prices), WithGasLimit(1 << 30)});
  ASSERT_FALSE(big.vm);
  EXPECT_TRUE(big.err.Is(kErrBodyTooLarge)) << big.err.message();
  Loaded lazy = LoadBinary(OneFunction(nops), {WithLazyCompile(true)});
  ASSERT_TRUE(lazy.vm) << lazy.err.message();
  auto r = lazy.vm->ExecCode(0, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(kErrBodyTooLarge));
}

TEST(Compile, BranchTablesDeepInsideBlocks) {
  // 300 nested blocks around 300 br_tables naming every block: each target is resolved once,
  // at the block it names. Index 299 leaves the outermost block but one.
  const int n = 300;
  std::string wat = "(module (func (export \"f\") (param i32) (result i32)";
  for (int i = 0; i < n; ++i) wat += " block";
  std::string targets;
  for (int i = 1; i <= n; ++i) targets += " " + std::to_string(i);
  for (int i = 0; i < n; ++i) {
    wat += " local.get 0 i32.const " + std::to_string(i) + " i32.eq if local.get 0 br_table" +
           targets + " end";
  }
  wat += " i32.const 1 return";
  for (int i = 0; i < n; ++i) wat += " end i32.const " + std::to_string(i + 2) + " return";
  wat += "))";
  Loaded l = Load(wat);
  ASSERT_TRUE(l.vm) << l.err.message();
  EXPECT_EQ(l.vm->ExecCode(0, {0})->U32(), 2u);    // target 1 from inside the if: innermost block
  EXPECT_EQ(l.vm->ExecCode(0, {5})->U32(), 7u);
  EXPECT_EQ(l.vm->ExecCode(0, {n - 1})->U32(), static_cast<uint32_t>(n + 1));
  EXPECT_EQ(l.vm->ExecCode(0, {n})->U32(), 1u);
}

TEST(Cache, AHitServesOnlyTheSameBodyAndSignature) {
  class Store : public FuncCacheStore {
   public:
    std::shared_ptr<const CompiledFunction> Get(uint64_t hash) override {
      auto it = m.find(hash);
      return it == m.end() ? nullptr : it->second;
    }
    void Put(uint64_t hash, std::shared_ptr<const CompiledFunction> f) override { m[hash] = f; }
    std::map<uint64_t, std::shared_ptr<const CompiledFunction>> m;
  } store;
  // The same body bytes ("local i32; local.get 1") under two signatures.
  Loaded three = Load(R"((module (func (export "a") (param i32 i32 i32) (result i32)
      (local i32) local.get 1)))",
                      {WithLazyCompile(true), WithCacheStore(&store)});
  ASSERT_TRUE(three.vm);
  EXPECT_EQ(three.vm->ExecCode(0, {1, 2, 3})->U32(), 2u);
  ASSERT_EQ(store.m.size(), 1u);
  Loaded one = Load(R"((module (func $a (param i32) (result i32) (local i32) local.get 1)
      (func (export "g") (result i32) i32.const 7 i32.const 8 call $a i32.add)))",
                    {WithLazyCompile(true), WithCacheStore(&store)});
  ASSERT_TRUE(one.vm);
  auto r = one.vm->ExecCode(one.Export("g"), {});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->U32(), 7u);
  // The same body and signature in a module whose callee has another type: the branch
  // drops what that callee leaves, so the code cached for the first module does not serve.
  const char* callee_one = R"((module (func $g (param i32) (result i32) local.get 0)
      (func (export "f") (result i32) i32.const 100 block (result i32) i32.const 5 call $g br 0
        end i32.add)))";
  const char* callee_none = R"((module (func $g (result i32) i32.const 7)
      (func (export "f") (result i32) i32.const 100 block (result i32) i32.const 5 call $g br 0
        end i32.add)))";
  Loaded a = Load(callee_one, {WithLazyCompile(true), WithCacheStore(&store)});
  EXPECT_EQ(a.vm->ExecCode(a.Export("f"), {})->U32(), 105u);
  Loaded b = Load(callee_none, {WithLazyCompile(true), WithCacheStore(&store)});
  EXPECT_EQ(b.vm->ExecCode(b.Export("f"), {})->U32(), 107u);
  // The same module again takes the cached code.
  Loaded again = Load(R"((module (func (export "a") (param i32 i32 i32) (result i32)
      (local i32) local.get 1)))",
                      {WithLazyCompile(true), WithCacheStore(&store)});
  EXPECT_EQ(again.vm->ExecCode(0, {4, 5, 6})->U32(), 5u);
}

}  // namespace
}  // namespace qchain::lorvic::exec

namespace qchain::lorvic::exec {
namespace {

// Prices that differ by instruction, so a wrong split of a run's charge shows.
class VaryingPrices : public disasm::GasMapper {
 public:
  std::pair<int64_t, bool> MapGas(std::string_view name) const override {
    if (name == "lorvic.checkGas") return {0, false};
    return {1 + static_cast<int64_t>(name.size() % 4), true};
  }
};

TEST(Gas, ChargedPerRunYetExactAtEveryLimit) {
  // For every limit from 0 up: below the gas the run needs, it stops out of gas with the gas
  // of exactly the instructions that ran (never more than the limit, never less than the
  // limit minus one price); from there on it ends the same way with the same gas used.
  struct Case {
    const char* what;
    const char* funcs;
    uint64_t arg;
    bool traps;
  };
  const Case cases[] = {
      {"a loop, then a division by zero in the middle of a run",
       "(func (export \"f\") (param i32) (result i32) (local i32)"
       " loop local.get 1 i32.const 1 i32.add local.tee 1 local.get 0 i32.lt_u br_if 0 end"
       " i32.const 7 i32.const 3 i32.add local.get 1 local.get 0 i32.sub i32.div_u"
       " i32.const 5 i32.add)",
       20, true},
      {"a load out of bounds after a few instructions",
       "(func (export \"f\") (param i32) (result i32)"
       " i32.const 1 i32.const 2 i32.add drop local.get 0 i32.const 65536 i32.mul i32.load"
       " i32.const 1 i32.add)",
       1, true},
      {"a callee that traps in the middle of its run",
       "(func $g (param i32) (result i32) local.get 0 i32.const 1 i32.add drop unreachable)"
       "(func (export \"f\") (param i32) (result i32) local.get 0 i32.const 2 i32.mul call $g"
       " i32.const 9 i32.add)",
       3, true},
      // Handlers outside the loop read their immediates from the same code the loop runs.
      {"indirect calls and memory instructions between charged runs",
       "(type $t (func (param i32) (result i32)))"
       "(table 2 funcref) (elem (i32.const 0) $a $b)"
       "(func $a (param i32) (result i32) local.get 0 i32.const 1 i32.add)"
       "(func $b (param i32) (result i32) local.get 0 i32.const 2 i32.mul)"
       "(func (export \"f\") (param i32) (result i32)"
       " i32.const 1 memory.grow drop local.get 0 i32.const 1 call_indirect (type $t)"
       " memory.size i32.add local.get 0 i32.const 0 call_indirect (type $t) i32.add)",
       3, false},
      {"a branch table loop that completes",
       "(func (export \"f\") (param i32) (result i32)"
       " block loop local.get 0 i32.const 1 i32.sub local.tee 0 br_table 1 0 end end"
       " local.get 0 i32.const 100 i32.add)",
       12, false},
  };
  auto prices = std::make_shared<VaryingPrices>();
  for (const Case& c : cases) {
    const std::string wat = std::string("(module (memory 1)") + c.funcs + ")";
    auto bin = testwat::Wat(wat);
    ASSERT_FALSE(bin.empty()) << c.what;
    auto run = [&](int64_t limit) {
      Loaded l = LoadBinary(bin, {WithGasMapper(prices), WithGasLimit(limit)});
      EXPECT_TRUE(l.vm) << c.what << ": " << l.err.message();
      auto r = l.vm->ExecCode(l.Export("f"), {c.arg});
      return std::make_pair(r.ok() ? std::string("ok ") + std::to_string(r->bits)
                                   : r.status().message(),
                            l.vm->GasUsed);
    };
    auto [end, need] = run(int64_t{1} << 40);
    EXPECT_EQ(end.rfind("ok ", 0) != 0, c.traps) << c.what << ": " << end;
    if (std::string(c.what).rfind("indirect", 0) == 0) {
      EXPECT_EQ(end, "ok 12");
    }
    EXPECT_NE(end, "exec: out of gas") << c.what;
    int64_t last = 0;
    for (int64_t limit = 0; limit < need + 8; ++limit) {
      auto [how, used] = run(limit);
      if (limit < need) {
        ASSERT_EQ(how, "exec: out of gas") << c.what << " at limit " << limit;
        EXPECT_LE(used, limit) << c.what;
        EXPECT_GT(used + 4, limit) << c.what;  // the failed check's price is at most 4
        EXPECT_GE(used, last) << c.what;
        last = used;
      } else {
        ASSERT_EQ(how, end) << c.what << " at limit " << limit;
        EXPECT_EQ(used, need) << c.what << " at limit " << limit;
      }
    }
  }
}

class FreePrices : public disasm::GasMapper {
 public:
  std::pair<int64_t, bool> MapGas(std::string_view name) const override {
    return {0, name != "lorvic.checkGas"};
  }
};

// A deadline stops a loop that never ends, whether its instructions cost gas or not, in both
// loops; one far off changes neither the result nor the gas used, out of gas or not.
TEST(Deadline, StopsEndlessLoopsAndLeavesGasAsItWas) {
  auto bin = testwat::Wat(R"((module
    (func (export "spin") (loop br 0))
    (func (export "f") (param i32) (result i32) (local i32 i32)
      loop local.get 2 local.get 1 i32.const 7 i32.mul i32.xor local.set 2
        local.get 1 i32.const 1 i32.add local.tee 1 local.get 0 i32.lt_u br_if 0 end
      local.get 2)))");
  ASSERT_FALSE(bin.empty());
  auto prices = std::make_shared<VaryingPrices>();
  for (bool reg : {true, false}) {
    SetRegisterFormForTesting(reg);
    const std::vector<std::shared_ptr<disasm::GasMapper>> mappers = {
        prices, std::make_shared<FreePrices>()};
    for (const auto& m : mappers) {
      const auto start = std::chrono::steady_clock::now();
      Loaded l = LoadBinary(bin, {WithGasMapper(m), WithGasLimit(int64_t{1} << 60),
                                  WithDeadline(start + std::chrono::milliseconds(50))});
      ASSERT_TRUE(l.vm) << l.err.message();
      auto r = l.vm->ExecCode(l.Export("spin"), {});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), "exec: run time limit exceeded");
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    auto run = [&](int64_t limit, bool deadline) {
      std::vector<VMOption> opts = {WithGasMapper(prices), WithGasLimit(limit)};
      if (deadline) {
        opts.push_back(WithDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1)));
      }
      Loaded l = LoadBinary(bin, std::move(opts));
      EXPECT_TRUE(l.vm) << l.err.message();
      auto r = l.vm->ExecCode(l.Export("f"), {40000});
      return std::make_pair(r.ok() ? std::string("ok ") + std::to_string(r->bits)
                                   : r.status().message(),
                            l.vm->GasUsed);
    };
    const auto full = run(int64_t{1} << 40, false);
    ASSERT_EQ(full.first.rfind("ok ", 0), 0u) << full.first;
    ASSERT_GT(full.second, 4 * kDeadlineGas);
    EXPECT_EQ(run(int64_t{1} << 40, true), full) << "register form " << reg;
    for (int64_t limit : {kDeadlineGas - 1, kDeadlineGas, kDeadlineGas + 5, 3 * kDeadlineGas + 1,
                          full.second - 1, full.second}) {
      EXPECT_EQ(run(limit, true), run(limit, false))
          << "register form " << reg << " limit " << limit;
    }
  }
  SetRegisterFormForTesting(true);
}

}  // namespace
}  // namespace qchain::lorvic::exec
