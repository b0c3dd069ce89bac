// A node end to end over its API: a real node process, and 8 client processes posting signed
// transfers of many accounts (funded in its genesis, so that no coin selection is needed) over
// gRPC or the HTTP/JSON gateway, each transfer timed from its submission to the block that
// confirms it (as the node's event stream reports the block). Beside the P-256 verification
// rate of OpenSSL on 8 threads in the same run, which bounds what admission can reach.
// Reported: transfers confirmed per second, sustained and over the whole run, and admitted
// per second, the p50 and p99 of submission to confirmation (over all transfers), the node's
// CPU per transfer and of it its HTTP front's threads' (named "gateway..."; the first of its
// waiting threads runs as "serv-run" and is not counted), the clients' CPU
// per transfer (a client bound shows there), and the node's resident memory per transfer: its
// peak, what it kept at the end over what it held before the posts, and what it grew by per
// transfer in the second half of the run (past the warm-up of its bounded caches).
//
// Each client process posts over 4 connections; over gRPC each keeps 8 posts in flight (a
// client that waits for each answer before sending the next measures its own round trips), all
// driven by one thread as an asynchronous client would; over the gateway the clients keep as
// many connections as it takes from one address, a thread each.
//
// The sustained confirmed rate is taken over whole block periods while the load is on: of the
// blocks B1..Bm that confirm the run's transfers, arriving at t1..tm, it is the transfers of
// B2..B(m-1) over t(m-1) - t1. B1 holds what came before the first cut (a part period) and Bm
// what came after the last admission but one cut, so neither has a whole period behind it.
// The whole-run rate, transfers over the time from the first submission to the last
// confirmation, also counts the wait from the last admission to the next cut, so it moves in
// steps of up to a period whatever was admitted.
//
// The same binary is the client:
// `e2e_bench --client <grpc|gw> <port> <threads> <in> <out> <window>` posts the length-prefixed
// requests of <in> and writes each one's submission time to <out>.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <httplib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/node_procs.h"
#include "bench/openssl_bound.h"
#include "bench/p256_fixture.h"
#include "bench/runs.h"
#include "bench/transfer_posts.h"
#include "lib/testing/testing.h"
#include "service/common/convert.h"
#include "service/common/record_json.h"
#include "lib/utils/hex.h"
#include "service/pb/event.grpc.pb.h"
#include "service/pb/qchain.grpc.pb.h"
#include "service/rpc/gateway.h"
#include "test/engine/engine_fixture.h"

namespace {

using namespace qchain;  // NOLINT
using enginetest::NodeDir;
using bench::NowNs;
using bench::ProcCpu;
using bench::ProcStatus;
using bench::SelfDir;
using bench::Spawn;
using bench::Stop;
using bench::WriteRecords;
namespace fs = std::filesystem;

constexpr int kClients = 8;
constexpr int kClientConns = 4;
constexpr int kAccounts = 256;
int EnvCount(const char* name, int fallback) {
  const char* n = std::getenv(name);
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : fallback;
}
// Posts each client connection keeps in flight over gRPC; E2E_WINDOW sets another count (1:
// each connection's thread waits for every answer before its next post).
const int kWindow = EnvCount("E2E_WINDOW", 8);
// The ':'-separated programs named by the environment variable `name`, else `fallback`.
std::vector<std::string> ProgramsFrom(const char* name, const std::string& fallback) {
  std::vector<std::string> programs;
  if (const char* list = std::getenv(name)) {
    std::istringstream in(list);
    for (std::string p; std::getline(in, p, ':');) {
      if (!p.empty()) programs.push_back(p);
    }
  }
  if (programs.empty()) programs.push_back(fallback);
  return programs;
}
// Enough transfers that the run spans many block periods. A run ends at the first block cut
// after its last admission, so its time is quantised by the period: at 30k transfers a second
// 192,000 took 3-4 periods, and the wait for the last cut moved the rate by up to a quarter;
// 480,000 span about 8. E2E_TXS sets another count, E2E_REPS another count of runs.
const int kTxs = EnvCount("E2E_TXS", 480000);
constexpr int kPeriodMs = 2000;
constexpr int64_t kAmount = 100;

// The chain's folder, made once: a genesis paying kAccounts accounts kTxs outputs in turn, and
// one signed transfer spending each output, as PostTx requests and as gateway bodies.
class Source {
 public:
  static Source& Get() {
    static Source* s = new Source();
    return *s;
  }
  bool ok() const { return ok_; }
  const std::string& root() const { return dir_.env().root_path; }
  std::vector<std::string> grpc_bodies, gw_bodies, txids;

