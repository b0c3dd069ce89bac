// Block synchronisation over loopback: blocks per second while a fresh node catches up a chain
// of blocks full of signed transfers from three peers (headers by plurality, every transfer
// downloaded by index, each block verified, confirmed and played), beside the P-256
// verification rate of OpenSSL measured in the same run, which bounds how fast the catching-up
// node can check the transfers' signatures.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bcs/network/p2pv1/server.h"
#include "bench/openssl_bound.h"
#include "bench/p256_fixture.h"
#include "bench/peak_rss.h"
#include "bench/runs.h"
#include "kernel/engines/qovaros/chain.h"
#include "kernel/engines/qovaros/miner/sync.h"
#include "kernel/permission/acl/utils/sign.h"
#include "lib/metrics/metrics.h"
#include "lib/testing/testing.h"
#include "test/engine/engine_fixture.h"
#include "test/engine/source_chain.h"

namespace {

using namespace qchain;  // NOLINT
using enginetest::NodeDir;
using enginetest::Running;
using enginetest::RunNode;
using enginetest::WriteNet;
namespace fs = std::filesystem;

constexpr int kThreads = 8;

using qchain::testing::FreePort;
constexpr int64_t kAmount = 100;

std::string GenesisOf(NodeDir& d, int txs, int kind, int accounts) {
  return enginetest::SourceGenesis(d, txs, kind, kAmount, accounts);
}

// The process's CPU seconds so far, every thread's.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Where the catching-up node's confirming thread spends its time: the seconds its steps
// observed in the call-method histogram, recorded by every node of the process (only the
// follower syncs while it catches up): the sync's ("sync", step) series and the ledger's steps
// of its confirmation ("miner", step).
struct SyncSteps {
  static constexpr std::pair<const char*, const char*> kSteps[] = {
      {"sync", "VerifyBlock"},
      {"sync", "CheckMinerMatch"},
      {"sync", "ConfirmBlock"},
      {"sync", "PlayAndRepost"},
      {"sync", "ConProcessConfirmBlock"},
      {"sync", "batchConfirmBlock"},
      {"sync", "getBlockByHeight"},
      {"miner", "beforeSave"},
      {"miner", "saveBlock"},
      {"miner", "checktx"},
      {"miner", "saveTx"},
      {"miner", "batchWrite"}};
  double seconds[std::size(kSteps)] = {};
  static SyncSteps Now() {
    SyncSteps out;
    for (size_t k = 0; k < std::size(kSteps); ++k) {
      out.seconds[k] = metrics::CallMethodHistogram()
                           .WithLabelValues({kSteps[k].first, kSteps[k].second})
                           .Collect()
                           .histogram.sample_sum;
    }
    return out;
  }
  SyncSteps operator-(const SyncSteps& o) const {
    SyncSteps d;
    for (size_t k = 0; k < std::size(kSteps); ++k) d.seconds[k] = seconds[k] - o.seconds[k];
    return d;
  }
  SyncSteps& operator+=(const SyncSteps& o) {
    for (size_t k = 0; k < std::size(kSteps); ++k) seconds[k] += o.seconds[k];
    return *this;
  }
};

// A chain of `blocks` blocks of `txs` transfers each, written once per shape (source_chain.h).
class Source {
 public:
  static Source& Get(int blocks, int txs, int kind, int accounts) {
    static std::map<std::tuple<int, int, int, int>, std::unique_ptr<Source>> made;
    auto& s = made[{blocks, txs, kind, accounts}];
    if (!s) s.reset(new Source(blocks, txs, kind, accounts));
    return *s;
  }
  std::string ChainDir() const { return dir_.chain_dir("qovar"); }
  const enginetest::SourceChain& chain() const { return chain_; }
  // The process's peak resident memory while the chain was written.
  int64_t peak_rss() const { return peak_rss_; }

 private:
  Source(int blocks, int txs, int kind, int accounts)
      : rss_reset_((qchain::bench::ResetPeakRss(), 0)),
        chain_(dir_, blocks, txs, kind, kAmount, kThreads, "", accounts),
        peak_rss_(qchain::bench::PeakRssBytes()) {}

