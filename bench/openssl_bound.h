// OpenSSL's own figures, the bounds signature benchmarks are set beside in the same run: its
// verification over a key it holds ready, and the rate of its `openssl speed` command.
#pragma once

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qchain::bench {

// Times OpenSSL verifying `sig` over `digest` with `pkey`, through one context set up before
// the loop, and sets "verify/s".
inline void OpensslVerifyLoop(benchmark::State& state, EVP_PKEY* pkey, const std::string& sig,
                              const std::string& digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                        reinterpret_cast<const unsigned char*>(digest.data()), digest.size()));
  }
  EVP_PKEY_CTX_free(ctx);
  state.counters["verify/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

// Runs `openssl speed ecdsap256` once per iteration, on one core or as state.range(0)
// processes (-multi), and sets "verify/s" to the last run's verifications per second (0 when
// the command is missing). -elapsed divides by wall-clock time, as our figures do: by default
// the command divides by its own CPU time, which on a loaded machine overstates what it
// achieves per second.
inline void OpensslSpeedVerify(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  double verify = 0;
  for (auto _ : state) {
    std::string cmd = "openssl speed -elapsed -seconds 1 ";
    if (procs > 1) cmd += "-multi " + std::to_string(procs) + " ";
    cmd += "ecdsap256 2>/dev/null";
    verify = 0;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, p) != nullptr) {
        const std::string l(line);
        if (l.find("256 bits ecdsa (nistp256)") == std::string::npos) continue;
        // "... sign/s verify/s"; with -multi the summary line comes last.
        const size_t end = l.find_last_not_of(" \n");
        const size_t start = l.find_last_of(' ', end);
        verify = std::atof(l.substr(start + 1, end - start).c_str());
      }
      pclose(p);
    }
  }
  state.counters["verify/s"] = verify;
}

// OpensslSpeedVerify's rows: one core and 8 processes, one run a repetition, five repetitions.
inline void OpensslSpeedVerifyRows(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(8)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
}

}  // namespace qchain::bench
