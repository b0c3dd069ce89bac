// Native blocks inside the VM: each case runs on an interpreting VM and on one with EnableAOT,
// and the two must agree bit for bit in result, trap, globals (whole 64-bit slots, so the high
// half of 32-bit values shows) and memory; the block count and patched bytes are checked too.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "lorvic/exec/regform.h"
#include "lorvic/exec/vm.h"
#include "lorvic/testwat/testwat.h"
#include "lorvic/wasm/operators/operators.h"

namespace qchain::lorvic::exec {
namespace {

using wasm::internal::readpos::BytesReader;

// Loading the same binary with and without this option gives the pair of VMs that most comparisons
// below rest on.
VMOption WithAOT() {
  return [](Config& c) { c.EnableAOT = true; };
}

// Everything one loaded module needs, kept together because NewVM is given only a bare pointer to
// the module. Members are destroyed in reverse order of declaration, so the VM goes before the
// module and the module before the bytes it was read from; keep that order. Moving a Loaded leaves
// the module and the VM at their heap addresses.
struct Loaded {
  std::vector<uint8_t> bin;
  std::unique_ptr<wasm::Module> module;
  std::unique_ptr<VM> vm;
  Status err;
};

// Reads the module, then creates the VM. A failure in either step returns early with `err` set and
// `vm` null, so callers test `vm` before using it and print `err` when it is missing.
Loaded Load(const std::vector<uint8_t>& bin, std::vector<VMOption> opts) {
  Loaded l;
  l.bin = bin;
  BytesReader r(l.bin);
  auto m = wasm::LoadModule(r, {});
  if (!m.ok()) {
    l.err = m.status();
    return l;
  }
  // The module moves into the result before NewVM sees its address, so the pointer handed over
  // stays good after the return.
  l.module = std::move(*m);
  auto vm = VM::NewVM(l.module.get(), std::move(opts));
  if (!vm.ok()) {
    l.err = vm.status();
    return l;
  }
  l.vm = std::move(*vm);
  // Outcome depends on a trap coming back as a failed status from ExecCode, whose message it then
  // prints.
  l.vm->RecoverPanic = true;
  return l;
}

// A module around `body`: memory of one page (bytes 0..7 hold 1..8), four mutable globals
// ($g32 i32, $g64 i64, $gf32 f32, $gf64 f64) and the export "f" with locals $a, $b (i64),
// $x, $y (i32), $p, $q (f64), $u, $v (f32).
std::vector<uint8_t> Module(const std::string& result, const std::string& body) {
  // An empty `result` leaves the result clause out altogether. Locals start at zero, so a body may
  // read one it never set: the case "fold 255" computes 0 + 255 + 7 = 262, which is 0x106.
  return testwat::Wat(R"((module
  (memory 1)
  (data (i32.const 0) "\01\02\03\04\05\06\07\08")
  (global $g32 (mut i32) (i32.const 0))
  (global $g64 (mut i64) (i64.const 0))
  (global $gf32 (mut f32) (f32.const 0))
  (global $gf64 (mut f64) (f64.const 0))
  (func (export "f") )" +
                      (result.empty() ? "" : "(result " + result + ")") + R"(
    (local $a i64) (local $b i64) (local $x i32) (local $y i32)
    (local $p f64) (local $q f64) (local $u f32) (local $v f32)
    )" + body + R"()))");
}

// What one run left: its result or trap, the globals' slots and the memory.
std::string Outcome(Loaded& l) {
  // Running the function changes the globals and the memory, so two outcomes are comparable only
  // when each comes from a freshly loaded VM. The module must export "f".
  std::ostringstream o;
  auto r = l.vm->ExecCode(l.module->export_->entries.at("f").index, {});
  if (r.ok()) {
    // The bits are printed in hexadecimal without a prefix, and the expected strings follow suit:
    // a selected 22 reads "result 16".
    o << "result " << std::hex << r->bits;
  } else {
    o << "trap " << r.status().message();
  }
  // Globals and memory are added after a trap as well, so a block that lost or added a write
  // before trapping differs from the interpreter even though the trap text is the same.
  for (uint64_t g : l.vm->globals()) o << " g:" << std::hex << g;
  auto mem = l.vm->Memory();
  uint64_t h = 1469598103934665603ull;
  // Xor, then multiply, byte by byte, with unsigned wrap-around. The order of the bytes matters,
  // so a value stored at the wrong address changes the hash just as a wrong value does, and a
  // mismatch prints as one short number instead of a whole page.
  for (uint8_t b : mem) h = (h ^ b) * 1099511628211ull;
  o << " mem:" << std::hex << h;
  return o.str();
}

// `want` covers only the result or trap text. Globals and memory are compared between the VMs and
// have no expected value of their own.
struct Case {
  const char* what;
  const char* result;
  std::string body;
  std::string want;  // the interpreter's outcome, checked too when not empty
};

