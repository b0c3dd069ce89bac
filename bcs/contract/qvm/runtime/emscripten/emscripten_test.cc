// The emscripten runtime: heap set-up, allocation, debug output and memory copies.
#include "bcs/contract/qvm/runtime/emscripten/emscripten.h"

#include <gtest/gtest.h>

#include <cstring>

#include "bcs/contract/qvm/exec/interp.h"
#include "lorvic/testwat/testwat.h"

namespace qchain::qvm::emscripten {
namespace {

// Keeps each write as its own string, so a test can see where one ends and the next begins.
struct Sink : Writer {
  void Write(std::string_view b) override { got.emplace_back(b); }
  std::vector<std::string> got;
};

// Hands the code back through `keep`, so that the caller holds it while using the context.
// Failures return null, since ASSERT macros work only in functions returning void; the caller
// asserts instead.
std::unique_ptr<exec::Context> Ctx(const std::string& wat, std::shared_ptr<exec::Code>* keep) {
  auto b = lorvic::testwat::Wat(wat);
  EXPECT_FALSE(b.empty());
  auto code = exec::NewInterpCode(std::string(b.begin(), b.end()), Resolver());
  EXPECT_TRUE(code.ok()) << code.status().ToString();
  if (!code.ok()) return nullptr;
  *keep = *code;
  auto ctx = (*code)->NewContext({1 << 30});
  EXPECT_TRUE(ctx.ok()) << ctx.status().ToString();
  return ctx.ok() ? std::move(*ctx) : nullptr;
}

uint32_t Word(exec::Context& c, uint32_t at) {
  uint32_t v;
  std::memcpy(&v, c.Memory()->data() + at, 4);
  return v;
}

TEST(EmscriptenTest, InitFindsTheStackBase) {
  // The first data segment ends at 4990 + 10 = 5000 and rounds up to 8192. The second ends at 8182
  // + 10 = 8192, already a page boundary, so both expect the same heap top.
  struct Case {
    const char* wat;
    uint32_t heap_top;
  } cases[] = {
      // No stackAlloc: the static top rounded up to a page.
      {R"wat((module (memory 1) (data (i32.const 4990) "0123456789")))wat", 8192 + 0x40000},
      {R"wat((module (memory 1) (data (i32.const 8182) "0123456789")))wat", 8192 + 0x40000},
      // stackAlloc(0) answers the base; its gas is not charged.
      {R"wat((module (memory 1)
         (func (export "stackAlloc") (param i32) (result i32)
           (drop (i32.div_u (i32.const 1) (i32.const 1))) (i32.const 70000))))wat",
       70000 + 0x40000},
  };
  for (const auto& c : cases) {
    std::shared_ptr<exec::Code> keep;
    auto ctx = Ctx(c.wat, &keep);
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(Init(*ctx).ok());
    EXPECT_EQ(Word(*ctx, kDynamicTopPtr), c.heap_top) << c.wat;
    // The third module ran contract code during Init, so 0 here shows that the count was reset.
    EXPECT_EQ(ctx->GasUsed(), 0);
  }
  std::shared_ptr<exec::Code> keep;
  // With no memory declared there is no span at all, while (memory 0) gives a span of size 0; each
  // fails at a different check in Init.
  auto none = Ctx("(module)", &keep);
  EXPECT_EQ(Init(*none).message(), "no memory");
  auto empty = Ctx("(module (memory 0))", &keep);
  EXPECT_EQ(Init(*empty).message(), "bad memory size");
}

TEST(EmscriptenTest, ImportsWriteCopyAndAllocate) {
  std::shared_ptr<exec::Code> keep;
  auto ctx = Ctx(R"wat((module
    (import "env" "___syscall146" (func $writev (param i32 i32) (result i32)))
    (import "env" "_emscripten_memcpy_big" (func $memcpy (param i32 i32 i32) (result i32)))
    (import "env" "getTotalMemory" (func $total (result i32)))
    (import "env" "DYNAMICTOP_PTR" (global $top i32))
    (import "global" "NaN" (global $nan f64))
    (memory 1)
    (data (i32.const 100) "abcdefg")
    (func (export "writev") (param i32 i32) (result i32) (call $writev (local.get 0) (local.get 1)))
    (func (export "memcpy") (param i32 i32 i32) (result i32)
      (call $memcpy (local.get 0) (local.get 1) (local.get 2)))
    (func (export "total") (result i32) (call $total))
    (func (export "top") (result i32) (global.get $top))
    (func (export "nan") (result i64) (i64.reinterpret_f64 (global.get $nan)))
    (func (export "_malloc") (param i32) (result i32) (i32.const 0))))wat",
                 &keep);
  ASSERT_TRUE(ctx);
  auto sink = std::make_shared<Sink>();
  // Stored as shared_ptr<Writer> on purpose: GetWriter would not find a shared_ptr<Sink>.
  ctx->SetUserData(kDebugWriterKey, std::shared_ptr<Writer>(sink));
  exec::Codec c(*ctx->Memory());
  // Two entries of 3 and 4 bytes for descriptor 1; descriptor 3 is refused.
  c.SetUint32(200, 1);
  // The vector lies at 300 and has two entries: (100, 3) covers "abc" and (103, 4) covers "defg",
  // 7 bytes in all.
  c.SetUint32(204, 300);
  c.SetUint32(208, 2);
  c.SetUint32(300, 100);
  c.SetUint32(304, 3);
  c.SetUint32(308, 103);
  c.SetUint32(312, 4);
  EXPECT_EQ(*ctx->Exec("writev", {146, 200}), 7);
  EXPECT_EQ(sink->got, (std::vector<std::string>{"abc", "defg"}));
  c.SetUint32(200, 3);
  // The 32-bit result arrives zero-extended, so it compares as 4294967287 and not as -9.
  EXPECT_EQ(*ctx->Exec("writev", {146, 200}), 0xFFFFFFF7);
  c.SetUint32(200, 2);
  // With no entries the call succeeds, answers 0 and leaves the sink at its two strings.
  c.SetUint32(208, 0);
  EXPECT_EQ(*ctx->Exec("writev", {146, 200}), 0);
  EXPECT_EQ(sink->got.size(), 2u);

  // Overlapping copies move.
  EXPECT_EQ(*ctx->Exec("memcpy", {102, 100, 5}), 5);
  // Bytes 100 to 104 move to 102. A plain forward byte copy would reread what it had just written
  // and give "abababa".
  EXPECT_EQ(c.String(100, 7), "ababcde");
  // 65530 + 6 = 65536 is the memory size, and a range must end strictly below it, so even a range
  // that fits exactly is refused.
  EXPECT_EQ(ctx->Exec("memcpy", {65530, 100, 6}).status().message(),
            "exec: invalid address:0x10000");

  EXPECT_EQ(*ctx->Exec("total", {}), 65536);
  EXPECT_EQ(*ctx->Exec("top", {}), 924);
  EXPECT_EQ(*ctx->Exec("nan", {}), 0x7FF8000000000001LL);
  // The module's "_malloc" answers 0 for every size.
  EXPECT_EQ(Malloc(*ctx, 16).status().message(), "run out of memory");
  EXPECT_FALSE(Resolver()->ResolveFunc("env", "_call_method")) << "left to the next resolver";
}

}  // namespace
}  // namespace qchain::qvm::emscripten
