/*
 * Runs hand-assembled function bodies through NewDisassemblyWithGas and checks the errors, the
 * inserted gas checks, the block links and the stack data of branches. Env wraps raw bytes in a
 * function and a module, and its Run picks whether TestGas takes part. Because TestGas derives
 * prices from opcodes, the expected price can be read straight off the byte in a test body.
 * Expected indices refer to the finished list, after checks have been added and dead code removed.
 */
#include "lorvic/disasm/disasm.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qchain::lorvic::disasm {
namespace {

namespace ops = wasm::operators;
using Bytes = std::vector<uint8_t>;

// Prices every WebAssembly instruction at its opcode + 1; knows nothing of the gas check.
class TestGas : public GasMapper {
 public:
  // Finds the opcode by comparing the name with all 256 table entries, so i32.const at 0x41 costs
  // 0x42. Refusing the name of the check itself is what makes the byte 0xFD fail during decoding
  // when prices are on.
  std::pair<int64_t, bool> MapGas(std::string_view name) const override {
    if (name == "lorvic.checkGas") return {0, false};
    for (int c = 0; c < 256; ++c) {
      if (ops::Lookup(static_cast<uint8_t>(c)).name == name) return {c + 1, true};
    }
    return {0, false};
  }
};

// fn.body points at the member body, so an Env must stay where it was built; a moved one would
// still point into the old object. The function's own signature becomes type 0 of the module.
struct Env {
  std::unique_ptr<wasm::Module> module = wasm::NewModule();
  wasm::FunctionBody body;
  wasm::Function fn;
  Env(Bytes code, std::vector<wasm::ValueType> results = {}) {
    body.code = std::move(code);
    fn.body = &body;
    fn.sig.return_types = std::move(results);
    module->types->entries.push_back(fn.sig);
  }
  Result<Disassembly> Run(bool gas) {
    // Static, so one price table serves all runs and outlives the pointer passed on.
    static const TestGas kGas;
    return NewDisassemblyWithGas(fn, *module, gas ? &kGas : nullptr);
  }
};

std::vector<std::string> Names(const Disassembly& d) {
  std::vector<std::string> out;
  for (const auto& in : d.code) out.push_back(in.op->name);
  return out;
}

TEST(Disasm, Errors) {
  struct Case {
    const char* what;
    Bytes code;
    bool gas;
    std::string err;
  };
  // In "branch underflow" the i32 block is entered at depth 1 and the drop brings it to 0, so br 0
  // finds 0 - 1 = -1 values where it needs one. A constant with no bytes after its opcode gives
  // "EOF", while a float with two of its four bytes gives "unexpected EOF". The byte 0xFD fails in
  // two ways: with prices the lookup fails first, without them the later test for a reserved check
  // catches it.
  const Case cases[] = {
      {"call_indirect reserved 1",
       {0x41, 0, 0x11, 0, 1},
       false,
       "disasm: table index in call_indirect must be 0"},
      {"memory.grow reserved 1", {0x41, 0, 0x40, 1}, false, "disasm: memory index must be 0"},
      {"i32.const cut", {0x41}, false, "EOF"},
      {"f32.const cut", {0x43, 0, 0}, false, "unexpected EOF"},
      {"0xfe", {0xFE}, false, "Invalid opcode: 0xfe"},
      {"0x06", {0x06}, false, "Invalid opcode: 0x6"},
      {"0xfd with prices", {0xFD}, true, "gas for lorvic.checkGas not found"},
      {"0xfd without prices", {0xFD}, false, "disasm: lorvic.checkGas in function code"},
      {"drop then nop", {0x1A, 0x01}, true, "underflow during validation"},
      {"lone add", {0x6A}, false, "underflow during validation"},
      {"branch underflow",
       {0x41, 0, 0x02, 0x7F, 0x1A, 0x0C, 0, 0x0B},
       false,
       "disasm: stack underflow"},
      {"stray end", {0x0B}, false, "disasm: end or else without an open block"},
      {"block leaves a value", {0x02, 0x40, 0x41, 1, 0x0B}, false,
       "disasm: block leaves a different number of values than its type"},
      {"i32 block leaves none", {0x02, 0x7F, 0x0B, 0x1A}, false,
       "disasm: block leaves a different number of values than its type"},
      {"i32 if without else", {0x41, 1, 0x04, 0x7F, 0x41, 2, 0x0B, 0x1A}, false,
       "disasm: if with a result has no else"},
      {"else in block", {0x02, 0x40, 0x05, 0x0B}, false, "disasm: else outside of an if"},
      {"open block", {0x02, 0x40}, false, "disasm: block not closed at the end of the body"},
      {"deep branch", {0x0C, 2}, false, "disasm: branch depth beyond the open blocks"},
      {"call past the end", {0x10, 3}, false, "fsig out of len"},
  };
  for (const auto& c : cases) {
    // Built without results, so none of the failures comes from values missing at the end of the
    // function.
    Env e(c.code);
    auto d = e.Run(c.gas);
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_EQ(d.status().message(), c.err) << c.what;
  }
  Env lone_drop({0x1A});
  EXPECT_TRUE(lone_drop.Run(true).ok());
}

TEST(Disasm, GasChecksAndDepth) {
  Env e({0x41, 1, 0x41, 2, 0x6A});
  auto d = e.Run(true);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(Names(*d), (std::vector<std::string>{"lorvic.checkGas", "i32.const", "lorvic.checkGas",
                                                 "i32.const", "lorvic.checkGas", "i32.add"}));
  // Checks and instructions alternate, so index 0 holds the price of the first constant and index
  // 4 that of the add.
  EXPECT_EQ(std::get<int64_t>(d->code[0].immediates[0]), 0x41 + 1);
  EXPECT_EQ(std::get<int64_t>(d->code[4].immediates[0]), 0x6A + 1);
  // The constants raise the depth to 1 and then 2, and the add brings it back to 1. The checks
  // between them add nothing.
  EXPECT_EQ(d->max_depth, 2);
  Env empty({});
  auto de = empty.Run(true);
  ASSERT_TRUE(de.ok());
  EXPECT_TRUE(de->code.empty());
  EXPECT_EQ(de->max_depth, 0);
}

TEST(Disasm, IfElseLinks) {
  // i32.const 1; if; nop; else; nop; end
  Env e({0x41, 1, 0x04, 0x40, 0x01, 0x05, 0x01, 0x0B});
  auto d = e.Run(true);
  ASSERT_TRUE(d.ok()) << d.status().message();
  // A repeated name keeps its last position. That does no harm here, since if, else and end each
  // occur once.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < d->code.size(); ++i) at[d->code[i].op->name] = i;
  size_t i_if = at["if"], i_else = at["else"], i_end = at["end"];
  EXPECT_NE(d->code[i_else - 1].op->code, ops::CheckGas);  // no check before else
  // With checks in front of everything but else, the if is at 3, the else at 6 and the end at 10.
  EXPECT_EQ(d->code[i_if].block->if_else_index, static_cast<int64_t>(i_else));
  EXPECT_EQ(d->code[i_else].block->else_if_index, static_cast<int64_t>(i_if));
  EXPECT_EQ(d->code[i_else].block->end_index, static_cast<int64_t>(i_end));
  EXPECT_EQ(d->code[i_end].block->block_start_index, static_cast<int64_t>(i_else));
  // The end is linked to the else, so the if keeps the initial 0.
  EXPECT_EQ(d->code[i_if].block->end_index, 0);
}

TEST(Disasm, Branches) {
  struct Case {
    const char* what;
    Bytes code;
    bool gas;
    std::optional<StackInfo> want;  // of the first br
    bool is_return;
  };
  // Where a StackInfo is expected, its first number is the depth at the br less the depth at block
  // entry. Two constants in an i32 block give 2 with the top kept, so one value is dropped. A
  // single constant there is just the result, which leaves nothing to drop and no record.
  const Case cases[] = {
      {"one value to an i32 block", {0x02, 0x7F, 0x41, 1, 0x0C, 0, 0x0B, 0x1A}, true, {}, false},
      {"two values to an empty block",
       {0x02, 0x40, 0x41, 1, 0x41, 2, 0x0C, 0, 0x0B},
       false,
       StackInfo{2, false, false},
       false},
      {"one surplus value", {0x02, 0x40, 0x41, 1, 0x0C, 0, 0x0B}, false, StackInfo{1, false, false},
       false},
      {"a surplus value below an i32 block's value",
       {0x02, 0x7F, 0x41, 1, 0x41, 2, 0x0C, 0, 0x0B, 0x1A},
       true,
       StackInfo{2, true, false},
       false},
      // A loop label carries no value, whatever the loop's own result type.
      {"one value back to an i32 loop",
       {0x03, 0x7F, 0x41, 1, 0x0C, 0, 0x0B, 0x1A},
       false,
       StackInfo{1, false, false},
       false},
      {"to the function", {0x0C, 0}, false, {}, true},
  };
  for (const auto& c : cases) {
    Env e(c.code);
    auto d = e.Run(c.gas);
    ASSERT_TRUE(d.ok()) << c.what << ": " << d.status().message();
    const Instr* br = nullptr;
    for (const auto& in : d->code) {
      // Each body has exactly one br, so keeping the last match finds it.
      if (in.op->code == ops::Br) br = &in;
    }
    ASSERT_NE(br, nullptr) << c.what;
    EXPECT_EQ(br->new_stack.has_value(), c.want.has_value()) << c.what;
    if (c.want) {
      EXPECT_EQ(br->new_stack->stack_top_diff, c.want->stack_top_diff) << c.what;
      EXPECT_EQ(br->new_stack->preserve_top, c.want->preserve_top) << c.what;
    }
    EXPECT_EQ(br->is_return, c.is_return) << c.what;
  }
  // With checks, the check before the end after br is dropped but end stays; depth 1.
  Env e({0x02, 0x7F, 0x41, 1, 0x0C, 0, 0x0B});
  auto d = e.Run(true);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(Names(*d).back(), "end");
  EXPECT_EQ(d->code[d->code.size() - 2].op->code, ops::Br);
  // The constant inside the block and the block's result outside it both give depth 1, so the
  // result is not counted twice.
  EXPECT_EQ(d->max_depth, 1);
}

TEST(Disasm, BrTableAndDeadCode) {
  Env e({0x02, 0x40, 0x41, 0, 0x0E, 1, 0, 1, 0x0B});
  auto d = e.Run(false);
  ASSERT_TRUE(d.ok()) << d.status().message();
  // The list is block, i32.const, br_table, so index 2 is the br_table. Its count of 1 is followed
  // by the depth 0 and the default depth 1, hence two branches.
  const Instr& bt = d->code[2];
  ASSERT_EQ(bt.branches.size(), 2u);
  EXPECT_FALSE(bt.branches[0].is_return);
  // The table index is already popped and the block is otherwise empty, so nothing lies above its
  // entry depth.
  EXPECT_EQ(bt.branches[0].stack_top_diff, 0);
  // Depth 1 equals the number of open blocks, so this target is the function itself.
  EXPECT_TRUE(bt.branches[1].is_return);

  // block, return, block, nop, end, nop, end, nop
  Env dead({0x02, 0x40, 0x0F, 0x02, 0x40, 0x01, 0x0B, 0x01, 0x0B, 0x01});
  auto dd = dead.Run(false);
  ASSERT_TRUE(dd.ok()) << dd.status().message();
  // The return makes the rest of the outer block dead, and the inner block goes with its nop and
  // its end. The outer end stays, since its block was opened in live code, and the nop after it
  // can be reached again.
  EXPECT_EQ(Names(*dd), (std::vector<std::string>{"block", "return", "end", "nop"}));
  // Counted in the shortened list; in the decoded one the outer end was at index 6.
  EXPECT_EQ(dd->code[0].block->end_index, 2);
}

}  // namespace
}  // namespace qchain::lorvic::disasm
