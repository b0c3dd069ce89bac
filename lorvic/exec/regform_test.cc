// The register form against the execution form it is built from: the same results, traps,
// gas used at every limit, memory and globals, for hand-picked shapes and for random programs.
#include "lorvic/exec/regform.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "lorvic/exec/vm.h"
#include "lorvic/testwat/testwat.h"

namespace qchain::lorvic::exec {
namespace {

using wasm::internal::readpos::BytesReader;

// Prices that differ by instruction, so a charge split wrongly over a run shows.
class VaryingPrices : public disasm::GasMapper {
 public:
  // The price depends only on the length of the name and runs from 1 to 4: "i32.add" has 7
  // characters and costs 1 + 3 = 4, "local.get" has 9 and costs 2, "drop" has 4 and costs 1. With
  // one flat price, a charge that missed one instruction and counted another twice would still
  // give the right sum.
  std::pair<int64_t, bool> MapGas(std::string_view name) const override {
    if (name == "lorvic.checkGas") return {0, false};
    return {1 + static_cast<int64_t>(name.size() % 4), true};
  }
};

// What a run leaves behind, and so what the two loops must agree on. The defaulted == compares all
// four members, so a trap must match in its message, in the gas used up to it and in each byte
// written before it.
struct Outcome {
  // The "ok " prefix keeps a normal result apart from a trap's message.
  std::string end;  // "ok <bits>" or the trap's message
  int64_t gas = 0;
  std::string memory;
  std::vector<uint64_t> globals;
  bool operator==(const Outcome&) const = default;
};

// Prints a hash in place of the memory, which is at least 64 KiB a run and would swamp a failure
// message. The globals count in == but are not printed, so two outcomes that print alike and still
// differ, differ there.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.end << " gas " << o.gas << " memory " << std::hash<std::string>()(o.memory);
}

// Run gives the outcome of one loop on a freshly loaded module and a new VM, so nothing carries
// over from one run to the next. Agree calls it in pairs that differ only in `reg` and compares
// what comes back. Tests that need several calls on one VM build their own and use only the prices
// from here.
class RegFormTest : public ::testing::Test {
 protected:
  // The switch is shared by the whole program, not held by a VM, and Run can return early with it
  // still off when a module does not load. Turning it on here keeps that from reaching the next
  // test, which would then compare the execution form with itself.
  void TearDown() override { SetRegisterFormForTesting(true); }

  // One run of export "f" with `args`; `reg` picks the loop, `limit` < 0 runs without gas.
  Outcome Run(const std::vector<uint8_t>& bin, const std::vector<uint64_t>& args, bool reg,
              int64_t limit) {
    // The switch acts when a function is compiled, not when it runs, so it has to be set before
    // the VM is made. ExecCode further down then uses whatever forms were built, though the switch
    // is back on by then.
    SetRegisterFormForTesting(reg);
    BytesReader r(bin);
    auto m = wasm::LoadModule(r, {});
    EXPECT_TRUE(m.ok()) << m.status().message();
    // The outcome returned here is empty and would equal another empty one, so the EXPECT above is
    // what makes the test fail.
    if (!m.ok()) return {};
    std::vector<VMOption> opts;
    // Below zero neither option is passed, so the VM has no prices as well as no limit. A limit of
    // 0 is a real limit, and the sweep in Agree starts from it.
    if (limit >= 0) {
      opts.push_back(WithGasMapper(prices_));
      opts.push_back(WithGasLimit(limit));
    }
    auto vm = VM::NewVM(m->get(), opts);
    // Back on before the checks that may return, and before Agree compiles the function itself to
    // look at its register form.
    SetRegisterFormForTesting(true);
    EXPECT_TRUE(vm.ok()) << vm.status().message();
    if (!vm.ok()) return {};
    (*vm)->RecoverPanic = true;
    // The index counts over all the functions of the module, so helpers placed before "f" shift
    // it. A module without an export "f" makes at() throw.
    const int64_t fn = (*m)->export_->entries.at("f").index;
    auto res = (*vm)->ExecCode(fn, args);
    Outcome o;
    // All 64 bits go into the text, even for an i32 result. A loop that left stray bits above the
    // low 32 would therefore differ from the other, although the i32 value is the same.
    o.end = res.ok() ? "ok " + std::to_string(res->bits) : res.status().message();
    // Read after a trap as well as after a normal end, so both loops must have charged the same
    // amount when they stop, wherever in a run of instructions that is.
    o.gas = (*vm)->GasUsed;
    auto mem = (*vm)->Memory();
    // Copied, because the VM is destroyed when Run returns and the outcome is compared after that.
    o.memory.assign(mem.begin(), mem.end());
    o.globals = (*vm)->globals();
    return o;
  }

  // Both loops agree without gas, with all the gas, and at every limit below the gas the run
  // needs (each limit up to 400, then a spread).
  void Agree(const std::string& what, const std::vector<uint8_t>& bin,
             const std::vector<uint64_t>& args) {
    {
      // The function under test has a register form, with prices and without.
      BytesReader r(bin);
      // Loaded apart from the modules Run uses, only to compile "f" directly and see whether it
      // got a register form.
      auto m = wasm::LoadModule(r, {});
      ASSERT_TRUE(m.ok()) << what;
      const wasm::Function& fn = (*m)->function_index_space[(*m)->export_->entries.at("f").index];
      // The casts give both entries the same pointer type, which the braced list needs: one is a
      // VaryingPrices pointer and the other a null. Prices may change how the code is compiled, so
      // the form is asked for both ways, matching the runs with and without gas below.
      for (const disasm::GasMapper* mapper : {static_cast<disasm::GasMapper*>(prices_.get()),
                                              static_cast<disasm::GasMapper*>(nullptr)}) {
        auto c = CompileModuleFunction(**m, fn, mapper);
        ASSERT_TRUE(c.ok()) << what << ": " << c.status().message();
        // Without this check the comparisons could pass while proving nothing: a function whose
        // register form was left empty runs from the execution form on both sides. Only "f" is
        // looked at, not the helpers it calls.
        ASSERT_FALSE((*c)->reg_code.empty()) << what;
      }
    }
    // The execution form stands first in each comparison, so in a failure message the first
    // outcome is the expected one.
    ASSERT_EQ(Run(bin, args, false, -1), Run(bin, args, true, -1)) << what << ": without gas";
    // A limit of 2^40 is meant to be out of reach, so `full.gas` is what the program uses by
    // itself, up to its end or its trap. The sweep below takes its upper bound from it.
    const Outcome full = Run(bin, args, false, int64_t{1} << 40);
    ASSERT_EQ(full, Run(bin, args, true, int64_t{1} << 40)) << what << ": with all the gas";
    // Running out at each limit in turn stops the program at each point where gas is charged. With
    // full.gas = 1000 the limits are 0, 1, ... 400, then steps of 1 + 1000 / 97 = 11: 411, 422, up
    // to 994. With 350 they are 0 to 350, the exact need included. The step grows with the gas, so
    // fewer than 97 limits follow the first 401, however long the program runs.
    for (int64_t limit = 0; limit <= full.gas; limit += limit < 400 ? 1 : 1 + full.gas / 97) {
      ASSERT_EQ(Run(bin, args, false, limit), Run(bin, args, true, limit))
          << what << ": at limit " << limit;
    }
  }

