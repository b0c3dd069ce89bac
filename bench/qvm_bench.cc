// WebAssembly contracts on the interpreter: counter calls per second through the contract
// manager with the gas they burn per second, beside the interpreter's raw instruction rate on a
// loop, without gas checks and with the contract gas table; the same calls on the tiered driver
// at each tier, and the time a new contract takes to reach tiers 1 and 2.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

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

// The tree's translator for the compiled tiers, found on the search path.
void Wasm2cOnPath() {
  const std::string dir = std::string(QCHAIN_BINARY_DIR) + "/cmd/qchain";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  if (path.find(dir) == std::string::npos) ::setenv("PATH", (dir + ":" + path).c_str(), 1);
}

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
// Arg 0: the interpreting driver; 1: the compiled driver (built before the loop; only with
// QCHAIN_GO_COMPILED=1, as its C compilation takes about 9 GB).
void BM_GoCounterCalls(benchmark::State& state) {
  const std::string dir = std::string(QCHAIN_BINARY_DIR) + "/bcs/contract/qvm/testdata/";
  if (!std::filesystem::exists(dir + "gotest.wasm")) {
    state.SkipWithError("Go test contract not built (golang-1.19-go missing)");
    return;
  }
  const char* compiled = std::getenv("QCHAIN_GO_COMPILED");
  if (state.range(0) == 1 && (compiled == nullptr || std::string(compiled) != "1")) {
    state.SkipWithError("the compiled build takes cc about 9 GB: set QCHAIN_GO_COMPILED=1");
    return;
  }
  Wasm2cOnPath();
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
  Wasm2cOnPath();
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
  Wasm2cOnPath();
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
  Wasm2cOnPath();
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

}  // namespace
}  // namespace qchain::qvm

BENCHMARK_MAIN();