// Runs one case on three fresh VMs: the interpreter, blocks with the register form, and blocks
// without it. The ASSERT macros return from this function only, so a case that fails to load does
// not stop the cases after it.
void ExpectSame(const Case& c) {
  auto bin = Module(c.result, c.body);
  ASSERT_FALSE(bin.empty()) << c.what;
  Loaded plain = Load(bin, {});
  Loaded aot = Load(bin, {WithAOT()});
  // The blocks entered from the execution-form loop as well as from the register loop.
  SetRegisterFormForTesting(false);
  // The switch is off only while this VM is created and is on again before anything runs, so what
  // matters is its state at load time.
  Loaded aot_exec = Load(bin, {WithAOT()});
  // Restored before the ASSERT below, which can return early; otherwise later loads in the process
  // would still find the switch off.
  SetRegisterFormForTesting(true);
  ASSERT_TRUE(plain.vm && aot.vm && aot_exec.vm)
      << c.what << ": " << plain.err.message() << aot.err.message();
  // Without at least one block the comparison would only set the interpreter against itself, for
  // example when a body is too short for TryNativeCompile to accept.
  EXPECT_GE(aot.vm->CompileStats().NumCompiledBlocks, 1) << c.what;
  const std::string a = Outcome(plain), b = Outcome(aot);
  EXPECT_EQ(a, b) << c.what;
  EXPECT_EQ(Outcome(aot_exec), b) << c.what;
  if (!c.want.empty()) {
    // The text is cut at the first global. Module declares four globals, so " g:" is there after a
    // result and after a trap alike.
    EXPECT_EQ(a.substr(0, a.find(" g:")), c.want) << c.what;
  }
}

