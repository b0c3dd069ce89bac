// The token contract's work, to size its fees, gas and block time, each over the real contract
// manager with a sandbox per call as a transaction has:
// - "QToken" "Transfer" invocations per second on 1 to 8 threads (each thread the calls of its
//   own transactions) beside native UTXO transfers made through the same framework (a kernel
//   call that pays from the initiator's coins);
// - "CheckVote" (which releases every voter's lock) and "QueryProposalVotes" over a proposal
//   with 10,000 votes, beside 10,000 Transfers: their time and the gas they are charged (a
//   flat fee of 10 per call for every method here), and raw LevelDB doing the storage work of
//   the same size through its own API (10,000 point reads and one batch of 10,000 writes).
#include <benchmark/benchmark.h>
#include <leveldb/write_batch.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/raw_leveldb.h"
#include "kernel/engines/qovaros/qtoken/testing.h"
#include "lib/testing/testing.h"

namespace {

using namespace qchain;  // NOLINT(google-build-using-namespace)

constexpr int kVotes = 10000;
constexpr int64_t kFee = 10;

const std::map<std::string, int64_t>& Fees() {
  static const std::map<std::string, int64_t> fees = {
      {"Transfer", kFee}, {"CheckVote", kFee}, {"QueryProposalVotes", kFee}, {"Pay", kFee}};
  return fees;
}

std::string Token(const std::string& supply) {
  return R"({"name":"T","totalSupply":)" + supply +
         R"(,"convertibleProportion":0,"genesisProposal":{"proposeMinToken":1,)"
         R"("proposalEffectiveAmount":1}})";
}

// A harness whose first account holds a large balance of token "T".
std::unique_ptr<qtoken::testing::Harness> TokenHolder() {
  auto h = std::make_unique<qtoken::testing::Harness>(2);
  h->Install({}, Fees());
  if (!h->Call(h->addresses[0], "NewToken", {{"token", Token("1000000000000000")}}).ok()) {
    return nullptr;
  }
  return h;
}

void BM_QTokenTransfer(benchmark::State& state) {
  auto h = TokenHolder();
  if (!h) {
    state.SkipWithError("no token");
    return;
  }
  const contract::Args args = {{"tokenName", "T"}, {"to", h->addresses[1]}, {"value", "1"}};
  int64_t gas = 0;
  for (auto _ : state) {
    auto o = h->Call(h->addresses[0], "Transfer", args);
    if (!o.ok()) {
      state.SkipWithError(o.text().c_str());
      return;
    }
    gas = o.used.qfee;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["gas"] =
      benchmark::Counter(static_cast<double>(gas), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_QTokenTransfer)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The initiator's coins: one input of a large amount, whatever is asked.
class Coins : public state::UtxoReader {
 public:
  Result<state::Selection> SelectUtxo(const std::string& from, const bigint::BigInt& amount, bool,
                                      bool) override {
    state::Selection s;
    protos::TxInput in;
    in.set_from_addr(from);
    in.set_amount(bigint::BigInt(1000000000).ToBytes());
    in.set_ref_txid("coins");
    s.inputs.push_back(in);
    s.total = 1000000000;
    return s;
  }
};

// A native transfer of 1 through the contract framework: the kernel call "$bench" "Pay" spends
// the initiator's coins into an output for the recipient and the change.
void BM_NativeTransfer(benchmark::State& state) {
  qtoken::testing::Harness h(2);
  Coins coins;
  h.Registry().RegisterKernMethod(
      "$bench", "Pay", [](contract::KContext& k) -> Result<contract::Response> {
        QC_RETURN_IF_ERROR(k.Transfer(k.Initiator(), k.GetArgs().at("to"), 1));
        k.AddResourceUsed(contract::Limits{0, 0, 0, kFee});
        return contract::Response{200, "", ""};
      });
  for (auto _ : state) {
    auto o = h.CallWithCoins(&coins, "$bench", h.addresses[0], "Pay", {{"to", h.addresses[1]}});
    if (!o.ok()) {
      state.SkipWithError(o.text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NativeTransfer)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Proposal 1 of topic "t" of token "T" with kVotes voters, each having voted 1 to agree and
// holding the lock of that vote.
qtoken::testing::Harness& Voted() {
  static qtoken::testing::Harness* h = [] {
    auto* harness = new qtoken::testing::Harness(1);
    harness->Install({}, Fees());
    const std::string proposer = harness->addresses[0];
    (void)harness->Call(proposer, "NewToken", {{"token", Token(std::to_string(2 * kVotes))}});
    auto& m = harness->model;
    m.Set("QToken", "G_proposal_T_t_1",
          R"({"topic":"t","id":1,"proposer":")" + proposer + R"(","data":"d","status":1})");
    m.Set("QToken", "G_proposal_T_t_latest", "1");
    for (int i = 0; i < kVotes; ++i) {
      const std::string voter = "QV" + std::to_string(1000000000000000LL + i) + "@qtk";
      m.Set("QToken", "G_vote_T_t_1_agree_" + voter, "1");
      m.Set("QToken", "G_voting_T_" + voter, R"({"t":{"1":1}})");
      m.Set("QToken", "TOKEN_T_" + voter, "1");
    }
    return harness;
  }();
  return *h;
}

const contract::Args& ProposalArgs() {
  static const contract::Args args = {{"tokenName", "T"}, {"topic", "t"}, {"proposalID", "1"}};
  return args;
}

void BM_CheckVote(benchmark::State& state) {
  auto& h = Voted();
  int64_t gas = 0;
  size_t writes = 0;
  for (auto _ : state) {
    // Not committed: every iteration counts and releases the same 10,000 votes.
    auto o = h.Call(h.addresses[0], "CheckVote", ProposalArgs(), contract::kMaxLimits.qfee,
                    /*commit=*/false);
    if (!o.ok()) {
      state.SkipWithError(o.text().c_str());
      return;
    }
    gas = o.used.qfee;
    writes = o.rw.wset.size();
  }
  state.SetItemsProcessed(state.iterations() * kVotes);
  state.counters["gas"] = static_cast<double>(gas);
  state.counters["writes"] = static_cast<double>(writes);
}
BENCHMARK(BM_CheckVote)
    ->Name("CheckVote/10000")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_QueryProposalVotes(benchmark::State& state) {
  auto& h = Voted();
  int64_t gas = 0;
  for (auto _ : state) {
    auto o = h.Call(h.addresses[0], "QueryProposalVotes", ProposalArgs(), contract::kMaxLimits.qfee,
                    /*commit=*/false);
    if (!o.ok() || o.resp->body.find("\"agreeCount\":10000,") == std::string::npos) {
      state.SkipWithError("the count is wrong");
      return;
    }
    gas = o.used.qfee;
  }
  state.SetItemsProcessed(state.iterations() * kVotes);
  state.counters["gas"] = static_cast<double>(gas);
}
BENCHMARK(BM_QueryProposalVotes)
    ->Name("QueryProposalVotes/10000")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// 10,000 Transfers, each its own call, committed in turn: the same count of calls as votes.
void BM_Transfers(benchmark::State& state) {
  auto h = TokenHolder();
  if (!h) {
    state.SkipWithError("no token");
    return;
  }
  const contract::Args args = {{"tokenName", "T"}, {"to", h->addresses[1]}, {"value", "1"}};
  int64_t gas = 0;
  for (auto _ : state) {
    gas = 0;
    for (int i = 0; i < kVotes; ++i) gas += h->Call(h->addresses[0], "Transfer", args).used.qfee;
  }
  state.SetItemsProcessed(state.iterations() * kVotes);
  state.counters["gas"] = static_cast<double>(gas);
}
BENCHMARK(BM_Transfers)
    ->Name("Transfers/10000")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Raw LevelDB: kVotes point reads and one batch of kVotes writes over kVotes stored keys.
void BM_RawLevelDB(benchmark::State& state) {
  qchain::testing::TempDir dir("qchain_qtoken_bench");
  bench::RawLevelDB raw(dir.path(), 128);
  auto key = [](int i) { return "G_voting_T_voter" + std::to_string(i); };
  {
    leveldb::WriteBatch b;
    for (int i = 0; i < kVotes; ++i) b.Put(key(i), R"({"t":{"1":1}})");
    (void)raw.db->Write(leveldb::WriteOptions(), &b);
  }
  std::string v;
  for (auto _ : state) {
    leveldb::WriteBatch b;
    for (int i = 0; i < kVotes; ++i) {
      const std::string k = key(i);
      (void)raw.db->Get(leveldb::ReadOptions(), k, &v);
      b.Put(k, "{}");
    }
    (void)raw.db->Write(leveldb::WriteOptions(), &b);
  }
  state.SetItemsProcessed(state.iterations() * kVotes);
}
BENCHMARK(BM_RawLevelDB)
    ->Name("RawLevelDB/10000")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
