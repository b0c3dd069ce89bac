// Four validators of one "qpoa" chain with chained BFT (chain:1; chain:2 the same with "vdpos"
// and chained BFT), real node processes on loopback under signed transfers from 8 client
// threads (two on each node's API, each keeping 16 posts in flight), beside a one-node "single"
// chain of the same accounts and block period on the same machine: what four nodes and BFT cost.
// Each transfer is timed from its submission to the block that holds it on each node's trunk;
// when a node's trunk switches to another branch (a walk-back), what the dropped blocks held
// counts again only once a block of the new trunk holds it ("switched_blocks": the most blocks
// one node dropped).
// Reported: transfers per second confirmed on every node, the p50 and p99 of submission to
// confirmation on each node (and the worst node's), the time from the start of each block's period
// to the block on each node's trunk, and the CPU of all nodes per transfer. A node that does not
// hold every transfer a minute after the last post ends the watch: the rate is then what it held by
// then, "unconfirmed" says how many it lacked, and the missing ones count as confirmed at the
// give-up in the times (the nodes' logs are kept).
//
// The same binary is the client: `bft_bench --client grpc <port> <threads> <in> <out> <window>`.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/node_procs.h"
#include "bench/transfer_posts.h"
#include "bench/trunk_watch.h"
#include "lib/testing/testing.h"
#include "lib/utils/hex.h"
#include "service/pb/qchain.grpc.pb.h"
#include "test/engine/engine_fixture.h"

namespace {

using namespace qchain;  // NOLINT
using enginetest::NodeDir;
namespace fs = std::filesystem;

constexpr int kClientThreads = 8;
// Posts each client thread keeps in flight: one at a time, a thread waits out each post's
// round trip and bounds the rate well below what the nodes take.
constexpr int kWindow = 16;
constexpr int kAccounts = 256;
constexpr int kTxs = 64000;
// BFT_PERIOD_MS sets another block period for both chains, e.g. to see where the validators
// stop keeping up on a loaded machine.
const int kPeriodMs = [] {
  const char* p = std::getenv("BFT_PERIOD_MS");
  return p != nullptr && std::atoi(p) > 0 ? std::atoi(p) : 500;
}();
// The chains' "maxblocksize" in MB: a block the leader can make, send and have voted within a
// period. Larger blocks take more than a slot to be certified, and the next leader walks back
// over them. BFT_MAX_BLOCK_MB sets another.
const int kMaxBlockMb = [] {
  const char* p = std::getenv("BFT_MAX_BLOCK_MB");
  return p != nullptr && std::atoi(p) > 0 ? std::atoi(p) : 4;
}();
// The vdpos chain's first term starts this many ms after a multiple of the period (0 to the
// period's length less one): its block windows lie that far off the multiples of the period, at
// which each validator decides whether to produce. BFT_VDPOS_OFFSET_MS sets it; unset, the term
// starts at the instant the chain is made.
const int64_t kVdposOffsetMs = [] {
  const char* p = std::getenv("BFT_VDPOS_OFFSET_MS");
  return p != nullptr && std::atoi(p) >= 0 ? std::atoi(p) % kPeriodMs : -1;
}();
// BFT_REPETITIONS sets another number of repetitions, e.g. 1 to alternate two builds run by run.
const int kRepetitions = [] {
  const char* p = std::getenv("BFT_REPETITIONS");
  return p != nullptr && std::atoi(p) > 0 ? std::atoi(p) : 3;
}();
constexpr int kBlockNum = 4;
constexpr int64_t kWatchAfterPostsS = 60;
constexpr int kValidators = 4;
constexpr int64_t kAmount = 100;

enum Kind { kSingle = 0, kQpoa = 1, kVdpos = 2 };

// One chain's folder, made once per kind: a genesis paying kAccounts accounts kTxs outputs in
// turn, its validators' keys, and one signed transfer spending each output.
class Source {
 public:
  static Source& Get(Kind kind) {
    static Source* s[3] = {nullptr, nullptr, nullptr};
    if (s[kind] == nullptr) s[kind] = new Source(kind);
    return *s[kind];
  }
  bool ok() const { return ok_; }
  int nodes() const { return static_cast<int>(validators_.size()); }
  const std::string& root() const { return dir_.env().root_path; }
  const enginetest::Wallet& validator(int i) const { return validators_[i]; }
  std::vector<std::string> bodies, txids;