  // One mapper for all the VMs of a test, so both loops are charged by the same prices. Agree also
  // hands its raw pointer to the compiler.
  std::shared_ptr<VaryingPrices> prices_ = std::make_shared<VaryingPrices>();
};

// Each entry is a small program aimed at one way the register form could go wrong: a read folded
// past a write, a branch that must move its value down, or several instructions joined into one.
// No expected results are written down, since the execution form supplies them. A new shape needs
// only a new entry.
TEST_F(RegFormTest, HandPickedShapes) {
  struct Case {
    // Shown when the case fails. Names that begin with "the same" refer to the entry just above
    // them, so such pairs must stay next to each other.
    const char* what;
    // Fields of a module rather than a single function: types, tables, globals and helper
    // functions may come before "f". The memory is added around them by the loop below, so a case
    // must not declare its own.
    const char* funcs;  // with an export "f"
    // Raw 64-bit values, one for each parameter of "f", in order. An i32 is given by its bits, so
    // 0xFFFFFFFE stands for -2 where the code compares signed and for 4294967294 where it compares
    // unsigned.
    std::vector<uint64_t> args;
  };
  // The first case with 6 shows what is at stake. It reads local 0 twice, sets it to 7, then
  // computes 6 + 6 * 7 = 48; a form that put off the two reads until they are used would get 7 + 7
  // * 7 = 56. Likewise the callee whose locals must start at zero gives 4 + 3 = 7 on both calls
  // with 4, but would give 8 + 6 = 14 on the second if it found the values of the first.
  const Case cases[] = {
      {"a local read before it is overwritten keeps its old value",
       "(func (export \"f\") (param i32) (result i32) local.get 0 local.get 0 local.get 0"
       " i32.const 1 i32.add local.set 0 local.get 0 i32.mul i32.add)",
       {6}},
      {"tee into a local another entry still reads",
       "(func (export \"f\") (param i32) (result i32) (local i32)"
       " local.get 1 local.get 0 local.tee 1 local.get 1 i32.mul i32.sub local.get 1 i32.add)",
       {5}},
      {"a result written straight to a local read below it",
       "(func (export \"f\") (param i32 i32) (result i32)"
       " local.get 0 local.get 0 local.get 1 i32.add local.set 0 local.get 0 i32.sub)",
       {9, 4}},
      {"branches that keep a value and drop those below",
       "(func (export \"f\") (param i32) (result i32)"
       " i32.const 100 block (result i32) i32.const 1 i32.const 2 local.get 0 br_if 0 drop drop"
       " i32.const 3 end i32.add"
       " block (result i32) i32.const 7 local.get 0 i32.const 8 local.get 0 i32.eqz br_if 0"
       " drop drop end i32.add)",
       {0}},
      {"the same with the branch taken",
       "(func (export \"f\") (param i32) (result i32)"
       " i32.const 100 block (result i32) i32.const 1 i32.const 2 local.get 0 br_if 0 drop drop"
       " i32.const 3 end i32.add"
       " block (result i32) i32.const 7 local.get 0 i32.const 8 local.get 0 i32.eqz br_if 0"
       " drop drop end i32.add)",
       {1}},
      {"branch tables with values, surplus entries and a return",
       "(func (export \"f\") (param i32) (result i32)"
       " block (result i32) block (result i32) i32.const 5 i32.const 6 local.get 0"
       " br_table 0 1 2 end i32.const 10 i32.add end i32.const 20 i32.add)",
       {1}},
      {"a branch table returning from the function",
       "(func (export \"f\") (param i32) (result i32)"
       " block (result i32) block (result i32) i32.const 5 i32.const 6 local.get 0"
       " br_table 0 1 2 end i32.const 10 i32.add end i32.const 20 i32.add)",
       {7}},
      {"select on folded operands and a return with values below",
       "(func (export \"f\") (param i32 i64) (result i64)"
       " i64.const 1 local.get 1 i64.const -9 local.get 0 select local.get 1 i64.const 3"
       " i64.mul local.get 0 i32.eqz select return)",
       {0, 0xFFFFFFFF00000007u}},
      {"constants of every width as second operands, and upper bits of i32 results",
       "(global $g (mut i64) (i64.const 0))"
       "(func (export \"f\") (param i32) (result i64)"
       " local.get 0 i32.const -1 i32.add i64.extend_i32_u i64.const 0x123456789 i64.xor"
       " local.get 0 i32.const 31 i32.shl i64.extend_i32_s i64.add global.set $g"
       " i32.const -5 i64.extend_i32_u global.get $g i64.const 40 i64.rotl i64.add)",
       {3}},
      {"comparisons branching on both sides, signed and unsigned, i64 and f64",
       "(func (export \"f\") (param i32) (result i32) (local i32 i64 f64)"
       " loop local.get 1 i32.const 1 i32.add local.set 1"
       " local.get 2 i64.const 3 i64.add local.tee 2 i64.const 60 i64.lt_u br_if 0 end"
       " loop local.get 3 f64.const 0.5 f64.add local.tee 3 f64.const 4 f64.lt br_if 0 end"
       " local.get 0 i32.const -1 i32.gt_s if local.get 1 i32.const 100 i32.mul local.set 1"
       " else local.get 1 i32.const 7 i32.sub local.set 1 end"
       " local.get 1 local.get 0 i32.lt_u if (result i32) i32.const 1 else i32.const 2 end"
       " local.get 1 i32.add)",
       {0xFFFFFFFEu}},
      {"calls with folded arguments, recursion and an indirect call",
       "(type $t (func (param i32 i32) (result i32)))"
       "(table 2 funcref) (elem (i32.const 0) $sub $fib)"
       "(func $sub (param i32 i32) (result i32) local.get 0 local.get 1 i32.sub)"
       "(func $fib (param i32 i32) (result i32) local.get 0 i32.const 2 i32.lt_s"
       " if (result i32) local.get 0 else local.get 0 i32.const 1 i32.sub i32.const 0"
       " call $fib local.get 0 i32.const 2 i32.const 0 call $sub call $sub i32.const 0"
       " call $fib i32.add end)"
       "(func (export \"f\") (param i32) (result i32)"
       " local.get 0 i32.const 0 i32.const 1 call_indirect (type $t)"
       " local.get 0 i32.const 3 i32.const 0 call_indirect (type $t) i32.add)",
       {12}},
      {"an indirect call to a missing element traps",
       "(type $t (func (param i32 i32) (result i32)))"
       "(table 2 funcref) (elem (i32.const 0) $sub)"
       "(func $sub (param i32 i32) (result i32) local.get 0 local.get 1 i32.sub)"
       "(func (export \"f\") (param i32) (result i32)"
       " i32.const 4 i32.const 1 local.get 0 call_indirect (type $t))",
       {1}},
      {"memory of every width, sign extension and growth",
       "(func (export \"f\") (param i32) (result i64)"
       " i32.const 8 i64.const -2 i64.store i32.const 3 i32.const 0x1ff i32.store8"
       " i32.const 20 i32.const -3 i32.store16 i32.const 30 local.get 0 i64.extend_i32_u"
       " i64.store32 i32.const 1 memory.grow drop memory.size i64.extend_i32_u"
       " i32.const 8 i64.load32_s i64.add i32.const 3 i64.load8_s i64.add"
       " i32.const 20 i32.load16_u i64.extend_i32_u i64.add i32.const 30 i64.load i64.add"
       " i32.const 131068 i32.load offset=0 i64.extend_i32_s i64.add)",
       {77}},
      {"a store out of bounds in the middle of a run",
       "(func (export \"f\") (param i32) (result i32)"
       " i32.const 4 i32.const 9 i32.store local.get 0 i32.const 65536 i32.mul i32.const 5"
       " i32.store offset=2 i32.const 4 i32.load)",
       {1}},
      {"a division by zero and a float truncation out of range",
       "(func (export \"f\") (param i32) (result i32)"
       " local.get 0 i32.const 3 i32.add local.get 0 i32.const 1 i32.sub i32.div_s"
       " f64.const 1e300 local.get 0 f64.convert_i32_s f64.mul i32.trunc_f64_s i32.add)",
       {1}},
      {"NaNs through arithmetic, min and max, and copysign",
       "(func (export \"f\") (param i32) (result i64)"
       " f64.const nan:0x4 local.get 0 f64.convert_i32_u f64.add f64.const -0 f64.min"
       " f64.const inf f64.const -inf f64.add f64.max i64.reinterpret_f64"
       " f32.const 1 f32.const -nan:0x7 f32.copysign f32.const 0 f32.const 0 f32.div f32.mul"
       " i32.reinterpret_f32 i64.extend_i32_u i64.xor)",
       {2}},
      {"recursion until the call depth runs out",
       "(func $r (param i32) (result i32) local.get 0 i32.const 1 i32.add call $r i32.const 1"
       " i32.add)"
       "(func (export \"f\") (param i32) (result i32) local.get 0 call $r)",
       {0}},
      {"a trap deep in a recursion, below frames in the middle of their runs",
       "(func $r (param i32) (result i32) local.get 0 i32.const 40 i32.eq"
       " if (result i32) i32.const 1 local.get 0 i32.const 40 i32.sub i32.div_u"
       " else local.get 0 i32.const 1 i32.add call $r local.get 0 i32.add end)"
       "(func (export \"f\") (param i32) (result i32) local.get 0 call $r i32.const 2 i32.mul)",
       {3}},
      {"array reads and writes through scaled indexes, the last one out of bounds",
       "(func (export \"f\") (param i32) (result i32) (local i32)"
       " i32.const 3 i32.const 2 i32.shl i32.const 77 i32.store"
       " local.get 0 i32.const 2 i32.shl local.get 0 i32.store offset=4"
       " i32.const 3 i32.const 2 i32.shl i32.load local.get 0 i32.const 2 i32.shl i32.load offset=4"
       " i32.add local.set 1 local.get 1 i32.const 3 i32.shl i32.load16_s local.get 1 i32.add"
       " local.get 0 i32.const 15 i32.shl local.get 1 i32.store8 offset=3)",
       {9}},
      {"loops that end in an increment or a move and jump back",
       "(func (export \"f\") (param i32) (result i32) (local i32 i32)"
       " block loop local.get 1 local.get 0 i32.ge_s br_if 1"
       " local.get 1 i32.const 3 i32.add local.set 1 br 0 end end"
       " block loop local.get 2 local.get 0 i32.ge_u br_if 1"
       " local.get 2 local.get 1 i32.add local.set 1 local.get 2 i32.const 5 i32.add"
       " local.set 2 local.get 1 local.set 2 br 0 end end local.get 1 local.get 2 i32.mul)",
       {40}},
      {"a division by zero in a run that ends in a branch, before the run after it",
       "(func (export \"f\") (param i32) (result i32) (local i32)"
       " loop local.get 1 i32.const 1 i32.add local.set 1"
       " i32.const 100 local.get 0 local.get 1 i32.sub i32.div_u br_if 0 end"
       " local.get 1 i32.const 7 i32.mul)",
       {5}},
      {"the same leaving the loop at once",
       "(func (export \"f\") (param i32) (result i32) (local i32)"
       " loop local.get 1 i32.const 1 i32.add local.set 1"
       " i32.const 100 local.get 0 local.get 1 i32.sub i32.div_u br_if 0 end"
       " local.get 1 i32.const 7 i32.mul)",
       {200}},
      {"a callee's locals start at zero where an earlier call left its own",
       "(func $g (param i32) (result i32) (local i32 i64) local.get 1 local.get 0 i32.add"
       " local.set 1 local.get 2 i64.const 3 i64.add local.set 2 local.get 1 local.get 2"
       " i32.wrap_i64 i32.add)"
       "(func (export \"f\") (param i32) (result i32) local.get 0 call $g drop local.get 0"
       " call $g)",
       {4}},
      {"a branch that sets a local and jumps to the return of another",
       "(func (export \"f\") (param i32) (result i32) (local i32 i32) i32.const 9 local.set 1"
       " local.get 0 if local.get 0 local.set 2 else i32.const 4 local.set 1 end local.get 1)",
       {7}},
      {"i64.extend_i32_u of i32 results that are and are not zero above, into the stack and"
       " into a local",
       "(func (export \"f\") (param i32) (result i64) (local i64)"
       " local.get 0 i32.const 3 i32.shr_s i64.extend_i32_u"
       " local.get 0 i32.const 7 i32.div_s i64.extend_i32_u i64.add"
       " local.get 0 i32.const 5 i32.rem_s i64.extend_i32_u local.set 1 local.get 1 i64.add"
       " i32.const 0 local.get 0 i32.store i32.const 0 i32.load8_s i64.extend_i32_u i64.add"
       " i32.const 0 i32.load16_s i64.extend_i32_u i64.add"
       " local.get 0 i32.const 9 i32.xor i64.extend_i32_u local.set 1 local.get 1 i64.add"
       " local.get 0 i32.const 2 i32.shl i64.extend_i32_u i64.add"
       " local.get 0 i32.const 3 i32.shr_u i64.extend_i32_u i64.add"
       " i32.const 0 i32.load8_u i64.extend_i32_u i64.add"
       " local.get 0 i64.extend_i32_u i64.add)",
       {0xFFFFFF85u}},
      {"loop heads of every test kind entered from their increment",
       "(func (export \"f\") (param i32) (result i32) (local i32 i32 i32)"
       " block loop local.get 1 local.get 0 i32.ge_u br_if 1"
       " local.get 2 local.get 1 i32.xor local.set 2 local.get 1 i32.const 3 i32.add local.set 1"
       " br 0 end end"
       " block loop local.get 1 i32.const 90 i32.gt_s br_if 1"
       " local.get 2 local.get 1 i32.add local.set 2 local.get 1 i32.const 5 i32.add local.set 1"
       " br 0 end end"
       " loop local.get 3 i32.const 40 i32.lt_u if"
       " local.get 2 i32.const 7 i32.mul local.set 2 local.get 3 i32.const 2 i32.add local.set 3"
       " br 1 end end"
       " loop local.get 3 local.get 0 i32.ne if"
       " local.get 2 i32.const 1 i32.rotl local.set 2 local.get 3 i32.const 1 i32.add local.set 3"
       " br 1 end end"
       " i32.const 12 local.set 1"
       " block loop local.get 1 i32.eqz br_if 1"
       " local.get 2 local.get 1 i32.sub local.set 2 local.get 1 i32.const -1 i32.add local.set 1"
       " br 0 end end"
       " local.get 2)",
       {60}},
      {"loop heads testing the incremented local second, or another local, nested loops and"
       " loops in turn",
       "(func (export \"f\") (param i32) (result i32) (local i32 i32 i32)"
       " block loop local.get 0 local.get 1 i32.le_s br_if 1"
       " i32.const 0 local.set 3"
       " block loop local.get 1 local.get 3 i32.lt_u br_if 1"
       " local.get 2 local.get 3 i32.add local.set 2 local.get 3 i32.const 1 i32.add local.set 3"
       " br 0 end end"
       " block loop local.get 2 i32.const 1000 i32.gt_u br_if 1"
       " local.get 2 i32.const 9 i32.add local.set 2 local.get 3 i32.const 1 i32.add local.set 3"
       " br 0 end end"
       " local.get 1 i32.const 2 i32.add local.set 1 br 0 end end"
       " local.get 2 local.get 3 i32.xor)",
       {15}},
      {"pairs of arithmetic: the second taking the first's result on either side, constants in"
       " either, through an extension, and a value kept past a join",
       "(func (export \"f\") (param i32 i32) (result i64) (local i64 i32)"
       " local.get 1 local.get 0 local.get 1 i32.add i32.sub local.set 3"
       " local.get 0 i32.const 7 i32.sub i32.const 0xff0 i32.and i32.const 2 i32.shr_u"
       " local.get 3 i32.add local.set 3"
       " local.get 0 i32.const 3 i32.mul i32.const 5 i32.or i32.const 4 i32.shl local.get 3"
       " i32.xor local.set 3"
       " local.get 0 local.get 1 i32.xor i32.const 16777619 i32.mul local.get 3 i32.sub"
       " local.set 3"
       " local.get 1 i32.const 3 i32.shr_s i32.const 1 i32.shr_s local.get 3 i32.add local.set 3"
       " local.get 3 local.get 1 i32.shl local.get 0 local.get 3 i32.and i32.sub local.get 1"
       " i32.sub local.set 3"
       " local.get 3 i32.const 5 i32.shl i64.extend_i32_u local.get 2 i64.add local.set 2"
       " local.get 3 local.get 0 i32.or i64.extend_i32_u i64.const 0x100000000 i64.add"
       " local.get 2 i64.add local.set 2"
       " local.get 0 block (result i32) local.get 1 local.get 0 br_if 0 i32.const 9 i32.add end"
       " i32.add local.get 0 i32.const 1 i32.shr_u i32.sub i64.extend_i32_u local.get 2 i64.add)",
       {0x9E3779B9u, 0x7F4A7C15u}},
      {"the same with the branch to the join taken",
       "(func (export \"f\") (param i32 i32) (result i32)"
       " local.get 0 block (result i32) local.get 1 local.get 0 br_if 0 i32.const 9 i32.add end"
       " i32.add local.get 0 i32.const 1 i32.shr_u i32.sub)",
       {5, 0x7F4A7C15u}},
      {"three in one: a shift, an xor or addition on its result, then an addition of that, into"
       " the stack, into a local and with the third's operands either way round",
       "(func (export \"f\") (param i32 i32) (result i64) (local i64 i32)"
       " i64.const 5 local.set 2"
       " block loop local.get 3 local.get 0 i32.ge_s br_if 1"
       " local.get 2 local.get 3 local.get 3 i32.mul local.get 3 i32.const 3 i32.shr_u i32.xor"
       " i64.extend_i32_u i64.add local.set 2"
       " local.get 3 local.get 1 i32.shl local.get 3 i32.const 2 i32.mul i32.add local.get 1"
       " i32.add local.get 3 i32.add local.set 1"
       " local.get 1 local.get 3 i32.const 7 i32.shr_s local.get 1 i32.add i32.add local.set 1"
       " local.get 3 i32.const 1 i32.add local.set 3 br 0 end end"
       " local.get 1 i32.const 2 i32.sub local.get 3 i32.xor i64.extend_i32_u local.get 2 i64.add"
       " local.get 0 i32.const 33 i32.shl local.get 1 i32.add i64.extend_i32_u i64.add)",
       {37, 0x9E3779B9u}},
      {"four in one: a product or a sum, then three in one taking it as its xor's or addition's"
       " other operand, shifting by a constant or by a local past the width, the third's other"
       " operand either way round, into a local or the stack; and a product left on the stack"
       " under three in one that does not take it",
       "(func (export \"f\") (param i32 i32) (result i64) (local i64 i32 i32)"
       " i64.const 3 local.set 2 i32.const 29 local.set 4"
       " block loop local.get 3 local.get 0 i32.ge_s br_if 1"
       " local.get 2 local.get 3 local.get 1 i32.mul local.get 3 i32.const 5 i32.shr_u i32.xor"
       " i64.extend_i32_u i64.add local.set 2"
       " local.get 3 local.get 1 i32.add local.get 1 local.get 4 i32.shr_u i32.add local.get 3"
       " i32.add local.set 1"
       " local.get 1 local.get 3 local.get 4 i32.mul local.get 1 i32.const 7 i32.shr_u i32.add"
       " i32.add local.set 4"
       " local.get 3 local.get 1 i32.mul local.get 4 local.get 3 i32.const 3 i32.shr_u i32.xor"
       " local.get 1 i32.add i32.sub local.set 4"
       " local.get 3 i32.const 1 i32.add local.set 3 br 0 end end"
       " local.get 0 local.get 1 i32.add local.get 4 i32.const 9 i32.shr_u i32.xor local.get 1"
       " i32.add i64.extend_i32_u local.get 2 i64.add"
       " local.get 4 local.get 1 i32.mul local.get 0 local.get 4 i32.shr_u i32.xor"
       " i64.extend_i32_u i64.add local.get 1 i64.extend_i32_u i64.add)",
       {23, 0x9E3779B9u}},
      {"a join on the instruction after a pair that would take the pair's result, reached by"
       " the branch",
       "(func (export \"f\") (param i32 i32) (result i32)"
       " block (result i32) local.get 1 local.get 0 br_if 0 drop"
       " local.get 0 i32.const 3 i32.shr_u local.get 1 i32.xor end local.get 0 i32.add)",
       {3, 0x7F4A7C15u}},
      {"the same reached by falling through",
       "(func (export \"f\") (param i32 i32) (result i32)"
       " block (result i32) local.get 1 local.get 0 br_if 0 drop"
       " local.get 0 i32.const 3 i32.shr_u local.get 1 i32.xor end local.get 0 i32.add)",
       {0, 0x7F4A7C15u}},
      {"calls whose last argument is a move, a constant, or a constant added or subtracted just"
       " before them, and a jump to such a call",
       "(func $g (param i32 i32) (result i32) local.get 0 i32.const 3 i32.mul local.get 1 i32.sub)"
       "(func $h (param i32) (result i32) local.get 0 i32.const 2 i32.lt_u if (result i32)"
       " local.get 0 else local.get 0 i32.const 1 i32.sub call $h local.get 0 i32.const -2"
       " i32.add call $h i32.add end)"
       "(func (export \"f\") (param i32) (result i32) (local i32)"
       " local.get 0 call $h local.get 0 i32.const 9 call $g i32.add local.get 0 local.get 0"
       " call $g i32.add local.get 0 i32.const 4 i32.sub local.set 1 local.get 1"
       " local.get 0 if (result i32) i32.const 6 else i32.const 8 end call $g i32.add)",
       {11}},
      {"additions returned at once, i32 and i64, at a function's end, by an early return, at a"
       " join and at the top, with the result slot read by nothing after",
       "(func $g (param i32 i32) (result i32) local.get 0 local.get 1 i32.add)"
       "(func $h (param i64 i64) (result i64) local.get 0 i64.const 3 i64.mul local.get 1 i64.add"
       " return)"
       "(func $k (param i32) (result i32) local.get 0 if (result i32) local.get 0 else"
       " i32.const 7 local.get 0 i32.sub end local.get 0 i32.add)"
       "(func (export \"f\") (param i32 i32) (result i64)"
       " local.get 0 i32.eqz if local.get 0 i64.extend_i32_u local.get 1 i64.extend_i32_u"
       " i64.add return end"
       " local.get 0 local.get 1 call $g i64.extend_i32_u local.get 1 i64.extend_i32_s call $h"
       " i32.const 0 call $k i32.const 5 call $k i32.add i64.extend_i32_u"
       " local.get 0 i64.extend_i32_u i64.add i64.add)",
       {9, 0xFFFFFFF0u}},
      {"the same taking the early return",
       "(func (export \"f\") (param i32 i32) (result i64)"
       " local.get 0 i32.eqz if local.get 0 i64.extend_i32_u local.get 1 i64.extend_i32_u"
       " i64.add return end i64.const 1)",
       {0, 0xFFFFFFF0u}},
      {"recursions whose base case returns on a test against a constant: signed and unsigned,"
       " equal and not, a parameter or a local returned, at and past the base",
       "(func $a (param i32) (result i32) local.get 0 i32.const 3 i32.lt_s if (result i32)"
       " local.get 0 else local.get 0 i32.const 2 i32.sub call $a local.get 0 i32.add end)"
       "(func $b (param i32) (result i32) (local i32) local.get 0 i32.const 7 i32.mul local.set 1"
       " local.get 0 i32.const 2 i32.lt_u if (result i32) local.get 1 else local.get 0"
       " i32.const 1 i32.shr_u call $b local.get 1 i32.xor end)"
       "(func $c (param i32) (result i32) local.get 0 i32.const 5 i32.eq if (result i32)"
       " local.get 0 else local.get 0 i32.const 1 i32.add call $c i32.const 3 i32.mul end)"
       "(func (export \"f\") (param i32 i32) (result i32)"
       " local.get 0 call $a local.get 1 call $b i32.add local.get 0 i32.const 7 i32.and call $c"
       " i32.add i32.const -4 call $a i32.add)",
       {11, 300}},
      {"shifts by constants below, at and past the width, alone and in pairs",
       "(func (export \"f\") (param i32 i64) (result i64)"
       " local.get 0 i32.const 32 i32.shr_u local.get 0 i32.const 40 i32.shr_s i32.add"
       " local.get 0 i32.const 31 i32.shr_s i32.const 7 i32.xor i32.add i64.extend_i32_u"
       " local.get 1 i64.const 64 i64.shl i64.add local.get 1 i64.const 70 i64.shr_s i64.add"
       " local.get 1 i64.const 63 i64.shr_u i64.add local.get 1 i64.const 65 i64.shr_u i64.add)",
       {0x80000001u, 0x8000000000000005u}},
      {"unreachable after work",
       "(func (export \"f\") (param i32) (result i32)"
       " local.get 0 i32.const 1 i32.add drop unreachable)",
       {1}},
  };
  // Some programs appear twice because the argument picks the path. In the branch table pair, 1
  // leaves the outer block with the 6 on top, drops the 5 below it and gives 6 + 20 = 26. With 7,
  // past the end of the table, the default target returns the 6 from the function at once.
  for (const Case& c : cases) {
    // Two pages are 131072 bytes, and the addresses in the cases are chosen against that size. The
    // array case ends with a store at 9 << 15 = 294912, which is out of bounds; a much larger
    // memory would turn that trap into a plain store.
    auto bin = testwat::Wat(std::string("(module (memory 2)") + c.funcs + ")");
    // A failure here ends the whole test. One inside Agree returns from Agree only, and the cases
    // after it still run.
    ASSERT_FALSE(bin.empty()) << c.what;
    Agree(c.what, bin, c.args);
  }
}

// Calls in sequence on one VM: a trap deep in a recursion leaves the depth count as it was,
// so the depth limit then falls where it falls on a fresh VM.
TEST_F(RegFormTest, TrapsInNestedCallsLeaveTheDepthCount) {
  // $r calls itself until its first argument is 0, divides 10 by the second there, and adds 1 on
  // the way back through each frame. A divisor of 0 thus traps at the very bottom, with all the
  // frames still open. For a depth d the run has d + 2 frames: one for f and d + 1 for $r.
  auto bin = testwat::Wat(R"((module
    (func $r (param i32 i32) (result i32)
      local.get 0 i32.eqz if (result i32) i32.const 10 local.get 1 i32.div_u
      else local.get 0 i32.const 1 i32.sub local.get 1 call $r i32.const 1 i32.add end)
    (func (export "f") (param i32 i32) (result i32) local.get 0 local.get 1 call $r)))");
  ASSERT_FALSE(bin.empty());
  // Runs all the steps on one VM, unlike Run, since the question is what one call leaves behind
  // for the next.
  auto outcomes = [&](bool reg) {
    SetRegisterFormForTesting(reg);
    BytesReader r(bin);
    auto m = wasm::LoadModule(r, {});
    auto vm = VM::NewVM(m->get(), {WithGasMapper(prices_), WithGasLimit(int64_t{1} << 40)});
    SetRegisterFormForTesting(true);
    std::vector<std::string> out;
    // An empty list means that the VM could not be made. The size check below turns that into a
    // failure; otherwise two empty lists would compare equal.
    if (!vm.ok()) return out;
    (*vm)->RecoverPanic = true;
    const int64_t fn = (*m)->export_->entries.at("f").index;
    // The order matters. The first two steps trap with 42 frames open; if those stayed counted,
    // the next one, which needs 492, would run out too early. Depths 496 to 499 then need 498 to
    // 501 frames and step across the limit of 500. The last step traps once more, after a run that
    // the limit itself has ended.
    for (auto [depth, div] : std::vector<std::pair<uint64_t, uint64_t>>{
             {40, 0}, {40, 0}, {490, 1}, {496, 1}, {497, 1}, {498, 1}, {499, 1}, {30, 0}}) {
      auto res = (*vm)->ExecCode(fn, {depth, div});
      out.push_back((res.ok() ? "ok " + std::to_string(res->bits) : res.status().message()) +
                    " gas " + std::to_string((*vm)->GasUsed));
    }
    return out;
  };
  const std::vector<std::string> old = outcomes(false);
  // The number of steps in the list above; the two must change together, and so must the indexes
  // used below.
  ASSERT_EQ(old.size(), 8u);
  EXPECT_EQ(old, outcomes(true));
  // Both ends show: a division by zero, and the depth limit reached.
  EXPECT_NE(old[0].find("divide"), std::string::npos) << old[0];
  // Entry 6 is depth 499, which needs 501 frames, the first in the list over the limit.
  EXPECT_NE(old[6].find("exhausted"), std::string::npos) << old[6];
}

