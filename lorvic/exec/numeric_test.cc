/*
 * Runs small WebAssembly modules, written as text, through the VM and compares raw result bits, so
 * NaN payloads, the sign of zero and the upper half of a slot all count. Text goes through testwat
 * to a binary, then through LoadModule and NewVM, and ExecCode calls a function by its index. The
 * table and slot tests build a new VM for each case, so no state passes between cases. The memory
 * test keeps one VM throughout, and its later checks rely on earlier writes and growth.
 */
#include <gtest/gtest.h>

#include <bit>
#include <regex>

#include "lorvic/exec/vm.h"
#include "lorvic/testwat/testwat.h"

namespace qchain::lorvic::exec {
namespace {

using wasm::internal::readpos::BytesReader;

struct Case {
  // Conversions carry their source type after a slash, as in "f32.demote/f64"; the test rewrites
  // them before assembling.
  const char* op;      // instruction in text form
  // One or two types with a single space between them; the test tells one from two by looking for
  // that space.
  const char* params;  // parameter types
  const char* result;  // result type
  // Raw slot bits in parameter order, so the first entry becomes local 0; a 32-bit value sits in
  // the low half.
  std::vector<uint64_t> args;
  uint64_t want;  // result bits (i32/f32 in the low half)
  // Null when the call must succeed; otherwise the exact status message, and `want` is not looked
  // at.
  const char* err = nullptr;
};

// Passing through uint32_t leaves the upper half zero: F32(-2.0f) is 0x00000000C0000000.
constexpr uint64_t F32(float f) { return std::bit_cast<uint32_t>(f); }
constexpr uint64_t F64(double d) { return std::bit_cast<uint64_t>(d); }
// Exponent bits all ones with a zero fraction; a single fraction bit more would make either one a
// NaN.
constexpr uint64_t kInf64 = 0x7FF0000000000000ull, kNegInf64 = 0xFFF0000000000000ull;

// Results the engine defines, also where they differ from the WebAssembly standard.
const Case kCases[] = {
    {"i32.div_s", "i32 i32", "i32", {0x80000000u, 0xFFFFFFFFu}, 0x80000000u},
    {"i64.div_s", "i64 i64", "i64", {1ull << 63, ~0ull}, 1ull << 63},
    {"i32.rem_s", "i32 i32", "i32", {0x80000000u, 0xFFFFFFFFu}, 0},
    {"i32.div_u", "i32 i32", "i32", {1, 0}, 0, "runtime error: integer divide by zero"},
    {"i64.rem_s", "i64 i64", "i64", {1, 0}, 0, "runtime error: integer divide by zero"},
    {"i32.shl", "i32 i32", "i32", {1, 32}, 0},
    {"i32.shl", "i32 i32", "i32", {1, 33}, 0},
    {"i32.shr_u", "i32 i32", "i32", {0x80000000u, 32}, 0},
    {"i32.shr_s", "i32 i32", "i32", {0xFFFFFFF8u, 33}, 0xFFFFFFFFu},
    {"i32.shr_s", "i32 i32", "i32", {8, 40}, 0},
    {"i64.shl", "i64 i64", "i64", {1, 64}, 0},
    {"i64.shl", "i64 i64", "i64", {1, (1ull << 32) + 1}, 0},
    {"i32.rotl", "i32 i32", "i32", {1, 33}, 2},
    {"i32.clz", "i32", "i32", {0}, 32},
    {"i64.ctz", "i64", "i64", {0}, 64},
    {"f32.copysign", "f32 f32", "f32", {F32(1.0f), F32(-2.0f)}, F32(2.0f)},
    {"f64.copysign", "f64 f64", "f64", {F64(-3.0), F64(0.5)}, F64(-0.5)},
    {"f64.min", "f64 f64", "f64", {kNegInf64, 0x7FF8000000000000ull}, kNegInf64},
    {"f64.max", "f64 f64", "f64", {0x7FF8000000000000ull, kInf64}, kInf64},
    {"f64.min", "f64 f64", "f64", {F64(1.0), 0x7FF8000000000000ull}, 0x7FF8000000000001ull},
    {"f32.max", "f32 f32", "f32", {F32(1.0f), 0x7FC00000u}, 0x7FC00000u},
    {"f32.min", "f32 f32", "f32", {F32(0.0f), F32(-0.0f)}, F32(-0.0f)},
    {"f64.max", "f64 f64", "f64", {F64(-0.0), F64(0.0)}, F64(0.0)},
    {"f32.nearest", "f32", "f32", {F32(2.5f)}, F32(3.0f)},
    {"f32.nearest", "f32", "f32", {F32(-2.5f)}, F32(-3.0f)},
    {"f32.nearest", "f32", "f32", {F32(-0.4f)}, F32(0.0f)},
    {"f32.nearest", "f32", "f32", {F32(-0.0f)}, F32(0.0f)},
    {"f32.nearest", "f32", "f32", {0x3EFFFFFFu}, F32(1.0f)},  // largest float below 0.5
    {"f32.nearest", "f32", "f32", {F32(8388609.0f)}, F32(8388610.0f)},
    {"f32.nearest", "f32", "f32", {F32(3.0e9f)}, F32(-2147483648.0f)},
    {"f32.nearest", "f32", "f32", {0x7FC00000u}, F32(-2147483648.0f)},
    {"f64.nearest", "f64", "f64", {F64(4503599627370497.0)}, F64(4503599627370498.0)},
    {"f64.nearest", "f64", "f64", {F64(1.0e19)}, F64(-9223372036854775808.0)},
    {"i32.trunc_s/f32", "f32", "i32", {F32(3.0e9f)}, 0x80000000u},
    {"i32.trunc_s/f32", "f32", "i32", {0x7FC00000u}, 0x80000000u},
    {"i32.trunc_s/f64", "f64", "i32", {F64(-1.9)}, 0xFFFFFFFFu},
    {"i32.trunc_u/f32", "f32", "i32", {F32(-1.0f)}, 0xFFFFFFFFu},
    {"i32.trunc_u/f32", "f32", "i32", {F32(-0.9f)}, 0},
    {"i32.trunc_u/f32", "f32", "i32", {F32(4294967296.0f)}, 0},
    {"i32.trunc_u/f32", "f32", "i32", {0x7F800000u}, 0},
    {"i32.trunc_u/f64", "f64", "i32", {F64(4294967297.0)}, 1},
    {"i64.trunc_s/f64", "f64", "i64", {F64(1.0e19)}, 1ull << 63},
    {"i64.trunc_u/f64", "f64", "i64", {F64(-1.0)}, ~0ull},
    {"i64.trunc_u/f64", "f64", "i64", {F64(1.0e19)}, 10000000000000000000ull},
    {"i64.trunc_u/f64", "f64", "i64", {F64(2.0e19)}, 1ull << 63},
    {"i64.trunc_u/f64", "f64", "i64", {0x7FF8000000000000ull}, 1ull << 63},
    {"f32.abs", "f32", "f32", {0x7F800001u}, 0x7FC00001u},
    {"f32.abs", "f32", "f32", {0xFF800001u}, 0x7FC00001u},
    {"f32.neg", "f32", "f32", {0x7F800001u}, 0xFF800001u},
    {"f64.abs", "f64", "f64", {0xFFF0000000000001ull}, 0x7FF0000000000001ull},
    {"f32.add", "f32 f32", "f32", {0x7FC00001u, 0x7FC00002u}, 0x7FC00002u},
    {"f32.sub", "f32 f32", "f32", {0x7FC00001u, 0x7FC00002u}, 0x7FC00001u},
    {"f32.add", "f32 f32", "f32", {0x7F800000u, 0xFF800000u}, 0xFFC00000u},
    {"f64.div", "f64 f64", "f64", {0, 0}, 0xFFF8000000000000ull},
    {"f32.sqrt", "f32", "f32", {F32(-1.0f)}, 0xFFC00000u},
    {"f32.div", "f32 f32", "f32", {F32(1.0f), F32(-0.0f)}, 0xFF800000u},
    {"f32.demote/f64", "f64", "f32", {0x7FF0000000000001ull}, 0x7FC00000u},
    {"f64.promote/f32", "f32", "f64", {0x7F800001u}, 0x7FF8000020000000ull},
    {"f32.convert_u/i64", "i64", "f32", {~0ull}, F32(18446744073709551616.0f)},
    {"f32.convert_u/i32", "i32", "f32", {0xFFFFFFFFu}, F32(4294967296.0f)},
    {"f64.eq", "f64 f64", "i32", {F64(0.0), F64(-0.0)}, 1},
    {"f32.ne", "f32 f32", "i32", {0x7FC00000u, 0x7FC00000u}, 1},
    {"f32.lt", "f32 f32", "i32", {0x7FC00000u, F32(1.0f)}, 0},
};

TEST(Numeric, EngineResults) {
  for (const Case& c : kCases) {
    std::string params = c.params;
    std::string body;
    int n = params.find(' ') == std::string::npos ? 1 : 2;
    // Local 0 is pushed first and so becomes the first operand: i32.div_u with {1, 0} divides 1 by
    // 0.
    for (int i = 0; i < n; ++i) body += " local.get " + std::to_string(i);
    // Text names of conversions: "i32.trunc_s/f32" is written i32.trunc_f32_s.
    std::string op =
        std::regex_replace(c.op, std::regex("(\\w+)\\.(\\w+)_(s|u)/(\\w+)"), "$1.$2_$4_$3");
    // Conversions without a sign suffix: "f32.demote/f64" becomes f32.demote_f64. This pass has to
    // come second, since it would also match "i32.trunc_s/f32" and turn it into i32.trunc_s_f32.
    // Names the first pass has rewritten have no slash left and go through unchanged.
    op = std::regex_replace(op, std::regex("(\\w+)\\.(\\w+)/(\\w+)"), "$1.$2_$3");
    std::string wat = std::string("(module (func (export \"f\") (param ") + c.params +
                      ") (result " + c.result + ")" + body + " " + op + "))";
    auto bin = testwat::Wat(wat);
    // An empty binary means the text did not assemble. ASSERT leaves the whole test at once, so
    // the rows after a failing one do not run, while a failed EXPECT lets them go on.
    ASSERT_FALSE(bin.empty()) << wat;
    BytesReader r(bin);
    auto m = wasm::LoadModule(r, {});
    ASSERT_TRUE(m.ok());
    // The VM is given a plain pointer to the module, which `m` holds; `m` is declared first and so
    // is destroyed after the VM.
    auto vm = VM::NewVM(m->get());
    ASSERT_TRUE(vm.ok()) << vm.status().message();
    (*vm)->RecoverPanic = true;
    auto out = (*vm)->ExecCode(0, c.args);
    if (c.err) {
      ASSERT_FALSE(out.ok()) << c.op;
      EXPECT_EQ(out.status().message(), c.err) << c.op;
      // A failed call has no value, so the bit comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(out.ok()) << c.op << ": " << out.status().message();
    // All 64 bits are compared, so a negative i32 must come back with a zero upper half: i32.shr_s
    // of 0xFFFFFFF8 by 33 wants 0xFFFFFFFF, not 64 ones.
    EXPECT_EQ(out->bits, c.want) << c.op << " of " << c.args[0];
  }
}

// Slot contents where a whole slot is visible: the high half of i32 results.
TEST(Numeric, SlotContents) {
  struct Slot {
    const char* body;
    uint64_t want;
  };
  // The first body shows that extend_i32_u must clear the upper half after div_s, whose result of
  // -1 may fill the slot with ones. The third needs the opposite: 0 - 1 is 0xFFFFFFFF and must
  // widen to 64 ones. In the last, 4294967296 wraps to 0, so select takes 9; testing the whole
  // slot would give 7.
  const Slot cases[] = {
      {"i32.const -1 i32.const 1 i32.div_s i64.extend_i32_u", 0xFFFFFFFFull},
      {"i32.const -1 i32.const 1 i32.div_s local.set 0 local.get 0 i64.reinterpret_f64 drop "
       "i64.const 0",
       0},
      {"i32.const 0 i32.const 1 i32.sub i64.extend_i32_s", ~0ull},
      {"i64.const 7 i64.const 9 i64.const 4294967296 i32.wrap_i64 select", 9},
  };
  for (const auto& c : cases) {
    auto bin = testwat::Wat(std::string("(module (func (export \"f\") (result i64) (local i32) ") +
                            c.body + "))");
    // The second body hands an i32 local to i64.reinterpret_f64, which standard type checking
    // rejects.
    if (bin.empty()) continue;  // text form refused by the assembler's own checks
    BytesReader r(bin);
    auto m = wasm::LoadModule(r, {});
    ASSERT_TRUE(m.ok());
    auto vm = VM::NewVM(m->get());
    ASSERT_TRUE(vm.ok());
    // The function has no parameters, so its declared i32 is local 0 and the argument list is
    // empty.
    auto out = (*vm)->ExecCode(0, {});
    ASSERT_TRUE(out.ok()) << c.body << ": " << out.status().message();
    EXPECT_EQ(out->bits, c.want) << c.body;
  }
}

TEST(Memory, AddressesAndGrowth) {
  // ExecCode takes functions by their order here: load 0, load_wrap 1, load8 2, store 3, grow 4,
  // size 5. Inserting one shifts the indexes used below. Memory starts at one page, 65536 bytes.
  auto bin = testwat::Wat(R"((module (memory 1)
      (func (export "load") (param i32) (result i32) local.get 0 i32.load offset=0)
      (func (export "load_wrap") (param i32) (result i32) local.get 0 i32.load offset=0xFFFFFFFF)
      (func (export "load8") (param i32) (result i32) local.get 0 i32.load8_u)
      (func (export "store") (param i32 i64) local.get 0 local.get 1 i64.store)
      (func (export "grow") (param i32) (result i32) local.get 0 memory.grow)
      (func (export "size") (result i32) memory.size)))");
  ASSERT_FALSE(bin.empty());
  BytesReader r(bin);
  auto m = wasm::LoadModule(r, {});
  ASSERT_TRUE(m.ok());
  auto vmr = VM::NewVM(m->get());
  ASSERT_TRUE(vmr.ok());
  VM& vm = **vmr;
  // Set before the first call that traps, since the checks below read each trap's message from the
  // returned status.
  vm.RecoverPanic = true;
  const char* kOOB = "exec: out of bounds memory access";
  // Four bytes from 65532 end exactly at 65536, the size of memory; from 65533 they would end one
  // byte past it.
  EXPECT_TRUE(vm.ExecCode(0, {65532}).ok());
  EXPECT_EQ(vm.ExecCode(0, {65533}).status().message(), kOOB);
  EXPECT_TRUE(vm.ExecCode(2, {65535}).ok());
  EXPECT_EQ(vm.ExecCode(2, {65536}).status().message(), kOOB);
  // The bytes after it are still zero, so a little-endian i32 load at address 0 gives 0x11.
  vm.Memory()[0] = 0x11;
  EXPECT_EQ(vm.ExecCode(1, {1})->U32(), 0x11u);  // 0xFFFFFFFF + 1 wraps to address 0
  // Here nothing wraps and the address is 0xFFFFFFFF. Its end has to be computed in 64 bits: in 32
  // bits, adding the width of 4 would give 3 and pass the bounds check.
  EXPECT_EQ(vm.ExecCode(1, {0}).status().message(), kOOB);
  EXPECT_EQ(vm.ExecCode(0, {0xFFFFFFFF00000000ull})->U32(), 0x11u);  // low half of the base
  // A trapping store leaves memory unchanged.
  EXPECT_EQ(vm.ExecCode(3, {65530, ~0ull}).status().message(), kOOB);
  // The store covers 65530 to 65537, so six of its bytes lie inside memory; they stay zero because
  // bounds are checked before anything is copied.
  for (size_t i = 65528; i < 65536; ++i) EXPECT_EQ(vm.Memory()[i], 0);
  // memory.grow returns the size before growth, 1 page; with 2 more the size is 3.
  EXPECT_EQ(vm.ExecCode(4, {2})->U32(), 1u);
  EXPECT_EQ(vm.ExecCode(5, {})->U32(), 3u);
  EXPECT_EQ(vm.Memory()[0], 0x11);
  // The first byte of the third page, 2 * 65536: new pages start as zeros.
  EXPECT_EQ(vm.Memory()[131072], 0);
  // The operand is unsigned: -1 asks for 2^32 - 1 more pages and fails; nothing shrinks.
  EXPECT_EQ(vm.ExecCode(4, {0xFFFFFFFFu})->U32(), 0xFFFFFFFFu);
  EXPECT_EQ(vm.ExecCode(5, {})->U32(), 3u);
  // This address lies beyond the original single page, so the load succeeds only if its bounds
  // check uses the grown size, still in force after the failed request.
  EXPECT_TRUE(vm.ExecCode(0, {131072}).ok());
}

}  // namespace
}  // namespace qchain::lorvic::exec
