/*
 * Checks the opcode table through its public functions: exact signatures of chosen opcodes, the
 * number and shape of the entries, and the aborts on bad registrations.
 */
#include "lorvic/wasm/operators/operators.h"

#include <gtest/gtest.h>

namespace qchain::lorvic::wasm::operators {
namespace {

TEST(Operators, Lookups) {
  struct Case {
    uint8_t code;
    std::string name;  // empty: invalid, with err
    std::vector<ValueType> args;
    ValueType returns;
    std::string err;
  };
  // 0xfe has a table entry but is internal, so it must fail just like the unassigned 0x06 and
  // 0xff. 0x8a and 0xbb are the last codes of their loops in the table, where a missing name would
  // show.
  const Case cases[] = {
      {0x0b, "end", {}, 0x40, ""},
      {0x06, "", {}, 0, "Invalid opcode: 0x6"},
      {0xff, "", {}, 0, "Invalid opcode: 0xff"},
      {0xfe, "", {}, 0, "Invalid opcode: 0xfe"},
      {0xfd, "lorvic.checkGas", {}, 0x40, ""},
      {0xa7, "i32.wrap/i64", {ValueTypeI64}, ValueTypeI32, ""},
      {0xbe, "f32.reinterpret/i32", {ValueTypeI32}, ValueTypeF32, ""},
      {0x37, "i64.store", {ValueTypeI64, ValueTypeI32}, 0x40, ""},
      {0x3f, "memory.size", {}, ValueTypeI32, ""},
      {0xbb, "f64.promote/f32", {ValueTypeF32}, ValueTypeF64, ""},
      {0x8a, "i64.rotr", {ValueTypeI64, ValueTypeI64}, ValueTypeI64, ""},
  };
  for (const auto& c : cases) {
    auto op = New(c.code);
    if (!c.err.empty()) {
      ASSERT_FALSE(op.ok()) << int(c.code);
      EXPECT_EQ(op.status().message(), c.err);
      continue;
    }
    ASSERT_TRUE(op.ok()) << int(c.code);
    EXPECT_EQ(op->name, c.name);
    EXPECT_EQ(op->args, c.args) << c.name;
    EXPECT_EQ(op->returns, c.returns) << c.name;
    EXPECT_FALSE(op->polymorphic);
  }
}

TEST(Operators, TableShape) {
  int assigned = 0;
  for (int c = 0; c < 256; ++c) assigned += Lookup(static_cast<uint8_t>(c)).IsValid();
  // 172 codes up to 0xbf plus 0xfd and 0xfe. Lookup also counts the internal 0xfe, so adding any
  // operator changes this number.
  EXPECT_EQ(assigned, 174);
  for (uint8_t c : {0x0c, 0x0e, 0x0f, 0x10, 0x11, 0x1a, 0x1b, 0x20, 0x21, 0x22, 0x23, 0x24}) {
    const Op& op = Lookup(c);
    EXPECT_TRUE(op.polymorphic) << op.name;
    EXPECT_TRUE(op.args.empty());
    EXPECT_EQ(op.returns, 0);
  }
  for (int c = 0xc0; c <= 0xfc; ++c) EXPECT_FALSE(Lookup(static_cast<uint8_t>(c)).IsValid());
}

TEST(OperatorsDeathTest, BadRegistrations) {
  // EXPECT_DEATH runs the call in a child process and matches its stderr, so the abort does not
  // end the test run.
  EXPECT_DEATH(RegisterOpForTest(0x6a, "x"), "Opcode 0x6a is already assigned to i32.add");
  EXPECT_DEATH(RegisterConversionForTest(0x10, "i32.wrap"),
               "i32.wrap is not a conversion operator");
  // The name has the right shape, so this one fails later, when ValType reads the result type.
  EXPECT_DEATH(RegisterConversionForTest(0x10, "i33.wrap/i64"), "Invalid value type string: i33");
}

}  // namespace
}  // namespace qchain::lorvic::wasm::operators
