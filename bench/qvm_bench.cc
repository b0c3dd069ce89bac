// WebAssembly contracts on the interpreter: counter calls per second through the contract
// manager with the gas they burn per second, beside the interpreter's raw instruction rate on a
// loop, without gas checks and with the contract gas table; the same calls on the tiered driver
// at each tier, and the time a new contract takes to reach tiers 1 and 2; the compile pipeline's
// time for a contract and a 2 MB module.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bcs/contract/qvm/compile/compile.h"
#include "bcs/contract/qvm/exec/interp.h"
#include "bcs/contract/qvm/testing.h"
#include "kernel/contract/manager/testing.h"
#include "lib/crypto/hash/hash.h"
#include "lib/testing/testing.h"
#include "lorvic/exec/vm.h"
#include "lorvic/testwat/testwat.h"
#include "lorvic/wasm/module.h"

namespace qchain::qvm {
namespace {

// sum(n): n iterations of 9 instructions (get, get, add, set, get, const, sub, tee, br_if).
constexpr char kLoop[] = R"wat((module
  (func (export "sum") (param i32) (result i32) (local i32)
    (loop $l
      (local.set 1 (i32.add (local.get 1) (local.get 0)))
      (br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))
    (local.get 1))))wat";
constexpr int kLoopInstrPerIteration = 9;
constexpr int64_t kIterations = 100000;

std::shared_ptr<exec::Code> LoopCode() {
  auto b = lorvic::testwat::Wat(kLoop);
  auto r = std::make_shared<exec::MapResolver>();
  return *exec::NewInterpCode(std::string(b.begin(), b.end()), r);
}