 private:
  explicit Source(Kind kind) {
    validators_.push_back(dir_.node());
    if (kind != kSingle) {
      for (int v = 1; v < kValidators; ++v) {
        validators_.push_back(dir_.NewWallet("validator" + std::to_string(v)));
      }
    }
    const bench::FundedAccounts funded = bench::FundAccounts(dir_, "bft", kAccounts, kTxs, kAmount);
    std::string consensus;
    if (kind == kSingle) {
      consensus = R"({"name":"single","config":{"miner":")" + dir_.node().addr + R"(","period":")" +
                  std::to_string(kPeriodMs) + R"(","version":"1"}})";
    } else if (kind == kVdpos) {
      // Its first term from now on, its windows of one period between proposers and terms.
      const std::string period = "\"" + std::to_string(kPeriodMs) + "\"";
      int64_t start_ns = bench::NowNs();
      if (kVdposOffsetMs >= 0) {
        const int64_t period_ns = kPeriodMs * 1000000LL;
        start_ns = (start_ns / period_ns + 1) * period_ns + kVdposOffsetMs * 1000000LL;
      }
      consensus = R"({"name":"vdpos","config":{"version":"1","proposer_num":")" +
                  std::to_string(kValidators) + R"(","period":)" + period +
                  R"(,"alternate_interval":)" + period + R"(,"term_interval":)" + period +
                  R"(,"block_num":")" + std::to_string(kBlockNum) + R"(","timestamp":")" +
                  std::to_string(start_ns) +
                  R"(","vote_unit_price":"1","init_proposer":{"1":[)" + ValidatorList() +
                  R"(]},"bft_config":{}}})";
    } else {
      consensus = R"({"name":"qpoa","config":{"period":)" + std::to_string(kPeriodMs) +
                  R"(,"block_num":)" + std::to_string(kBlockNum) +
                  R"(,"init_proposer":{"address":[)" + ValidatorList() +
                  R"(]},"version":"1","bft_config":{}}})";
    }
    const std::string genesis =
        R"({"version":"1","crypto":"default","maxblocksize":")" + std::to_string(kMaxBlockMb) +
        R"(","award":"1000",)"
        R"("award_decay":{"height_gap":0,"ratio":1},"predistribution":[)" +
        funded.predistribution + R"(],"genesis_consensus":)" + consensus + "}";
    if (!dir_.CreateChain("qovar", genesis).ok()) return;
    std::vector<pb::TxStatus> posts;
    const bool good = bench::SignTransfers(dir_, funded, bench::GenesisTxId(dir_, "qovar"), kTxs,
                                           kAmount, "b", kClientThreads, &posts);
    bodies.resize(kTxs);
    txids.resize(kTxs);
    for (int i = 0; i < kTxs && good; ++i) {
      txids[i] = posts[i].txid();
      bodies[i] = posts[i].SerializeAsString();
    }
    dir_.Write("engine.yaml", "rootChain: qovar\n");
    dir_.Write("log.yaml",
               "module: qchain\nfilename: qchain\nfmt: logfmt\nlevel: info\nconsole: false\n"
               "async: false\n");
    ok_ = good;
  }

  std::string ValidatorList() const {
    std::string list;
    for (const auto& v : validators_) list += (list.empty() ? "\"" : ",\"") + v.addr + "\"";
    return list;
  }

  NodeDir dir_;
  std::vector<enginetest::Wallet> validators_;
  bool ok_ = false;
};

struct Outcome {
  double confirmed_s = 0, nodes_cpu_s = 0, tx_per_s = 0;
  int unconfirmed = 0;
  int switched_blocks = 0;  // the most blocks one node's trunk dropped while watched
  std::vector<double> p50_ms, p99_ms, slot_p50_ms, slot_p99_ms;
  std::string error;
};

