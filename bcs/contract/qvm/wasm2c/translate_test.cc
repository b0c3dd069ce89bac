// The translator against the interpreter: each module is run interpreted and compiled (the C
// built by cc into a library and loaded through the C runtime), call by call, in full and under
// every lower gas limit, comparing results, whether and where a trap stops the run (the gas used
// then), and the memory.
#include "bcs/contract/qvm/wasm2c/translate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "bcs/contract/qvm/compile/compile.h"
#include "bcs/contract/qvm/exec/aot.h"
#include "bcs/contract/qvm/exec/interp.h"
#include "bcs/contract/qvm/exec/runtime/runtime.h"
#include "lib/testing/testing.h"
#include "lorvic/testwat/testwat.h"
#include "lorvic/wasm/internal/readpos/readpos.h"
#include "lorvic/wasm/module.h"

namespace qchain::qvm::wasm2c {
namespace {

using exec::Context;
using exec::Host;

std::shared_ptr<const exec::Resolver> Imports() {
  std::map<std::string, exec::MapResolver::Value, std::less<>> m;
  m["env.add"] = Host<2>([](Context&, uint32_t a, uint32_t b) { return a + b; });
  m["env.fail"] = Host<1>([](Context&, uint32_t) -> uint32_t { exec::ThrowMessage("no"); });
  // Re-entry: runs the export "inner" of the same context.
  m["env.reenter"] = Host<1>([](Context& c, uint32_t v) -> uint32_t {
    auto r = c.Exec("inner", {v});
    if (!r.ok()) exec::ThrowMessage(r.status().message());
    return static_cast<uint32_t>(*r);
  });
  m["env.g"] = int64_t{-7};
  return std::make_shared<exec::MapResolver>(std::move(m));
}

struct Call {
  const char* fn;
  std::vector<int64_t> args;
};

struct Outcome {
  bool ok = false;
  int64_t value = 0;
  int64_t gas = 0;
  std::string memory;
  bool operator==(const Outcome& o) const {
    return ok == o.ok && value == o.value && gas == o.gas && memory == o.memory;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.ok ? "ok " : "trap ") << o.value << " gas " << o.gas << " memory "
            << std::hash<std::string>()(o.memory);
}

class TranslateTest : public ::testing::Test {
 protected:
  // The compiled code of `wasm`, or null with the failure recorded.
  std::shared_ptr<exec::Code> Compile(const std::vector<uint8_t>& wasm, const char* cc = "cc",
                                      const char* extra = "",
                                      std::shared_ptr<const exec::Resolver> resolver = Imports(),
                                      const char* opt = "-O2") {
    auto c = Translate(wasm, options_);
    EXPECT_TRUE(c.ok()) << c.status().ToString();
    if (!c.ok()) return nullptr;
    return CompileC(*c, cc, extra, std::move(resolver), opt);
  }

  // The compiled code of translation `c`.
  std::shared_ptr<exec::Code> CompileC(const std::string& c, const char* cc = "cc",
                                       const char* extra = "",
                                       std::shared_ptr<const exec::Resolver> resolver = Imports(),
                                       const char* opt = "-O2") {
    const std::string dir = tmp_ / ("m" + std::to_string(++n_));
    std::filesystem::create_directories(dir);
    qchain::testing::WriteFile(dir + "/wasm-rt.h", std::string(compile::RuntimeHeader()));
    // A translation in parts: each later part compiled alone, the objects linked with the first.
    const std::vector<std::string_view> parts = compile::SplitParts(c);
    std::string objects;
    for (size_t k = 1; k < parts.size(); ++k) {
      const std::string part = dir + "/wasm" + std::to_string(k);
      qchain::testing::WriteFile(part + ".c", std::string(parts[k]));
      const std::string cmd = std::string(cc) + " -c -fPIC -std=c99 " + opt + " " + extra +
                              " -I" + dir + " -o " + part + ".o " + part + ".c 2>" + dir +
                              "/cc.err";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << qchain::testing::ReadFile(dir + "/cc.err");
      objects += " " + part + ".o";
    }
    qchain::testing::WriteFile(dir + "/wasm.c", std::string(parts[0]));
    const std::string cmd = std::string(cc) + " -shared -fPIC -std=c99 " + opt + " " + extra +
                            " -o " + dir + "/code.so -I" + dir + " " + dir + "/wasm.c" + objects +
                            " -lm 2>" + dir + "/cc.err";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << qchain::testing::ReadFile(dir + "/cc.err");
    auto code = exec::NewAOTCode(dir + "/code.so", std::move(resolver));
    EXPECT_TRUE(code.ok()) << code.status().ToString();
    return code.ok() ? *code : nullptr;
  }

  // Runs `calls` in order on one fresh context of each code, with `gas` as the limit.
  std::vector<Outcome> Run(exec::Code& code, const std::vector<Call>& calls, int64_t gas,
                           std::string* load_error = nullptr,
                           std::chrono::steady_clock::time_point deadline = {}) {
    std::vector<Outcome> out;
    exec::ContextConfig cfg{.gas_limit = gas};
    cfg.deadline = deadline;
    auto ctx = code.NewContext(cfg);
    if (!ctx.ok()) {
      if (load_error) *load_error = ctx.status().message();
      return out;
    }
    for (const Call& c : calls) {
      Outcome o;
      auto r = (*ctx)->Exec(c.fn, c.args);
      o.ok = r.ok();
      o.value = r.ok() ? *r : 0;
      o.gas = (*ctx)->GasUsed();
      if (auto m = (*ctx)->Memory()) o.memory.assign(m->begin(), m->end());
      out.push_back(std::move(o));
    }
    return out;
  }

  // Interpreted and compiled runs agree in full and under each gas limit below the full use
  // (every limit up to 64, then a spread), with the slots in C variables and in the slot region,
  // and as a large module is written: runs charged in pieces without checked copies, each
  // function compiled on its own.
  void Agree(const std::string& what, const std::string& wat, const std::vector<Call>& calls) {
    auto wasm = lorvic::testwat::Wat(wat);
    ASSERT_FALSE(wasm.empty()) << what;
    for (uint64_t slots : {uint64_t{256}, uint64_t{0}}) {
      options_.max_register_slots = slots;
      AgreeOn(what + (slots ? "" : " (slot region)"), wasm, calls);
    }
    options_ = {};
    options_.part_bytes = 1;
    options_.checked_copy_bytes = 0;
    AgreeOn(what + " (single copy, in parts)", wasm, calls);
    options_ = {};
  }

  void AgreeOn(const std::string& what, const std::vector<uint8_t>& wasm,
               const std::vector<Call>& calls) {
    auto compiled = Compile(wasm);
    ASSERT_NE(compiled, nullptr) << what;
    AgreeWith(what, wasm, *compiled, calls);
  }

  // The first difference between interpreted runs and those of `compiled` (empty: none), with
  // every gas limit up to `dense` tried.
  std::string Disagreement(const std::string& what, const std::vector<uint8_t>& wasm,
                           exec::Code& compiled, const std::vector<Call>& calls,
                           int64_t dense = 64) {
    auto interp = exec::NewInterpCode(std::string(wasm.begin(), wasm.end()), Imports());
    if (!interp.ok()) return what + ": " + interp.status().ToString();
    std::ostringstream out;
    auto differ = [&](const std::vector<Outcome>& a, const std::vector<Outcome>& b,
                      const std::string& where) {
      if (a == b) return false;
      out << what << " " << where << ":";
      for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
        out << " call " << i << " (" << calls[i].fn << ") ";
        if (i < a.size()) out << a[i];
        out << " / ";
        if (i < b.size()) out << b[i];
        break;
      }
      return true;
    };
    auto full = Run(**interp, calls, int64_t{1} << 40);
    if (differ(full, Run(compiled, calls, int64_t{1} << 40), "with all the gas")) return out.str();
    const int64_t used = full.empty() ? 0 : full.back().gas;
    // A far deadline changes nothing, though the runs stop at a checkpoint every few gas.
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    qvm_set_checkpoint_gas(3);
    auto bounded = Run(compiled, calls, int64_t{1} << 40, nullptr, later);
    auto bounded_small = Run(compiled, calls, used / 2, nullptr, later);
    qvm_set_checkpoint_gas(int64_t{1} << 20);
    if (differ(full, bounded, "with a deadline") ||
        differ(Run(**interp, calls, used / 2), bounded_small, "with a deadline and half the gas")) {
      return out.str();
    }
    // Negative limits stop every charge.
    std::vector<int64_t> limits = {INT64_MIN, -1};
    for (int64_t g = 0; g <= std::min<int64_t>(used, dense); ++g) limits.push_back(g);
    for (int i = 1; i <= 40 && used > dense; ++i) limits.push_back(used * i / 41);
    for (int64_t g : limits) {
      if (differ(Run(**interp, calls, g), Run(compiled, calls, g), "at gas " + std::to_string(g))) {
        return out.str();
      }
    }
    return "";
  }

  void AgreeWith(const std::string& what, const std::vector<uint8_t>& wasm, exec::Code& compiled,
                 const std::vector<Call>& calls) {
    EXPECT_EQ(Disagreement(what, wasm, compiled, calls), "");
  }

  // Whether the sweep finds the fault planted in `faulty`, C translated from `wasm`: some run of
  // `runs` disagrees with the interpreter, every gas limit up to `dense` tried.
  bool SweepCatches(const std::string& what, const std::vector<uint8_t>& wasm,
                    const std::string& faulty, const std::vector<std::vector<Call>>& runs,
                    int64_t dense) {
    auto code = CompileC(faulty);
    if (code == nullptr) {
      ADD_FAILURE() << what << ": the faulty C does not build";
      return false;
    }
    bool caught = false;
    for (const std::vector<Call>& run : runs) {
      caught |= !Disagreement(what, wasm, *code, run, dense).empty();
    }
    return caught;
  }
  // Each call run alone.
  static std::vector<std::vector<Call>> EachAlone(const std::vector<Call>& calls) {
    std::vector<std::vector<Call>> runs;
    for (const Call& call : calls) runs.push_back({call});
    return runs;
  }

