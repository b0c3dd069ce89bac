/*
 * Pins the exact bytes and metadata the lowering produces. Most tests pass raw WebAssembly through
 * the stack analysis by way of Of, while a few build instructions by hand. Expected jump targets
 * are byte positions that can be recomputed by adding up instruction sizes, with the final
 * one-byte Nop included.
 */
#include "lorvic/exec/internal/compile/compile.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qchain::lorvic::exec::internal::compile {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytecode of a body (no prices) after the stack analysis.
Compiled Of(Bytes code) {
  // No gas argument is passed, so no price checks appear in the output. The body is a local that
  // fn merely points to, and must outlive the analysis.
  auto module = wasm::NewModule();
  wasm::FunctionBody body;
  body.code = std::move(code);
  wasm::Function fn;
  fn.body = &body;
  auto d = disasm::NewDisassemblyWithGas(fn, *module, nullptr);
  EXPECT_TRUE(d.ok()) << d.status().message();
  return Compile(d->code);
}

// Gives the eight bytes as they lie in memory, the same way the compiler writes its operands.
Bytes I64(int64_t v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// In the if-else case the constant takes 5 bytes, the conditional jump 9, the true arm's Nop 1 and
// the closing jump 9. The else arm thus starts at 24 and the end lies at 25, which are the two
// inbound targets.
TEST(Compile, Layouts) {
  struct Case {
    const char* what;
    Bytes wasm;
    Bytes want;
    std::set<int64_t> inbound;
  };
  const Case cases[] = {
      {"empty", {}, {0x01}, {}},
      {"const drop", {0x41, 5, 0x1A}, {0x41, 5, 0, 0, 0, 0x1A, 0x01}, {}},
      {"block br", {0x02, 0x40, 0x0C, 0, 0x0B}, Cat({{0x0C}, I64(9), {0x01}}), {9}},
      {"loop br", {0x03, 0x40, 0x01, 0x0C, 0, 0x0B}, Cat({{0x01, 0x0C}, I64(0), {0x01}}), {0}},
      {"if",
       {0x41, 0, 0x04, 0x40, 0x01, 0x0B},
       Cat({{0x41, 0, 0, 0, 0, 0x03}, I64(15), {0x01, 0x01}}),
       {15}},
      {"if else",
       {0x41, 0, 0x04, 0x40, 0x01, 0x05, 0x01, 0x0B},
       Cat({{0x41, 0, 0, 0, 0, 0x03}, I64(24), {0x01, 0x0C}, I64(25), {0x01, 0x01}}),
       {24, 25}},
      {"br to function", {0x0C, 0}, Cat({{0x0C}, I64(9), {0x01}}), {9}},
      {"load", {0x41, 0, 0x28, 2, 16}, {0x41, 0, 0, 0, 0, 0x28, 16, 0, 0, 0, 0x01}, {}},
      {"memory.grow", {0x41, 0, 0x40, 0}, {0x41, 0, 0, 0, 0, 0x40, 0, 0x01}, {}},
      {"two values to a block",
       {0x02, 0x40, 0x41, 1, 0x41, 2, 0x0C, 0, 0x0B},
       Cat({{0x41, 1, 0, 0, 0, 0x41, 2, 0, 0, 0, 0x0B}, I64(2), {0x0C}, I64(28), {0x01}}),
       {28}},
  };
  for (const auto& c : cases) {
    Compiled out = Of(c.wasm);
    EXPECT_EQ(out.code, c.want) << c.what;
    EXPECT_EQ(out.meta.inbound_targets, c.inbound) << c.what;
  }
}

TEST(Compile, MetadataAndGas) {
  Compiled out = Of({0x41, 5, 0x1A});
  // The output also ends in a Nop, but that byte gets no metadata entry, so just two instructions
  // are counted.
  ASSERT_EQ(out.meta.instructions.size(), 2u);
  EXPECT_EQ(out.meta.instructions[0].op, 0x41);
  EXPECT_EQ(out.meta.instructions[0].size, 5);
  EXPECT_EQ(out.meta.instructions[1].start, 5);
  EXPECT_EQ(out.meta.instructions[1].size, 1);

  // Built by hand to show that its int64_t immediate is written as eight bytes.
  disasm::Instr check;
  check.op = &wasm::operators::Lookup(0xFD);
  check.immediates.emplace_back(int64_t{3});
  disasm::Instr k;
  k.op = &wasm::operators::Lookup(0x41);
  k.immediates.emplace_back(int32_t{1});
  Compiled g = Compile({check, k});
  EXPECT_EQ(g.code, Cat({{0xFD}, I64(3), {0x41, 1, 0, 0, 0, 0x01}}));

  disasm::Instr ci;
  ci.op = &wasm::operators::Lookup(0x11);
  ci.immediates = {uint32_t{1}, uint32_t{0}};
  EXPECT_EQ(Compile({ci}).code, Bytes({0x11, 1, 0, 0, 0, 0, 0, 0, 0, 0x01}));
}

TEST(Compile, BranchTableResolution) {
  // block, block, i32.const 0, br_table 0 1 default 2, end, end
  Compiled out = Of({0x02, 0x40, 0x02, 0x40, 0x41, 0, 0x0E, 2, 0, 1, 2, 0x0B, 0x0B});
  // The constant takes 5 bytes, the table branch 9 and the final Nop 1. Ends emit nothing, so both
  // enclosing blocks end at 14.
  EXPECT_EQ(out.code.size(), 5u + 9u + 1u);
  ASSERT_EQ(out.meta.branch_tables.size(), 1u);
  const BranchTable& t = *out.meta.branch_tables[0];
  EXPECT_EQ(t.targets[0].addr, 14);
  EXPECT_EQ(t.targets[1].addr, 14);
  EXPECT_TRUE(t.default_target.return_);
  // A target that returns is not resolved to a position and still holds the depth written in the
  // source.
  EXPECT_EQ(t.default_target.addr, 2);
}

TEST(Compile, BrIfAndPreservedDiscards) {
  // block (result i32): i32.const 1, i32.const 2, i32.const 3, br_if 0 ... the condition is 3
  Compiled out = Of({0x02, 0x7F, 0x41, 1, 0x41, 2, 0x41, 3, 0x0D, 0, 0x1A, 0x0B, 0x1A});
  // br_if: target, flag, count. Two values above the entry after the condition: both are
  // dropped and the top, the block's value, is pushed back.
  size_t at = 15;
  // Three constants of 5 bytes fill positions 0 to 14. After the opcode at 15 come 8 target bytes,
  // so the flag is at offset 9 and the count at offset 10.
  ASSERT_EQ(out.code[at], 0x0D);
  EXPECT_EQ(out.code[at + 9], 1);
  int64_t n;
  std::memcpy(&n, &out.code[at + 10], 8);
  EXPECT_EQ(n, 2);
  // A block without a result drops every value above its entry, with no value kept.
  Compiled empty = Of({0x02, 0x40, 0x41, 1, 0x41, 2, 0x41, 3, 0x0D, 0, 0x1A, 0x1A, 0x0B});
  // The code before the branch is the same length, so the same position applies; only the block's
  // result type changes the flag.
  ASSERT_EQ(empty.code[at], 0x0D);
  EXPECT_EQ(empty.code[at + 9], 0);
  std::memcpy(&n, &empty.code[at + 10], 8);
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace qchain::lorvic::exec::internal::compile
