// The shared pool's parallel-for beside batches of work done ahead of need (as a catching-up
// node verifies the signatures of blocks it will play later): how long a parallel-for of short
// calls takes when those batches queue in the same lane as it (the old road) and when they
// queue behind it, beside the parallel-for alone on an idle pool, in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lib/workpool/workpool.h"

namespace {

using qchain::workpool::ParallelJob;
using Clock = std::chrono::steady_clock;

// Keeps a core busy for `d`.
void Spin(std::chrono::microseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

// The first argument: 0 the pool idle, 1 batches ahead in the same lane, 2 batches behind.
void BM_ParallelForBesideWorkAhead(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  constexpr int kFeeders = 3;
  std::atomic<bool> stop{false};
  std::vector<std::thread> feeders;
  if (mode != 0) {
    const auto lane = mode == 1 ? ParallelJob::Lane::kFirst : ParallelJob::Lane::kBehind;
    for (int f = 0; f < kFeeders; ++f) {
      feeders.emplace_back([&stop, lane] {
        while (!stop.load()) {
          ParallelJob batch(
              64, [](size_t) { Spin(std::chrono::microseconds(500)); }, SIZE_MAX, lane);
          batch.Wait();
        }
      });
    }
    // Every worker busy with the batches before the first timed call.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto _ : state) {
    qchain::workpool::ParallelFor(64, [](size_t) { Spin(std::chrono::microseconds(50)); });
  }
  stop.store(true);
  for (auto& t : feeders) t.join();
}
BENCHMARK(BM_ParallelForBesideWorkAhead)
    ->ArgName("ahead")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseRealTime()
    ->MinTime(0.3)
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