  qchain::testing::TempDir tmp_{"qvm-wasm2c"};
  int n_ = 0;
  Options options_;
};

TEST_F(TranslateTest, NumericRulesAgree) {
  const std::string wat = R"wat((module
    (func (export "i32") (param i32 i32 i32) (result i32)
      (local $a i32) (local $b i32) (local.set $a (local.get 0)) (local.set $b (local.get 1))
      (block $b9 (block $b8 (block $b7 (block $b6 (block $b5 (block $b4 (block $b3 (block $b2
        (block $b1 (block $b0 (br_table $b0 $b1 $b2 $b3 $b4 $b5 $b6 $b7 $b8 $b9 (local.get 2)))
          (return (i32.div_s (local.get $a) (local.get $b))))
        (return (i32.rem_s (local.get $a) (local.get $b))))
      (return (i32.shl (local.get $a) (local.get $b))))
      (return (i32.shr_s (local.get $a) (local.get $b))))
      (return (i32.rotl (local.get $a) (local.get $b))))
      (return (i32.clz (local.get $a))))
      (return (i32.ctz (local.get $a))))
      (return (i32.div_u (local.get $a) (local.get $b))))
      (return (i32.lt_s (local.get $a) (local.get $b))))
      (i32.rotr (local.get $a) (local.get $b)))
    (func (export "i64") (param i64 i64 i32) (result i64)
      (block $b5 (block $b4 (block $b3 (block $b2 (block $b1 (block $b0
        (br_table $b0 $b1 $b2 $b3 $b4 $b5 (local.get 2)))
          (return (i64.div_s (local.get 0) (local.get 1))))
        (return (i64.rem_s (local.get 0) (local.get 1))))
      (return (i64.shr_s (local.get 0) (local.get 1))))
      (return (i64.rotr (local.get 0) (local.get 1))))
      (return (i64.clz (local.get 0))))
      (i64.mul (local.get 0) (local.get 1)))
    (func (export "f64") (param i64 i64 i32) (result i64)
      (local $a f64) (local $b f64)
      (local.set $a (f64.reinterpret_i64 (local.get 0)))
      (local.set $b (f64.reinterpret_i64 (local.get 1)))
      (block $b7 (block $b6 (block $b5 (block $b4 (block $b3 (block $b2 (block $b1 (block $b0
        (br_table $b0 $b1 $b2 $b3 $b4 $b5 $b6 $b7 (local.get 2)))
          (return (i64.reinterpret_f64 (f64.add (local.get $a) (local.get $b)))))
        (return (i64.reinterpret_f64 (f64.min (local.get $a) (local.get $b)))))
      (return (i64.reinterpret_f64 (f64.max (local.get $a) (local.get $b)))))
      (return (i64.reinterpret_f64 (f64.nearest (local.get $a)))))
      (return (i64.trunc_f64_s (local.get $a))))
      (return (i64.trunc_f64_u (local.get $a))))
      (return (i64.reinterpret_f64 (f64.sqrt (local.get $a)))))
      (i64.extend_i32_u (i32.reinterpret_f32 (f32.demote_f64 (local.get $a)))))
    (func (export "f32") (param i32 i32 i32) (result i32)
      (local $a f32) (local $b f32)
      (local.set $a (f32.reinterpret_i32 (local.get 0)))
      (local.set $b (f32.reinterpret_i32 (local.get 1)))
      (block $b5 (block $b4 (block $b3 (block $b2 (block $b1 (block $b0
        (br_table $b0 $b1 $b2 $b3 $b4 $b5 (local.get 2)))
          (return (i32.reinterpret_f32 (f32.div (local.get $a) (local.get $b)))))
        (return (i32.reinterpret_f32 (f32.copysign (local.get $a) (local.get $b)))))
      (return (i32.reinterpret_f32 (f32.abs (local.get $a)))))
      (return (i32.trunc_f32_u (local.get $a))))
      (return (i32.reinterpret_f32 (f32.nearest (local.get $a)))))
      (i32.reinterpret_f32 (f32.min (local.get $a) (local.get $b))))))wat";
  const int64_t kMin32 = 0x80000000, kNaN = 0x7FC00001, kInf64 = 0x7FF0000000000000;
  const int64_t kNaN64 = 0x7FF4000000000001, kBig = 0x43E0000000000000;  // 2^63
  std::vector<Call> calls;
  for (int op = 0; op < 10; ++op) {
    for (auto [a, b] : std::vector<std::pair<int64_t, int64_t>>{
             {kMin32, -1}, {7, 33}, {-8, 31}, {0, 5}, {5, 0}}) {
      calls.push_back({"i32", {a, b, op}});
    }
  }
  for (int op = 0; op < 6; ++op) {
    for (auto [a, b] :
         std::vector<std::pair<int64_t, int64_t>>{{INT64_MIN, -1}, {-9, 65}, {0, 3}, {3, 0}}) {
      calls.push_back({"i64", {a, b, op}});
    }
  }
  for (int op = 0; op < 8; ++op) {
    for (auto [a, b] : std::vector<std::pair<int64_t, int64_t>>{
             {kNaN64, 0}, {0, INT64_MIN}, {kInf64, 1}, {kBig, kBig}, {0x3FF8000000000000, 0}}) {
      calls.push_back({"f64", {a, b, op}});
    }
  }
  for (int op = 0; op < 6; ++op) {
    for (auto [a, b] : std::vector<std::pair<int64_t, int64_t>>{
             {kNaN, 0x3F800000}, {0x80000000, 0}, {0x4F800000, 1}, {0x3FC00000, 0xFFC00000}}) {
      calls.push_back({"f32", {a, b, op}});
    }
  }
  Agree("numeric", wat, calls);
}

// f32 and f64 add, sub, mul and div, alone and in expressions, over every pair of NaNs (quiet
// and signalling, both signs), infinities, zero and one: where a NaN comes out the numeric
// rules decide its bits.
TEST_F(TranslateTest, ArithmeticNaNsAgree) {
  const std::string wat = R"wat((module
    (func (export "f64") (param i64 i64 i32) (result i64)
      (local $a f64) (local $b f64)
      (local.set $a (f64.reinterpret_i64 (local.get 0)))
      (local.set $b (f64.reinterpret_i64 (local.get 1)))
      (block $b2 (block $b1 (block $b0
        (br_table $b0 $b1 $b2 (local.get 2)))
          (return (i64.reinterpret_f64 (f64.add (local.get $a) (local.get $b)))))
        (return (i64.reinterpret_f64 (f64.sub (local.get $a) (local.get $b)))))
      (return (i64.reinterpret_f64 (f64.mul (local.get $a) (local.get $b)))))
    (func (export "f64div") (param i64 i64) (result i64)
      (i64.reinterpret_f64 (f64.div (f64.reinterpret_i64 (local.get 0))
                                    (f64.reinterpret_i64 (local.get 1)))))
    (func (export "f32") (param i32 i32 i32) (result i32)
      (local $a f32) (local $b f32)
      (local.set $a (f32.reinterpret_i32 (local.get 0)))
      (local.set $b (f32.reinterpret_i32 (local.get 1)))
      (block $b2 (block $b1 (block $b0
        (br_table $b0 $b1 $b2 (local.get 2)))
          (return (i32.reinterpret_f32 (f32.add (local.get $a) (local.get $b)))))
        (return (i32.reinterpret_f32 (f32.sub (local.get $a) (local.get $b)))))
      (return (i32.reinterpret_f32 (f32.mul (local.get $a) (local.get $b)))))
    (func (export "f32div") (param i32 i32) (result i32)
      (i32.reinterpret_f32 (f32.div (f32.reinterpret_i32 (local.get 0))
                                    (f32.reinterpret_i32 (local.get 1)))))
    (func (export "tree64") (param i64 i64) (result i64)
      (local $a f64) (local $b f64)
      (local.set $a (f64.reinterpret_i64 (local.get 0)))
      (local.set $b (f64.reinterpret_i64 (local.get 1)))
      (i64.reinterpret_f64
        (f64.div (f64.sub (f64.mul (f64.add (local.get $a) (local.get $b)) (f64.const 3))
                          (f64.mul (local.get $b) (local.get $a)))
                 (f64.add (local.get $b) (f64.const -1)))))
    (func (export "tree32") (param i32 i32) (result i32)
      (local $a f32) (local $b f32)
      (local.set $a (f32.reinterpret_i32 (local.get 0)))
      (local.set $b (f32.reinterpret_i32 (local.get 1)))
      (i32.reinterpret_f32
        (f32.mul (f32.add (local.get $b) (local.get $a))
                 (f32.sub (local.get $a) (f32.div (local.get $b) (f32.const 0))))))
    ;; expressions only a comparison looks at, as its first and as its second operand
    (func (export "cmp64") (param i64 i64) (result i32)
      (local $a f64) (local $b f64)
      (local.set $a (f64.reinterpret_i64 (local.get 0)))
      (local.set $b (f64.reinterpret_i64 (local.get 1)))
      (i32.or
        (i32.or (f64.gt (f64.add (f64.mul (local.get $a) (local.get $b)) (local.get $b))
                        (f64.const 1))
                (i32.shl (f64.ne (f64.const 0) (f64.sub (f64.mul (local.get $a) (local.get $a))
                                                        (local.get $b))) (i32.const 1)))
        (i32.shl (f64.eq (f64.div (f64.sub (local.get $a) (local.get $b)) (local.get $b))
                         (local.get $a)) (i32.const 2))))
    (func (export "cmp32") (param i32 i32) (result i32)
      (local $a f32) (local $b f32)
      (local.set $a (f32.reinterpret_i32 (local.get 0)))
      (local.set $b (f32.reinterpret_i32 (local.get 1)))
      (i32.or (f32.le (f32.mul (f32.add (local.get $a) (local.get $b)) (local.get $a))
                      (f32.const 2))
              (i32.shl (f32.lt (f32.const -1) (f32.sub (f32.div (local.get $b) (local.get $a))
                                                      (local.get $b))) (i32.const 1))))
    ;; values through locals, a tee and a copy into expressions again, and at last into a
    ;; comparison (the last argument 0) or out as bits (1)
    (func (export "flow") (param i64 i64 i32) (result i64)
      (local $a f64) (local $b f64) (local $x f64) (local $y f64) (local $z f64)
      (local.set $a (f64.reinterpret_i64 (local.get 0)))
      (local.set $b (f64.reinterpret_i64 (local.get 1)))
      (local.set $x (f64.add (f64.mul (local.get $a) (local.get $b)) (local.get $b)))
      (local.set $y (f64.sub (local.tee $z (f64.mul (local.get $x) (local.get $a)))
                             (f64.div (local.get $b) (local.get $x))))
      (local.set $z (local.get $x))
      (if (result i64) (local.get 2)
        (then (i64.reinterpret_f64 (local.get $z)))
        (else (i64.extend_i32_u
          (f64.ge (f64.add (f64.mul (local.get $z) (local.get $y)) (local.get $y))
                  (f64.const 2))))))))wat";
  const std::vector<int64_t> f64 = {0x7FF4000000000001, 0x7FF8000000000002, int64_t(0xFFF0000000000005),
                                    0x7FF0000000000000, int64_t(0xFFF0000000000000), 0,
                                    0x3FF0000000000000};
  const std::vector<int64_t> f32 = {0x7F800001, 0x7FC00002, 0xFFA00005, 0x7F800000,
                                    0xFF800000, 0, 0x3F800000};
  std::vector<Call> calls;
  for (int64_t a : f64) {
    for (int64_t b : f64) {
      for (int op = 0; op < 3; ++op) calls.push_back({"f64", {a, b, op}});
      calls.push_back({"f64div", {a, b}});
      calls.push_back({"tree64", {a, b}});
      calls.push_back({"cmp64", {a, b}});
      calls.push_back({"flow", {a, b, 0}});
      calls.push_back({"flow", {a, b, 1}});
    }
  }
  for (int64_t a : f32) {
    for (int64_t b : f32) {
      for (int op = 0; op < 3; ++op) calls.push_back({"f32", {a, b, op}});
      calls.push_back({"f32div", {a, b}});
      calls.push_back({"tree32", {a, b}});
      calls.push_back({"cmp32", {a, b}});
    }
  }
  // The expressions are computed by the hardware alone where no NaN comes out of them, and
  // with no NaN rule at all where only a comparison looks at them.
  auto c = Translate(lorvic::testwat::Wat(wat));
  ASSERT_TRUE(c.ok());
  {
    const size_t f = c->find("QVM_FN ret_t f6(inst_t* I");
    ASSERT_NE(f, std::string::npos);
    const std::string cmp64 = c->substr(f, c->find("QVM_FN", f + 1) - f);
    EXPECT_NE(cmp64.find("qv_hw64_(2"), std::string::npos);
    EXPECT_EQ(cmp64.find("qv_isnan64"), std::string::npos);
  }
  EXPECT_NE(c->find("qv_isnan64(s"), std::string::npos);
  EXPECT_NE(c->find("qv_isnan32(s"), std::string::npos);
  Agree("arithmetic NaNs", wat, calls);
  // The sweep finds expressions whose NaN goes out as the hardware made it.
  std::string hardware = *c;
  for (size_t at = hardware.find("if (__builtin_expect(qv_isnan"); at != std::string::npos;
       at = hardware.find("if (__builtin_expect(qv_isnan", at + 8)) {
    hardware.insert(at + 4, "0 && ");
  }
  auto code = CompileC(hardware);
  ASSERT_NE(code, nullptr);
  EXPECT_NE(Disagreement("hardware NaNs", lorvic::testwat::Wat(wat), *code, calls), "");
  // Nor may the values "flow" puts out as bits lose the rule: the translation keeps it for
  // them, and the sweep finds it gone.
  const size_t f = c->find("QVM_FN ret_t f8(inst_t* I");
  ASSERT_NE(f, std::string::npos);
  const size_t end = c->find("QVM_FN", f + 1);
  std::string shown = *c;
  size_t planted = 0;
  for (size_t at = shown.find("if (__builtin_expect(qv_isnan", f); at < end;
       at = shown.find("if (__builtin_expect(qv_isnan", at + 8)) {
    shown.insert(at + 4, "0 && ");
    ++planted;
  }
  EXPECT_GE(planted, 2u) << "the values \"flow\" puts out keep the NaN rule";
  std::vector<Call> shown_calls;
  for (const Call& call : calls) {
    if (std::string_view(call.fn) == "flow" && call.args[2] == 1) shown_calls.push_back(call);
  }
  // Only two NaNs into an addition or multiplication show the rule, and the optimiser may put
  // the operands either way round (then the hardware picks the NaN the rule picks): unoptimised
  // code keeps the order written.
  bool found = false;
  for (const char* opt : {"-O2", "-O0"}) {
    auto shown_code = CompileC(shown, "cc", "", Imports(), opt);
    ASSERT_NE(shown_code, nullptr);
    found |= !Disagreement("shown NaNs", lorvic::testwat::Wat(wat), *shown_code, shown_calls)
                  .empty();
  }
  EXPECT_TRUE(found);
}