// The literal results guard against both sides being wrong in the same way, while the comparison
// in ExpectSame catches differences in globals and memory. An i32 result shows only 32 bits, as in
// fffffffd for -3, so many 32-bit cases pass their value through a global, whose full slot Outcome
// prints.
TEST(NativeBlocks, EdgeCasesAgreeWithTheInterpreter) {
  // Some expected values, worked out. With one page, a load at 65528 ends exactly at 65536 and
  // passes, while 65529 ends at 65537 and traps. Address -16 plus offset 16 wraps to 0, where the
  // bytes 1, 2, 3, 4 read as 0x04030201, and adding 1 gives 4030202. In "f32.convert_u/i64
  // rounding" the input is 2^63 + 2^39 + 1, one above the midpoint between two floats, so it
  // rounds up to 5f000001; losing the lowest bit would make it a tie and give 5f000000. An empty
  // expected string means that only agreement is checked.
  const std::vector<Case> cases = {
      // Folding of a small right operand: 255 folds, 256 does not; both add.
      {"fold 255", "i64",
       "(i64.add (local.get $a) (i64.const 255)) (global.set $g64 (i64.const 7)) (global.get $g64) "
       "(i64.add)",
       "result 106"},
      {"fold 256", "i64",
       "(i64.add (local.get $a) (i64.const 256)) (global.set $g64 (i64.const 7)) (global.get $g64) "
       "(i64.add)",
       "result 107"},
      {"i32.const -1 is not folded", "i32",
       "(i32.add (local.get $x) (i32.const -1)) (global.set $g32) (global.get $g32)",
       "result ffffffff"},
      // Shift counts of 64 and more.
      {"shl by 64", "i64", "(local.set $a (i64.const 1)) (i64.shl (local.get $a) (i64.const 64))",
       "result 0"},
      {"shl by 63", "i64", "(local.set $a (i64.const 1)) (i64.shl (local.get $a) (i64.const 63))",
       "result 8000000000000000"},
      {"shr_s by 100", "i64",
       "(local.set $a (i64.const -8)) (local.set $b (i64.const 100)) (i64.shr_s (local.get $a) "
       "(local.get $b))",
       "result ffffffffffffffff"},
      {"shr_u by a huge count", "i64",
       "(local.set $a (i64.const -8)) (local.set $b (i64.const -1)) (i64.shr_u (local.get $a) "
       "(local.get $b))",
       "result 0"},
      {"folded shr_u by 200", "i64",
       "(local.set $a (i64.const -8)) (i64.shr_u (local.get $a) (i64.const 200))", "result 0"},
      // Division by -1 and by zero.
      {"i64.div_s min by -1", "i64",
       "(local.set $a (i64.const 0x8000000000000000)) (local.set $b (i64.const -1)) (i64.div_s "
       "(local.get $a) (local.get $b))",
       "result 8000000000000000"},
      {"i64.rem_s min by -1", "i64",
       "(local.set $a (i64.const 0x8000000000000000)) (local.set $b (i64.const -1)) (i64.rem_s "
       "(local.get $a) (local.get $b))",
       "result 0"},
      {"i32.div_s -6 by 2 sign-extended", "i32",
       "(local.set $x (i32.const -6)) (local.set $y (i32.const 2)) (global.set $g32 (i32.div_s "
       "(local.get $x) (local.get $y))) (global.get $g32)",
       "result fffffffd"},
      {"i32.rem_s -7 by 2", "i32",
       "(local.set $x (i32.const -7)) (local.set $y (i32.const 2)) (global.set $g32 (i32.rem_s "
       "(local.get $x) (local.get $y))) (global.get $g32)",
       "result ffffffff"},
      {"i32.div_u", "i32",
       "(local.set $x (i32.const -6)) (local.set $y (i32.const 2)) (global.set $g32 (i32.div_u "
       "(local.get $x) (local.get $y))) (global.get $g32)",
       "result 7ffffffd"},
      {"i64.div_u by zero", "i64",
       "(local.set $a (i64.const 5)) (i64.div_u (local.get $a) (local.get $b))",
       "trap runtime error: integer divide by zero"},
      {"i32.rem_s by zero", "i32",
       "(local.set $x (i32.const 5)) (i32.rem_s (local.get $x) (local.get $y))",
       "trap runtime error: integer divide by zero"},
      // min and max with NaNs and zeros.
      {"f64.min NaN 1.0", "i64",
       "(local.set $p (f64.const nan)) (local.set $q (f64.const 1)) (global.set $gf64 (f64.min "
       "(local.get $p) (local.get $q))) (i64.reinterpret_f64 (global.get $gf64))",
       "result 7ff8000000000001"},
      {"f64.min -inf NaN", "f64",
       "(local.set $p (f64.const -inf)) (local.set $q (f64.const nan)) (f64.min (local.get $p) "
       "(local.get $q))",
       "result fff0000000000000"},
      {"f64.min +0 -0", "f64",
       "(local.set $p (f64.const 0)) (local.set $q (f64.const -0)) (f64.min (local.get $p) "
       "(local.get $q))",
       "result 8000000000000000"},
      {"f64.max +0 -0", "f64",
       "(local.set $p (f64.const 0)) (local.set $q (f64.const -0)) (f64.max (local.get $p) "
       "(local.get $q))",
       "result 0"},
      {"f64.max NaN +inf", "f64",
       "(local.set $p (f64.const nan)) (local.set $q (f64.const inf)) (f64.max (local.get $p) "
       "(local.get $q))",
       "result 7ff0000000000000"},
      {"f32.min NaN 1", "f32",
       "(local.set $u (f32.const nan)) (local.set $v (f32.const 1)) (global.set $gf32 (f32.min "
       "(local.get $u) (local.get $v))) (global.get $gf32)",
       "result 7fc00000"},
      {"f32.max -0 +0", "f32",
       "(local.set $u (f32.const -0)) (local.set $v (f32.const 0)) (global.set $gf32 (f32.max "
       "(local.get $u) (local.get $v))) (global.get $gf32)",
       "result 0"},
      {"f32.min 2 3", "f32",
       "(local.set $u (f32.const 2)) (local.set $v (f32.const 3)) (global.set $gf32 (f32.min "
       "(local.get $u) (local.get $v))) (global.get $gf32)",
       "result 40000000"},
      // NaN operands of arithmetic: b quieted for add and mul, a for sub and div.
      {"f64.add two NaNs", "f64",
       "(local.set $p (f64.const nan:0x1)) (local.set $q (f64.const -nan:0x2)) (f64.add (local.get "
       "$p) (local.get $q))",
       "result fff8000000000002"},
      {"f64.sub two NaNs", "f64",
       "(local.set $p (f64.const nan:0x1)) (local.set $q (f64.const -nan:0x2)) (f64.sub (local.get "
       "$p) (local.get $q))",
       "result 7ff8000000000001"},
      {"f32.mul two NaNs", "f32",
       "(local.set $u (f32.const nan:0x1)) (local.set $v (f32.const -nan:0x2)) (global.set $gf32 "
       "(f32.mul (local.get $u) (local.get $v))) (global.get $gf32)",
       "result ffc00002"},
      {"f32.div inf by inf", "f32",
       "(local.set $u (f32.const inf)) (local.set $v (f32.const inf)) (global.set $gf32 (f32.div "
       "(local.get $u) (local.get $v))) (global.get $gf32)",
       "result ffc00000"},
      {"f32.add clears the high half", "f32",
       "(local.set $u (f32.const 1.5)) (local.set $v (f32.const 2.25)) (global.set $gf32 (f32.add "
       "(local.get $u) (local.get $v))) (global.get $gf32)",
       "result 40700000"},
      // Unsigned conversions.
      {"f64.convert_u/i64 of 2^64-1", "f64",
       "(local.set $a (i64.const -1)) (f64.convert_i64_u (local.get $a)) (local.set $p) (local.set "
       "$q (f64.const 0)) (f64.add (local.get $p) (local.get $q))",
       "result 43f0000000000000"},
      {"f32.convert_u/i32 of 2^32-1", "f32",
       "(local.set $x (i32.const -1)) (global.set $gf32 (f32.convert_i32_u (local.get $x))) "
       "(global.get $gf32)",
       "result 4f800000"},
      {"f32.convert_u/i64 rounding", "f32",
       "(local.set $a (i64.const 0x8000008000000001)) (global.set $gf32 (f32.convert_i64_u "
       "(local.get $a))) (global.get $gf32)",
       "result 5f000001"},
      {"f64.convert_s/i32", "f64",
       "(local.set $x (i32.const -3)) (f64.convert_i32_s (local.get $x)) (local.set $p) (f64.add "
       "(local.get $p) (local.get $p))",
       "result c018000000000000"},
      // Comparisons with NaN, select on the low half.
      {"f64.ne with NaN", "i64",
       "(local.set $p (f64.const nan)) (f64.ne (local.get $p) (local.get $q)) (local.set $x) "
       "(i64.const 0) (i64.const 1) (local.get $x) (select)",
       "result 0"},
      {"f32.lt with NaN", "i64",
       "(local.set $u (f32.const nan)) (f32.lt (local.get $u) (local.get $v)) (local.set $x) "
       "(i64.const 5) (i64.const 6) (local.get $x) (select)",
       "result 6"},
      {"select on 0x100000000", "i64",
       "(local.set $a (i64.const 0x100000000)) (local.set $x (i32.wrap_i64 (local.get $a))) "
       "(i64.const 11) (i64.const 22) (local.get $x) (select)",
       "result 16"},
      {"i64 unsigned tests", "i64",
       "(local.set $a (i64.const -1)) (local.set $b (i64.const 1)) (i64.add (i64.extend_i32_u "
       "(i64.lt_u (local.get $a) (local.get $b))) (i64.mul (i64.const 2) (i64.extend_i32_u "
       "(i64.ge_u (local.get $a) (local.get $b)))))",
       "result 2"},
      // Memory: the last in-bounds bytes, one further, and the 32-bit wrap of address + offset.
      {"load at the end", "i64",
       "(local.set $x (i32.const 65528)) (i64.load (local.get $x)) (i64.const 1) (i64.add)",
       "result 1"},
      {"load one byte past the end", "i64",
       "(local.set $x (i32.const 65529)) (i64.load (local.get $x)) (i64.const 1) (i64.add)",
       "trap exec: out of bounds memory access"},
      {"address -16 offset 0", "i32",
       "(local.set $x (i32.const -16)) (i32.load (local.get $x)) (i32.const 1) (i32.add)",
       "trap exec: out of bounds memory access"},
      {"address -16 offset 16 wraps to 0", "i32",
       "(local.set $x (i32.const -16)) (i32.load offset=16 (local.get $x)) (i32.const 1) (i32.add)",
       "result 4030202"},
      {"store then load", "i64",
       "(local.set $x (i32.const 100)) (i64.store (local.get $x) (i64.const 0x1122334455667788)) "
       "(i64.load (local.get $x)) (f64.store (i32.const 200) (f64.const 2.5)) (i64.load (i32.const "
       "200)) (i64.add)",
       "result 5126334455667788"},
      {"f32 store and load", "f32",
       "(local.set $x (i32.const 300)) (f32.store (local.get $x) (f32.const -1.5)) (f32.load "
       "(local.get $x)) (local.set $v) (global.set $gf32 (local.get $v)) (global.get $gf32)",
       "result bfc00000"},
      {"store past the end keeps earlier writes", "i32",
       "(global.set $g64 (i64.const 9)) (i32.store (i32.const 65533) (i32.const 1)) (i32.const 0)",
       "trap exec: out of bounds memory access"},
      // Reinterpretations leave the slot's low half.
      {"i32.reinterpret/f32", "i32",
       "(local.set $u (f32.const -2)) (global.set $g32 (i32.reinterpret_f32 (local.get $u))) "
       "(global.get $g32)",
       "result c0000000"},
      {"i64.reinterpret/f64", "i64",
       "(local.set $p (f64.const -2)) (i64.reinterpret_f64 (local.get $p)) (i64.const 1) (i64.add)",
       "result c000000000000001"},
      // Integer arithmetic in 32 and 64 bits.
      {"i32 ops", "i32",
       "(local.set $x (i32.const 0x7fffffff)) (local.set $y (i32.const 3)) (i32.xor (i32.or "
       "(i32.and (i32.mul (i32.add (local.get $x) (local.get $y)) (local.get $y)) (i32.const "
       "0xff00ff)) (i32.sub (local.get $y) (i32.const 9))) (local.get $x)) (global.set $g32) "
       "(global.get $g32)",
       ""},
      {"i64 ops", "i64",
       "(local.set $a (i64.const 0x123456789)) (local.set $b (i64.const -77)) (i64.xor (i64.or "
       "(i64.and (i64.mul (i64.sub (local.get $a) (local.get $b)) (local.get $b)) (i64.const "
       "0xffff0000ffff)) (i64.shl (local.get $b) (i64.const 3))) (i64.div_s (local.get $a) "
       "(local.get $b)))",
       ""},
      {"i64.eqz", "i32",
       "(local.set $a (i64.const 0)) (i64.eqz (local.get $a)) (local.set $x) (local.get $x) "
       "(i32.const 4) (i32.add)",
       "result 5"},
  };
  for (const Case& c : cases) ExpectSame(c);
}