 private:
  Source() {
    const bench::FundedAccounts funded =
        bench::FundAccounts(dir_, "e2e", kAccounts, kTxs, kAmount);
    const std::string genesis =
        R"({"version":"1","crypto":"default","maxblocksize":"128","award":"1000",)"
        R"("award_decay":{"height_gap":0,"ratio":1},"predistribution":[)" +
        funded.predistribution + R"(],"genesis_consensus":{"name":"single","config":{"miner":")" +
        dir_.node().addr + R"(","period":")" + std::to_string(kPeriodMs) +
        R"(","version":"1"}}})";
    if (!dir_.CreateChain("qovar", genesis).ok()) return;
    std::vector<pb::TxStatus> posts;
    bool good = bench::SignTransfers(dir_, funded, bench::GenesisTxId(dir_, "qovar"), kTxs,
                                     kAmount, "e", kClients, &posts);
    grpc_bodies.resize(kTxs);
    gw_bodies.resize(kTxs);
    txids.resize(kTxs);
    for (int i = 0; i < kTxs && good; ++i) {
      txids[i] = posts[i].txid();
      grpc_bodies[i] = posts[i].SerializeAsString();
      auto json = service::ToGatewayJson(posts[i]);
      good = json.ok();
      if (good) gw_bodies[i] = std::move(*json);
    }
    dir_.Write("engine.yaml", "rootChain: qovar\n");
    dir_.Write("log.yaml",
               "module: qchain\nfilename: qchain\nfmt: logfmt\nlevel: info\nconsole: false\n"
               "async: false\n");
    ok_ = good;
  }

  NodeDir dir_;
  bool ok_ = false;
};

struct Outcome {
  double confirmed_s = 0, admitted_s = 0, p50_ms = 0, p99_ms = 0;
  double sustained_tx_s = 0;  // 0: fewer than three blocks held the run's transfers
  int blocks = 0;  // blocks that held the run's transfers
  double node_cpu_s = 0, client_cpu_s = 0;
  double gateway_cpu_s = 0;  // of the node's threads named "gateway..." (the HTTP front's)
  int64_t peak_rss = 0, rss_before = 0, rss_after = 0, threads = 0;
  double growth_per_tx = 0;
  int program = 0;  // which of the E2E_QCHAIN programs served the run
  int client_program = 0;  // which of the E2E_CLIENT programs posted
  std::string error;
};