TEST_F(TranslateTest, ControlMemoryCallsAndHostsAgree) {
  struct Case {
    const char* what;
    std::string wat;
    std::vector<Call> calls;
  } cases[] = {
      {"memory: bounds with 32-bit wrap, stores before a trap, grow in place",
       R"wat((module (memory 1 3) (data (i32.const 16) "hello")
         (func (export "store") (param i32 i32) (i32.store offset=4 (local.get 0) (local.get 1)))
         (func (export "load") (param i32) (result i32) (i32.load8_s (local.get 0)))
         (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
         (func (export "size") (result i32) (memory.size))
         (func (export "twice") (param i32)
           (i32.store (i32.const 0) (i32.const 99)) (i32.store (local.get 0) (i32.const 1)))
         (func (export "wide") (param i32) (result i64) (i64.load (local.get 0)))
         (func (export "half") (param i32) (i32.store16 (local.get 0) (i32.const 7)))))wat",
       {{"store", {0, 5}},
        {"load", {16}},
        {"store", {65528, 1}},
        {"store", {65529, 1}},
        {"wide", {65528}},
        {"wide", {65529}},
        {"half", {65534}},
        {"half", {65535}},
        {"load", {65535}},
        {"load", {65536}},
        {"store", {65532, 1}},
        {"store", {-4, 1}},
        {"twice", {70000}},
        {"grow", {1}},
        {"size", {}},
        {"store", {70000, 3}},
        {"grow", {5}},
        {"load", {131071}},
        {"load", {196608}}}},
      {"memory of no pages and none at all",
       R"wat((module (memory 0)
         (func (export "size") (result i32) (memory.size))
         (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
         (func (export "load") (result i32) (i32.load (i32.const 0)))))wat",
       {{"size", {}}, {"load", {}}, {"grow", {0}}, {"grow", {1}}, {"load", {}}}},
      {"calls: recursion past the depth, direct and indirect, mismatches",
       R"wat((module (type $ii (func (param i32) (result i32))) (table 4 funcref)
         (elem (i32.const 0) $down $id)
         (func $down (param i32) (result i32)
           (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 0))
             (else (i32.add (i32.const 1) (call $down (i32.sub (local.get 0) (i32.const 1)))))))
         (func $id (param i32) (result i32) (local.get 0))
         (func (export "down") (param i32) (result i32) (call $down (local.get 0)))
         (func (export "ind") (param i32 i32) (result i32)
           (call_indirect (type $ii) (local.get 1) (local.get 0)))
         (func (export "bad") (result i32) (call_indirect (type $ii) (i32.const 1) (i32.const 9)))))wat",
       {{"down", {10}},
        {"down", {498}},
        {"down", {499}},
        {"down", {600}},
        {"ind", {1, 5}},
        {"ind", {0, 3}},
        {"ind", {2, 1}},
        {"ind", {7, 1}},
        {"bad", {}},
        {"down", {3}}}},
      {"host functions: answers, traps, re-entry and its depth, imported globals",
       R"wat((module
         (import "env" "add" (func $add (param i32 i32) (result i32)))
         (import "env" "fail" (func $fail (param i32) (result i32)))
         (import "env" "reenter" (func $re (param i32) (result i32)))
         (import "env" "g" (global $g i32))
         (global $h (mut i32) (global.get $g))
         (func (export "add") (param i32 i32) (result i32) (call $add (local.get 0) (local.get 1)))
         (func (export "fail") (result i32) (call $fail (i32.const 0)))
         (func (export "inner") (param i32) (result i32)
           (if (result i32) (i32.eqz (local.get 0)) (then (global.get $h))
             (else (call $re (i32.sub (local.get 0) (i32.const 1))))))
         (func (export "outer") (param i32) (result i32) (call $re (local.get 0)))
         (func (export "bump") (result i32) (global.set $h (i32.add (global.get $h) (i32.const 1)))
           (global.get $h))))wat",
       {{"add", {2, 40}},
        {"fail", {}},
        {"outer", {3}},
        {"bump", {}},
        {"outer", {300}},
        {"bump", {}},
        {
            "add",
            {1, 1},
        }}},
      {"depth across frames in the slot region and in C variables that call a host function",
       std::string(R"wat((module
         (import "env" "add" (func $add (param i32 i32) (result i32)))
         (func $m (export "m") (param i32) (result i32) (local)wat") +
           [] {
             std::string l;
             for (int i = 0; i < 300; ++i) l += " i64";
             return l;
           }() +
           R"wat()
           (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 0))
             (else (i32.add (call $r1 (local.get 0))
                            (call $m (i32.sub (local.get 0) (i32.const 1)))))))
         (func $r1 (param i32) (result i32) (call $r2 (local.get 0)))
         (func $r2 (param i32) (result i32) (call $add (local.get 0) (i32.const 1)))))wat",
       {{"m", {3}}, {"m", {250}}, {"m", {497}}, {"m", {498}}, {"m", {499}}, {"m", {2}}}},
      {"unreachable, select, loops and branch tables",
       R"wat((module
         (func (export "sel") (param i32) (result i64) (select (i64.const -1) (i64.const 2) (local.get 0)))
         (func (export "loop") (param i32) (result i32) (local $s i32)
           (block $out (loop $l
             (br_if $out (i32.eqz (local.get 0)))
             (local.set $s (i32.add (local.get $s) (local.get 0)))
             (local.set 0 (i32.sub (local.get 0) (i32.const 1))) (br $l)))
           (local.get $s))
         (func (export "boom") (unreachable))))wat",
       {{"sel", {0}}, {"sel", {5}}, {"loop", {100}}, {"boom", {}}, {"loop", {3}}}},
  };
  for (const auto& c : cases) Agree(c.what, c.wat, c.calls);
}

// A function of 50,000 locals (its parameter and 49,999 more, the most a function may have)
// recursing until the slot budget ends traps on both paths without touching the machine stack.
// Loops whose head tests fall through to the body: where the gas left covers the head runs and
// the body together they are charged at once, else run by run. Every gas limit up to the full
// use stops them where the interpreter stops, in the head, between the tests or in the body
// (which writes memory and may trap there).
TEST_F(TranslateTest, LoopHeadsChargedWithTheirBodiesAgree) {
  const std::string wat = R"wat((module
    (memory 1)
    (func (export "count") (param $n i32) (param $cap i32) (result i32) (local $i i32) (local $s i32)
      block loop
        local.get $i local.get $n i32.ge_s br_if 1
        local.get $s local.get $cap i32.gt_u br_if 1
        local.get $i i32.const 1000 i32.gt_u br_if 1
        local.get $i i32.const 4 i32.mul local.get $s i32.store
        local.get $s local.get $i i32.add local.set $s
        local.get $i i32.const 1 i32.add local.set $i
        br 0
      end end
      local.get $s)
    (func (export "div") (param $n i32) (result i32) (local $i i32) (local $s i32)
      block loop
        local.get $i local.get $n i32.ge_s br_if 1
        local.get $s i32.const 100 local.get $n local.get $i i32.sub i32.const 1 i32.sub i32.div_s
        i32.add local.set $s
        local.get $i i32.const 1 i32.add local.set $i
        br 0
      end end
      local.get $s)
    (func (export "far") (param $n i32) (result i32) (local $i i32)
      block loop
        local.get $i local.get $n i32.ge_s br_if 1
        i32.const 65528 local.get $i i32.add local.get $i i32.store
        local.get $i i32.const 1 i32.add local.set $i
        br 0
      end end
      local.get $i))
  )wat";
  auto c = Translate(lorvic::testwat::Wat(wat));
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c->find("goto E"), std::string::npos) << "the heads are charged with the bodies";
  Agree("loop heads", wat,
        {{"count", {0, 100}}, {"count", {9, 1000}}, {"count", {40, 30}}, {"div", {5}},
         {"div", {0}}, {"far", {9}}});
}

// Loops of straight runs go a few turns under one check where the gas left covers them: loops
// left at the head, by a conditional branch back, with a value left below the branch, over
// several head tests and with f64 arithmetic, writing memory and trapping in the middle of a
// turn. Every gas limit up to the full use stops them where the interpreter stops.
const char* kTurnsWat = R"wat((module
  (memory 1)
  (func (export "store") (param $n i32) (result i32) (local $i i32)
    block loop
      local.get $i local.get $n i32.ge_s br_if 1
      local.get $i i32.const 4 i32.mul i32.const 65500 i32.add local.get $i i32.store
      local.get $i i32.const 1 i32.add local.set $i
      br 0
    end end
    local.get $i)
  (func (export "sum") (param $n i32) (result i32) (local $s i32)
    loop
      local.get $s i32.const 100 local.get $n i32.const 7 i32.sub i32.div_s i32.add local.set $s
      local.get $n i32.const 1 i32.sub local.tee $n
      br_if 0
    end
    local.get $s)
  (func (export "left") (param $n i32) (result i32)
    loop
      i32.const 7
      local.get $n i32.const 1 i32.sub local.tee $n
      br_if 0
      drop
    end
    local.get $n)
  (func (export "zero") (param $n i32) (result i32) (local $i i32)
    loop
      local.get $i i32.const 1 i32.add local.set $i
      local.get $i local.get $n i32.ge_u i32.eqz
      br_if 0
    end
    local.get $i)
  (func (export "mandel") (param $max i32) (result i32)
    (local $it i32) (local $zr f64) (local $zi f64) (local $t f64)
    block loop
      local.get $it local.get $max i32.ge_s br_if 1
      local.get $zr local.get $zr f64.mul local.get $zi local.get $zi f64.mul f64.add
      f64.const 4 f64.gt br_if 1
      local.get $zr local.get $zr f64.mul local.get $zi local.get $zi f64.mul f64.sub
      f64.const -0.7 f64.add local.set $t
      f64.const 2 local.get $zr f64.mul local.get $zi f64.mul f64.const 0.3 f64.add local.set $zi
      local.get $t local.set $zr
      local.get $it i32.const 1 i32.add local.set $it
      br 0
    end end
    local.get $it))
)wat";

const std::vector<Call> kTurnsCalls = {
    {"store", {3}},   {"store", {30}},  {"store", {0}},  {"sum", {5}},    {"sum", {20}},
    {"left", {9}},    {"left", {1}},    {"zero", {6}},   {"zero", {0}},   {"mandel", {50}},
};

TEST_F(TranslateTest, LoopTurnsUnderOneCheckAgree) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kTurnsWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  size_t loops = 0;
  for (size_t at = c->find(" turns */"); at != std::string::npos;
       at = c->find(" turns */", at + 1)) {
    ++loops;
  }
  EXPECT_EQ(loops, 5u) << "every loop goes turns under one check";
  Agree("loop turns", kTurnsWat, kTurnsCalls);
  // Each call alone under every gas limit it may stop at.
  auto code = Compile(wasm);
  ASSERT_NE(code, nullptr);
  for (const Call& call : kTurnsCalls) {
    EXPECT_EQ(Disagreement("loop turns", wasm, *code, {call}, 5000), "");
  }
}