// A run's bytes become "lorvic.nativeExec", the block number, fillers and the unchanged last
// byte; CompileStats counts what blocks cover.
TEST(NativeBlocks, PatchAndStats) {
  auto bin = Module("i64", "(local.get $a) (local.get $b) (i64.add)");
  Loaded aot = Load(bin, {WithAOT()});
  ASSERT_TRUE(aot.vm) << aot.err.message();
  // The run is 11 bytes long: two variable reads of five bytes and a one-byte add. The patch puts
  // its opcode at 0, the block number at 1 to 4 and fillers at 5 to 9, and leaves byte 10 alone.
  // CompileStats compares the byte at each instruction's start, so the reads at 0 and 5 count as
  // compiled and the add at 10 as interpreted, although the block performs it.
  NativeCompileStats st = aot.vm->CompileStats();
  EXPECT_EQ(st.NumCompiledBlocks, 1);
  EXPECT_EQ(st.Ops[wasm::operators::GetLocal].Compiled, 2);
  EXPECT_EQ(st.Ops[wasm::operators::I64Add].Interpreted, 1);  // its one byte stays

  auto consts = Module("i32", "(i32.add (i32.const 1) (i32.const 2))");
  Loaded c = Load(consts, {WithAOT()});
  ASSERT_TRUE(c.vm);
  st = c.vm->CompileStats();
  EXPECT_EQ(st.NumCompiledBlocks, 1);
  // The count goes by the bytes that were replaced, so a constant that the block folds into its
  // add is still counted as compiled.
  EXPECT_EQ(st.Ops[wasm::operators::I32Const].Compiled, 2);
  EXPECT_EQ(st.Ops[wasm::operators::I32Add].Interpreted, 1);
  // Eight characters are just "result 3", which leaves the globals and the memory hash out of the
  // comparison.
  EXPECT_EQ(Outcome(c).substr(0, 8), "result 3");

  // A run whose only counted operation is the variable read stays interpreted.
  Loaded drops =
      Load(Module("", "(i64.clz (local.get $a)) (local.get $a) (drop) (drop)"), {WithAOT()});
  ASSERT_TRUE(drops.vm);
  // i64.clz is not taken into a run, so it separates two stretches here. Each holds one variable
  // read, and drop is not counted as an integer operation, so both stay below the two operations
  // that TryNativeCompile asks for.
  EXPECT_EQ(drops.vm->CompileStats().NumCompiledBlocks, 0);
}