  int rss_reset_;  // the peak lowered first
  NodeDir dir_;
  enginetest::SourceChain chain_;
  int64_t peak_rss_;
};

// The third argument: 1 checks a pulled block's id and signature once (at its header), 0 again
// at confirmation and in the consensus, as before. The fourth: the consensus kind (GenesisOf).
// The fifth: how many accounts the transfers come from, each paying itself (one: every
// transfer of the chain from one account, the worst case for the play's locks).
void BM_CatchUpFromThreePeers(benchmark::State& state) {
  const int blocks = static_cast<int>(state.range(0));
  const int txs = static_cast<int>(state.range(1));
  const int kind = static_cast<int>(state.range(3));
  const int accounts = static_cast<int>(state.range(4));
  qovaros::miner::BlockSync::SetVerifyOnce(state.range(2) != 0);
  p2pv1::EnsureRegistered();
  Source& src = Source::Get(blocks, txs, kind, accounts);
  if (!src.chain().ok()) {
    state.SkipWithError(("the source chain could not be written: " + src.chain().why()).c_str());
    return;
  }
  state.counters["source_s"] = src.chain().seconds();
  state.counters["source_peak_rss_MB"] = static_cast<double>(src.peak_rss()) / (1 << 20);
  // Under "vdpos": how many of the elected candidates proposed blocks of the chain.
  if (kind == 1) state.counters["candidates_proposing"] = src.chain().candidates_proposing();
  int64_t peak_growth = 0;
  double cpu_s = 0, wall_s = 0;
  SyncSteps steps;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<NodeDir>> dirs;
    std::vector<int> ports;
    for (int i = 0; i < 4; ++i) {
      dirs.push_back(std::make_unique<NodeDir>());
      dirs.back()->WriteKeys(dirs.back()->NewWallet("bench" + std::to_string(i)));
      ports.push_back(FreePort());
    }
    for (int i = 0; i < 4; ++i) {
      if (!dirs[i]->CreateChain("qovar", GenesisOf(*dirs[i], txs, kind, accounts)).ok()) {
        std::abort();
      }
    }
    std::vector<std::unique_ptr<Running>> peers;
    for (int i = 0; i < 3; ++i) {
      enginetest::CopyChainDir(src.ChainDir(), dirs[i]->chain_dir("qovar"));
      WriteNet(*dirs[i], ports[i], {});
      peers.push_back(RunNode(*dirs[i]));
    }
    WriteNet(*dirs[3], ports[3], {ports[0], ports[1], ports[2]});
    // The source chain was played in this process, which remembers the signatures it found
    // valid (and so did the last run): a fresh node catching up has seen none of them.
    acl::ForgetPassedSignatures();
    qchain::bench::ResetPeakRss();
    const int64_t rss_before = qchain::bench::RssBytes();
    const SyncSteps steps_before = SyncSteps::Now();
    state.ResumeTiming();
    const double cpu_before = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto follower = RunNode(*dirs[3]);
    auto* cc = (*follower->engine->Get("qovar"))->Context();
    while (cc->ledger->GetMeta()->trunk_height() < src.chain().height()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu_s += ProcessCpuSeconds() - cpu_before;
    wall_s += took;
    state.SetIterationTime(took);
    state.PauseTiming();
    steps += SyncSteps::Now() - steps_before;
    peak_growth = std::max(peak_growth, qchain::bench::PeakRssBytes() - rss_before);
    follower.reset();
    peers.clear();
    dirs.clear();
    state.ResumeTiming();
  }
  qovaros::miner::BlockSync::SetVerifyOnce(true);
  state.counters["block/s"] = benchmark::Counter(
      static_cast<double>(src.chain().height()) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["tx/s"] = benchmark::Counter(
      static_cast<double>(blocks) * txs * state.iterations(), benchmark::Counter::kIsRate);
  // The process's resident memory grown while the follower caught up (the peers serve from
  // the same process), per transfer caught up.
  state.counters["peak_rss_B/tx"] = static_cast<double>(peak_growth) / (blocks * txs);
  // The process's CPU while the follower caught up, the peers' serving included: per transfer,
  // and in cores (a catch-up that uses few cores waits on its confirming thread; one held to
  // the cores a loaded machine leaves it is bound by its CPU per transfer).
  state.counters["cpu_us/tx"] =
      cpu_s * 1e6 / (static_cast<double>(blocks) * txs * static_cast<double>(state.iterations()));
  state.counters["cores"] = wall_s > 0 ? cpu_s / wall_s : 0;
  // The confirming thread's milliseconds per block: the ledger's check left for it, the
  // consensus's, the ledger's confirmation (its write), the state's play and the consensus's
  // confirmation; and the waits for headers and for a block's transactions (and their checks
  // ahead) to come in, which the steps of a pull leave over.
  const double per_block = 1e3 / (static_cast<double>(src.chain().height()) * state.iterations());
  const double* sec = steps.seconds;
  state.counters["check_ms/block"] = (sec[0] + sec[1]) * per_block;
  state.counters["confirm_ms/block"] = sec[2] * per_block;
  state.counters["play_ms/block"] = (sec[3] + sec[4]) * per_block;
  state.counters["confirm_place_ms/block"] = sec[7] * per_block;
  state.counters["confirm_header_ms/block"] = sec[8] * per_block;
  state.counters["confirm_checks_ms/block"] = sec[9] * per_block;
  state.counters["confirm_txs_ms/block"] = sec[10] * per_block;
  state.counters["confirm_write_ms/block"] = sec[11] * per_block;
  state.counters["wait_ms/block"] =
      (sec[5] + sec[6] - sec[0] - sec[1] - sec[2] - sec[3] - sec[4]) * per_block;
}
// Small blocks (the cost per block) and blocks of 1,000 transfers (the cost per transfer), those
// from kAccounts accounts and from one.
constexpr int kAccounts = 256;
BENCHMARK(BM_CatchUpFromThreePeers)
    ->ArgNames({"blocks", "txs", "verify_once", "vdpos", "accounts"})
    ->Args({100, 100, 0, 0, 1})
    ->Args({100, 100, 1, 0, 1})
    ->Args({100, 100, 1, 1, 1})
    ->Args({30, 1000, 0, 0, 1})
    ->Args({30, 1000, 1, 0, 1})
    ->Args({30, 1000, 1, 0, kAccounts})
    ->Apply(qchain::bench::ManualRuns);
// Long chains, each a million transfers: 1,000 blocks of 1,000 (from kAccounts accounts and
// from one), and 10,000 blocks of 100 under "single" and under "vdpos" (21 proposers, a new
// term every 210 blocks), three runs each.
BENCHMARK(BM_CatchUpFromThreePeers)
    ->ArgNames({"blocks", "txs", "verify_once", "vdpos", "accounts"})
    ->Args({1000, 1000, 1, 0, kAccounts})
    ->Args({1000, 1000, 1, 0, 1})
    ->Args({10000, 100, 1, 0, 1})
    ->Args({10000, 100, 1, 1, 1})
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The bound: OpenSSL's own P-256 verification of one signature over a key it holds ready.
void BM_P256VerifyBound(benchmark::State& state) {
  static const qchain::bench::P256Fixture* f =
      new qchain::bench::P256Fixture("sync benchmark key seed", "sync benchmark message", false);
  qchain::bench::OpensslVerifyLoop(state, f->pkey, f->sig, f->digest);
}
BENCHMARK(BM_P256VerifyBound)
    ->Threads(1)
    ->Threads(kThreads)
    ->UseRealTime()
    ->MinTime(0.2)
    ->Repetitions(5);

// The bound at the thread count the catching-up node checks and plays with (its shared
// workers, one per core): `openssl speed -multi` with as many processes.
void BM_OpenSSLSpeedVerify(benchmark::State& state) { qchain::bench::OpensslSpeedVerify(state); }
BENCHMARK(BM_OpenSSLSpeedVerify)
    ->Arg(std::max(1u, std::thread::hardware_concurrency()))
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The process hosts four nodes and the writer of their source chain, allocating through the
// node's allocator (bench/sync.cmake). Built without it, two glibc malloc arenas, as the node
// keeps then (unless MALLOC_ARENA_MAX names another number).
int main(int argc, char** argv) {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