// The nodes' output and log files of a failed run, copied out of its folder: the folder kept.
std::string KeepLogs(const std::string& run, int n) {
  const std::string kept = run + ".kept";
  std::error_code ec;
  for (int i = 0; i < n; ++i) {
    const std::string node = "/node" + std::to_string(i);
    fs::create_directories(kept + node, ec);
    fs::copy(run + node + ".out", kept + node + ".out", ec);
    fs::copy(run + node + "/logs", kept + node + "/logs", fs::copy_options::recursive, ec);
  }
  return kept;
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

// One run: copies of the source chain served by fresh node processes, each with its own
// validator key and the others as static peers; every transfer posted by kClientThreads
// client processes of one thread, spread over the nodes; each node watched until it holds
// every transfer.
Outcome RunOnce(Source& src) {
  Outcome o;
  const int n = src.nodes();
  testing::TempDir run("bft");
  std::vector<std::string> roots;
  std::vector<int> rpc, p2p;
  for (int i = 0; i < n; ++i) {
    roots.push_back(run.path() + "/node" + std::to_string(i));
    rpc.push_back(testing::FreePort());
    p2p.push_back(testing::FreePort());
  }
  for (int i = 0; i < n; ++i) {
    const std::string& root = roots[i];
    fs::copy(src.root(), root, fs::copy_options::recursive);
    const enginetest::Wallet& v = src.validator(i);
    testing::WriteFile(root + "/data/keys/address", v.addr);
    testing::WriteFile(root + "/data/keys/private.key", v.priv_json);
    testing::WriteFile(root + "/data/keys/public.key", v.pub_json);
    auto write = [&](const std::string& f, const std::string& text) {
      testing::WriteFile(root + "/conf/" + f, text);
    };
    write("env.yaml", "rootPath: " + root + "\n");
    write("server.yaml", "rpcPort: " + std::to_string(rpc[i]) +
                             "\nmetricPort: " + std::to_string(testing::FreePort()) +
                             "\ngwPort: " + std::to_string(testing::FreePort()) +
                             "\nenableMetric: true\nenableTls: false\nenableEndorser: false\n"
                             "enableEvent: true\n");
    std::string peers;
    for (int j = 0; j < n; ++j) {
      if (j == i) continue;
      peers += (peers.empty() ? "\"" : ", \"") + std::string("127.0.0.1:") +
               std::to_string(p2p[j]) + "\"";
    }
    write("network.yaml", "module: p2pv1\naddress: /ip4/127.0.0.1/tcp/" + std::to_string(p2p[i]) +
                              "\nisTls: false\ntimeout: 3\n" +
                              (n > 1 ? "staticNodes:\n  qovar: [" + peers + "]\n" : ""));
  }
  const std::string bin = bench::SelfDir();
  std::vector<pid_t> nodes;
  for (int i = 0; i < n; ++i) {
    nodes.push_back(bench::Spawn(
        {bin + "/../cmd/qchain/qchain", "startup", "--conf", roots[i] + "/conf/env.yaml"},
        run.path() + "/node" + std::to_string(i) + ".out", roots[i]));
  }
  auto stop_all = [&] {
    for (pid_t p : nodes) bench::Stop(p);
  };
  if (std::any_of(nodes.begin(), nodes.end(), [](pid_t p) { return p <= 0; })) {
    o.error = "a node could not be started";
    stop_all();
    return o;
  }
  // Blocks of thousands of transfers are larger than gRPC's default message limit.
  grpc::ChannelArguments big;
  big.SetMaxReceiveMessageSize(-1);
  big.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::vector<std::unique_ptr<pb::Qchain::Stub>> stubs;
  for (int i = 0; i < n; ++i) {
    stubs.push_back(pb::Qchain::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(rpc[i]), grpc::InsecureChannelCredentials(), big)));
  }
  auto block_at = [&](int i, int64_t h, pb::Block* b) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    pb::BlockHeight req;
    req.set_bcname("qovar");
    req.set_height(h);
    return stubs[i]->GetBlockByHeight(&ctx, req, b).ok() && b->header().error() == pb::SUCCESS &&
           b->has_block() && b->block().height() == h;
  };
  // Every node answers and the chain runs: with BFT the first blocks wait for the validators
  // to find one another.
  bool up = true;
  for (int i = 0; i < n && up; ++i) {
    up = false;
    for (int k = 0; k < 1200 && !up; ++k) {
      pb::Block b;
      up = block_at(i, n > 1 ? 2 : 0, &b);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!up) {
    o.error =
        "a node did not answer or the chain did not start; logs kept in " + KeepLogs(run.path(), n);
    stop_all();
    return o;
  }

  std::vector<std::string> in(kClientThreads), out(kClientThreads);
  for (int c = 0; c < kClientThreads; ++c) {
    std::vector<std::string> recs;
    for (int i = c; i < kTxs; i += kClientThreads) recs.push_back(src.bodies[i]);
    in[c] = run.path() + "/in" + std::to_string(c);
    out[c] = run.path() + "/out" + std::to_string(c);
    bench::WriteRecords(in[c], recs);
  }
  std::unordered_map<std::string, int> index;
  for (int i = 0; i < kTxs; ++i) index[src.txids[i]] = i;
  std::vector<std::unique_ptr<bench::TrunkWatch>> seen(n);
  std::vector<double> cpu0(n);
  for (int i = 0; i < n; ++i) cpu0[i] = bench::ProcCpu(nodes[i]);
  // Once the posts are in, each node has kWatchAfterPostsS seconds to hold all of them: a node
  // that does not reports what it confirmed by then.
  std::atomic<int64_t> give_up_ns{INT64_MAX};
  // Blocks made before the posts count neither for transfers nor for periods.
  for (int i = 0; i < n; ++i) {
    int64_t h = 1;
    for (pb::Block b; block_at(i, h, &b);) ++h;
    seen[i] = std::make_unique<bench::TrunkWatch>(h - 1, kTxs);
  }
  // BFT_BLOCKS=<file> appends each block each node's watch reads: the node, the height, the
  // proposer, the block's timestamp and the instant read in ms of Unix time, its transactions.
  const char* blocks_file = std::getenv("BFT_BLOCKS");
  std::vector<std::string> block_lines(n);
  std::vector<std::thread> watchers;
  for (int i = 0; i < n; ++i) {
    watchers.emplace_back([&, i] {
      bench::TrunkWatch& s = *seen[i];
      while (s.count < kTxs && bench::NowNs() < give_up_ns.load()) {
        pb::Block b;
        if (!block_at(i, s.Next(), &b)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        const int64_t now = bench::NowNs();
        const int64_t ts_ms = b.block().timestamp() / 1000000;
        std::vector<int> holds;
        for (const auto& tx : b.block().transactions()) {
          auto it = index.find(tx.txid());
          if (it != index.end()) holds.push_back(it->second);
        }
        s.Take(b.block().blockid(), b.block().pre_hash(), holds, now,
               static_cast<double>(now / 1000000 - ts_ms / kPeriodMs * kPeriodMs));
        if (blocks_file != nullptr) {
          block_lines[i] += std::to_string(i) + " " + std::to_string(b.block().height()) + " " +
                            b.block().proposer().substr(0, 6) + " " + std::to_string(ts_ms) +
                            " " + std::to_string(now / 1000000) + " " +
                            std::to_string(b.block().tx_count()) + "\n";
        }
      }
    });
  }
  std::vector<pid_t> clients;
  for (int c = 0; c < kClientThreads; ++c) {
    clients.push_back(
        bench::Spawn({bin + "/bft_bench", "--client", "grpc", std::to_string(rpc[c % n]), "1",
                      in[c], out[c], std::to_string(kWindow)},
                     "", ""));
  }
  for (pid_t c : clients) {
    if (c > 0) waitpid(c, nullptr, 0);
  }
  give_up_ns = bench::NowNs() + kWatchAfterPostsS * 1000000000LL;
  for (auto& w : watchers) w.join();
  if (blocks_file != nullptr) {
    std::ofstream f(blocks_file, std::ios::app);
    for (const std::string& l : block_lines) f << l;
  }
  for (int i = 0; i < n; ++i) o.nodes_cpu_s += bench::ProcCpu(nodes[i]) - cpu0[i];
  stop_all();

  const bench::ClientTimes times = bench::ReadClientTimes(out, kTxs);
  const std::vector<int64_t>& sent = times.sent;
  const int failed = times.failed;
  if (failed > 0) {
    o.error = std::to_string(failed) + " posts failed; logs kept in " + KeepLogs(run.path(), n);
    return o;
  }
  // The rate is what the slowest node held from the first submission to its last confirmation;
  // a transfer a node never held counts as confirmed at the give-up.
  const int64_t first = *std::min_element(sent.begin(), sent.end());
  const int64_t give_up = give_up_ns.load();
  o.tx_per_s = 1e300;
  for (const auto& w : seen) {
    const bench::TrunkWatch& s = *w;
    o.unconfirmed = std::max(o.unconfirmed, kTxs - s.count);
    const int64_t end = s.count == kTxs ? s.last : give_up;
    o.confirmed_s = std::max(o.confirmed_s, (end - first) / 1e9);
    o.tx_per_s = std::min(o.tx_per_s, s.count / std::max((end - first) / 1e9, 1e-9));
    std::vector<double> lat(kTxs);
    for (int i = 0; i < kTxs; ++i) {
      lat[i] = ((s.confirmed[i] != 0 ? s.confirmed[i] : give_up) - sent[i]) / 1e6;
    }
    o.p50_ms.push_back(Quantile(lat, 0.5));
    o.p99_ms.push_back(Quantile(lat, 0.99));
    o.slot_p50_ms.push_back(Quantile(s.SlotMs(), 0.5));
    o.slot_p99_ms.push_back(Quantile(s.SlotMs(), 0.99));
    o.switched_blocks = std::max(o.switched_blocks, s.switches);
  }
  if (o.unconfirmed > 0 || std::getenv("BFT_KEEP_LOGS") != nullptr) {
    const std::string kept = KeepLogs(run.path(), n);
    // The ids of the transfers each node never held, to be found in its log.
    for (int i = 0; i < n; ++i) {
      std::ofstream missing(kept + "/node" + std::to_string(i) + ".unconfirmed");
      for (int t = 0; t < kTxs; ++t) {
        if (seen[i]->confirmed[t] == 0) missing << utils::HexEncode(src.txids[t]) << "\n";
      }
    }
    std::fprintf(stderr, "logs kept in %s\n", kept.c_str());
  }
  return o;
}

void BM_Validators8ClientThreads(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  Source& src = Source::Get(kind);
  if (!src.ok()) {
    state.SkipWithError("the source chain could not be made");
    return;
  }
  Outcome o;
  for (auto _ : state) {
    o = RunOnce(src);
    if (!o.error.empty()) {
      state.SkipWithError(o.error.c_str());
      return;
    }
    state.SetIterationTime(o.confirmed_s);
  }
  state.counters["tx/s"] = o.tx_per_s;
  state.counters["unconfirmed"] = o.unconfirmed;
  state.counters["switched_blocks"] = o.switched_blocks;
  state.counters["nodes"] = src.nodes();
  state.counters["period_ms"] = kPeriodMs;
  state.counters["max_block_mb"] = kMaxBlockMb;
  if (kind == kVdpos && kVdposOffsetMs >= 0) state.counters["vdpos_offset_ms"] = kVdposOffsetMs;
  state.counters["p50_ms"] = *std::max_element(o.p50_ms.begin(), o.p50_ms.end());
  state.counters["p99_ms"] = *std::max_element(o.p99_ms.begin(), o.p99_ms.end());
  state.counters["slot_to_confirmed_p50_ms"] =
      *std::max_element(o.slot_p50_ms.begin(), o.slot_p50_ms.end());
  for (size_t i = 0; i < o.p99_ms.size(); ++i) {
    const std::string node = "_node" + std::to_string(i);
    state.counters["p99_ms" + node] = o.p99_ms[i];
    state.counters["slot_to_confirmed_p50_ms" + node] = o.slot_p50_ms[i];
    state.counters["slot_to_confirmed_p99_ms" + node] = o.slot_p99_ms[i];
  }
  state.counters["nodes_cpu_us/tx"] = o.nodes_cpu_s * 1e6 / kTxs;
}
BENCHMARK(BM_Validators8ClientThreads)
    ->ArgName("chain")
    ->Arg(kSingle)
    ->Arg(kQpoa)
    ->Arg(kVdpos)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--client") == 0) {
    return qchain::bench::PostClientMain(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