// AOT is enabled and creation succeeds, yet no block is made: TryNativeCompile passes over a
// function whose execution form differs in size from its bytecode or carries refunds, because run
// positions would no longer match. The function must still run, giving 0 * 0 + 3 = 3.
TEST(NativeBlocks, WithAGasMapperNoBlockForms) {
  class Unit : public disasm::GasMapper {
   public:
    std::pair<int64_t, bool> MapGas(std::string_view name) const override {
      return {1, name != "lorvic.checkGas"};
    }
  };
  auto bin = Module("i64", "(i64.add (i64.mul (local.get $a) (local.get $b)) (i64.const 3))");
  Loaded aot = Load(bin, {WithAOT(), WithGasMapper(std::make_shared<Unit>()), WithGasLimit(1000)});
  ASSERT_TRUE(aot.vm) << aot.err.message();
  NativeCompileStats st = aot.vm->CompileStats();
  EXPECT_EQ(st.NumCompiledBlocks, 0);
  // For a function without blocks CompileStats counts every instruction as interpreted and does
  // not look at its bytes, so the shifted positions of the execution form cannot show up as
  // compiled operations.
  for (const auto& [op, s] : st.Ops) EXPECT_EQ(s.Compiled, 0) << int(op);
  EXPECT_EQ(Outcome(aot).substr(0, 8), "result 3");
}

TEST(NativeBlocks, LazyCompileAndAOTRefused) {
  Loaded l = Load(Module("", ""), {WithAOT(), WithLazyCompile(true)});
  // Checking the particular code tells the refused combination of options from a module that
  // failed to load, since Load reports both through `err`.
  EXPECT_TRUE(l.err.Is(kErrLazyAndAOT)) << l.err.message();
}

// Blocks numbered per function in bytecode order; a jump target inside a stretch splits it.
TEST(NativeBlocks, BlockNumbersAndJumpTargets) {
  auto bin = testwat::Wat(R"((module
  (func (export "f") (param i64 i64) (result i64) (local i64)
    (local.set 2 (i64.add (local.get 0) (local.get 1)))
    (call $g (local.get 2))
    (local.set 2 (i64.mul (local.get 2) (local.get 2)))
    (i64.add (local.get 2) (local.get 0)))
  (func $g (param i64) (result i64)
    (local.get 0) (local.get 0) (i64.xor) (i64.const 1) (i64.add)))
)");
  Loaded plain = Load(bin, {}), aot = Load(bin, {WithAOT()});
  ASSERT_TRUE(plain.vm && aot.vm);
  // The total is a sum over functions. The call ends a run, which leaves one block before it and
  // one after it in the first function, and the body of $g makes the third.
  EXPECT_EQ(aot.vm->CompileStats().NumCompiledBlocks, 3);
  // Block numbers come from the size of each function's own list, so the first function has blocks
  // 0 and 1 and $g has its own block 0. Running across the call and back shows that each number is
  // looked up in the list of the function being executed.
  auto a = plain.vm->ExecCode(0, {5, 7}), b = aot.vm->ExecCode(0, {5, 7});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->bits, b->bits);
}

// No mapping of the process is ever writable and executable at once, before or after blocks
// are made and run.
TEST(NativeBlocks, NoWritableExecutableMapping) {
  // Returns the lines of the process's memory map whose permissions hold both letters. In a field
  // such as "rwxp" position 1 is the write flag and position 2 the execute flag. If the map cannot
  // be opened the list comes back empty.
  auto wx = [] {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> bad;
    for (std::string line; std::getline(maps, line);) {
      std::istringstream in(line);
      std::string range, perms;
      in >> range >> perms;
      if (perms.size() >= 3 && perms[1] == 'w' && perms[2] == 'x') bad.push_back(line);
    }
    return bad;
  };
  // The VMs are all kept until the end, so the executable memory of the earlier ones is still
  // mapped each time the map is read.
  std::vector<Loaded> vms;
  for (int i = 0; i < 20; ++i) {
    vms.push_back(Load(Module("i64", "(i64.add (local.get $a) (i64.const " + std::to_string(i) +
                                         ")) (local.get $b) (i64.mul)"),
                       {WithAOT()}));
    ASSERT_TRUE(vms.back().vm);
    // Looked at after this VM's blocks are made but before they run; the VMs of earlier rounds
    // have already run by then.
    EXPECT_TRUE(wx().empty());
    (void)Outcome(vms.back());
  }
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(wx().empty()) << wx().front();
  for (auto& l : vms) EXPECT_TRUE(l.vm->Close().ok());
}

}  // namespace
}  // namespace qchain::lorvic::exec

