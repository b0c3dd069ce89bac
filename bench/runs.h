// Registration settings several benchmarks share.
#pragma once

#include <benchmark/benchmark.h>

namespace qchain::bench {

// One iteration a repetition, five repetitions, the time the benchmark sets itself, in
// milliseconds: for benchmarks whose iteration is a whole timed run.
inline void ManualRuns(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace qchain::bench