// The engine alone: no gas mapper, no contract layer.
void BM_RawInterpreterLoop(benchmark::State& state) {
  auto b = lorvic::testwat::Wat(kLoop);
  lorvic::wasm::internal::readpos::BytesReader r({b.data(), b.size()});
  auto module = std::move(*lorvic::wasm::LoadModule(r, {}));
  auto vm = std::move(*lorvic::exec::VM::NewVM(module.get(), {}));
  vm->RecoverPanic = true;
  int64_t fn = module->export_->entries.at("sum").index;
  for (auto _ : state) benchmark::DoNotOptimize(vm->ExecCode(fn, {kIterations}));
  state.counters["instr/s"] = benchmark::Counter(
      static_cast<double>(kIterations * kLoopInstrPerIteration) * state.iterations(),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawInterpreterLoop)->Unit(benchmark::kMicrosecond);

// The same loop as contract code: charged by the gas table.
void BM_MeteredContractLoop(benchmark::State& state) {
  auto code = LoopCode();
  auto ctx = std::move(*code->NewContext({INT64_MAX}));
  int64_t gas = 0;
  for (auto _ : state) {
    ctx->ResetGasUsed();
    benchmark::DoNotOptimize(ctx->Exec("sum", {kIterations}));
    gas += ctx->GasUsed();
  }
  state.counters["instr/s"] = benchmark::Counter(
      static_cast<double>(kIterations * kLoopInstrPerIteration) * state.iterations(),
      benchmark::Counter::kIsRate);
  state.counters["gas/s"] =
      benchmark::Counter(static_cast<double>(gas), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MeteredContractLoop)->Unit(benchmark::kMicrosecond);

// A chain whose state holds the counter contract, its calls made by `driver`.
struct CounterChain {
  // `file` names the built contract ("counter", or the Go contract "gotest"), `runtime` its
  // runtime.
  explicit CounterChain(const char* driver, const char* file = "counter",
                        const char* runtime = "c") {
    cfg.wasm.driver = driver;
    // A Go contract's C translation is large: its build may take minutes.
    cfg.wasm.qvm.compile_timeout = 1800;
    cfg.wasm.qvm.compile_cpu = 1800;
    mgr = std::move(*contract::testing::NewManager(dir.path(), "qc", &core, &chain, &cfg));
    protos::WasmCodeDesc d;
    d.ParseFromString(testing::Desc(runtime));
    std::string code = testing::ContractCode(file);
    chain.Set("contract", "counter.code", code);
    d.set_digest(hash::DoubleSha256(code));
    chain.Set("contract", "counter.desc", d.SerializeAsString());
  }
  // One counter.increase in a fresh call context, sandbox and instance; the gas it used.
  Result<int64_t> Call() {
    auto sb = std::move(*mgr->NewStateSandbox({&chain, nullptr}));
    contract::ContextConfig cc;
    cc.state = sb.get();
    cc.module = "wasm";
    cc.contract_name = "counter";
    cc.resource_limits = contract::kMaxLimits;
    QC_ASSIGN_OR_RETURN(auto ctx, mgr->NewContext(cc));
    tier = LastServedTier();
    auto r = ctx->Invoke("increase", {{"key", "k"}});
    if (!r.ok()) return r.status();
    const int64_t gas = ctx->ResourceUsed().cpu;
    (void)ctx->Release();
    return gas;
  }

  qchain::testing::TempDir dir{"qvm-bench"};
  testing::MemChain chain;
  testing::OpenCore core;
  contract::ContractConfig cfg = testing::InterpConfig();
  std::unique_ptr<contract::Manager> mgr;
  int tier = -1;
};

void CountCalls(benchmark::State& state, CounterChain& c, int want_tier) {
  int64_t gas = 0;
  for (auto _ : state) {
    auto g = c.Call();
    if (!g.ok() || (want_tier >= 0 && c.tier != want_tier)) {
      state.SkipWithError(g.ok() ? "served by another tier" : g.status().message().c_str());
      break;
    }
    gas += *g;
  }
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["gas/s"] =
      benchmark::Counter(static_cast<double>(gas), benchmark::Counter::kIsRate);
}

// counter.increase through the contract manager on the interpreting driver, the code loaded
// once.
void BM_CounterCalls(benchmark::State& state) {
  CounterChain c(kDriverInterp);
  CountCalls(state, c, -1);
}
BENCHMARK(BM_CounterCalls)->Unit(benchmark::kMicrosecond);

// counter.increase of the Go-built contract (Go 1.19, about 1.6 MB), each call a fresh
// instance: the Go runtime starts anew in every call, beside the C counter's calls above.
// Arg 0: the interpreting driver; 1: the compiled driver (built before the loop).
void BM_GoCounterCalls(benchmark::State& state) {
  const std::string dir = std::string(QCHAIN_BINARY_DIR) + "/bcs/contract/qvm/testdata/";
  if (!std::filesystem::exists(dir + "gotest.wasm")) {
    state.SkipWithError("Go test contract not built (golang-1.19-go missing)");
    return;
  }
  CounterChain c(state.range(0) == 0 ? kDriverInterp : kDriverCompiled, "gotest", "go");
  if (auto g = c.Call(); !g.ok()) {
    state.SkipWithError(g.status().message().c_str());
    return;
  }
  CountCalls(state, c, -1);
}
BENCHMARK(BM_GoCounterCalls)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The C counter on the compiled driver, beside the Go contract's.
void BM_CompiledCounterCalls(benchmark::State& state) {
  CounterChain c(kDriverCompiled);
  if (auto g = c.Call(); !g.ok()) {
    state.SkipWithError(g.status().message().c_str());
    return;
  }
  CountCalls(state, c, -1);
}
BENCHMARK(BM_CompiledCounterCalls)->Unit(benchmark::kMicrosecond);

// The same calls on the tiered driver once it serves tier 0 (held there by a C compiler that
// always fails), 1 or 2.
void BM_TieredCounterCalls(benchmark::State& state) {
  const int tier = static_cast<int>(state.range(0));
  qchain::testing::TempDir bin("qvm-bench-bin");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  if (tier == 0) {
    qchain::testing::WriteFile(bin / "cc", "#!/bin/sh\nexit 1\n");
    ::chmod((bin / "cc").c_str(), 0755);
    ::setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  }
  {
    CounterChain c(kDriverTiered);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (c.Call().ok() && c.tier != tier && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CountCalls(state, c, tier);
  }
  ::setenv("PATH", old_path.c_str(), 1);
}
BENCHMARK(BM_TieredCounterCalls)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("tier")
    ->Unit(benchmark::kMicrosecond);

// From a new contract's first call, calls every millisecond until tier 1, then tier 2 serves.
void BM_TimeToTier(benchmark::State& state) {
  for (auto _ : state) {
    CounterChain c(kDriverTiered);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::minutes(3);
    double to1 = 0, to2 = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (!c.Call().ok()) break;
      const double t =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (c.tier >= 1 && to1 == 0) to1 = t;
      if (c.tier == 2) {
        to2 = t;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (to2 == 0) state.SkipWithError("tier 2 not reached");
    state.counters["s_to_tier1"] = to1;
    state.counters["s_to_tier2"] = to2;
  }
}
BENCHMARK(BM_TimeToTier)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A module of about 180 bytes a copy (2 MB for 11,200): `n` copies of a function with loops, branches, a branch table,
// memory loads and stores, globals, f64 arithmetic and a call of the copy before it; every copy
// exported, so the C compiler keeps them all.
std::vector<uint8_t> LargeModule(int n) {
  std::string wat = "(module (memory 1) (global $g (mut i32) (i32.const 0))\n";
  for (int i = 0; i < n; ++i) {
    const std::string f = "$f" + std::to_string(i);
    const std::string prev = i == 0 ? "" : "(drop (call $f" + std::to_string(i - 1) + " (i32.const 0)))";
    wat += "(func " + f + " (export \"f" + std::to_string(i) + R"wat(") (param $n i32) (result i32)
  (local $i i32) (local $s i32) (local $d f64)
  (block $out (loop $l
    (br_if $out (i32.ge_u (local.get $i) (local.get $n)))
    (i32.store (i32.and (i32.mul (local.get $i) (i32.const 4)) (i32.const 65532))
      (i32.xor (local.get $s) (i32.load offset=8 (i32.and (local.get $i) (i32.const 65520)))))
    (local.set $s (i32.add (local.get $s) (i32.rotl (local.get $i) (i32.const 7))))
    (local.set $d (f64.add (local.get $d) (f64.mul (f64.convert_i32_u (local.get $s)) (f64.const 0.5))))
    (block $a (block $b (block $c
      (br_table $a $b $c (i32.and (local.get $i) (i32.const 3))))
      (global.set $g (i32.add (global.get $g) (i32.const 1))))
      (local.set $s (i32.shr_u (local.get $s) (i32.const 1))))
    (if (i32.gt_s (local.get $s) (i32.const 1000)) (then (local.set $s (i32.rem_u (local.get $s) (i32.const 977)))))
    (local.set $i (i32.add (local.get $i) (i32.const 1)))
    (br $l)))
  )wat" + prev + R"wat(
  (i32.add (local.get $s) (i32.trunc_f64_u (f64.sqrt (local.get $d)))))
)wat";
  }
  return lorvic::testwat::Wat(wat + ")");
}

// The pipeline, translator and C compiler, at -O<level>, under the driver's default bounds
// (120 s of wall time and of CPU, 4 GiB of address space): the 11 KB events contract, and a
// module of 2 MB. "built" is 0 when the bounds stopped the build (the time is then the time to
// that refusal); the first failure's text goes to standard error.
void BM_Pipeline(benchmark::State& state) {
  static const std::vector<uint8_t> large = LargeModule(11200);
  const std::string events = testing::ContractCode("events");
  const std::string wasm =
      state.range(0) == 0 ? events : std::string(large.begin(), large.end());
  compile::Config cfg;
  cfg.wasm2c_path = compile::BuiltWasm2c();
  cfg.opt_level = state.range(1);
  qchain::testing::TempDir dir("qvm-bench-pipe");
  Status st;
  for (auto _ : state) {
    st = compile::CompileCode(cfg, wasm, dir / "code.so");
  }
  if (!st.ok()) std::fprintf(stderr, "BM_Pipeline: %s\n", st.ToString().substr(0, 300).c_str());
  state.counters["built"] = st.ok() ? 1 : 0;
  state.counters["wasm_KB"] = static_cast<double>(wasm.size()) / 1000;
}
BENCHMARK(BM_Pipeline)
    ->ArgsProduct({{0}, {0, 2}})
    ->ArgNames({"module", "O"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_Pipeline)
    ->ArgsProduct({{1}, {0, 2}})
    ->ArgNames({"module", "O"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1);

}  // namespace
}  // namespace qchain::qvm

BENCHMARK_MAIN();