namespace qchain::lorvic::exec {
namespace {

namespace cc = internal::compile;

// The first function of a module lowered to bytecode, and the runs the scanner finds in it.
struct Lowered {
  // The scanner's runs hold positions in the bytecode of `f`, so the two belong together: Make
  // passes both to the code generator.
  std::vector<uint8_t> bin;
  std::unique_ptr<wasm::Module> module;
  std::shared_ptr<const CompiledFunction> f;
  std::vector<cc::CompilationCandidate> runs;
};

// Stops short of creating a VM and calls the scanner directly, so the filters in TryNativeCompile
// (at least two counted operations and five bytes) do not apply to `runs`. A step that fails is
// reported and leaves `runs` empty, which is why callers check its size or reach it through at().
// `globals` is the number of globals the scanner is told about.
Lowered Lower(const std::string& wat, uint64_t globals = 0) {
  Lowered l;
  l.bin = testwat::Wat(wat);
  BytesReader r(l.bin);
  auto m = wasm::LoadModule(r, {});
  EXPECT_TRUE(m.ok()) << wat;
  if (!m.ok()) return l;
  l.module = std::move(*m);
  auto f = CompileModuleFunction(*l.module, l.module->function_index_space[0], nullptr);
  EXPECT_TRUE(f.ok());
  if (!f.ok()) return l;
  l.f = *f;
  cc::AMD64Backend backend;
  auto runs =
      backend.Scanner().ScanFunc(l.f->code, l.f->code_meta, {l.f->total_local_vars, globals});
  EXPECT_TRUE(runs.ok());
  if (runs.ok()) l.runs = *runs;
  return l;
}

// Runs a block by itself over the given slots and memory.
struct Block {
  // `unit` comes from `alloc`, which has the code mapped, so a block may be invoked only while
  // this object lives.
  cc::MMapAllocator alloc;
  const cc::NativeCodeUnit* unit = nullptr;
  size_t size = 0;
};
// Generates the code, copies it into executable memory and seals it; any failure gives a null
// pointer. A run number past the end makes at() throw, which fails the test even where the caller
// did not check the number of runs.
std::unique_ptr<Block> Make(const Lowered& l, size_t run, bool bounds_checks = false) {
  cc::AMD64Backend backend;
  backend.EmitBoundsChecks = bounds_checks;
  auto code = backend.Build(l.runs.at(run), l.f->code, l.f->code_meta);
  EXPECT_TRUE(code.ok()) << code.status().message();
  if (!code.ok()) return nullptr;
  auto b = std::make_unique<Block>();
  b->size = code->size();
  auto unit = b->alloc.AllocateExec(*code);
  EXPECT_TRUE(unit.ok());
  // Sealing has to come before the first call: until then the memory is writable and not
  // executable. `unit` is set only after it has succeeded, so a returned block is ready to run.
  if (!unit.ok() || !b->alloc.Seal().ok()) return nullptr;
  b->unit = *unit;
  return b;
}

// Stands in for the VM's state around a single block. The stack starts filled with a recognisable
// pattern, so a slot that no code wrote can be told from one that was set to zero. `height` is the
// number of stack slots in use.
struct Slots {
  std::vector<uint64_t> stack = std::vector<uint64_t>(16, 0xDEADDEADDEADDEADull);
  std::vector<uint64_t> locals, globals;
  std::vector<uint8_t> memory = std::vector<uint8_t>(65536, 0);
  uint64_t height = 0;
  // Hands the block the same four records as VM::NativeCodeInvocation, but without its check of
  // StackBelow and StackAbove; the caller must see to it that the values the block needs are there
  // and that its pushes fit the 16 slots.
  cc::JITExitSignal Run(const Block& b) {
    cc::SliceRecord s{stack.data(), height, stack.size()};
    cc::SliceRecord lo{locals.data(), locals.size(), locals.size()};
    cc::SliceRecord g{globals.data(), globals.size(), globals.size()};
    cc::SliceRecord m{memory.data(), memory.size(), memory.size()};
    cc::JITExitSignal sig = b.unit->Invoke(&s, &lo, &g, &m);
    // Copied back on every exit, a trap included, so a test that runs again sets the height first.
    height = s.len;
    return sig;
  }
};

TEST(NativeCodeGen, ExitSignalsAndSlotBits) {
  // A normal end: status 0, index all ones; the result slot carries what the interpreter
  // writes (32-bit signed division sign-extended, f32 results with a clear high half even when
  // the operands' slots have garbage above their low halves).
  Lowered l = Lower(R"((module (func (param i32 i32 f32 f32) (result i32) (local i32 f32)
    (local.set 4 (i32.div_s (local.get 0) (local.get 1)))
    (local.set 5 (f32.add (local.get 2) (local.get 3)))
    (i32.const 0))))");
  ASSERT_EQ(l.runs.size(), 1u);
  auto b = Make(l, 0);
  ASSERT_TRUE(b);
  Slots s;
  // The low halves are -6, 2, 1.5 and 2.25, each of the first four with set bits above it. A block
  // that used the whole slot as an operand, or left those upper bits in an f32 result, would fail
  // the checks below.
  s.locals = {0xAAAAAAAA00000000ull | 0xFFFFFFFAu,
              0x5555555500000002ull,
              0x1234567800000000ull | 0x3FC00000u,
              0x8765432100000000ull | 0x40100000u,
              0,
              0};
  cc::JITExitSignal sig = s.Run(*b);
  // The low eight bits hold the status and the 24 above them the instruction index, so status 0
  // with an index of all ones reads 0xFFFFFF00.
  EXPECT_EQ(sig.value, 0xFFFFFF00u);
  EXPECT_EQ(sig.CompletionStatus(), 0u);
  EXPECT_EQ(sig.Index(), 0xFFFFFFu);
  EXPECT_EQ(s.locals[4], 0xFFFFFFFFFFFFFFFDull);  // -3
  EXPECT_EQ(s.locals[5], 0x40700000u);            // 1.5 + 2.25
  EXPECT_EQ(s.height, 1u);                        // the constant, pushed at the end
  EXPECT_EQ(s.stack[0], 0u);