// A host function called at the bottom of a recursion in the loop: it returns a value, runs
// the module again from inside (a loop within the loop, its depth counted with the outer
// frames') or terminates the run, which then returns 0 through every frame. Both loops give
// the same results and gas, and the nested run reaches the depth limit where the outer frames
// leave it.
TEST_F(RegFormTest, HostCallsDeepInARecursion) {
  // $r(d, mode) calls the host at the bottom and adds d, d - 1, ... 1 to its result on the way up,
  // which makes h(mode) + d * (d + 1) / 2. f adds 5 to that. g starts the same recursion with mode
  // 7, for which the host only returns 21, so a run from inside does not start another one.
  auto bin = testwat::Wat(R"((module
    (import "env" "h" (func $h (param i32) (result i32)))
    (func $r (param i32 i32) (result i32)
      local.get 0 i32.eqz if (result i32) local.get 1 call $h
      else local.get 0 i32.const 1 i32.sub local.get 1 call $r local.get 0 i32.add end)
    (func (export "f") (param i32 i32) (result i32) local.get 0 local.get 1 call $r
      i32.const 5 i32.add)
    (func (export "g") (param i32) (result i32) local.get 0 i32.const 7 call $r)))");
  ASSERT_FALSE(bin.empty());
  auto outcomes = [&](bool reg) {
    // The host function below captures these by reference before they have their values. They are
    // filled in once the VM exists and before the first ExecCode, the only point from which the
    // host is called.
    VM* vm = nullptr;
    int64_t g = 0;
    uint64_t nested = 0;  // the depth of the run from inside
    // The importing module is given a bare pointer to this one, and the function in it points to
    // `empty`. Both are declared before the module and the VM and so are destroyed after them;
    // that order has to stay.
    auto provider = wasm::NewModule();
    wasm::FunctionBody empty;
    const wasm::FunctionSig sig{0x60, {wasm::ValueTypeI32}, {wasm::ValueTypeI32}};
    provider->types->entries.push_back(sig);
    wasm::Function host;
    host.sig = sig;
    host.body = &empty;
    auto fn = std::make_shared<wasm::HostFunction>();
    // The leading pointer stands for the Process argument, which the function receives separately
    // as `p`. The vector `a` holds only the wasm arguments, so a[0] is the i32 that $r passes.
    fn->params = {wasm::HostKind::kPtr, wasm::HostKind::kInt32};
    fn->results = {wasm::HostKind::kInt32};
    fn->fn = [&](Process* p, const std::vector<wasm::HostValue>& a) {
      const int32_t mode = std::get<int32_t>(a[0]);
      // The plain result: 0 for mode 0, and 21 for the mode 7 that g uses. Mode 2 replaces it
      // below.
      int32_t out = mode * 3;
      // Terminate comes back here and the function returns its value as usual. The run still ends
      // with 0, which the checks on the last two steps rely on.
      if (mode == 1) p->Terminate();
      if (mode == 2) {
        // Enters the same VM while its outer run is still in progress, so the frames of both count
        // towards one depth limit.
        auto r = vm->ExecCode(g, {nested});
        // Passes a failure of the run inside on to the outer one, so that it shows in the outcome
        // of the step instead of turning into a number.
        if (!r.ok()) ThrowTrap(r.status());
        out = static_cast<int32_t>(r->U32());
      }
      return std::vector<wasm::HostValue>{out};
    };
    host.host = fn;
    provider->function_index_space.push_back(host);
    // Index 0 is the host function just added, the only one in this module.
    provider->export_->entries["h"] = {"h", wasm::ExternalFunction, 0};
    SetRegisterFormForTesting(reg);
    BytesReader r(bin);
    // The resolver answers any module name with the provider; "env" in the text is not checked
    // against anything.
    auto m = wasm::LoadModule(
        r, [&](const std::string&, const wasm::Module*) -> Result<const wasm::Module*> {
          return provider.get();
        });
    std::vector<std::string> out;
    if (!m.ok()) return out;
    auto made = VM::NewVM(m->get(), {WithGasMapper(prices_), WithGasLimit(int64_t{1} << 40)});
    SetRegisterFormForTesting(true);
    if (!made.ok()) return out;
    vm = made->get();
    vm->RecoverPanic = false;  // a trap in the run from inside ends the outer run
    g = (*m)->export_->entries.at("g").index;
    const int64_t f = (*m)->export_->entries.at("f").index;
    // `depth` and `mode` are the arguments of f. `nested` is not passed through the wasm code; the
    // host reads it from the captured variable, and only in mode 2.
    struct Step {
      uint64_t depth, mode, nested;
    };
    // f's run counts 1, r(d) d + 1, the run of g from inside 1 and its r(n) n + 1: 500 with
    // d = 200 and n = 296, the limit.
    for (const Step st : std::vector<Step>{
             {20, 0, 0}, {20, 2, 30}, {200, 2, 296}, {200, 2, 297}, {20, 1, 0}, {5, 0, 0}}) {
      // Set before the call, since the host function reads it in the middle of the run.
      nested = st.nested;
      auto res = vm->ExecCode(f, {st.depth, st.mode});
      out.push_back((res.ok() ? "ok " + std::to_string(res->bits) : res.status().message()) +
                    " gas " + std::to_string(vm->GasUsed));
    }
    return out;
  };
  const std::vector<std::string> old = outcomes(false);
  // One entry for each step. It also catches the early returns above, after which both lists would
  // be empty and equal.
  ASSERT_EQ(old.size(), 6u);
  EXPECT_EQ(old, outcomes(true));
  // The prefix includes the space after the number, so that a longer number such as 2150 does not
  // match.
  EXPECT_EQ(old[0].substr(0, 7), "ok 215 ") << old[0];  // 0 * 3 + 20 * 21 / 2 + 5
  EXPECT_EQ(old[1].substr(0, 7), "ok 701 ") << old[1];  // 21 + 30 * 31 / 2, then + 210 + 5
  EXPECT_EQ(old[2].find("exhausted"), std::string::npos) << old[2];
  // The same outer depth as the entry before it with one more frame inside, 501 in all. Together
  // the two place the limit exactly.
  EXPECT_NE(old[3].find("exhausted"), std::string::npos) << old[3];
  EXPECT_EQ(old[4].substr(0, 5), "ok 0 ") << old[4];  // terminated
  EXPECT_EQ(old[5].substr(0, 5), "ok 0 ") << old[5];  // and every later run returns 0
}