// The sweep finds a translation whose turns are off: one run of a turn adding one gas too many,
// or the check covering one turn less than it runs.
TEST_F(TranslateTest, SweepCatchesWrongTurns) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kTurnsWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  const size_t at = c->find(" turns */");
  ASSERT_NE(at, std::string::npos);
  const uint64_t turns = std::stoull(c->substr(c->rfind("/* ", at) + 3));
  ASSERT_GE(turns, 2u);
  // The check's constant is the sum of the turns; the first add is a run's sum.
  const size_t check = c->find("(int64_t)0x", at);
  const size_t add = c->find("GR -= (int64_t)0x", at);
  ASSERT_NE(check, std::string::npos);
  ASSERT_NE(add, std::string::npos);
  auto constant = [&](size_t from) {
    const size_t b = c->find("0x", from);
    return std::pair(b, c->find("ull", b) + 3);
  };
  auto [cb, ce] = constant(check);
  auto [ab, ae] = constant(add);
  const uint64_t all = std::stoull(c->substr(cb, ce - cb - 3), nullptr, 16);
  const uint64_t run = std::stoull(c->substr(ab, ae - ab - 3), nullptr, 16);
  std::string more = *c, fewer = *c;
  more.replace(ab, ae - ab, "0x" + ([&] {
                 char b[32];
                 std::snprintf(b, sizeof b, "%llxull", static_cast<unsigned long long>(run + 1));
                 return std::string(b);
               })());
  // The check's constant made one turn short.
  char b[32];
  std::snprintf(b, sizeof b, "0x%llxull",
                static_cast<unsigned long long>(all / turns * (turns - 1)));
  fewer.replace(cb, ce - cb, b);
  for (const std::string* faulty : {&more, &fewer}) {
    EXPECT_TRUE(SweepCatches("faulty turns", wasm, *faulty, EachAlone(kTurnsCalls), 5000))
        << (faulty == &more ? "a run adding one more" : "a check short of a turn");
  }
}

// Loops with branches inside go a turn under one check where the gas left covers the costliest
// path through the body: a heap's sift with ifs (paths of different costs, memory written
// before a load past the end), a br_table in the body, a division by zero on one path, a loop
// whose body calls (the call ends the turn's copy) and one nested in another.
const char* kBodiesWat = R"wat((module
  (memory 1)
  (func $sift (param $root i32) (param $end i32) (local $child i32) (local $sw i32) (local $t i32)
    block loop
      local.get $root i32.const 1 i32.shl i32.const 1 i32.add local.tee $child
      local.get $end i32.gt_s br_if 1
      local.get $root local.set $sw
      local.get $sw i32.const 2 i32.shl i32.load local.get $child i32.const 2 i32.shl i32.load i32.lt_s
      if local.get $child local.set $sw end
      local.get $child i32.const 1 i32.add local.get $end i32.le_s
      if
        local.get $sw i32.const 2 i32.shl i32.load
        local.get $child i32.const 1 i32.add i32.const 2 i32.shl i32.load i32.lt_s
        if local.get $child i32.const 1 i32.add local.set $sw end
      end
      local.get $sw local.get $root i32.eq br_if 1
      local.get $root i32.const 2 i32.shl i32.load local.set $t
      local.get $root i32.const 2 i32.shl local.get $sw i32.const 2 i32.shl i32.load i32.store
      local.get $sw i32.const 2 i32.shl local.get $t i32.store
      local.get $sw local.set $root
      br 0
    end end)
  (func (export "sort") (param $n i32) (result i32) (local $i i32) (local $x i32)
    i32.const 7 local.set $x
    block loop local.get $i local.get $n i32.ge_s br_if 1
      local.get $x i32.const 1103515245 i32.mul i32.const 12345 i32.add local.set $x
      local.get $i i32.const 2 i32.shl local.get $x i32.const 16 i32.shr_u i32.store
      local.get $i i32.const 1 i32.add local.set $i br 0 end end
    local.get $n i32.const 2 i32.sub i32.const 2 i32.div_s local.set $i
    block loop local.get $i i32.const 0 i32.lt_s br_if 1
      local.get $i local.get $n i32.const 1 i32.sub call $sift
      local.get $i i32.const 1 i32.sub local.set $i br 0 end end
    i32.const 0 i32.load)
  ;; sift over a heap that runs past the end of memory: after a swap, a load fails mid-turn
  (func (export "past") (param $root i32) (param $end i32) (result i32)
    local.get $root i32.const 1 i32.shl i32.const 1 i32.add i32.const 2 i32.shl i32.const 1
    i32.store
    local.get $root local.get $end call $sift
    local.get $root)
  (func (export "table") (param $n i32) (result i32) (local $s i32)
    loop
      block block block
        local.get $n i32.const 3 i32.rem_u br_table 0 1 2
      end
        local.get $s i32.const 5 i32.add local.set $s
        local.get $n i32.const 1 i32.sub local.tee $n br_if 2
        br 2
      end
        local.get $s i32.const 3 i32.mul local.set $s
      end
      local.get $s i32.const 1 i32.add local.set $s
      local.get $n i32.const 1 i32.sub local.tee $n
      br_if 0
    end
    local.get $s)
  (func (export "div") (param $n i32) (result i32) (local $s i32)
    block loop
      local.get $n i32.eqz br_if 1
      local.get $n i32.const 2 i32.rem_u
      if
        local.get $s i32.const 1000 local.get $n i32.const 5 i32.sub i32.div_s i32.add local.set $s
      else
        local.get $s i32.const 7 i32.xor local.set $s
      end
      local.get $n i32.const 1 i32.sub local.set $n
      br 0
    end end
    local.get $s)
  (func $inc (param i32) (result i32) local.get 0 i32.const 1 i32.add)
  (func (export "calls") (param $n i32) (result i32) (local $s i32)
    block loop
      local.get $n i32.eqz br_if 1
      local.get $n i32.const 1 i32.and
      if local.get $s call $inc local.set $s else local.get $s i32.const 2 i32.add local.set $s end
      local.get $n i32.const 1 i32.sub local.set $n
      br 0
    end end
    local.get $s)
  (func (export "nested") (param $n i32) (result i32) (local $i i32) (local $j i32) (local $s i32)
    block loop
      local.get $i local.get $n i32.ge_s br_if 1
      local.get $i i32.const 1 i32.and
      if local.get $s i32.const 3 i32.add local.set $s end
      i32.const 0 local.set $j
      block loop
        local.get $j local.get $i i32.ge_s br_if 1
        local.get $j i32.const 2 i32.rem_u
        if local.get $s local.get $j i32.add local.set $s end
        local.get $j i32.const 1 i32.add local.set $j
        br 0
      end end
      local.get $i i32.const 1 i32.add local.set $i
      br 0
    end end
    local.get $s))
)wat";

const std::vector<Call> kBodiesCalls = {{"sort", {12}},
                                        {"sort", {1}},
                                        {"past", {4095, 20000}},
                                        {"past", {8191, 40000}},
                                        {"table", {7}},
                                        {"table", {1}},
                                        {"div", {9}},
                                        {"div", {4}},
                                        {"calls", {6}},
                                        {"nested", {6}}};

TEST_F(TranslateTest, LoopBodiesWithBranchesAgree) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kBodiesWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  size_t loops = 0;
  for (size_t at = c->find("/* a turn of "); at != std::string::npos;
       at = c->find("/* a turn of ", at + 1)) {
    ++loops;
  }
  EXPECT_GE(loops, 5u) << "the loops with branches go a turn under one check";
  Agree("loop bodies", kBodiesWat, kBodiesCalls);
  auto code = Compile(wasm);
  ASSERT_NE(code, nullptr);
  for (const Call& call : kBodiesCalls) {
    EXPECT_EQ(Disagreement("loop bodies", wasm, *code, {call}, 5000), "");
  }
}

// The sweep finds a translation whose turn copies are off: the check a gas short of the
// costliest path, or a run of the copy adding one gas too many.
TEST_F(TranslateTest, SweepCatchesWrongBodyChecks) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kBodiesWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  const size_t at = c->find("/* a turn of ");
  ASSERT_NE(at, std::string::npos);
  auto constant = [&](size_t from) {
    const size_t b = c->find("0x", from);
    return std::pair(b, c->find("ull", b) + 3);
  };
  auto hex = [](uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llxull", static_cast<unsigned long long>(v));
    return std::string(b);
  };
  auto value = [&](std::pair<size_t, size_t> r) {
    return std::stoull(c->substr(r.first, r.second - r.first - 3), nullptr, 16);
  };
  const auto check = constant(c->find("GR >= (int64_t)0x", at));
  // The second run of the copy: a path that not every turn takes.
  const auto add = constant(c->find("GR -= (int64_t)0x", c->find("GR -= (int64_t)0x", at) + 1));
  std::string shorter = *c, more = *c;
  shorter.replace(check.first, check.second - check.first, hex(value(check) - 1));
  more.replace(add.first, add.second - add.first, hex(value(add) + 1));
  for (const std::string* faulty : {&shorter, &more}) {
    EXPECT_TRUE(SweepCatches("faulty body", wasm, *faulty, EachAlone(kBodiesCalls), 5000))
        << (faulty == &more ? "a run adding one more" : "a check a gas short");
  }
}

// A branch on loaded values that only sets a local goes as a select where no later run of the
// turn but the one going back loads at the local: the place of the largest word (a select), the
// sum of the words at the last positive one seen (that place is loaded later in the turn: a
// branch), a branch on the counter alone (no load: a branch), an i64 local set by arithmetic
// on a 16-bit load's sign (a select), the largest word past the end of memory (a trap in the
// turn of the select), and the heap sort's sift (the second of its ifs only).
const char* kSelectsWat = R"wat((module
  (memory 1)
  (func (export "fill") (param $n i32) (local $i i32) (local $x i32)
    i32.const 7 local.set $x
    block loop local.get $i local.get $n i32.ge_u br_if 1
      local.get $x i32.const 1103515245 i32.mul i32.const 12345 i32.add local.set $x
      local.get $i i32.const 2 i32.shl local.get $x i32.const 16 i32.shr_s i32.store
      local.get $i i32.const 1 i32.add local.set $i br 0 end end)
  (func (export "argmax") (param $n i32) (result i32) (local $i i32) (local $m i32)
    block loop
      local.get $i local.get $n i32.ge_u br_if 1
      local.get $i i32.const 2 i32.shl i32.load local.get $m i32.const 2 i32.shl i32.load i32.gt_s
      if local.get $i local.set $m end
      local.get $i i32.const 1 i32.add local.set $i
      br 0
    end end
    local.get $m)
  (func (export "chase") (param $n i32) (result i32) (local $i i32) (local $j i32) (local $v i32)
    block loop
      local.get $i local.get $n i32.ge_u br_if 1
      local.get $i i32.const 2 i32.shl i32.load i32.const 0 i32.gt_s
      if local.get $i local.set $j end
      local.get $j i32.const 2 i32.shl i32.load local.get $v i32.add local.tee $v
      i32.const -100000 i32.lt_s br_if 1
      local.get $i i32.const 1 i32.add local.set $i
      br 0
    end end
    local.get $v)
  (func (export "bits") (param $n i32) (result i32) (local $i i32) (local $s i32)
    block loop
      local.get $i local.get $n i32.ge_u br_if 1
      local.get $i i32.const 1 i32.and
      if local.get $s local.get $i i32.add local.set $s end
      local.get $i i32.const 1 i32.add local.set $i
      br 0
    end end
    local.get $s)
  (func (export "wide") (param $n i32) (result i64) (local $i i32) (local $w i64)
    block loop
      local.get $i local.get $n i32.ge_u br_if 1
      local.get $i i32.const 2 i32.shl i32.load16_s i32.const 0 i32.lt_s
      if local.get $w i64.const 3 i64.mul local.get $i i64.extend_i32_u i64.add local.set $w end
      local.get $i i32.const 1 i32.add local.set $i
      br 0
    end end
    local.get $w))
)wat";

const std::vector<Call> kSelectsCalls = {{"fill", {300}},    {"argmax", {300}}, {"chase", {300}},
                                         {"bits", {50}},     {"wide", {300}},   {"argmax", {0}},
                                         {"argmax", {20000}}};

