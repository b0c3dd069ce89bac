// Interpreter speed: instructions per second on a recursive fib, a memory-copy loop and an
// arithmetic loop, with and without gas checks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "lorvic/exec/vm.h"

namespace qchain::lorvic {
namespace {

// fib(n) recursive; copy(n bytes) from page 0 to page 1; sum(n) of n..1 in i64.
const uint8_t kBenchModule[] = {
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x0b, 0x02, 0x60, 0x01, 0x7f, 0x01, 0x7f,
    0x60, 0x01, 0x7f, 0x01, 0x7e, 0x03, 0x04, 0x03, 0x00, 0x00, 0x01, 0x05, 0x03, 0x01, 0x00, 0x02,
    0x07, 0x14, 0x03, 0x03, 0x66, 0x69, 0x62, 0x00, 0x00, 0x04, 0x63, 0x6f, 0x70, 0x79, 0x00, 0x01,
    0x03, 0x73, 0x75, 0x6d, 0x00, 0x02, 0x0a, 0x65, 0x03, 0x1c, 0x00, 0x20, 0x00, 0x41, 0x02, 0x49,
    0x04, 0x7f, 0x20, 0x00, 0x05, 0x20, 0x00, 0x41, 0x01, 0x6b, 0x10, 0x00, 0x20, 0x00, 0x41, 0x02,
    0x6b, 0x10, 0x00, 0x6a, 0x0b, 0x0b, 0x2b, 0x01, 0x01, 0x7f, 0x02, 0x40, 0x03, 0x40, 0x20, 0x01,
    0x20, 0x00, 0x4f, 0x0d, 0x01, 0x20, 0x01, 0x41, 0x80, 0x80, 0x04, 0x6a, 0x20, 0x01, 0x28, 0x02,
    0x00, 0x36, 0x02, 0x00, 0x20, 0x01, 0x41, 0x04, 0x6a, 0x21, 0x01, 0x0c, 0x00, 0x0b, 0x0b, 0x20,
    0x01, 0x0b, 0x1a, 0x01, 0x01, 0x7e, 0x03, 0x40, 0x20, 0x01, 0x20, 0x00, 0xad, 0x7c, 0x21, 0x01,
    0x20, 0x00, 0x41, 0x01, 0x6b, 0x22, 0x00, 0x0d, 0x00, 0x0b, 0x20, 0x01, 0x0b};

class FlatPrices : public disasm::GasMapper {
 public:
  std::pair<int64_t, bool> MapGas(std::string_view name) const override {
    return {1, name != "lorvic.checkGas"};
  }
};

struct Env {
  std::unique_ptr<wasm::Module> module;
  std::unique_ptr<exec::VM> vm;
};

Env Make(bool gas) {
  Env e;
  wasm::internal::readpos::BytesReader r({kBenchModule, sizeof kBenchModule});
  e.module = std::move(*wasm::LoadModule(r, {}));
  std::vector<exec::VMOption> opts;
  if (gas) {
    opts.push_back(exec::WithGasMapper(std::make_shared<FlatPrices>()));
    opts.push_back(exec::WithGasLimit(INT64_MAX));
  }
  e.vm = std::move(*exec::VM::NewVM(e.module.get(), opts));
  e.vm->RecoverPanic = true;
  return e;
}

// Every instruction is priced 1 with gas on, so GasUsed counts the instructions executed;
// the checks themselves are not counted.
void Run(benchmark::State& state, int fn, uint64_t arg, bool gas) {
  Env e = Make(gas);
  Env counter = Make(true);
  (void)counter.vm->ExecCode(fn, {arg});
  int64_t per_run = counter.vm->GasUsed;
  for (auto _ : state) {
    auto r = e.vm->ExecCode(fn, {arg});
    benchmark::DoNotOptimize(r);
  }
  state.counters["instr/s"] = benchmark::Counter(static_cast<double>(per_run) * state.iterations(),
                                                 benchmark::Counter::kIsRate);
}

void BM_Fib(benchmark::State& s) { Run(s, 0, 20, s.range(0)); }
void BM_MemCopy(benchmark::State& s) { Run(s, 1, 65536, s.range(0)); }
void BM_SumLoop(benchmark::State& s) { Run(s, 2, 100000, s.range(0)); }
BENCHMARK(BM_Fib)->Arg(0)->Arg(1)->ArgName("gas");
BENCHMARK(BM_MemCopy)->Arg(0)->Arg(1)->ArgName("gas");
BENCHMARK(BM_SumLoop)->Arg(0)->Arg(1)->ArgName("gas");

}  // namespace
}  // namespace qchain::lorvic

BENCHMARK_MAIN();
