// Governance work of one block, to size gas and block time: the vote count of a proposal with
// 10,000 voters (rejected, so every lock is released through "$govern_token" "UnLock") and
// "$timer_task" "Do" running 10,000 tasks of one height, each over the real contract manager
// and a fresh sandbox per iteration. Beside them, raw LevelDB doing the least storage work of
// the same size (10,000 point reads and one batch of 10,000 writes).
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kernel/contract/manager/manager.h"
#include "kernel/contract/manager/testing.h"
#include "kernel/contract/proposal/managers.h"
#include "kernel/contract/proposal/utils/utils.h"
#include "kernel/contract/sandbox/fake_model.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "lib/logs/logs.h"
#include "lib/testing/testing.h"

namespace {

using namespace qchain;  // NOLINT(google-build-using-namespace)
using ledger::VersionedData;

constexpr int kN = 10000;

// Folders that live as long as the process.
std::string TempPath() {
  static std::vector<std::unique_ptr<qchain::testing::TempDir>> dirs;
  dirs.push_back(std::make_unique<qchain::testing::TempDir>("qchain_gov_bench"));
  return dirs.back()->path();
}

// Seeded as written at setup.
class Model : public contract::sandbox::FakeModel {
 public:
  void Set(const std::string& b, const std::string& k, const std::string& v) {
    FakeModel::Set(b, k, v, "setup", 0);
  }
};

class Rely : public proposal::LedgerRely {
 public:
  std::vector<proposal::Predistribution> GetGenesisPreDistribution() override { return {}; }
  int64_t GetNewGovGas() override { return 1000; }
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() override {
    return Status::Error("no tip in the benchmark");
  }
};

// A chain's contract manager with the governance contracts, over an in-memory state.
struct Chain {
  Chain() {
    static qchain::Status logs = [] {
      std::string dir = TempPath();
      std::ofstream(dir + "/log.yaml") << "level: error\nconsole: false\n";
      return logs::InitLog(dir + "/log.yaml", dir);
    }();
    (void)logs;
    cfg = contract::testing::KernelOnlyConfig();
    mgr = std::move(*contract::testing::NewManager(TempPath(), "bench", &core, &model, &cfg));
    auto rely = std::make_shared<Rely>();
    (void)proposal::NewGovManager(*proposal::NewGovCtx("bench", rely, mgr.get()));
    (void)proposal::NewProposeManager(*proposal::NewProposeCtx("bench", rely, mgr.get()));
    (void)proposal::NewTimerTaskManager(*proposal::NewTimerTaskCtx("bench", rely, mgr.get()));
    mgr->GetKernRegistry().RegisterKernMethod(
        "$bench", "hit", [](contract::KContext& k) -> Result<contract::Response> {
          QC_RETURN_IF_ERROR(k.Put("bench", k.GetArgs().at("args"), "1"));
          return contract::Response{200, "ok", ""};
        });
  }

  // "Do" of the state's timer transaction at `height`, on a fresh sandbox; the writes made.
  size_t Do(const std::string& height) {
    auto sb = mgr->NewStateSandbox({&model, nullptr});
    contract::ContextConfig cc;
    cc.state = sb->get();
    cc.module = "qkernel";
    cc.contract_name = "$timer_task";
    cc.resource_limits = contract::kMaxLimits;
    auto ctx = mgr->NewContext(cc);
    auto r = (*ctx)->Invoke("Do", {{"block_height", height}});
    (void)(*ctx)->Release();
    if (!r.ok()) return 0;
    return (*sb)->GetRWSet().wset.size();
  }