size_t Selects(const std::string& c) {
  size_t n = 0;
  for (size_t at = c.find("= qv_sel(c_, "); at != std::string::npos;
       at = c.find("= qv_sel(c_, ", at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(TranslateTest, SelectsForBranchesOnLoadsAgree) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kSelectsWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Selects(*c), 2u) << "argmax and wide select; chase and bits branch";
  auto sort = Translate(lorvic::testwat::Wat(kBodiesWat));
  ASSERT_TRUE(sort.ok());
  EXPECT_EQ(Selects(*sort), 1u) << "the sift's second if selects, its first branches";
  Agree("selects", kSelectsWat, kSelectsCalls);
  auto code = Compile(wasm);
  ASSERT_NE(code, nullptr);
  for (size_t i = 1; i < kSelectsCalls.size(); ++i) {
    EXPECT_EQ(Disagreement("selects", wasm, *code, {kSelectsCalls[0], kSelectsCalls[i]}, 3000), "");
  }
  // The select in plain C, as off x86-64, and clang's build under UBSan.
  std::string portable = *c;
  const std::string x86 = "#if defined(__x86_64__) && defined(__GNUC__)";
  ASSERT_NE(portable.find(x86), std::string::npos);
  portable.replace(portable.find(x86), x86.size(), "#if 0");
  std::vector<std::pair<std::string, std::shared_ptr<exec::Code>>> others = {
      {"plain C selects", CompileC(portable)}};
  if (std::system("command -v clang >/dev/null") == 0) {
    others.push_back(
        {"clang UBSan selects", Compile(wasm, "clang", "-fsanitize=undefined -fsanitize-trap=undefined")});
  }
  for (const auto& [what, other] : others) {
    ASSERT_NE(other, nullptr) << what;
    EXPECT_EQ(Disagreement(what, wasm, *other, kSelectsCalls, 3000), "");
  }
}

// The sweep finds a select that charges one gas more where its condition holds, and one whose
// values are the wrong way round.
TEST_F(TranslateTest, SweepCatchesWrongSelects) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kSelectsWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  const size_t gas = c->find("GR = (int64_t)qv_sel(c_, (uint64_t)(GR - (int64_t)0x");
  const size_t set = c->find("= qv_sel(c_, ");
  ASSERT_NE(gas, std::string::npos);
  ASSERT_NE(set, std::string::npos);
  std::string more = *c, swapped = *c;
  const size_t b = c->find("0x", gas) + 2, e = c->find("ull", b);
  char sum[32];
  std::snprintf(sum, sizeof sum, "%llx", std::stoull(c->substr(b, e - b), nullptr, 16) + 1);
  more.replace(b, e - b, sum);
  // "l3 = qv_sel(c_, s0, l3);" as "l3 = qv_sel(c_, l3, s0);"
  const size_t line = c->rfind('\n', set) + 1, close = c->find(");", set);
  const std::string local = c->substr(line, set - line - 1);
  const std::string value = c->substr(set + 13, c->find(',', set + 13) - set - 13);
  swapped.replace(line, close + 2 - line, local + " = qv_sel(c_, " + local + ", " + value + ");");
  std::vector<std::vector<Call>> runs;
  for (size_t i = 1; i < kSelectsCalls.size(); ++i) {
    runs.push_back({kSelectsCalls[0], kSelectsCalls[i]});
  }
  for (const std::string* faulty : {&more, &swapped}) {
    EXPECT_TRUE(SweepCatches("faulty select", wasm, *faulty, runs, 3000))
        << (faulty == &more ? "a select charging one more" : "values swapped");
  }
}

// Random loops of the shapes selects are made of: branches on two loaded words over a run
// setting a local (i32 or i64, from locals and constants), stores and loads at the locals
// (some past the end of memory), ways out and arithmetic between them, on memory a first call
// fills. Each agrees with the interpreter in full and at every gas limit the sweep tries.
std::string RandomSelectLoops(std::mt19937_64& rng, int fns) {
  const char* locals[] = {"$a", "$b", "$c", "$i"};
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  auto local = [&] { return std::string(locals[pick(4)]); };
  // A word's address from a local: in bounds but one time in eight.
  auto addr = [&] {
    return "local.get " + local() + (pick(8) ? " i32.const 4095 i32.and" : "") +
           " i32.const 2 i32.shl ";
  };
  auto value = [&] {
    switch (pick(4)) {
      case 0: return "local.get " + local() + " i32.const " + std::to_string(pick(9) - 4) + " i32.add";
      case 1: return "local.get " + local() + " local.get " + local() + " i32.xor";
      case 2: return "local.get " + local() + " i32.const 1 i32.shl";
      default: return "local.get " + local();
    }
  };
  static const char* kCompares[] = {"i32.lt_s", "i32.gt_u", "i32.le_s", "i32.ne", "i32.ge_u"};
  std::string w = "(module\n  (memory 1)\n";
  w += R"(  (func (export "fill") (param $n i32) (local $i i32) (local $x i32)
    i32.const 7 local.set $x
    block loop local.get $i local.get $n i32.ge_u br_if 1
      local.get $x i32.const 1103515245 i32.mul i32.const 12345 i32.add local.set $x
      local.get $i i32.const 2 i32.shl local.get $x i32.const 12 i32.shr_u i32.store
      local.get $i i32.const 1 i32.add local.set $i br 0 end end)
)";
  for (int f = 0; f < fns; ++f) {
    w += "  (func (export \"f" + std::to_string(f) +
         "\") (param $n i32) (result i32) (local $i i32) (local $a i32) (local $b i32) "
         "(local $c i32) (local $w i64)\n    block loop\n"
         "      local.get $i local.get $n i32.ge_u br_if 1\n";
    const int statements = 2 + pick(5);
    for (int k = 0; k < statements; ++k) {
      w += "      ";
      switch (pick(7)) {
        case 0:
        case 1:
          w += addr() + "i32.load " + addr() + "i32.load " + kCompares[pick(5)] + " if " + value() +
               " local.set " + locals[pick(3)] + " end\n";
          break;
        case 2:
          w += addr() + "i32.load16_s i32.const 0 i32.lt_s if local.get $w i64.const 3 i64.mul " +
               "local.get " + local() + " i64.extend_i32_u i64.add local.set $w end\n";
          break;
        case 3: w += addr() + value() + " i32.store\n"; break;
        case 4: w += addr() + "i32.load local.set " + std::string(locals[pick(3)]) + "\n"; break;
        case 5: w += "local.get " + local() + " i32.const 600000 i32.gt_u br_if 1\n"; break;
        default: w += value() + " local.set " + std::string(locals[pick(3)]) + "\n"; break;
      }
    }
    w += "      local.get $i i32.const 1 i32.add local.set $i\n      br 0\n    end end\n"
         "    local.get $a local.get $b i32.add local.get $c i32.xor local.get $w i32.wrap_i64 "
         "i32.add)\n";
  }
  return w + ")";
}

TEST_F(TranslateTest, RandomSelectLoopsAgree) {
  int count = 8;
  if (const char* n = std::getenv("QVM_SELECT_COUNT")) count = std::max(1, std::atoi(n));
  uint64_t seed = 0x5e1ec7;
  if (const char* n = std::getenv("QVM_SELECT_SEED")) seed = std::strtoull(n, nullptr, 0);
  std::mt19937_64 rng(seed);
  size_t selects = 0;
  static const char* kNames[] = {"f0", "f1", "f2"};
  for (int m = 0; m < count; ++m) {
    const std::string wat = RandomSelectLoops(rng, 3);
    const std::vector<uint8_t> wasm = lorvic::testwat::Wat(wat);
    ASSERT_FALSE(wasm.empty()) << wat;
    auto c = Translate(wasm);
    ASSERT_TRUE(c.ok()) << wat;
    selects += Selects(*c);
    std::vector<Call> calls = {{"fill", {4096}}};
    for (const char* f : kNames) calls.push_back({f, {static_cast<int64_t>(rng() % 120)}});
    Agree("random select loops " + std::to_string(m), wat, calls);
  }
  std::printf("select loops seed %#llx, %d modules, %zu selects\n",
              static_cast<unsigned long long>(seed), count, selects);
  EXPECT_GE(selects, static_cast<size_t>(count)) << "the loops make selects";
}

// Recursion whose result goes straight into one commutative and associative operation runs as
// a loop with an accumulator: fib by i32.add, a sum by i64.add to the depth limit and past it
// (a local starting at zero on every level, memory written on every level), a factorial by
// i64.mul calling the host on every level, i32.xor over a division that traps a few levels
// down, i32.and over values left sign-extended. Every gas limit stops them where the
// interpreter stops, also among the pending operations.
const char* kAccumulatorWat = R"wat((module
  (import "env" "add" (func $add (param i32 i32) (result i32)))
  (memory 1)
  (func $fib (export "fib") (param i32) (result i32)
    local.get 0 i32.const 2 i32.lt_s
    if (result i32) local.get 0
    else local.get 0 i32.const 1 i32.sub call $fib local.get 0 i32.const 2 i32.sub call $fib
      i32.add end)
  (func $sum (export "sum") (param $n i32) (result i64) (local $t i64)
    local.get $t i64.eqz i32.eqz if unreachable end
    local.get $n i32.eqz if (result i64) i64.const 0 else
      local.get $n i32.const 4 i32.mul local.get $n i32.store
      local.get $n i64.extend_i32_u local.tee $t
      local.get $n i32.const 1 i32.sub call $sum i64.add end)
  (func $fact (export "fact") (param $n i64) (result i64)
    local.get $n i64.const 1 i64.le_u if (result i64) i64.const 1 else
      i32.const 1 i32.const 2 call $add drop
      local.get $n local.get $n i64.const 1 i64.sub call $fact i64.mul end)
  (func $x (export "x") (param $n i32) (result i32)
    local.get $n i32.eqz if (result i32) i32.const 100 else
      i32.const 1000 local.get $n i32.const 3 i32.sub i32.div_s
      local.get $n i32.const 1 i32.sub call $x i32.xor end)
  (func $and (export "and") (param $n i32) (result i32)
    local.get $n i32.const 0 i32.le_s if (result i32) i32.const -1 else
      local.get $n i32.const -3 i32.mul i32.const 1 i32.shr_s
      local.get $n i32.const 1 i32.sub call $and i32.and end))
)wat";

const std::vector<Call> kAccumulatorCalls = {
    {"fib", {0}},  {"fib", {1}},   {"fib", {2}},   {"fib", {9}},   {"sum", {0}},
    {"sum", {12}}, {"sum", {498}}, {"sum", {499}}, {"sum", {500}}, {"sum", {700}},
    {"fact", {1}}, {"fact", {21}}, {"x", {2}},     {"x", {6}},     {"and", {9}}};

TEST_F(TranslateTest, AccumulatorRecursionAgrees) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kAccumulatorWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  size_t loops = 0;
  for (size_t at = c->find("/* accumulated */"); at != std::string::npos;
       at = c->find("/* accumulated */", at + 1)) {
    ++loops;
  }
  EXPECT_EQ(loops, 5u) << "every function recurses with an accumulator";
  Agree("accumulator", kAccumulatorWat, kAccumulatorCalls);
  auto code = Compile(wasm);
  ASSERT_NE(code, nullptr);
  for (const Call& call : kAccumulatorCalls) {
    EXPECT_EQ(Disagreement("accumulator", wasm, *code, {call}, 3000), "");
  }
}

// The sweep finds a translation whose pending operations are charged wrong: one level short
// where they all fit, or where they are checked one by one, or none checked for one level; or
// whose jumps back going on into the next turn check a gas short.
TEST_F(TranslateTest, SweepCatchesWrongPendingCharges) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kAccumulatorWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  std::string at_once = *c, one_by_one = *c, onward = *c, one_level = *c;
  const size_t fast = at_once.find(", 1)) GR -= (int64_t)((uint64_t)tk_ * ");
  ASSERT_NE(fast, std::string::npos);
  at_once.replace(at_once.find("tk_", fast), 3, "(tk_ - 1)");
  const size_t slow = one_by_one.find("} while (--tk_);");
  ASSERT_NE(slow, std::string::npos);
  one_by_one.replace(slow, 16, "} while (--tk_ > 1);");
  const size_t none = one_level.find("else if (tk_ != 0) do {");
  ASSERT_NE(none, std::string::npos);
  one_level.replace(none, 18, "else if (tk_ > 1)");
  size_t planted = 0;
  for (size_t at = onward.find("/* on into the next turn */"); at != std::string::npos;
       at = onward.find("/* on into the next turn */", at + 1)) {
    const size_t b = onward.find("(int64_t)0x", at) + 9;
    const size_t e = onward.find("ull", b);
    char v[32];
    std::snprintf(v, sizeof v, "0x%llx",
                  std::stoull(onward.substr(b, e - b), nullptr, 16) - 1);
    onward.replace(b, e - b, v);
    ++planted;
  }
  ASSERT_GE(planted, 1u);
  for (const std::string* faulty : {&at_once, &one_by_one, &onward, &one_level}) {
    EXPECT_TRUE(SweepCatches("faulty pending", wasm, *faulty, EachAlone(kAccumulatorCalls), 3000))
        << (faulty == &at_once      ? "all at once"
            : faulty == &one_by_one ? "one by one"
            : faulty == &one_level  ? "none for one level"
                                    : "on into the next turn");
  }
}

