// The proposer check of a received block under "vdpos", the consensus' share of the time a
// catching-up node spends per block: the election of the block's term read from one state
// snapshot of 21 nominated candidates and 100 voters (each voting for five), for a block in
// the tip's term (two headers a step of the binary search for the term's start, then the
// selection) and for a block opening a new term (the selection at the tip). Beside: the same
// check under "single" for a block the ledger verified (a comparison of the proposer), and
// nlohmann::json decoding the same 22 records, the bound of reading them once.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bcs/consensus/single/single.h"
#include "bcs/consensus/vdpos/records.h"
#include "bcs/consensus/vdpos/vdpos.h"
#include "bcs/ledger/qledger/state/context/block_agent.h"
#include "kernel/consensus/base/common/common.h"
#include "kernel/consensus/testing.h"
#include "lib/crypto/client/registry.h"
#include "lib/logs/logs.h"

namespace {

using namespace qchain;                    // NOLINT
using namespace qchain::consensus;         // NOLINT
using namespace qchain::consensus::vdpos;  // NOLINT
using consensus::testing::TrunkLedger;

constexpr int64_t kMs = 1000000;
constexpr int64_t kStartMs = 1700000000000;
constexpr int kCandidates = 21, kVoters = 100, kVotesEach = 5;

std::string Name(const char* prefix, int i) { return prefix + std::to_string(100 + i).substr(1); }

std::string Config() {
  std::string init;
  for (int i = 0; i < kCandidates; ++i) init += (i ? ",\"" : "\"") + Name("init", i) + "\"";
  return R"({"period":"1000","alternate_interval":"1000","term_interval":"1000",)"
         R"("block_num":"2","proposer_num":"21","timestamp":")" +
         std::to_string(kStartMs * kMs) + R"(","vote_unit_price":"1","init_proposer":{"1":[)" +
         init + "]}}";
}

ConsensusCtx Ctx(std::shared_ptr<LedgerRely> ledger) {
  ConsensusCtx ctx(qcontext::BaseCtx(nullptr, std::make_shared<logs::LogFitter>(), nullptr));
  auto client = *crypto::client::CreateCryptoClient("default");
  auto a = std::make_shared<qaddress::Address>();
  a->private_key = *client->GenerateKeyBySeed(std::string(40, 'b'));
  a->address = "bench";
  ctx.address = a;
  ctx.crypto = client;
  ctx.ledger = std::move(ledger);
  return ctx;
}

// Two and a half terms with a block in every window, the election records written at height 1.
struct Chain {
  Chain() : ledger(std::make_shared<TrunkLedger>(0)) {
    NominateValue n;
    std::vector<VoteValue> votes(kCandidates);
    for (int c = 0; c < kCandidates; ++c) n[Name("cand", c)] = {{Name("cand", c), 100}};
    for (int v = 0; v < kVoters; ++v) {
      for (int j = 0; j < kVotesEach; ++j) {
        votes[static_cast<size_t>((v + 4 * j) % kCandidates)][Name("voter", v)] =
            1 + (v * 31 + j) % 97;
      }
    }
    ledger->EditAt(1, "$vdpos", "vdpos_0_nominate", EncodeNominateValue(n));
    for (int c = 0; c < kCandidates; ++c) {
      const std::string text = EncodeVoteValue(votes[static_cast<size_t>(c)]);
      ledger->EditAt(1, "$vdpos", "vdpos_0_vote_" + Name("cand", c), text);
      records.push_back(text);
    }
    records.push_back(EncodeNominateValue(n));
    now_ns = kStartMs * kMs;
    VdposClock clock;
    clock.now_ns = [this] { return now_ns; };
    clock.sleep_ms = [](int64_t, const std::stop_token&) {};
    // The schedule alone lays out the windows.
    auto cfg = *BuildConfigs(Config());
    auto layout = *VdposSchedule::New(cfg, nullptr, ledger, 1, clock);
    int64_t last = -1;
    for (int64_t m = kStartMs; m < kStartMs + 2 * 42000 + 20000; m += 500) {
      const SchedulePos p = layout->minerScheduling(m * kMs);
      const int64_t window = p.term * 1000 + p.pos * 10 + p.block_pos;
      if (p.block_pos < 0 || window == last) continue;
      last = window;
      ledger->Append("p", m * kMs, "{\"curTerm\":" + std::to_string(p.term) + "}");
    }
    tip_ts = ledger->GetTipBlock()->GetTimestamp();
    kind = std::static_pointer_cast<VdposConsensus>(
        NewVdposConsensusWithClock(Ctx(ledger), {"vdpos", Config(), 1, 1}, clock));
  }
  // A block over the tip at `ts_ns`, from the proposer its slot names.
  std::shared_ptr<TrunkLedger::Blk> Next(int64_t ts_ns) {
    auto b = std::make_shared<TrunkLedger::Blk>();
    b->height = ledger->GetTipBlock()->GetHeight() + 1;
    b->id = "next";
    b->pre = ledger->GetTipBlock()->GetBlockid();
    b->ts = ts_ns;
    const SchedulePos p = kind->election()->minerScheduling(ts_ns);
    b->storage = "{\"curTerm\":" + std::to_string(p.term) + "}";
    auto want = *kind->election()->CalOldProposers(b->height, ts_ns, b->storage);
    b->proposer = want[static_cast<size_t>(p.pos)];
    return b;
  }