// One run: a copy of the source chain served by a fresh node process, every transfer posted
// by kClients client processes, then watched until its block is on the trunk.
Outcome RunOnce(Source& src, bool gw, int window) {
  Outcome o;
  testing::TempDir run("e2e");
  const std::string root = run.path() + "/node";
  fs::copy(src.root(), root, fs::copy_options::recursive);
  const int rpc = testing::FreePort(), gwp = testing::FreePort(), p2p = testing::FreePort();
  auto write = [&](const std::string& f, const std::string& text) {
    testing::WriteFile(root + "/conf/" + f, text);
  };
  write("env.yaml", "rootPath: " + root + "\n");
  write("server.yaml", "rpcPort: " + std::to_string(rpc) + "\nmetricPort: " +
                           std::to_string(testing::FreePort()) + "\ngwPort: " +
                           std::to_string(gwp) +
                           "\nenableMetric: true\nenableTls: false\nenableEndorser: false\n"
                           "enableEvent: true\n");
  write("network.yaml", "module: p2pv1\naddress: /ip4/127.0.0.1/tcp/" + std::to_string(p2p) +
                            "\nisTls: false\n");
  // E2E_POOL sets the node's pool capacity, small enough to fill, to try the clients' resend.
  if (const int pool = EnvCount("E2E_POOL", 0); pool > 0) {
    write("ledger.yaml", "kvEngineType: leveldb\nstorageType: single\nmempoolTxLimit: " +
                             std::to_string(pool) + "\n");
  }
  const std::string bin = SelfDir();
  // E2E_NODE_WRAP runs the node under a command, e.g. "perf record -g -o /tmp/node.perf --";
  // its figures are then read from the command's child.
  std::vector<std::string> cmd;
  if (const char* wrap = std::getenv("E2E_NODE_WRAP")) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;) cmd.push_back(w);
  }
  const bool wrapped = !cmd.empty();
  // E2E_QCHAIN names another node program, e.g. an earlier build to compare with, or several
  // separated by ':' that the runs take in turn (old:new runs alternate pairs in one window).
  const std::vector<std::string> programs =
      ProgramsFrom("E2E_QCHAIN", bin + "/../cmd/qchain/qchain");
  // E2E_CLIENT names the client program the same way (another build of this benchmark), so
  // that old and new clients alternate in one window against the same node.
  const std::vector<std::string> client_programs = ProgramsFrom("E2E_CLIENT", bin + "/e2e_bench");
  static int runs = 0;
  o.program = runs % static_cast<int>(programs.size());
  o.client_program = runs % static_cast<int>(client_programs.size());
  ++runs;
  cmd.push_back(programs[o.program]);
  for (const char* a : {"startup", "--conf"}) cmd.push_back(a);
  cmd.push_back(root + "/conf/env.yaml");
  const pid_t outer = Spawn(cmd, run.path() + "/node.out", root);
  pid_t node = outer;
  if (outer <= 0) {
    o.error = "the node could not be started";
    return o;
  }
  // Blocks of tens of thousands of transfers are larger than gRPC's default message limit.
  grpc::ChannelArguments big;
  big.SetMaxReceiveMessageSize(-1);
  auto stub = pb::Qchain::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(rpc), grpc::InsecureChannelCredentials(), big));
  auto block_at = [&](int64_t h, pb::Block* b) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    pb::BlockHeight req;
    req.set_bcname("qovar");
    req.set_height(h);
    return stub->GetBlockByHeight(&ctx, req, b).ok() && b->header().error() == pb::SUCCESS &&
           b->has_block() && b->block().height() == h;
  };
  bool up = false;
  for (int i = 0; i < 1200 && !up; ++i) {
    pb::Block b;
    up = block_at(0, &b);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Both servers answer: the gateway is started beside the gRPC server.
  for (int i = 0; i < 600 && up; ++i) {
    httplib::Client c("127.0.0.1", gwp);
    if (c.Get("/")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    o.error = "the node did not answer";
    Stop(outer);
    return o;
  }
  if (wrapped) {
    std::ifstream kids("/proc/" + std::to_string(outer) + "/task/" + std::to_string(outer) +
                       "/children");
    kids >> node;
  }

  std::vector<std::string> in(kClients), out(kClients);
  for (int c = 0; c < kClients; ++c) {
    std::vector<std::string> recs;
    for (int i = c; i < kTxs; i += kClients) recs.push_back(gw ? src.gw_bodies[i] : src.grpc_bodies[i]);
    in[c] = run.path() + "/in" + std::to_string(c);
    out[c] = run.path() + "/out" + std::to_string(c);
    WriteRecords(in[c], recs);
  }
  std::unordered_map<std::string, int> index;
  // By the hexadecimal ids the event stream gives.
  for (int i = 0; i < kTxs; ++i) index[utils::HexEncode(src.txids[i])] = i;
  std::vector<int64_t> confirmed(kTxs, 0);

  o.rss_before = ProcStatus(node, "VmRSS:");
  const double cpu0 = ProcCpu(node);
  const double gw_cpu0 = bench::ThreadsCpu(node, "gateway");
  std::atomic<bool> watching{true};
  std::atomic<int> seen{0};
  std::atomic<int64_t> last_confirm{0};
  // Each block that confirmed the run's transfers: when it arrived and how many it held.
  std::vector<std::pair<int64_t, int>> arrivals;
  // The node's resident size once half the transfers are confirmed: what it gains after that
  // is its growth per transfer past warm-up.
  int half_seen = 0;
  int64_t rss_half = 0;
  // The trunk's blocks as the node's event stream hands them over, each with its
  // transactions' ids alone: the watcher neither polls nor has whole blocks encoded, so the
  // node's figures are the posts'.
  auto events = pb::EventService::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(rpc), grpc::InsecureChannelCredentials(), big));
  std::mutex live_mu;
  grpc::ClientContext* live = nullptr;  // the watcher's open stream, under live_mu
  std::thread watcher([&] {
    int64_t h = 1;
    const auto give_up = std::chrono::system_clock::now() + std::chrono::seconds(300);
    while (watching && seen < kTxs && std::chrono::system_clock::now() < give_up) {
      grpc::ClientContext ctx;
      ctx.set_deadline(give_up);
      {
        std::lock_guard<std::mutex> l(live_mu);
        if (!watching) break;
        live = &ctx;
      }
      pb::BlockFilter filter;
      filter.set_bcname("qovar");
      filter.mutable_range()->set_start(std::to_string(h));
      filter.set_exclude_tx_event(true);
      pb::SubscribeRequest sub;
      sub.set_type(pb::BLOCK);
      sub.set_filter(filter.SerializeAsString());
      std::unique_ptr<grpc::ClientReader<pb::Event>> stream = events->Subscribe(&ctx, sub);
      pb::Event ev;
      pb::FilteredBlock b;
      while (seen < kTxs && stream->Read(&ev) && b.ParseFromString(ev.payload()) &&
             b.block_height() == h) {
        const int64_t now = NowNs();
        int held = 0;
        for (const auto& tx : b.txs()) {
          auto it = index.find(tx.txid());
          if (it == index.end() || confirmed[it->second] != 0) continue;
          confirmed[it->second] = now;
          ++held;
        }
        seen += held;
        if (held > 0) arrivals.emplace_back(now, held);
        if (half_seen == 0 && seen >= kTxs / 2) {
          half_seen = seen;
          rss_half = ProcStatus(node, "VmRSS:");
        }
        last_confirm = now;
        ++h;
      }
      {
        std::lock_guard<std::mutex> l(live_mu);
        live = nullptr;
      }
      ctx.TryCancel();
      (void)stream->Finish();
      // A stream that ended early is opened again from the next height.
      if (seen < kTxs) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Over gRPC each client connection keeps `window` posts in flight. A gateway
  // connection carries one request at a time: the clients open as many as the gateway takes
  // from one address, shared out among them, each posting one at a time.
  const int gw_conns = std::min<int>(kClientConns * window,
                                     static_cast<int>(rpc::GatewayOptions{}.max_conns_per_client) /
                                         kClients);
  std::vector<pid_t> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(Spawn({client_programs[o.client_program], "--client", gw ? "gw" : "grpc",
                             std::to_string(gw ? gwp : rpc),
                             std::to_string(gw ? gw_conns : kClientConns), in[c], out[c],
                             std::to_string(gw ? 1 : window)},
                            "", ""));
  }
  for (pid_t c : clients) {
    if (c > 0) waitpid(c, nullptr, 0);
  }
  // Once the posts are in, a run whose confirmations stop for ten periods has failed.
  for (int last = -1, idle_ms = 0; seen < kTxs && idle_ms < 10 * kPeriodMs; idle_ms += 100) {
    if (seen != last) idle_ms = 0;
    last = seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  {
    std::lock_guard<std::mutex> l(live_mu);
    watching = false;
    if (live != nullptr) live->TryCancel();
  }
  watcher.join();
  o.node_cpu_s = ProcCpu(node) - cpu0;
  o.gateway_cpu_s = bench::ThreadsCpu(node, "gateway") - gw_cpu0;
  o.peak_rss = ProcStatus(node, "VmHWM:");
  o.rss_after = ProcStatus(node, "VmRSS:");
  o.threads = ProcStatus(node, "Threads:");
  o.growth_per_tx = half_seen > 0 && half_seen < kTxs
                        ? static_cast<double>(o.rss_after - rss_half) / (kTxs - half_seen)
                        : 0;
  Stop(outer);

  const bench::ClientTimes times = bench::ReadClientTimes(out, kTxs);
  const std::vector<int64_t>& sent = times.sent;
  const int failed = times.failed;
  o.client_cpu_s = times.cpu_s;
  if (failed > 0 || seen < kTxs) {
    o.error = std::to_string(failed) + " posts failed, " + std::to_string(kTxs - seen) +
              " transfers not confirmed; see " + run.path();
    return o;
  }
  const int64_t first = *std::min_element(sent.begin(), sent.end());
  const int64_t last_sent = *std::max_element(sent.begin(), sent.end());
  std::vector<double> lat(kTxs);
  for (int i = 0; i < kTxs; ++i) lat[i] = (confirmed[i] - sent[i]) / 1e6;
  std::sort(lat.begin(), lat.end());
  o.p50_ms = lat[kTxs / 2];
  o.p99_ms = lat[static_cast<size_t>(kTxs * 0.99)];
  o.confirmed_s = (last_confirm - first) / 1e9;
  o.blocks = static_cast<int>(arrivals.size());
  if (arrivals.size() >= 3) {
    int64_t inner = 0;
    for (size_t i = 1; i + 1 < arrivals.size(); ++i) inner += arrivals[i].second;
    const int64_t span = arrivals[arrivals.size() - 2].first - arrivals[0].first;
    if (span > 0) o.sustained_tx_s = static_cast<double>(inner) * 1e9 / span;
  }
  o.admitted_s = std::max<int64_t>(last_sent - first, 1) / 1e9;
  return o;
}

void BM_EndToEnd8Clients(benchmark::State& state) {
  const bool gw = state.range(0) != 0;
  const int window = static_cast<int>(state.range(1));
  Source& src = Source::Get();
  if (!src.ok()) {
    state.SkipWithError("the source chain could not be made");
    return;
  }
  Outcome o;
  for (auto _ : state) {
    o = RunOnce(src, gw, window);
    if (!o.error.empty()) {
      state.SkipWithError(o.error.c_str());
      return;
    }
    state.SetIterationTime(o.confirmed_s);
  }
  state.counters["sustained_tx/s"] = o.sustained_tx_s;
  state.counters["run_tx/s"] = kTxs / o.confirmed_s;
  state.counters["blocks"] = o.blocks;
  state.counters["admitted_tx/s"] = kTxs / o.admitted_s;
  state.counters["p50_ms"] = o.p50_ms;
  state.counters["p99_ms"] = o.p99_ms;
  state.counters["period_ms"] = kPeriodMs;
  state.counters["node_cpu_us/tx"] = o.node_cpu_s * 1e6 / kTxs;
  state.counters["gateway_cpu_us/tx"] = o.gateway_cpu_s * 1e6 / kTxs;
  state.counters["client_cpu_us/tx"] = o.client_cpu_s * 1e6 / kTxs;
  state.counters["peak_rss_B/tx"] = static_cast<double>(o.peak_rss) / kTxs;
  state.counters["kept_rss_B/tx"] = static_cast<double>(o.rss_after - o.rss_before) / kTxs;
  state.counters["late_rss_B/tx"] = o.growth_per_tx;
  state.counters["node_threads"] = static_cast<double>(o.threads);
  state.counters["program"] = o.program;
  state.counters["client_program"] = o.client_program;
}
BENCHMARK(BM_EndToEnd8Clients)
    ->ArgNames({"gateway", "window"})
    ->Args({0, kWindow})
    ->Args({1, kWindow})
    ->Iterations(1)
    ->Repetitions(EnvCount("E2E_REPS", 3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The bound: OpenSSL's own P-256 verification of one signature over a key it holds ready.
void BM_P256VerifyBound(benchmark::State& state) {
  static const qchain::bench::P256Fixture* f = new qchain::bench::P256Fixture(
      "e2e benchmark key seed 0123456789", "e2e benchmark message", false);
  qchain::bench::OpensslVerifyLoop(state, f->pkey, f->sig, f->digest);
}
BENCHMARK(BM_P256VerifyBound)->Threads(8)->UseRealTime()->MinTime(0.2)->Repetitions(5);

// `openssl speed -multi 8 ecdsap256`, the 8-process bound.
void BM_OpenSSLSpeedVerify(benchmark::State& state) { qchain::bench::OpensslSpeedVerify(state); }
BENCHMARK(BM_OpenSSLSpeedVerify)->Arg(8)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--client") == 0) return bench::PostClientMain(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