// A function entered where the gas left covers the costliest way through its start's chain
// into a call with its leaf copied goes that way under one check: recursion to the depth limit
// and past it through the calls (the second call a leaf) and through the jumps back (the
// first call a leaf). Every gas limit agrees.
const char* kStartWat = R"wat((module
  (func $deep (export "deep") (param i32) (result i32)
    local.get 0 i32.const 2 i32.lt_s
    if (result i32) local.get 0
    else local.get 0 i32.const 1 i32.sub call $deep
      local.get 0 i32.const 1 i32.and call $deep i32.add end)
  (func $long (export "long") (param i32) (result i32)
    local.get 0 i32.const 2 i32.lt_s
    if (result i32) local.get 0
    else local.get 0 i32.const 1 i32.and call $long
      local.get 0 i32.const 1 i32.sub call $long i32.add end))
)wat";
const std::vector<Call> kStartCalls = {
    {"deep", {0}},   {"deep", {2}},   {"deep", {3}},   {"deep", {12}},  {"deep", {498}},
    {"deep", {499}}, {"deep", {500}}, {"deep", {501}}, {"deep", {640}}, {"long", {1}},
    {"long", {2}},   {"long", {7}},   {"long", {498}}, {"long", {499}}, {"long", {500}},
    {"long", {501}}, {"long", {640}}};

TEST_F(TranslateTest, StartsGoingOnIntoLeavesAgree) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kStartWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  size_t copies = 0;
  for (size_t at = c->find("/* on from the start */"); at != std::string::npos;
       at = c->find("/* on from the start */", at + 1)) {
    ++copies;
  }
  EXPECT_EQ(copies, 2u) << "both functions start through a copy of their chain";
  Agree("start", kStartWat, kStartCalls);
  auto code = Compile(wasm);
  ASSERT_NE(code, nullptr);
  for (const Call& call : kStartCalls) {
    EXPECT_EQ(Disagreement("start", wasm, *code, {call}, 600), "");
  }
}

// The sweep finds a translation whose start copies are off: the check a gas short of the
// costliest way, a run in them adding one gas too many, or their call let one level deeper.
TEST_F(TranslateTest, SweepCatchesWrongStartCopies) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kStartWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  // A fault planted in every copy: `plant` changes the text from the copy's head on.
  auto each = [&](const std::function<bool(std::string&, size_t)>& plant) {
    std::string t = *c;
    size_t planted = 0;
    for (size_t at = t.find("/* on from the start */"); at != std::string::npos;
         at = t.find("/* on from the start */", at + 1)) {
      planted += plant(t, at) ? 1 : 0;
    }
    EXPECT_EQ(planted, 2u);
    return t;
  };
  const std::string shorter = each([](std::string& t, size_t at) {
    const size_t b = t.find("GR >= (int64_t)0x", at) + 15;
    const size_t e = t.find("ull", b);
    char v[32];
    std::snprintf(v, sizeof v, "0x%llx", std::stoull(t.substr(b, e - b), nullptr, 16) - 1);
    t.replace(b, e - b, v);
    return true;
  });
  const std::string more_gas = each([](std::string& t, size_t at) {
    const size_t b = t.find("FS_", at);
    if (b == std::string::npos || t.find(":;\n", b) == std::string::npos) return false;
    t.insert(t.find(":;\n", b) + 3, "GR -= 1;\n");
    return true;
  });
  const std::string deeper = each([](std::string& t, size_t at) {
    const size_t b = t.find("if (d >= 500)", at);
    if (b == std::string::npos || b > t.find("\n}\n", at)) return false;
    t.replace(b, 13, "if (d >= 501)");
    return true;
  });
  for (const std::string* faulty : {&shorter, &more_gas, &deeper}) {
    EXPECT_TRUE(SweepCatches("faulty start", wasm, *faulty, EachAlone(kStartCalls), 600))
        << (faulty == &shorter    ? "a check a gas short"
            : faulty == &more_gas ? "a run adding one more"
                                  : "one level deeper");
  }
}

// Calls run a copy of the callee's leaf (its start, up to a return, with nothing that acts
// outside the frame) where the gas left covers it: leaves that return at once or after a
// branch, with locals set and selects, a value kept past a branch, a global and the memory
// size read, paths that leave the copy for the call (a store, a loop, a division that may
// trap, a call), a callee with no result and one recursing. Every gas limit agrees.
const char* kLeavesWat = R"wat((module
  (memory 1)
  (global $g (mut i32) (i32.const 5))
  (func $small (param $a i32) (param $b i32) (result i32) (local $t i32)
    local.get $a local.get $b i32.lt_u
    if (result i32)
      local.get $a local.get $b i32.add local.tee $t
      local.get $t i32.const 3 i32.mul
      local.get $a select
    else
      local.get $a i32.const 100 i32.gt_u
      if local.get $a i32.const 4 i32.mul local.get $b i32.store end
      global.get $g memory.size i32.add
    end)
  (func $keep (param $a i32) (result i32)
    block (result i32)
      local.get $a
      local.get $a i32.const 7 i32.gt_s br_if 0
      drop
      i32.const 1000 local.get $a i32.const 3 i32.sub i32.div_s
    end)
  (func $none (param $a i32)
    local.get $a i32.eqz if return end
    local.get $a i32.const 4 i32.mul local.get $a i32.store)
  (func $count (param $n i32) (result i32) (local $i i32)
    local.get $n i32.const 2 i32.lt_u if (result i32) local.get $n else
      block loop
        local.get $i local.get $n i32.ge_u br_if 1
        local.get $i i32.const 1 i32.add local.set $i br 0 end end
      local.get $i end)
  (func $deep (param $n i32) (result i32)
    local.get $n i32.const 3 i32.lt_s if (result i32) local.get $n i32.const 10 i32.mul else
      local.get $n i32.const 1 i32.sub call $deep i32.const 1 i32.add end)
  (func (export "run") (param $a i32) (param $b i32) (result i32)
    local.get $a local.get $b call $small
    local.get $b call $keep i32.add
    local.get $a call $none
    local.get $b call $count i32.add
    local.get $a call $deep i32.add))
)wat";

const std::vector<Call> kLeavesCalls = {{"run", {1, 2}},   {"run", {9, 3}},  {"run", {200, 3}},
                                        {"run", {0, 8}},   {"run", {5, 1}},  {"run", {1, 0}},
                                        {"run", {40, 40}}, {"run", {7, 30}}, {"run", {3, 6}}};

TEST_F(TranslateTest, LeavesCopiedIntoCallsAgree) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kLeavesWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  std::set<std::string> copied;
  for (size_t at = c->find("/* leaf of "); at != std::string::npos;
       at = c->find("/* leaf of ", at + 1)) {
    copied.insert(c->substr(at + 11, c->find(" */", at) - at - 11));
  }
  EXPECT_EQ(copied, (std::set<std::string>{"f0", "f1", "f2", "f3", "f4"}));
  Agree("leaves", kLeavesWat, kLeavesCalls);
  auto code = Compile(wasm);
  ASSERT_NE(code, nullptr);
  for (const Call& call : kLeavesCalls) {
    EXPECT_EQ(Disagreement("leaves", wasm, *code, {call}, 3000), "");
  }
}

// The sweep finds a translation whose leaf copies are off: the check a gas short of the
// costliest path, or a run of a copy adding one gas too many.
TEST_F(TranslateTest, SweepCatchesWrongLeafCopies) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kLeavesWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  auto hex = [](uint64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%llxull", static_cast<unsigned long long>(v));
    return std::string(b);
  };
  // Each fault planted in every copy at once.
  auto plant = [&](const char* what, int64_t by) {
    std::string t = *c;
    for (size_t at = t.find("/* leaf of "); at != std::string::npos;
         at = t.find("/* leaf of ", at + 1)) {
      const size_t b = t.find(what, at) + std::strlen(what) - 2;
      const size_t e = t.find("ull", b) + 3;
      const uint64_t v = std::stoull(t.substr(b, e - b - 3), nullptr, 16);
      if (v == 0 && by < 0) continue;
      t.replace(b, e - b, hex(v + by));
    }
    return t;
  };
  const std::string shorter = plant("GR >= (int64_t)0x", -1), more = plant("ig_ -= (int64_t)0x", 1);
  for (const std::string* faulty : {&shorter, &more}) {
    EXPECT_TRUE(SweepCatches("faulty leaf", wasm, *faulty, EachAlone(kLeavesCalls), 3000))
        << (faulty == &more ? "a run adding one more" : "a check a gas short");
  }
}

// Calls of a function by itself (not made jumps back) run its body in line once: recursion
// storing on every level to the depth limit and past it, a tree of two calls a level, a host
// call on every level and a division that traps some levels down. Every gas limit agrees, built
// at -O2 (levels in line) and at -O0 (none).
const char* kSelfWat = R"wat((module
  (import "env" "add" (func $add (param i32 i32) (result i32)))
  (memory 1)
  (func $down (export "down") (param $n i32) (result i32)
    local.get $n i32.eqz if (result i32) i32.const 7 else
      local.get $n i32.const 4 i32.mul local.get $n i32.store
      local.get $n i32.const 1 i32.sub call $down
      local.get $n i32.const 3 i32.and i32.sub end)
  (func $tree (export "tree") (param $n i32) (result i32)
    local.get $n i32.const 2 i32.lt_s if (result i32) local.get $n else
      local.get $n i32.const 1 i32.sub call $tree
      local.get $n i32.const 2 i32.sub call $tree i32.sub
      i32.const 3 i32.mul end)
  (func $host (export "host") (param $n i32) (param $k i32) (result i32)
    local.get $n i32.eqz if (result i32) i32.const 1 else
      local.get $n local.get $k call $add drop
      i32.const 1000 local.get $n local.get $k i32.sub i32.div_s
      local.get $n i32.const 1 i32.sub local.get $k call $host i32.sub end))
)wat";

const std::vector<Call> kSelfCalls = {
    {"down", {0}},   {"down", {1}},   {"down", {2}},   {"down", {3}},    {"down", {497}},
    {"down", {498}}, {"down", {499}}, {"down", {500}}, {"down", {600}},  {"tree", {0}},
    {"tree", {2}},   {"tree", {3}},   {"tree", {11}},  {"host", {5, 0}}, {"host", {6, 3}},
    {"host", {2, 5}}};

TEST_F(TranslateTest, SelfCallsRunInLineAgree) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kSelfWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  for (const char* f : {"f1", "f2", "f3"}) {
    EXPECT_NE(c->find(std::string("QVM_SELF ret_t ") + f + "_in("), std::string::npos) << f;
  }
  Agree("self", kSelfWat, kSelfCalls);
  for (const char* opt : {"-O2", "-O0"}) {
    auto code = Compile(wasm, "cc", "", Imports(), opt);
    ASSERT_NE(code, nullptr);
    for (const Call& call : kSelfCalls) {
      EXPECT_EQ(Disagreement(std::string("self ") + opt, wasm, *code, {call}, 2000), "");
    }
  }
}

// The sweep finds a translation whose level in line is off: charging a gas more on entry, or
// its calls not counting the level they come from in the depth.
TEST_F(TranslateTest, SweepCatchesWrongSelfCalls) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kSelfWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  auto plant = [&](const std::string& what, const std::string& with) {
    std::string t = *c;
    size_t planted = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + with.size())) {
      t.replace(at, what.size(), with);
      ++planted;
    }
    EXPECT_GE(planted, 3u) << what;
    return t;
  };
  const std::string more = plant("(void)lv_;\n", "(void)lv_;\nif (lv_) GR -= 1;\n");
  const std::string shallow = plant(", I, nl, d + 1, GR", ", I, nl, d + 1 - lv_, GR");
  for (const std::string* faulty : {&more, &shallow}) {
    EXPECT_TRUE(SweepCatches("faulty self call", wasm, *faulty, EachAlone(kSelfCalls), 200))
        << (faulty == &more ? "a level charging one more" : "a level not counted");
  }
}