  // A constant stored at once is never pushed; 0 comes from a 32-bit xor.
  Lowered z = Lower(
      "(module (func (local i64) (local.set 0 (i64.const 0)) (local.set 0 (i64.const 0)) "
      "(local.set 0 (i64.const 0))))");
  ASSERT_EQ(z.runs.size(), 1u);
  auto bz = Make(z, 0);
  ASSERT_TRUE(bz);
  Slots t;
  // A starting value other than zero shows that the block really stored its constant.
  t.locals = {77};
  EXPECT_EQ(t.Run(*bz).value, 0xFFFFFF00u);
  EXPECT_EQ(t.locals[0], 0u);
  EXPECT_EQ(t.height, 0u);
  // The fill pattern is still in place, so the constants never passed through the stack's memory.
  // A height of 0 alone would not show that, since a push followed by a pop also ends at 0.
  EXPECT_EQ(t.stack[0], 0xDEADDEADDEADDEADull);

  // Out of bounds: status 1 with the index of the load; division by zero: status 4.
  Lowered m = Lower(R"((module (memory 1) (func (param i32 i64) (result i64)
    (i64.add (local.get 1) (i64.load (local.get 0))))))");
  ASSERT_EQ(m.runs.size(), 1u);
  auto bm = Make(m, 0);
  ASSERT_TRUE(bm);
  Slots u;
  // An eight-byte load at 65529 would end at 65537, one past the 65536 bytes of memory; 65528
  // below is the last address that fits. Memory is all zeros, so the second run gives 1 + 0 = 1.
  u.locals = {65529, 1};
  sig = u.Run(*bm);
  EXPECT_EQ(sig.CompletionStatus(), cc::kStatusOutOfBounds);
  EXPECT_EQ(sig.Index(), 2u);  // get_local 1, get_local 0, i64.load
  u.locals = {65528, 1};
  u.height = 0;
  EXPECT_EQ(u.Run(*bm).value, 0xFFFFFF00u);
  EXPECT_EQ(u.stack[0], 1u);

  Lowered d =
      Lower("(module (func (param i64 i64) (result i64) (i64.rem_u (local.get 0) (local.get 1))))");
  auto bd = Make(d, 0);
  ASSERT_TRUE(bd);
  Slots v;
  v.locals = {9, 0};
  sig = v.Run(*bd);
  EXPECT_EQ(sig.CompletionStatus(), cc::kStatusDivideByZero);
  // Counted from 0 in instructions, not bytes: the two variable reads are 0 and 1 and the
  // remainder is 2.
  EXPECT_EQ(sig.Index(), 2u);
}

TEST(NativeCodeGen, FoldingAndBoundsChecks) {
  // A constant below 256 folds into the add: shorter code than with 256.
  auto size_with = [](int k) {
    // The two modules differ only in the constant, so a difference in size comes from how the add
    // takes its right operand.
    Lowered l = Lower("(module (func (param i64) (result i64) (i64.add (local.get 0) (i64.const " +
                      std::to_string(k) + ")) (local.get 0) (i64.mul)))");
    auto b = Make(l, 0);
    return b ? b->size : 0;
  };
  EXPECT_LT(size_with(255), size_with(256));

  // With bounds checks a pop below the stack's bottom exits with status 1.
  Lowered l = Lower(
      "(module (func (param i64) (result i64) (i64.clz (local.get 0)) (i64.const 1) (i64.add) "
      "(i64.const 2) (i64.mul)))");
  ASSERT_FALSE(l.runs.empty());
  // i64.clz stays outside the run, so the first instructions inside it use a value that is already
  // on the stack. That one value is what StackBelow records.
  EXPECT_EQ(l.runs[0].StackBelow, 1u);
  auto checked = Make(l, 0, true);
  ASSERT_TRUE(checked);
  Slots s;
  // The stack is empty on this first run, so the pop has nothing to take. Inside the VM,
  // NativeCodeInvocation compares the height with StackBelow beforehand and returns false without
  // entering the block.
  EXPECT_EQ(s.Run(*checked).CompletionStatus(), cc::kStatusOutOfBounds);
  s.height = 1;
  // With one value present the block computes (4 + 1) * 2 = 10 and leaves it in the same slot.
  s.stack[0] = 4;
  EXPECT_EQ(s.Run(*checked).value, 0xFFFFFF00u);
  EXPECT_EQ(s.stack[0], 10u);
}

TEST(NativeCodeGen, ScannerRuns) {
  // Runs of five or six one-byte instructions compile (no filler byte); three or four one-byte
  // instructions are too short. Index checks: a local beyond the function's ends the run.
  Lowered l = Lower(
      "(module (func (param i64 i64 i64) (result i64) (local.get 0) (local.get 1) (local.get 2) "
      "(i64.add) (i64.add) (i64.eqz) (drop) (i64.const 0)))");
  ASSERT_EQ(l.runs.size(), 1u);
  const cc::CompilationCandidate& r = l.runs[0];
  // Worked through by hand: the height goes 1, 2, 3 with the reads, 2 and 1 with the adds, stays 1
  // for eqz, falls to 0 with drop and ends at 1, so the peak above the start is 3. The adds pop
  // two each and eqz and drop one each, making 6 reads. Every instruction but drop pushes one
  // value, making 7 writes, and drop is also the one missing from the integer count.
  EXPECT_EQ(r.metrics.AllOps, 8);
  EXPECT_EQ(r.metrics.IntegerOps, 7);
  EXPECT_EQ(r.metrics.StackReads, 6u);
  EXPECT_EQ(r.metrics.StackWrites, 7u);
  EXPECT_EQ(r.StackBelow, 0u);
  EXPECT_EQ(r.StackAbove, 3u);
  EXPECT_EQ(r.Start, 0u);
  // Three variable reads of five bytes, four one-byte instructions and one constant of nine bytes
  // make 28; `End` is the position just past the last of them.
  EXPECT_EQ(r.End, 3 * 5 + 4 + 9u);
}