// Random structured programs over i32 locals: expressions of every shape the form folds,
// branches that carry values, bounded loops, memory that may trap and calls.
class ProgramGen {
 public:
  // Everything follows from the seed. The sequence of mt19937 is fixed by the standard, and Pick
  // takes a plain remainder rather than a library distribution, whose results may differ between
  // implementations. A seed in a failure message therefore gives the same program anywhere.
  explicit ProgramGen(uint32_t seed) : rng_(seed) {}

  // Two rules keep each program valid whatever is drawn: Expr adds exactly one i32 to the stack,
  // and Stmt leaves the stack as it found it. The statements can then follow one another freely,
  // and the last Expr is the function's result. Locals 0 and 1 are the parameters, 2 to 5 start at
  // zero.
  std::string Module() {
    std::ostringstream os;
    os << "(module (memory 1) (global $g (mut i32) (i32.const 3))"
       << "(func $h (param i32 i32) (result i32) local.get 0 local.get 1 i32.const 7 i32.and"
       << " i32.rotl local.get 1 i32.xor)"
       << "(func (export \"f\") (param i32 i32) (result i32) (local i32 i32 i32 i32)";
    // Clears the text of an earlier call, but the random sequence goes on, so a second call gives
    // a different program.
    body_.str("");
    // Between 3 and 8 statements.
    int n = 3 + Pick(6);
    for (int i = 0; i < n; ++i) Stmt(3);
    Expr(3);
    os << body_.str() << "))";
    return os.str();
  }