// A run charged as one piece goes through its price list out of line where the gas left does
// not cover it, with no checked copy: the sweep finds a list whose first check takes a gas of
// the last one's (the sum unchanged), or whose last check is left out.
TEST_F(TranslateTest, SweepCatchesWrongPriceLists) {
  for (const auto& [wat, calls] : {std::pair{kSelfWat, &kSelfCalls},
                                   std::pair{kAccumulatorWat, &kAccumulatorCalls}}) {
    const std::vector<uint8_t> wasm = lorvic::testwat::Wat(wat);
    auto c = Translate(wasm);
    ASSERT_TRUE(c.ok());
    auto plant = [&](bool drop) {
      std::string t = *c;
      size_t planted = 0;
      for (size_t at = t.find("\nGC(0x"); at != std::string::npos; at = t.find("\nGC(0x", at + 1)) {
        const size_t b = t.find('"', at) + 1, e = t.find('"', b);
        std::vector<int64_t> v;
        for (size_t i = b; i < e;) {
          size_t j = t.find_first_of(",\"", i);
          v.push_back(std::stoll(t.substr(i, j - i)));
          i = j + 1;
        }
        if (v.size() < 2 || (!drop && v.back() == 0)) continue;
        if (drop) {
          v.pop_back();
        } else {
          ++v.front();
          --v.back();
        }
        std::string list;
        for (int64_t x : v) list += (list.empty() ? "" : ",") + std::to_string(x);
        t.replace(b, e - b, list);
        ++planted;
      }
      EXPECT_GE(planted, 1u);
      return t;
    };
    const std::string moved = plant(false), dropped = plant(true);
    for (const std::string* faulty : {&moved, &dropped}) {
      EXPECT_TRUE(SweepCatches("faulty price list", wasm, *faulty, EachAlone(*calls), 200))
          << (faulty == &moved ? "a gas moved to the first check" : "the last check left out");
    }
  }
}

// Counted loops run their turns without the tests and the bounds checks where the tests and
// the accesses of the last turn let them: bytes stored and read up to and past the end of the
// memory, words at the local shifted left (and 4 past it) under a signed bound from a negative
// start (the address wraps), the local going up first by 3 to a bound tested with <= beside a constant
// address and a division that traps on the way, an unsigned bound at the top of the range
// (the local would wrap), and a bound tested by lt_u and eqz.
const char* kCountedWat = R"wat((module
  (memory 1)
  (func (export "fill") (param $from i32) (param $n i32) (result i32) (local $i i32) (local $s i32)
    local.get $from local.set $i
    block loop local.get $i local.get $n i32.ge_u br_if 1
      local.get $i local.get $i i32.const 7 i32.mul i32.store8
      local.get $i i32.const 1 i32.add local.set $i br 0 end end
    local.get $from local.set $i
    block loop local.get $i local.get $n i32.ge_u br_if 1
      local.get $s local.get $i i32.load8_u i32.add local.set $s
      local.get $i i32.const 1 i32.add local.set $i br 0 end end
    local.get $s)
  (func (export "words") (param $from i32) (param $n i32) (result i32) (local $i i32) (local $s i32)
    local.get $from local.set $i
    block loop local.get $i local.get $n i32.ge_s br_if 1
      local.get $i i32.const 2 i32.shl local.get $i i32.store
      local.get $s local.get $i i32.const 2 i32.shl i32.load offset=4 i32.add local.set $s
      local.get $i i32.const 1 i32.add local.set $i br 0 end end
    local.get $s)
  (func (export "step") (param $n i32) (result i32) (local $i i32) (local $s i32)
    block loop
      local.get $i i32.const 3 i32.add local.set $i
      local.get $i local.get $n i32.gt_s br_if 1
      i32.const 100 local.get $i i32.store
      local.get $s i32.const 1000 i32.const 42 local.get $i i32.sub i32.div_s i32.add local.set $s
      br 0 end end
    local.get $s i32.const 100 i32.load i32.add)
  (func (export "top") (param $from i32) (param $n i32) (result i32) (local $i i32) (local $c i32)
    local.get $from local.set $i
    block loop local.get $i local.get $n i32.ge_u br_if 1
      local.get $c i32.const 1 i32.add local.set $c
      local.get $i i32.const 1 i32.add local.set $i br 0 end end
    local.get $c)
  (func (export "below") (param $n i32) (result i32) (local $i i32) (local $c i32)
    block loop local.get $i local.get $n i32.lt_u i32.eqz br_if 1
      local.get $c local.get $i i32.xor local.set $c
      local.get $i i32.const 1 i32.add local.set $i br 0 end end
    local.get $c))
)wat";

// Counts of turns one short of a whole number of counted runs of turns, and one past.
const std::vector<Call> kCountedCalls = {
    {"fill", {0, 103}},       {"fill", {0, 111}},        {"fill", {3, 36}},
    {"fill", {65500, 65536}}, {"fill", {65530, 65600}},  {"fill", {10, 5}},
    {"words", {-3, 10}},      {"words", {-3, 44}},       {"words", {0, 50}},
    {"words", {0, 63}},       {"words", {16370, 16400}}, {"words", {16353, 16400}},
    {"step", {20}},           {"step", {60}},            {"step", {141}},
    {"top", {-16, -1}},       {"top", {-2, -1}},         {"top", {-40, -1}},
    {"top", {-33, -1}},       {"below", {37}},           {"below", {47}},
    {"below", {0}}};

TEST_F(TranslateTest, CountedTurnsAgree) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kCountedWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  size_t loops = 0;
  for (size_t at = c->find(" counted turns */"); at != std::string::npos;
       at = c->find(" counted turns */", at + 1)) {
    ++loops;
  }
  EXPECT_EQ(loops, 6u) << "every loop goes counted turns";
  Agree("counted turns", kCountedWat, kCountedCalls);
  auto code = Compile(wasm);
  ASSERT_NE(code, nullptr);
  for (const Call& call : kCountedCalls) {
    EXPECT_EQ(Disagreement("counted turns", wasm, *code, {call}, 3000), "");
  }
}

// The sweep finds a translation whose counted turns run one turn past a test: the first
// test of each loop made to let the bound itself through, or each loop of turns running one
// turn more than its condition covers.
TEST_F(TranslateTest, SweepCatchesWrongCountedTurns) {
  const std::vector<uint8_t> wasm = lorvic::testwat::Wat(kCountedWat);
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok());
  std::string past_test = *c, one_more = *c;
  size_t planted = 0;
  for (size_t at = past_test.find(" counted turns */"); at != std::string::npos;
       at = past_test.find(" counted turns */", at + 1)) {
    const size_t line = past_test.find('\n', at);
    const size_t lt = past_test.find(") < ", line);
    if (lt != std::string::npos && lt < past_test.find('\n', line + 1)) {
      past_test.replace(lt, 4, ") <= ");
      ++planted;
    }
  }
  ASSERT_GE(planted, 3u);
  size_t loops = 0;
  for (size_t at = one_more.find("ct_ < 16u"); at != std::string::npos;
       at = one_more.find("ct_ < 16u", at + 1)) {
    one_more.replace(at, 9, "ct_ < 17u");
    ++loops;
  }
  ASSERT_GE(loops, 3u);
  for (const std::string* faulty : {&past_test, &one_more}) {
    EXPECT_TRUE(SweepCatches("faulty counted", wasm, *faulty, EachAlone(kCountedCalls), 3000))
        << (faulty == &one_more ? "a turn past the condition" : "a test past");
  }
}

// Where 500 of a module's largest frames fit in the slots, calls between functions in C
// variables check the depth alone: frames of 240 slots recursing to the depth limit, past it,
// and through a host function's re-entry stop where the interpreter stops.
TEST_F(TranslateTest, LargeFramesToTheDepthLimitAgree) {
  std::string locals;
  for (int i = 0; i < 230; ++i) locals += " i64";
  const std::string wat = R"wat((module
    (import "env" "reenter" (func $re (param i32) (result i32)))
    (func $down (export "down") (param i32) (result i32) (local)wat" + locals + R"wat()
      (local.set 9 (i64.extend_i32_u (local.get 0)))
      (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 0))
        (else (i32.add (i32.wrap_i64 (local.get 9))
                       (call $down (i32.sub (local.get 0) (i32.const 1)))))))
    (func (export "inner") (param i32) (result i32)
      (if (result i32) (i32.eqz (local.get 0)) (then (call $down (i32.const 200)))
        (else (call $re (i32.sub (local.get 0) (i32.const 1))))))
    (func (export "outer") (param i32) (result i32) (call $re (local.get 0))))
  )wat";
  auto c = Translate(lorvic::testwat::Wat(wat));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->find("(SE - nl)"), std::string::npos) << "no slot checks at calls";
  Agree("large frames", wat,
        {{"down", {3}}, {"down", {498}}, {"down", {499}}, {"down", {500}}, {"down", {700}},
         {"outer", {250}}, {"outer", {310}}, {"down", {2}}});
}

TEST_F(TranslateTest, DeepFramesEndInTheSlotBudget) {
  std::string locals;
  for (int i = 0; i < 49999; ++i) locals += " i64";
  const std::string wat = "(module (func $f (export \"f\") (param i32) (result i32) (local" +
                          locals +
                          ") (if (result i32) (i32.eqz (local.get 0)) (then (i32.const 1)) "
                          "(else (call $f (i32.sub (local.get 0) (i32.const 1)))))))";
  auto wasm = lorvic::testwat::Wat(wat);
  ASSERT_FALSE(wasm.empty());
  auto interp = exec::NewInterpCode(std::string(wasm.begin(), wasm.end()), Imports());
  ASSERT_TRUE(interp.ok());
  auto compiled = Compile(wasm);
  ASSERT_NE(compiled, nullptr);
  const std::vector<Call> calls = {{"f", {5}}, {"f", {100}}, {"f", {2}}};
  auto a = Run(**interp, calls, int64_t{1} << 40);
  auto b = Run(*compiled, calls, int64_t{1} << 40);
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(a[0].ok);
  EXPECT_FALSE(a[1].ok) << "the slot budget ends the recursion";
  EXPECT_TRUE(a[2].ok);
}

// Unoptimised builds give every block-scope variable a stack slot of its own: a long function's
// frame must not grow with its length, or 500 nested calls of it pass the end of the machine
// stack. A function of 8,000 instructions recursing almost to the depth limit, with its slots in
// C variables and in the slot region (300 locals), built at -O0, answers like the interpreter.
TEST_F(TranslateTest, LongFunctionsRecurseToTheDepthLimitAtO0) {
  for (const char* locals : {"(local i32)", "(local i32) (local i64 i64 i64 i64 i64 i64 i64 i64"}) {
    std::string extra = std::string(locals);
    if (extra.find("i64") != std::string::npos) {
      for (int i = 0; i < 292; ++i) extra += " i64";
      extra += ")";
    }
    std::string body;
    for (int i = 0; i < 2000; ++i) {
      body += "(local.set 1 (i32.add (local.get 1) (i32.const " + std::to_string(i) + ")))";
    }
    const std::string wat = "(module (func $f (export \"f\") (param i32) (result i32) " + extra +
                            " (if (i32.eqz (local.get 0)) (then (return (i32.const 0)))) " +
                            body +
                            " (i32.add (local.get 1) (call $f (i32.sub (local.get 0) (i32.const "
                            "1))))))";
    auto wasm = lorvic::testwat::Wat(wat);
    ASSERT_FALSE(wasm.empty());
    auto interp = exec::NewInterpCode(std::string(wasm.begin(), wasm.end()), Imports());
    ASSERT_TRUE(interp.ok());
    auto compiled = Compile(wasm, "cc", "", Imports(), "-O0");
    ASSERT_NE(compiled, nullptr);
    const std::vector<Call> calls = {{"f", {3}}, {"f", {499}}, {"f", {500}}, {"f", {2}}};
    auto a = Run(**interp, calls, int64_t{1} << 40);
    EXPECT_EQ(a, Run(*compiled, calls, int64_t{1} << 40)) << locals;
    ASSERT_EQ(a.size(), 4u);
    EXPECT_TRUE(a[1].ok);
    EXPECT_FALSE(a[2].ok) << "past the depth limit";
  }
}