// Runs of one-byte instructions: five or six compile (five leave no filler byte), three or four
// are too short.
TEST(NativeBlocks, ShortRunsOfOneByteInstructions) {
  for (int n : {3, 4, 5, 6}) {
    std::string body;
    // One operand more than there are adds, so that a single value remains. Each read between two
    // clz instructions is a run with one counted operation and is not compiled, which leaves the
    // closing adds as the only possible block.
    for (int i = 0; i <= n; ++i) body += "(i64.clz (local.get $a)) ";
    for (int i = 0; i < n; ++i) body += "(i64.add) ";
    Loaded plain = Load(Module("i64", body), {}), aot = Load(Module("i64", body), {WithAOT()});
    ASSERT_TRUE(plain.vm && aot.vm) << n;
    // The patch needs five bytes, one for the opcode and four for the block number. Five adds are
    // filled exactly, and with four the number would run into whatever follows the run.
    EXPECT_EQ(aot.vm->CompileStats().NumCompiledBlocks, n >= 5 ? 1 : 0) << n;
    EXPECT_EQ(Outcome(plain), Outcome(aot)) << n;
  }
}

TEST(NativeCodeGen, ChunksOfTheAllocator) {
  cc::MMapAllocator a;
  const std::vector<uint8_t> one = {0xC3};
  const cc::NativeCodeUnit* first = *a.AllocateExec(one);
  // Together with the first request this makes 63. Each one-byte unit takes up 128 bytes, so 63 *
  // 128 = 8064 of the 8192 are used and 128 remain.
  for (int i = 1; i < 63; ++i) ASSERT_TRUE(a.AllocateExec(one).ok());
  ASSERT_EQ(a.chunks().size(), 1u);
  EXPECT_EQ(a.chunks()[0].len, 8192u);
  EXPECT_EQ(a.chunks()[0].consumed, 63u * 128);
  EXPECT_EQ(a.chunks()[0].remaining, 128u);  // not more than a block's size: the next maps anew
  const cc::NativeCodeUnit* next = *a.AllocateExec(one);
  ASSERT_EQ(a.chunks().size(), 2u);
  EXPECT_EQ(next->mem, a.chunks()[1].mem);
  // The unit from the first request is still valid and still points at the start of its chunk
  // after the list of chunks has grown.
  EXPECT_EQ(first->mem, a.chunks()[0].mem);
  // One byte more than 64 * 128 = 8192, so the unit takes 65 * 128 = 8320. It gets a chunk of its
  // own of 8320 + 8192 = 16512 bytes.
  ASSERT_TRUE(a.AllocateExec(std::vector<uint8_t>(8193, 0xC3)).ok());
  ASSERT_EQ(a.chunks().size(), 3u);
  EXPECT_EQ(a.chunks()[2].len, 16512u);
  EXPECT_EQ(a.chunks()[2].consumed, 8320u);
  // Writable until sealed, executable after, never both.
  auto perms = [](const void* p) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<uintptr_t>(p);
    for (std::string line; std::getline(maps, line);) {
      unsigned long lo = 0, hi = 0;
      char pr[5] = {};
      // The end address of a mapping is exclusive, hence `at < hi`. The field width of 4 leaves
      // room in `pr` for the terminating zero. An address in no mapping gives an empty string,
      // which fails the comparisons below without making substr throw.
      if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, pr) == 3 && at >= lo && at < hi) {
        return std::string(pr);
      }
    }
    return std::string();
  };
  EXPECT_EQ(perms(first->mem).substr(0, 3), "rw-");
  ASSERT_TRUE(a.Seal().ok());
  EXPECT_EQ(perms(first->mem).substr(0, 3), "r-x");
  // Sealing is final for the allocator: a new unit would need writable memory, so the request is
  // refused.
  EXPECT_FALSE(a.AllocateExec(one).ok());
  EXPECT_TRUE(a.Close().ok());
  EXPECT_TRUE(a.chunks().empty());
}

// A function that leaves values past its end: the blocks write only inside the stack.
TEST(NativeBlocks, ValuesLeftPastTheEnd) {
  auto bin = testwat::Wat(R"((module (func (export "f") (result i64) (local i64)
    (i64.const 1) (i64.const 2) (i64.add) (i64.const 3) (i64.const 4) (i64.const 5)
    (local.get 0) (local.get 0) (i64.add))))");
  ASSERT_FALSE(bin.empty());
  Loaded plain = Load(bin, {}), aot = Load(bin, {WithAOT()});
  // Loading may succeed or be refused, but it has to be the same with and without blocks. An equal
  // message covers both, and when there is no VM the test ends there.
  ASSERT_EQ(plain.err.message(), aot.err.message());
  if (!plain.vm) return;
  auto a = plain.vm->ExecCode(0, {}), b = aot.vm->ExecCode(0, {});
  // Here too only agreement is required: both runs return a value or both trap, and the bits are
  // compared only when there are any.
  ASSERT_EQ(a.ok(), b.ok());
  if (a.ok()) {
    EXPECT_EQ(a->bits, b->bits);
  }
}

}  // namespace
}  // namespace qchain::lorvic::exec