  Model model;
  contract::testing::OpenCore core;
  contract::ContractConfig cfg;
  std::unique_ptr<contract::Manager> mgr;
};

std::string Voter(int i) { return "voter" + std::to_string(i); }

// Proposal 1 with kN voters of one token each, counted at height 5 against a supply that
// rejects it.
Chain& VotedChain() {
  static Chain* c = [] {
    auto* chain = new Chain();
    proposal::utils::GovernTokenBalance b = proposal::utils::NewGovernTokenBalance();
    b.total_balance = 1;
    b.locked_balances["ordinary"] = 1;
    const std::string rec = proposal::utils::EncodeBalance(b);
    for (int i = 0; i < kN; ++i) {
      chain->model.Set("governToken", "balanceOf_" + Voter(i), rec);
      chain->model.Set("proposal", "lock_1_" + Voter(i), "1");
    }
    chain->model.Set("governToken", "totalSupply", std::to_string(4 * kN));
    chain->model.Set("governToken", "distributed", "true");
    chain->model.Set(
        "proposal", "1",
        R"({"args":{"min_vote_percent":"51","stop_vote_height":"5"},"trigger":{"height":9,)"
        R"("module":"qkernel","contract":"$bench","method":"hit","args":{}},"vote_amount":)" +
            std::to_string(kN) + R"(,"status":"voting","proposer":"voter0"})");
    chain->model.Set("timer", "5_1",
                     R"({"height":0,"module":"qkernel","contract":"$proposal",)"
                     R"("method":"CheckVoteResult","args":{"proposal_id":"MQ=="}})");
    return chain;
  }();
  return *c;
}

// kN tasks at height 7, each calling "$bench" "hit" that writes one key.
Chain& TaskChain() {
  static Chain* c = [] {
    auto* chain = new Chain();
    for (int i = 0; i < kN; ++i) {
      chain->model.Set("timer", "7_" + std::to_string(i + 1),
                       R"({"height":0,"module":"qkernel","contract":"$bench","method":"hit",)"
                       R"("args":{"n":)" +
                           std::to_string(i) + "}}");
    }
    return chain;
  }();
  return *c;
}

void BM_CountVotes(benchmark::State& state) {
  Chain& c = VotedChain();
  size_t writes = 0;
  for (auto _ : state) writes = c.Do("5");
  if (writes < static_cast<size_t>(kN)) state.SkipWithError("the count released too little");
  state.SetItemsProcessed(state.iterations() * kN);
  state.counters["writes"] = static_cast<double>(writes);
}

void BM_TimerTasks(benchmark::State& state) {
  Chain& c = TaskChain();
  size_t writes = 0;
  for (auto _ : state) writes = c.Do("7");
  if (writes != static_cast<size_t>(kN)) state.SkipWithError("not every task ran");
  state.SetItemsProcessed(state.iterations() * kN);
}

// Raw LevelDB: kN point reads and one batch of kN writes over kN stored keys.
void BM_RawLevelDB(benchmark::State& state) {
  const std::string path = TempPath();
  leveldb::DB* raw = nullptr;
  leveldb::Options opts;
  opts.create_if_missing = true;
  if (!leveldb::DB::Open(opts, path, &raw).ok()) {
    state.SkipWithError("open failed");
    return;
  }
  std::unique_ptr<leveldb::DB> db(raw);
  {
    leveldb::WriteBatch b;
    for (int i = 0; i < kN; ++i) b.Put("lock_1_" + Voter(i), "1");
    (void)db->Write(leveldb::WriteOptions(), &b);
  }
  std::string v;
  for (auto _ : state) {
    leveldb::WriteBatch b;
    for (int i = 0; i < kN; ++i) {
      const std::string k = "lock_1_" + Voter(i);
      (void)db->Get(leveldb::ReadOptions(), k, &v);
      b.Put(k, "0");
    }
    (void)db->Write(leveldb::WriteOptions(), &b);
  }
  state.SetItemsProcessed(state.iterations() * kN);
  db.reset();
  std::filesystem::remove_all(path);
}

BENCHMARK(BM_CountVotes)->Name("CountVotes/10000")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_TimerTasks)->Name("TimerTasks/10000")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_RawLevelDB)->Name("RawLevelDB/10000")->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