// A loop with more gas than it could burn in hours stops at the wall-clock bound with the
// interpreter's error; without one only its gas stops it.
TEST_F(TranslateTest, DeadlineStopsCompiledCodeThatGasWouldNot) {
  auto compiled = Compile(lorvic::testwat::Wat(R"wat((module
    (func (export "spin") (loop $l (br $l)))
    (func (export "quick") (result i32) (i32.const 7))))wat"));
  ASSERT_NE(compiled, nullptr);
  exec::ContextConfig bounded{.gas_limit = int64_t{1} << 60};
  bounded.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  auto ctx = std::move(*compiled->NewContext(bounded));
  auto r = ctx->Exec("spin", {});
  EXPECT_EQ(r.status().message(), "exec: run time limit exceeded");
  EXPECT_GT(ctx->GasUsed(), 0);
  // A call too short to meet a checkpoint still runs, as on the interpreter.
  EXPECT_EQ(*ctx->Exec("quick", {}), 7);
  auto small = std::move(*compiled->NewContext({.gas_limit = 100000}));
  EXPECT_EQ(small->Exec("spin", {}).status().message(), "trap error:run out of gas limit");
  exec::ContextConfig later{.gas_limit = 1000};
  later.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto fresh = std::move(*compiled->NewContext(later));
  EXPECT_EQ(*fresh->Exec("quick", {}), 7);
}

// Code no validator would pass but the interpreter runs: values left past the function's end.
// In "f2" a branch to the end leaves one value and the fall-through two, so its heights are not
// static and it keeps its operand stack in the slot region; "f4" calls it from C variables.
TEST_F(TranslateTest, ValuesLeftPastTheEndAgree) {
  // f0: i32.const 1 i32.const 2
  // f1: i32.const 1 local.get 0 if i32.const 9 return end i32.const 2
  // f2: i32.const 1 local.get 0 br_if 0 i32.const 2
  // f3: i32.const 3 i32.const 1 local.get 0 br_if 0
  // f4: local.get 0 call 2 local.get 0 call 1 i32.add; all (param i32) (result i32), exported.
  const std::vector<uint8_t> wasm = {
      0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x06, 0x01, 0x60, 0x01, 0x7f, 0x01,
      0x7f, 0x03, 0x06, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x1a, 0x05, 0x02, 0x66, 0x30,
      0x00, 0x00, 0x02, 0x66, 0x31, 0x00, 0x01, 0x02, 0x66, 0x32, 0x00, 0x02, 0x02, 0x66, 0x33,
      0x00, 0x03, 0x02, 0x66, 0x34, 0x00, 0x04, 0x0a, 0x39, 0x05, 0x06, 0x00, 0x41, 0x01, 0x41,
      0x02, 0x0b, 0x0e, 0x00, 0x41, 0x01, 0x20, 0x00, 0x04, 0x40, 0x41, 0x09, 0x0f, 0x0b, 0x41,
      0x02, 0x0b, 0x0a, 0x00, 0x41, 0x01, 0x20, 0x00, 0x0d, 0x00, 0x41, 0x02, 0x0b, 0x0a, 0x00,
      0x41, 0x03, 0x41, 0x01, 0x20, 0x00, 0x0d, 0x00, 0x0b, 0x0b, 0x00, 0x20, 0x00, 0x10, 0x02,
      0x20, 0x00, 0x10, 0x01, 0x6a, 0x0b};
  auto interp = exec::NewInterpCode(std::string(wasm.begin(), wasm.end()), Imports());
  ASSERT_TRUE(interp.ok()) << interp.status().ToString();
  auto c = Translate(wasm);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_NE(c->find("QVM_FN uint64_t f2(inst_t* I, uint64_t* locals)"), std::string::npos);
  EXPECT_NE(c->find("QVM_FN ret_t f4(inst_t* I, uint64_t* fp, uint32_t d, int64_t GR, "
                    "uint64_t p0)"),
            std::string::npos);
  std::vector<Call> calls;
  for (const char* f : {"f0", "f1", "f2", "f3", "f4"}) {
    for (int64_t v : {0, 1, 5}) calls.push_back({f, {v}});
  }
  for (uint64_t slots : {uint64_t{256}, uint64_t{0}}) {
    options_.max_register_slots = slots;
    auto compiled = Compile(wasm);
    ASSERT_NE(compiled, nullptr);
    for (int64_t gas = 0; gas <= 40; ++gas) {
      EXPECT_EQ(Run(**interp, calls, gas), Run(*compiled, calls, gas)) << "gas " << gas;
    }
    auto full = Run(**interp, calls, int64_t{1} << 40);
    EXPECT_EQ(full, Run(*compiled, calls, int64_t{1} << 40));
    ASSERT_EQ(full.size(), calls.size());
    EXPECT_TRUE(full[7].ok) << "f2 runs on the interpreter";
  }
  options_ = {};
}

TEST_F(TranslateTest, RefusesWhatTheInterpreterRefuses) {
  auto eight = lorvic::testwat::Wat(
      R"wat((module (import "env" "add" (func (param i32 i32 i32 i32 i32 i32 i32 i32)))))wat");
  ASSERT_FALSE(eight.empty());
  EXPECT_EQ(Translate(eight).status().message(), "bad function type");
  const std::vector<uint8_t> junk = {0, 'a', 's', 'x'};
  EXPECT_FALSE(Translate(junk).ok());
}

// The same C built by gcc and by clang with the undefined-behaviour sanitizer agrees.
TEST_F(TranslateTest, GccAndClangWithUBSanAgree) {
  if (std::system("command -v gcc >/dev/null && command -v clang >/dev/null") != 0) {
    GTEST_SKIP() << "needs gcc and clang";
  }
  auto wasm = lorvic::testwat::Wat(R"wat((module (memory 1)
    (func (export "mix") (param i32 i64) (result i64)
      (i64.add (i64.extend_i32_s (i32.div_s (local.get 0) (i32.const -1)))
               (i64.shr_s (local.get 1) (i64.const 70))))
    (func (export "conv") (param i64) (result i32)
      (i32.trunc_f64_s (f64.reinterpret_i64 (local.get 0))))
    (func (export "shl") (param i32 i32) (result i32) (i32.shl (local.get 0) (local.get 1)))))wat");
  ASSERT_FALSE(wasm.empty());
  auto gcc = Compile(wasm, "gcc");
  auto clang = Compile(wasm, "clang", "-fsanitize=undefined -fsanitize-trap=undefined");
  ASSERT_NE(gcc, nullptr);
  ASSERT_NE(clang, nullptr);
  const std::vector<Call> calls = {
      {"mix", {INT32_MIN, INT64_MIN}}, {"mix", {5, -3}}, {"conv", {0x7FF8000000000000}},
      {"conv", {0x47EFFFFFE0000000}},  {"shl", {1, 31}}, {"shl", {-1, 40}}};
  EXPECT_EQ(Run(*gcc, calls, 1 << 30), Run(*clang, calls, 1 << 30));
}

// Modules of binaryen's fuzzer (wasm-opt -ttf --mvp-features from random bytes): every export
// run in full and under random lower gas limits, with the calls to the fuzzer's logging imports
// recorded on each side; built at -O0 and -O2 (some by clang with undefined behaviour trapping),
// with frames in C variables, in the slot region and mixed. A small count here; QVM_TTF_COUNT
// asks for more.
TEST_F(TranslateTest, FuzzerModulesAgree) {
  if (std::system("command -v wasm-opt >/dev/null") != 0) GTEST_SKIP() << "no wasm-opt";
  int count = 6;
  if (const char* n = std::getenv("QVM_TTF_COUNT")) count = std::max(1, std::atoi(n));
  uint64_t seed = 0x51c0de;
  if (const char* n = std::getenv("QVM_TTF_SEED")) seed = std::strtoull(n, nullptr, 0);
  std::printf("ttf seed %#llx, %d modules\n", static_cast<unsigned long long>(seed), count);
  std::mt19937_64 rng(seed);
  const bool have_clang = std::system("command -v clang >/dev/null") == 0;
  std::vector<std::string> log;
  std::map<std::string, exec::MapResolver::Value, std::less<>> m;
  for (const char* name : {"log-i32", "log-i64", "log-f32", "log-f64"}) {
    const std::string n = name;
    m["fuzzing-support." + n] = Host<1>([&log, n](Context& c, uint32_t v) {
      log.push_back(n + ":" + std::to_string(v) + "@" + std::to_string(c.GasUsed()));
      return 0u;
    });
    m["fuzzing-support." + n + "2"] = Host<2>([&log, n](Context&, uint32_t a, uint32_t b) {
      log.push_back(n + ":" + std::to_string(a) + "," + std::to_string(b));
      return 0u;
    });
  }
  auto resolver = std::make_shared<exec::MapResolver>(std::move(m));
  int ran = 0, exports = 0;
  for (int i = 0; i < count; ++i) {
    std::string input(200 + rng() % 4000, '\0');
    for (char& c : input) c = static_cast<char>(rng());
    const std::string in = tmp_ / ("seed" + std::to_string(i));
    const std::string out = tmp_ / ("ttf" + std::to_string(i) + ".wasm");
    qchain::testing::WriteFile(in, input);
    if (std::system(
            ("wasm-opt -ttf --mvp-features " + in + " -o " + out + " 2>/dev/null").c_str()) != 0) {
      continue;
    }
    const std::string bytes = qchain::testing::ReadFile(out);
    auto interp = exec::NewInterpCode(bytes, resolver);
    auto c = Translate(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_EQ(interp.ok(), c.ok())
        << "module " << i << ": " << interp.status().ToString() << " / " << c.status().ToString();
    if (!interp.ok()) continue;
    const std::vector<uint8_t> wasm(bytes.begin(), bytes.end());
    // Frames of every size in C variables, none, or a mix of both calling each other.
    static const uint64_t kSlots[] = {256, 0, 6, 24};
    options_.max_register_slots = kSlots[i % 4];
    // One in three written as a large module is (runs charged in pieces without checked
    // copies), half of those with each function compiled on its own.
    if (i % 3 == 1) options_.checked_copy_bytes = 0;
    if (i % 6 == 1) options_.part_bytes = 1;
    // One in four built by clang with undefined behaviour trapping, where clang is present.
    const bool ubsan = i % 4 == 3 && have_clang;
    auto compiled = Compile(wasm, ubsan ? "clang" : "cc",
                            ubsan ? "-fsanitize=undefined -fsanitize-trap=undefined" : "",
                            resolver, i % 2 ? "-O2" : "-O0");
    options_ = {};
    ASSERT_NE(compiled, nullptr) << "module " << i;
    std::vector<std::string> names;
    {
      lorvic::wasm::internal::readpos::BytesReader r(wasm);
      auto mod = lorvic::wasm::DecodeModule(r);
      ASSERT_TRUE(mod.ok());
      if ((*mod)->export_) {
        for (const std::string& e : (*mod)->export_->names) {
          if ((*mod)->export_->entries.at(e).kind == lorvic::wasm::ExternalFunction) {
            names.push_back(e);
          }
        }
      }
    }
    std::vector<Call> calls;
    for (const std::string& e : names) calls.push_back({e.c_str(), {}});
    exports += static_cast<int>(calls.size());
    for (int round = 0; round < 4; ++round) {
      const int64_t gas = round == 0 ? (int64_t{1} << 40) : static_cast<int64_t>(rng() % 200000);
      log.clear();
      std::string ie, ce;
      auto a = Run(**interp, calls, gas, &ie);
      std::vector<std::string> la = log;
      log.clear();
      auto b = Run(*compiled, calls, gas, &ce);
      ASSERT_EQ(a.size(), b.size())
          << "module " << i << " gas " << gas << ": " << ie << " / " << ce;
      for (size_t k = 0; k < a.size(); ++k) {
        ASSERT_EQ(a[k], b[k]) << "module " << i << " gas " << gas << " export " << calls[k].fn;
      }
      EXPECT_EQ(la, log) << "module " << i << " gas " << gas;
    }
    ++ran;
  }
  std::printf("ttf modules run: %d, exports called: %d\n", ran, exports);
  EXPECT_GT(ran, 0);
}
}  // namespace
}  // namespace qchain::qvm::wasm2c