  std::shared_ptr<TrunkLedger> ledger;
  std::shared_ptr<VdposConsensus> kind;
  std::vector<std::string> records;
  int64_t now_ns = 0, tip_ts = 0;
};

Chain& TheChain() {
  static Chain* c = new Chain();
  return *c;
}

void RunCheck(benchmark::State& state, int64_t ts_ns) {
  Chain& c = TheChain();
  c.now_ns = ts_ns;
  auto block = c.Next(ts_ns);
  qcontext::BaseCtx ctx(nullptr, nullptr, nullptr);
  for (auto _ : state) {
    auto r = c.kind->CheckMinerMatch(ctx, block);
    if (!r.ok() || !*r) {
      state.SkipWithError(r.ok() ? "refused" : r.status().message().c_str());
      return;
    }
  }
  state.counters["block/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The next window after the tip lies in the tip's term.
void BM_VdposCheckSameTerm(benchmark::State& state) {
  RunCheck(state, TheChain().tip_ts + 1500 * kMs);
}
BENCHMARK(BM_VdposCheckSameTerm)->Repetitions(5);

// The first window of the fourth term.
void BM_VdposCheckNewTerm(benchmark::State& state) {
  RunCheck(state, (kStartMs + 3 * 42000 + 1500) * kMs);
}
BENCHMARK(BM_VdposCheckNewTerm)->Repetitions(5);

void BM_SingleCheckVerified(benchmark::State& state) {
  auto ledger = std::make_shared<TrunkLedger>(3);
  auto kind = single::NewSingleConsensus(
      Ctx(ledger), {"single", R"({"miner":"bench","period":"3000","version":"1"})", 1, 1});
  if (!kind) {
    state.SkipWithError("no single kind");
    return;
  }
  auto pb = std::make_shared<qldgpb::InternalBlock>();
  pb->set_height(4);
  pb->set_proposer("bench");
  pb->set_blockid("next");
  auto block = state::NewBlockAgent(pb);
  block->MarkVerified();
  qcontext::BaseCtx ctx(nullptr, nullptr, nullptr);
  for (auto _ : state) {
    auto r = kind->CheckMinerMatch(ctx, block);
    benchmark::DoNotOptimize(r);
  }
  state.counters["block/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SingleCheckVerified)->Repetitions(5);

// The bound: another JSON library decoding the 22 records once.
void BM_DecodeRecordsBound(benchmark::State& state) {
  const auto& records = TheChain().records;
  for (auto _ : state) {
    for (const auto& r : records) {
      auto j = nlohmann::json::parse(r);
      benchmark::DoNotOptimize(j);
    }
  }
  state.counters["block/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeRecordsBound)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
