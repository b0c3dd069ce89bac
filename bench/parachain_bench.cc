// Parallel chains on one running node ("single" consensus, blocks every kPeriodMs): how long a
// member takes from the confirmation of the root-chain block holding "createChain" to the new
// chain's first block, beside the root chain's measured block interval; and root-chain blocks
// per second with 0 and with 20 parallel chains loaded and mining beside it. One run each: the
// first waits for the task worker's start delay.
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "kernel/engines/qovaros/asyncworker/asyncworker.h"
#include "test/engine/engine_fixture.h"

namespace {

using namespace qchain;  // NOLINT
using Clock = std::chrono::steady_clock;
using enginetest::NodeDir;

constexpr int64_t kQuota = 1000000;
constexpr int kPeriodMs = 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A node with its root chain, running.
struct Node {
  NodeDir dir;
  std::string genesis = dir.Genesis(kQuota, "", 1, "1", kPeriodMs);
  std::shared_ptr<qovaros::common::Engine> engine;
  std::shared_ptr<qovaros::common::Chain> root;
  std::thread run;

  // `chains` more chains are made in the node's directory, loaded once the engine runs.
  explicit Node(int chains = 0) {
    if (!dir.CreateChain("qovar", genesis).ok()) std::abort();
    for (int i = 0; i < chains; ++i) {
      if (!dir.CreateChain("p" + std::to_string(i), genesis).ok()) std::abort();
    }
    engine = *dir.NewEngine();
    root = *engine->Get("qovar");
    run = std::thread([this] { (void)engine->Run(); });
    for (int i = 0; i < chains; ++i) {
      if (!engine->LoadChain("p" + std::to_string(i)).ok()) std::abort();
    }
  }
  ~Node() {
    engine->Exit();
    run.join();
  }
  int64_t Height(const std::string& name) {
    auto c = engine->Get(name);
    if (!c.ok()) return -1;
    auto use = (*c)->Use();
    return use.ok() ? (*c)->Context()->ledger->GetMeta()->trunk_height() : -1;
  }
};

void BM_CreateChainToFirstBlock(benchmark::State& state) {
  for (auto _ : state) {
    Node node;
    // The worker subscribes after its start delay, at the tip it then finds.
    const int64_t h0 = node.Height("qovar");
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(qovaros::asyncworker::kStartDelay);
    const double interval = Seconds(Clock::now() - w0) / double(node.Height("qovar") - h0);
    // Its cursor is stored once it has walked a block.
    while (!node.root->Context()
                ->state->GetLDB()
                ->Get(qovaros::asyncworker::kFinishTablePrefix)
                .ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    protos::InvokeRequest r;
    r.set_module_name("qkernel");
    r.set_contract_name("$parachain");
    r.set_method_name("createChain");
    (*r.mutable_args())["name"] = "para1";
    (*r.mutable_args())["data"] = node.genesis;
    (*r.mutable_args())["group"] = nlohmann::json{
        {"name", "para1"},
        {"admin", {node.dir.alice().addr}},
        {"identities",
         {node.dir.node().addr}}}.dump();
    auto ctx = enginetest::Ctx();
    auto pre = node.root->PreExec(ctx.get(), {r}, node.dir.alice().addr, {});
    if (!pre.ok()) std::abort();
    const std::string root_tx =
        (*node.root->Context()->ledger->QueryBlockByHeight(0))->transactions(0).txid();
    const int64_t fee = std::max<int64_t>(pre->gas_used(), 1);
    auto tx = node.dir.Transfer(node.dir.alice(), root_tx, 0, kQuota,
                                {{pre->gas_used() > 0 ? "$" : node.dir.node().addr, fee},
                                 {node.dir.alice().addr, kQuota - fee}},
                                "c", &*pre);
    if (!node.root->SubmitTx(ctx.get(), tx).ok()) std::abort();
    while (!node.root->Context()->ledger->QueryTransaction(tx->txid()).ok()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto t0 = Clock::now();
    while (node.Height("para1") < 1) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.SetIterationTime(Seconds(Clock::now() - t0));
    state.counters["root_block_interval_ms"] = interval * 1e3;
    state.counters["period_ms"] = kPeriodMs;
  }
}
BENCHMARK(BM_CreateChainToFirstBlock)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Root-chain blocks mined in 5 s with state.range(0) parallel chains mining beside it.
void BM_RootBlocksWithParallelChains(benchmark::State& state) {
  const int chains = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Node node(chains);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<int64_t> start;
    for (int i = 0; i < chains; ++i) start.push_back(node.Height("p" + std::to_string(i)));
    const int64_t h0 = node.Height("qovar");
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const int64_t h1 = node.Height("qovar");
    const double s = Seconds(Clock::now() - t0);
    int64_t others = 0;
    for (int i = 0; i < chains; ++i) others += node.Height("p" + std::to_string(i)) - start[i];
    state.SetIterationTime(s);
    state.counters["root_blocks/s"] = double(h1 - h0) / s;
    state.counters["parallel_blocks/s"] = double(others) / s;
    state.counters["period_ms"] = kPeriodMs;
  }
}
BENCHMARK(BM_RootBlocksWithParallelChains)
    ->Arg(0)
    ->Arg(20)
    ->Iterations(1)
    ->Repetitions(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
