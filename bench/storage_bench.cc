// Batch writes and full scans through the key-value interface against raw LevelDB with
// the same store options, in the same run; prints the interface's overhead ratio from the
// medians of the repetitions, with their spread. The store gets a 16 MB budget (8 MB block
// cache, 4 MB write buffer) and the scanned data set is several times that, on disk too (the
// values do not compress), so scans read table files rather than the memtable or the cache;
// the scan reports the size of the table files as "table_MiB".
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench/engine_store.h"
#include "bench/raw_leveldb.h"
#include "lib/storage/storage.h"
#include "lib/testing/testing.h"

namespace {

namespace kvdb = qchain::storage::kvdb;

constexpr int kBatchEntries = 100;
constexpr int kScanEntries = 400000;  // ~46 MB of keys and values
constexpr int64_t kBudgetMb = 16;
constexpr size_t kValueSize = 100;

std::string Key(int64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "k%015lld", static_cast<long long>(i));
  return buf;
}

// Pseudo-random bytes, a different window per key, so that snappy cannot shrink the tables.
std::string_view Value(int64_t i) {
  static const std::string kPool = [] {
    std::string p(kValueSize * 65536, 0);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (char& c : p) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 56);
    }
    return p;
  }();
  const size_t at = static_cast<size_t>(i * 9973) % (kPool.size() - kValueSize);
  return std::string_view(kPool).substr(at, kValueSize);
}

// Bytes of the table files under `dir`.
int64_t TableBytes(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.path().extension() == ".ldb" || e.path().extension() == ".sst")
      n += static_cast<int64_t>(e.file_size(ec));
  }
  return n;
}

// Our engine, opened as the ledger opens it.
struct Ours {
  qchain::testing::TempDir tmp{"qchain_bench"};
  std::string dir = tmp.path();
  std::unique_ptr<kvdb::Database> db;
  Ours() {
    auto r = qchain::bench::OpenEngineStore(dir + "/db", kBudgetMb);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.status().ToString().c_str());
      std::abort();
    }
    db = std::move(r).value();
  }
  ~Ours() { db.reset(); }
  void WriteBatch(int64_t first) {
    auto b = db->NewBatch();
    for (int i = 0; i < kBatchEntries; ++i) (void)b->Put(Key(first + i), Value(first + i));
    if (!b->Write().ok()) std::abort();
  }
  int64_t Scan() {
    int64_t bytes = 0;
    auto it = db->NewIteratorWithPrefix("");
    while (it->Next()) bytes += static_cast<int64_t>(it->Key().size() + it->Value().size());
    return bytes;
  }
};

// Raw LevelDB with the options our engine uses for the same budget, without paranoid checks.
struct Raw {
  qchain::testing::TempDir tmp{"qchain_bench"};
  std::string dir = tmp.path();
  qchain::bench::RawLevelDB raw{dir + "/db", kBudgetMb, /*paranoid_checks=*/false};
  void WriteBatch(int64_t first) {
    leveldb::WriteBatch b;
    for (int i = 0; i < kBatchEntries; ++i) {
      const std::string_view v = Value(first + i);
      b.Put(Key(first + i), leveldb::Slice(v.data(), v.size()));
    }
    if (!raw.db->Write(leveldb::WriteOptions(), &b).ok()) std::abort();
  }
  int64_t Scan() {
    int64_t bytes = 0;
    std::unique_ptr<leveldb::Iterator> it(raw.db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      bytes += static_cast<int64_t>(it->key().size() + it->value().size());
    }
    return bytes;
  }
};

template <typename Store>
void BM_BatchWrite(benchmark::State& state) {
  Store s;
  int64_t next = 0;
  for (auto _ : state) {
    s.WriteBatch(next);
    next += kBatchEntries;
  }
  state.SetItemsProcessed(next);
}

template <typename Store>
void BM_FullScan(benchmark::State& state) {
  Store s;
  for (int64_t i = 0; i < kScanEntries; i += kBatchEntries) s.WriteBatch(i);
  int64_t bytes = 0;
  for (auto _ : state) bytes += s.Scan();
  state.counters["table_MiB"] = static_cast<double>(TableBytes(s.dir)) / (1 << 20);
  state.SetItemsProcessed(state.iterations() * kScanEntries);
  state.SetBytesProcessed(bytes);
}

// Repeated and, by default, interleaved at random so that a busy machine slows both
// sides alike; the ratio uses the medians.
BENCHMARK(BM_BatchWrite<Ours>)->Name("BatchWrite/ours")->MinTime(0.3)->Repetitions(7);
BENCHMARK(BM_BatchWrite<Raw>)->Name("BatchWrite/raw")->MinTime(0.3)->Repetitions(7);
BENCHMARK(BM_FullScan<Ours>)->Name("FullScan/ours")->MinTime(0.3)->Repetitions(7);
BENCHMARK(BM_FullScan<Raw>)->Name("FullScan/raw")->MinTime(0.3)->Repetitions(7);

// Collects the real time per iteration of every repetition while printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
        ns_per_op_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* name : {"BatchWrite", "FullScan"}) {
      auto ours = ns_per_op_.find(std::string(name) + "/ours");
      auto raw = ns_per_op_.find(std::string(name) + "/raw");
      if (ours == ns_per_op_.end() || raw == ns_per_op_.end()) continue;
      const Spread o = Of(ours->second), w = Of(raw->second);
      if (w.median <= 0) continue;
      const double ratio = o.median / w.median;
      std::printf(
          "%s overhead ratio (interface / raw LevelDB, medians of %zu): %.3f (%+.1f%%); "
          "ours %.0f-%.0f, raw %.0f-%.0f (min-max)\n",
          name, ours->second.size(), ratio, (ratio - 1) * 100, o.min, o.max, w.min, w.max);
    }
  }

 private:
  struct Spread {
    double median = 0, min = 0, max = 0;
  };
  static Spread Of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
  }
  std::map<std::string, std::vector<double>> ns_per_op_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);  // a later flag on the command line wins
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
