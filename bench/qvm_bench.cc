// WebAssembly contracts on the interpreter: counter calls per second through the contract
// manager with the gas they burn per second, beside the interpreter's raw instruction rate on a
// loop, without gas checks and with the contract gas table.
#include <benchmark/benchmark.h>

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

// counter.increase through the contract manager: a fresh call context, sandbox and instance per
// call, the code loaded once.
void BM_CounterCalls(benchmark::State& state) {
  qchain::testing::TempDir dir("qvm-bench");
  testing::MemChain chain;
  testing::OpenCore core;
  contract::ContractConfig cfg = testing::InterpConfig();
  auto mgr = std::move(*contract::testing::NewManager(dir.path(), "qc", &core, &chain, &cfg));
  chain.Set("contract", "counter.desc", testing::CDesc());
  {
    protos::WasmCodeDesc d;
    d.ParseFromString(testing::CDesc());
    std::string code = testing::ContractCode("counter");
    chain.Set("contract", "counter.code", code);
    d.set_digest(hash::DoubleSha256(code));
    chain.Set("contract", "counter.desc", d.SerializeAsString());
  }
  int64_t gas = 0;
  for (auto _ : state) {
    auto sb = std::move(*mgr->NewStateSandbox({&chain, nullptr}));
    contract::ContextConfig cc;
    cc.state = sb.get();
    cc.module = "wasm";
    cc.contract_name = "counter";
    cc.resource_limits = contract::kMaxLimits;
    auto ctx = std::move(*mgr->NewContext(cc));
    auto r = ctx->Invoke("increase", {{"key", "k"}});
    if (!r.ok()) {
      state.SkipWithError(r.status().message().c_str());
      break;
    }
    gas += ctx->ResourceUsed().cpu;
    (void)ctx->Release();
  }
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["gas/s"] =
      benchmark::Counter(static_cast<double>(gas), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CounterCalls)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qchain::qvm

BENCHMARK_MAIN();
