// Logging costs: a call below the enabled level next to an empty call (no formatting happens:
// the format_calls counter stays 0), and lines per second of an enabled logfmt line written
// to a rotating log file, synchronously and through the asynchronous queues. And the API
// server's per-call share: a fresh logger for the call's log id and its access line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "lib/logs/logs.h"
#include "lib/testing/testing.h"
#include "logvane/format.h"
#include "logvane/logger.h"

namespace qchain {
namespace {

namespace lv = logvane;

std::atomic<int64_t> g_format_calls{0};

// Logfmt, counting each record it formats.
std::shared_ptr<const lv::Format> CountingLogfmt() {
  return lv::FormatFunc([](const lv::Record& r) {
    g_format_calls.fetch_add(1, std::memory_order_relaxed);
    return lv::LogfmtFormat()->FormatRecord(r);
  });
}

class NullWriter : public lv::Writer {
 public:
  lv::WriteResult Write(std::string_view d) override { return {d.size(), Status()}; }
};

// The same arguments as the log calls below, into a function that does nothing.
__attribute__((noinline)) void EmptyCall(const char* msg, const char* k1, int v1, const char* k2,
                                         const std::string& v2) {
  benchmark::DoNotOptimize(msg);
}

void BM_EmptyCall(benchmark::State& state) {
  std::string hash = "3f2a9c";
  for (auto _ : state) EmptyCall("confirm block finish", "height", 35, "hash", hash);
}
BENCHMARK(BM_EmptyCall);

void BM_CoreLoggerBelowLevel(benchmark::State& state) {
  auto log = lv::New("module", "bench");
  log->SetHandler(lv::StreamHandler(std::make_shared<NullWriter>(), CountingLogfmt()));
  log->SetLevelLimit(lv::Lvl::kInfo);
  std::string hash = "3f2a9c";
  g_format_calls = 0;
  for (auto _ : state) log->Debug("confirm block finish", "height", 35, "hash", hash);
  state.counters["format_calls"] = static_cast<double>(g_format_calls.load());
}
BENCHMARK(BM_CoreLoggerBelowLevel);

void BM_CoreLoggerEnabledToNull(benchmark::State& state) {
  auto log = lv::New("module", "bench");
  log->SetHandler(lv::StreamHandler(std::make_shared<NullWriter>(), CountingLogfmt()));
  std::string hash = "3f2a9c";
  g_format_calls = 0;
  for (auto _ : state) log->Info("confirm block finish", "height", 35, "hash", hash);
  state.counters["format_calls"] = benchmark::Counter(static_cast<double>(g_format_calls.load()) /
                                                      static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CoreLoggerEnabledToNull);

// A log handle over a fresh folder, removed with the handle.
struct BenchLog {
  BenchLog(bool async, const std::string& level) {
    logs::LogConf conf;
    conf.console = false;
    conf.async = async;
    conf.level = level;
    auto d = logs::OpenLog(conf, dir);
    if (d.ok()) driver = *d;
  }
  ~BenchLog() { driver.reset(); }
  qchain::testing::TempDir tmp{"qchain-logbench"};
  std::string dir = tmp.path();
  std::shared_ptr<logs::LogDriver> driver;
};

void BM_ModuleLoggerBelowLevel(benchmark::State& state) {
  logs::LogConf conf;
  conf.level = "info";
  BenchLog b(false, "info");
  auto log = logs::NewLoggerWith(b.driver, conf, "", "bench");
  std::string hash = "3f2a9c";
  for (auto _ : state) log->Debug("confirm block finish", "height", 35, "hash", hash);
}
BENCHMARK(BM_ModuleLoggerBelowLevel);

void FileLines(benchmark::State& state, bool async) {
  BenchLog b(async, "debug");
  auto& driver = b.driver;
  if (!driver) {
    state.SkipWithError("cannot open the log folder");
    return;
  }
  auto log = logs::NewLoggerWith(driver, logs::LogConf{}, "", "bench");
  log->SetCommField("chain", "qovar");
  std::string hash = "3f2a9c5be07d41aa";
  int64_t height = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    log->Info("confirm block finish", "height", ++height, "hash", hash, "txCount", 12);
  }
  (void)driver->Flush();  // every queued line written out
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  state.counters["lines_per_sec_written"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / secs);
}

void BM_LogfmtLineToFileSync(benchmark::State& state) { FileLines(state, false); }
BENCHMARK(BM_LogfmtLineToFileSync);

void BM_LogfmtLineToFileAsync(benchmark::State& state) { FileLines(state, true); }
BENCHMARK(BM_LogfmtLineToFileAsync);

// What the API interceptor logs per call, to a rotating file: a logger made for the call's log
// id, the two info fields the method sets, and the access line with its fourteen values.
void AccessLines(benchmark::State& state, const std::shared_ptr<logs::LogDriver>& driver) {
  logs::LogConf conf;
  conf.level = "info";
  const std::string log_id = "1798650000_4503599627370495";
  const std::string txid = std::string(64, 'a');
  for (auto _ : state) {
    std::shared_ptr<logs::LogFitter> log = logs::NewLoggerWith(driver, conf, log_id, "qchain");
    log->SetInfoField("bc_name", "qovar");
    log->SetInfoField("txid", txid);
    logvane::ValueList fields{"from",      "",           "client_ip",
                              "127.0.0.1", "rpc_method", "/pb.Qchain/PostTx"};
    fields.insert(fields.end(), {"status", 200, "err_code", 0, "err_msg", "success", "cost_time",
                                 "total: 1.234ms"});
    if (log->Enabled(logs::Lvl::kInfo)) log->Write(logs::Lvl::kInfo, "access", std::move(fields));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AccessLinePerCall(benchmark::State& state) {
  BenchLog b(false, "info");
  if (!b.driver) {
    state.SkipWithError("cannot open the log folder");
    return;
  }
  AccessLines(state, b.driver);
  (void)b.driver->Flush();
}
BENCHMARK(BM_AccessLinePerCall)->Repetitions(5);

// The same on 8 threads into one file, as the API server's calls write it: they share the
// file's buffer, its lock and its writes. The log lives for the process (the threads of a run
// would otherwise each open their own).
void BM_AccessLinePerCallShared(benchmark::State& state) {
  static BenchLog* shared = new BenchLog(false, "info");
  if (!shared->driver) {
    state.SkipWithError("cannot open the log folder");
    return;
  }
  AccessLines(state, shared->driver);
}
BENCHMARK(BM_AccessLinePerCallShared)->Threads(8)->UseRealTime()->Repetitions(5);

}  // namespace
}  // namespace qchain

BENCHMARK_MAIN();
