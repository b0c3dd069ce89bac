// State sandbox: point reads and writes per second, and building the read and write sets of a
// 1,000-key execution.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kernel/contract/sandbox/sandbox.h"

namespace {

using qchain::contract::SandboxConfig;
using qchain::contract::sandbox::MemQModel;
using qchain::contract::sandbox::QMCache;
using qchain::ledger::PureData;
using qchain::ledger::VersionedData;

// A model holding 100,000 keys of bucket "bench".
MemQModel* Model() {
  static MemQModel* m = [] {
    auto* mm = new MemQModel();
    for (int i = 0; i < 100000; ++i) {
      std::string k = "key" + std::to_string(i);
      (void)mm->Put(
          "bench", k,
          VersionedData{std::make_shared<PureData>(PureData{"bench", k, "value"}), "tx", i});
    }
    return mm;
  }();
  return m;
}

std::vector<std::string> Keys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("key" + std::to_string(i));
  return keys;
}

void BM_SandboxGet(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto keys = Keys(n);
  for (auto _ : state) {
    QMCache c(SandboxConfig{Model(), nullptr});
    for (const auto& k : keys) benchmark::DoNotOptimize(c.Get("bench", k));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SandboxGet)->Arg(1000);

void BM_SandboxPut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto keys = Keys(n);
  for (auto _ : state) {
    QMCache c(SandboxConfig{Model(), nullptr});
    for (const auto& k : keys) benchmark::DoNotOptimize(c.Put("bench", k, "new value"));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SandboxPut)->Arg(1000);

// An execution that read and wrote 1,000 keys: the cost of taking its read and write sets.
void BM_RWSet(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  QMCache c(SandboxConfig{Model(), nullptr});
  for (const auto& k : Keys(n)) (void)c.Put("bench", k, "new value");
  for (auto _ : state) {
    auto rw = c.GetRWSet();
    benchmark::DoNotOptimize(rw);
  }
  state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(BM_RWSet)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