 private:
  // From 0 to n - 1; n must be positive. The remainder is taken unsigned, so the result is not
  // negative. Each call uses up one draw, which means that adding a Pick anywhere changes the
  // programs of the existing seeds.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  // The leading space separates each piece from the one before it.
  void Out(const std::string& s) { body_ << ' ' << s; }
  // Inside a loop its counter, local 5, is left alone.
  std::string Local() { return std::to_string(Pick(in_loop_ ? 5 : 6)); }

  // Writes code that leaves one i32. At depth 0 or below only a constant or a local is drawn,
  // which ends the recursion. Operands are written before their operator, as the stack order
  // requires. Traps, such as a division by zero, are welcome, because both loops must stop in the
  // same place.
  void Expr(int depth) {
    int k = depth <= 0 ? Pick(2) : Pick(15);
    switch (k) {
      case 0:
        // The shift keeps the sign and spreads the sizes: by 0 the constant uses all 32 bits, by
        // 31 only 0 or -1 is left. For example 0x80000000 shifted by 28 gives -8. Without it small
        // constants would hardly ever come up.
        Out("i32.const " + std::to_string(static_cast<int32_t>(rng_()) >> Pick(32)));
        return;
      case 1:
        Out("local.get " + Local());
        return;
      case 2:
        Expr(depth - 1);
        Out("local.tee " + Local());
        return;
      // Three of the fifteen numbers lead here, so that binary operators, the main thing the form
      // joins together, come up more often than the other kinds.
      case 3:
      case 4:
      case 5: {
        static const char* kOps[] = {"i32.add",  "i32.sub",   "i32.mul",   "i32.and",   "i32.xor",
                                     "i32.shl",  "i32.shr_s", "i32.shr_u", "i32.div_u", "i32.rem_s",
                                     "i32.lt_s", "i32.ge_u",  "i32.eq",    "i32.rotr",  "i32.ne"};
        Expr(depth - 1);
        Expr(depth - 1);
        // 15 is the length of kOps; an operator added to the table is not drawn until this number
        // grows with it.
        Out(kOps[Pick(15)]);
        return;
      }
      case 6:
        Expr(depth - 1);
        Out(Pick(2) ? "i32.eqz" : "i32.popcnt");
        return;
      case 7:
        Expr(depth - 1);
        Expr(depth - 1);
        Expr(depth - 1);
        Out("select");
        return;
      case 8:
        Expr(depth - 1);
        // Acts on the value just written, so it must come directly after the Expr for the address.
        // An unmasked random value would mostly be out of bounds and end the program early.
        Address();
        Out(Pick(2) ? "i32.load offset=2" : "i32.load8_s");
        return;
      case 9:
        // A block whose value may leave early with surplus entries below it.
        Out("block (result i32)");
        Expr(depth - 1);
        Expr(depth - 1);
        Expr(depth - 1);
        // With a, b and c on the stack, br_if takes c. If it is not zero, b leaves as the value of
        // the block and a is dropped. Otherwise b is dropped here, a statement runs with a still
        // waiting below, then a is dropped too and a new value takes its place. Either way one
        // value remains.
        Out("br_if 0 drop");
        Stmt(depth - 1);
        Out("drop");
        Expr(depth - 1);
        Out("end");
        return;
      case 10:
        Expr(depth - 1);
        Out("if (result i32)");
        Expr(depth - 1);
        Out("else");
        Expr(depth - 1);
        Out("end");
        return;
      case 11:
        Expr(depth - 1);
        Expr(depth - 1);
        Out("call $h");
        return;
      case 12: {
        // A local read, then written while the read value waits on the stack.
        std::string x = Local();
        Out("local.get " + x);
        Expr(depth - 1);
        // Say x holds 9 and the expression gives 4 without touching x. The subtraction must see 9
        // - 4 = 5, while x becomes 4. A form that read x only when the subtraction needs it would
        // compute 4 - 4 = 0.
        Out("local.tee " + x);
        Out(Pick(2) ? "i32.sub" : "i32.shl");
        return;
      }
      // As in the case before, but a whole statement, perhaps with branches, loops or calls, runs
      // while the old value waits. With x = 9, an expression of 4 and nothing else writing x, x
      // becomes 13 and the subtraction gives 9 - 13 = -4.
      case 13: {
        std::string x = Local();
        Out("local.get " + x);
        Expr(depth - 1);
        Out("local.get " + x + " i32.add local.set " + x);
        Stmt(depth - 1);
        Out("local.get " + x);
        Out(Pick(2) ? "i32.sub" : "i32.rotl");
        return;
      }
      // Reached only for 14, the last number Pick(15) can give.
      default:
        Out("global.get $g");
        return;
    }
  }

  // Turns the value on the stack into an address: mostly in the first KiB, now and then
  // scaled as an array index, or far enough out to trap.
  void Address() {
    // The mask is listed twice to make it the likeliest. The memory is one page, 65536 bytes, and
    // the last form works at its edge: for a value of 0, a 4-byte load with offset 2 reads from
    // 65532 and ends exactly at 65536, while for 1 it traps.
    static const char* kForms[] = {"i32.const 1023 i32.and", "i32.const 1023 i32.and",
                                   "i32.const 255 i32.and i32.const 2 i32.shl",
                                   "i32.const 3 i32.shl", "i32.const 65530 i32.add"};
    Out(kForms[Pick(5)]);
  }

  // Writes code that leaves the stack as it was. At depth 0 or below it sets a local from a
  // constant or another local and nothing more, which ends the recursion and keeps the loop bodies
  // below small.
  void Stmt(int depth) {
    int k = depth <= 0 ? 0 : Pick(7);
    switch (k) {
      case 0:
        Expr(depth - 1);
        Out("local.set " + Local());
        return;
      case 1:
        Expr(depth - 1);
        // A store takes the address from below the value, so the address is finished before the
        // second Expr is written.
        Address();
        Expr(depth - 1);
        Out(Pick(2) ? "i32.store" : "i32.store16 offset=1");
        return;
      case 2:
        Expr(depth - 1);
        Out("if");
        Stmt(depth - 1);
        Out("else");
        Stmt(depth - 1);
        Out("end");
        return;
      // The count is 1 to 16, so the loop always ends. Its body is Stmt(0), which cannot pick this
      // case again; loops therefore do not nest and one counter local is enough.
      case 3: {
        // A loop of at most 16 rounds on local 5, which nothing else in it writes.
        Out("i32.const " + std::to_string(1 + Pick(16)) + " local.set 5");
        // Takes local 5 out of what Local can draw. If the body set the counter, the loop could
        // run for a very long time.
        in_loop_ = true;
        if (Pick(2)) {
          Out("loop");
          Stmt(0);
          // The counter is lowered and tested at the bottom: from 3 it goes to 2, 1 and 0, and the
          // branch is not taken at 0, which makes three rounds.
          Out("local.get 5 i32.const 1 i32.sub local.tee 5 br_if 0 end");
        } else {
          // Counted down at the bottom, left at the top, back by br.
          Out("block loop local.get 5 i32.eqz br_if 1");
          Stmt(0);
          Out("local.get 5 i32.const -1 i32.add local.set 5 br 0 end end");
        }
        // Plain false is enough, with no older value to restore, because loops do not nest. After
        // either shape local 5 is 0 and may be drawn again.
        in_loop_ = false;
        return;
      }
      case 4:
        Out("block");
        Stmt(depth - 1);
        Expr(depth - 1);
        // Carries no value; when taken it skips the second statement.
        Out("br_if 0");
        Stmt(depth - 1);
        Out("end");
        return;
      case 5:
        Expr(depth - 1);
        Out("global.set $g");
        return;
      default:
        // The index is cut to 0 to 3, and the table has two entries and a default. 0 leaves the
        // inner block and runs the statement, 1 leaves both blocks and skips it, and 2 and 3 take
        // the default, which acts like 0.
        Out("block block");
        Expr(depth - 1);
        Out("i32.const 3 i32.and br_table 0 1 0");
        Out("end");
        Stmt(depth - 1);
        Out("end");
        return;
    }
  }

  std::mt19937 rng_;
  std::ostringstream body_;
  bool in_loop_ = false;
};

// Agree also requires that "f" gets a register form, so a generated shape that BuildRegForm cannot
// follow fails here instead of passing unnoticed.
TEST_F(RegFormTest, RandomPrograms) {
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    ProgramGen gen(seed);
    std::string wat = gen.Module();
    auto bin = testwat::Wat(wat);
    // Catches a generator that writes invalid text, and prints that text.
    ASSERT_FALSE(bin.empty()) << wat;
    std::mt19937 args(seed);
    // The first argument is below 64 and the second uses all 32 bits, so the programs start with
    // both a small and a large number. The draws in the braces happen from left to right, which
    // keeps the pair the same for a seed. The whole program text goes into the message, so a
    // failure can be turned into a hand-picked case.
    Agree("seed " + std::to_string(seed) + ": " + wat, bin, {args() % 64, args()});
  }
}

}  // namespace
}  // namespace qchain::lorvic::exec
