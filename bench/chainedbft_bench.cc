// The chained-BFT driver: a confirmed block carried to a full certificate at the next leader
// (proposal, checks, votes) for 4 to 50 validators in process; vote signature checks per second
// beside `openssl speed ecdsap256` on one core in the same run; the tree's cost per block as the
// chain grows, which pruning keeps flat; and its insert, commit and search as the tree itself
// grows, beside the walk a search without the index makes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/openssl_bound.h"
#include "kernel/consensus/base/driver/chained-bft/testing/member.h"

namespace {

using namespace qchain;
using namespace qchain::consensus::chainedbft;

std::shared_ptr<crypto::base::CryptoClient> Raw() {
  static auto* c = new std::shared_ptr<crypto::base::CryptoClient>(
      *crypto::client::CreateCryptoClient("default"));
  return *c;
}

// N validators on one trunk; each step the leader of the next height certifies the tip's
// block with the votes of the others, then feeds its own block to all.
struct Cluster {
  explicit Cluster(int n) {
    clock = std::make_shared<logvane::ManualClock>();
    net = std::make_unique<cbfttest::SimNet>(clock);
    ledger = cbfttest::FakeLedger::Chain(0);
    election = std::make_shared<cbfttest::FuncElection>();
    for (int i = 0; i < n; ++i) {
      auto m = std::make_unique<cbfttest::Member>();
      m->account = cbfttest::Account("bench-v" + std::to_string(i));
      validators.push_back(m->address());
      members.push_back(std::move(m));
    }
    auto vals = validators;
    election->validators = [vals](int64_t) { return vals; };
    election->leader = [vals](int64_t v) { return vals[static_cast<size_t>(v) % vals.size()]; };
    for (auto& m : members) {
      m->ledger = ledger;
      m->ep = net->AddNode(m->address());
      cbfttest::BuildMachine(
          *m, 1, election, "bench", [] { return int64_t{1}; }, {}, false, Raw());
    }
  }
  // Feeds block `h` (its leader proposes it) and delivers until the next leader holds its
  // certificate; false when it does not.
  bool Step(int64_t h) {
    const size_t n = members.size();
    cbfttest::Member& proposer = *members[static_cast<size_t>(h) % n];
    std::shared_ptr<const QuorumCertInterface> justify;
    if (h > 1) {
      auto r = proposer.smr->ResetProposerStatus(
          ledger->GetTipBlock(),
          [&](const std::string& id) { return ledger->QueryBlockHeader(id); }, validators);
      if (!r.ok()) return false;
      justify = r->qc;
    }
    auto b = std::make_shared<cbfttest::FakeBlock>("b" + std::to_string(h), h,
                                                   "b" + std::to_string(h - 1), proposer.address());
    ledger->Add(b, true);
    for (auto& m : members) {
      (void)m->smr->KeepUpWithBlock(b, justify,
                                    m.get() == &proposer ? validators : std::vector<std::string>{});
    }
    for (int pass = 0; pass < 10; ++pass) {
      auto due = net->TakeDue();
      if (due.empty()) break;
      for (auto& f : due) {
        net->node(f.to)->Deliver(f.msg);
        members[static_cast<size_t>(f.to)]->smr->ProcessQueued();
      }
    }
    cbfttest::Member& next = *members[static_cast<size_t>(h + 1) % n];
    return next.tree->GetHighQC()->in->GetProposalId() == b->GetBlockid();
  }

  std::shared_ptr<logvane::ManualClock> clock;
  std::unique_ptr<cbfttest::SimNet> net;
  std::shared_ptr<cbfttest::FakeLedger> ledger;
  std::shared_ptr<cbfttest::FuncElection> election;
  std::vector<std::unique_ptr<cbfttest::Member>> members;
  std::vector<std::string> validators;
};

// One block from KeepUpWithBlock on every validator to the next leader's full certificate, all
// validators on this thread (so the time is the whole cluster's work for one block).
void BM_KeepUpToFullCertificate(benchmark::State& state) {
  Cluster c(static_cast<int>(state.range(0)));
  int64_t h = 1;
  int64_t missed = 0;
  for (auto _ : state) missed += c.Step(h++) ? 0 : 1;
  state.counters["blocks/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  state.counters["missed"] = static_cast<double>(missed);
}
BENCHMARK(BM_KeepUpToFullCertificate)
    ->Arg(4)
    ->Arg(7)
    ->Arg(16)
    ->Arg(50)
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// A vote's check as a received vote gets it: the key parsed from its JSON text, the address
// derived and compared, the signature verified.
void BM_VerifyVoteMsgSign(benchmark::State& state) {
  auto account = cbfttest::Account("bench-voter");
  CBFTCrypto crypto(account, Raw());
  const std::string id(32, '\x42');
  auto sign = *crypto.SignVoteMsg(id);
  for (auto _ : state) benchmark::DoNotOptimize(crypto.VerifyVoteMsgSign(sign, id));
  state.counters["verify/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyVoteMsgSign)->MinTime(0.05)->Repetitions(25)->DisplayAggregatesOnly(true);

void BM_OpensslSpeedVerify(benchmark::State& state) { qchain::bench::OpensslSpeedVerify(state); }
BENCHMARK(BM_OpensslSpeedVerify)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Inserting a block and moving the commit point, after `range(0)` blocks were fed the same way:
// the kept tree stays a few nodes deep, so the cost does not grow with the chain.
void BM_TreeInsertAndCommit(benchmark::State& state) {
  auto tree = std::make_shared<QCPendingTree>(
      NewProposalNode(NewQuorumCert({"g", 0, "", 0}, std::nullopt, {})), nullptr);
  std::string parent = "g";
  int64_t h = 1;
  auto feed = [&] {
    std::string id = "n" + std::to_string(h);
    (void)tree->UpdateQcStatus(NewProposalNode(NewQuorumCert({id, h, parent, h - 1}, {}, {})));
    tree->UpdateCommit(parent);
    parent = std::move(id);
    ++h;
  };
  for (int64_t i = 0; i < state.range(0); ++i) feed();
  for (auto _ : state) feed();
  state.counters["kept"] = static_cast<double>(tree->Size());
}
BENCHMARK(BM_TreeInsertAndCommit)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A tree of about `n` nodes: a trunk with a fork on each trunk block. A step adds the next trunk
// block and a fork beside it, then commits one block further, which drops the oldest trunk
// block and its fork: the size stays put.
struct GrownTree {
  explicit GrownTree(int64_t n) {
    tree = std::make_shared<QCPendingTree>(Make("t0", 0, ""), nullptr);
    while (tree->Size() + 2 <= static_cast<size_t>(n)) Add();
  }
  static ProposalNodePtr Make(const std::string& id, int64_t view, const std::string& parent) {
    return NewProposalNode(NewQuorumCert({id, view, parent, view - 1}, {}, {}));
  }
  static std::string Trunk(int64_t h) { return "t" + std::to_string(h); }
  static std::string Fork(int64_t h) { return "f" + std::to_string(h); }
  void Add() {
    ++tip;
    (void)tree->UpdateQcStatus(Make(Trunk(tip), tip, Trunk(tip - 1)));
    (void)tree->UpdateQcStatus(Make(Fork(tip), tip, Trunk(tip - 1)));
  }
  void Step() {
    Add();
    tree->UpdateCommit(Trunk(root + 4));
    ++root;
  }
  // Ids of held nodes, picked at random.
  std::vector<std::string> Held(size_t count) const {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int64_t> h(root + 1, tip);
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) out.push_back(i % 2 ? Trunk(h(rng)) : Fork(h(rng)));
    return out;
  }
  std::shared_ptr<QCPendingTree> tree;
  int64_t tip = 0, root = 0;
};

void TreeSizeArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("nodes");
  for (int64_t n : {10, 100, 1000, 10000, 100000}) b->Arg(n);
  b->Repetitions(5)->DisplayAggregatesOnly(true);
}

void BM_TreeInsertAndPruneBySize(benchmark::State& state) {
  GrownTree g(state.range(0));
  for (auto _ : state) g.Step();
  state.counters["nodes"] = static_cast<double>(g.tree->Size());
  state.counters["step/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TreeInsertAndPruneBySize)->Apply(TreeSizeArgs);

// A held id at random, then one the tree does not hold.
void BM_TreeSearchBySize(benchmark::State& state) {
  GrownTree g(state.range(0));
  const std::vector<std::string> held = g.Held(1024);
  const std::string missing = "absent";
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(g.tree->DFSQueryNode(held[i++ % held.size()]));
    benchmark::DoNotOptimize(g.tree->DFSQueryNode(missing));
  }
  state.counters["nodes"] = static_cast<double>(g.tree->Size());
  state.counters["search/s"] = benchmark::Counter(2.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TreeSearchBySize)->Apply(TreeSizeArgs);

// The reference: a walk from the root for an id the tree does not hold, as a search without an
// index makes; it grows with the tree.
void BM_TreeWalkBySize(benchmark::State& state) {
  GrownTree g(state.range(0));
  for (auto _ : state) {
    std::vector<ProposalNode*> pending{g.tree->GetRootQC().get()};
    bool found = false;
    while (!pending.empty()) {
      ProposalNode* n = pending.back();
      pending.pop_back();
      found |= n->in->GetProposalId() == "absent";
      for (const auto& s : n->sons) pending.push_back(s.get());
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["nodes"] = static_cast<double>(g.tree->Size());
}
BENCHMARK(BM_TreeWalkBySize)->Apply(TreeSizeArgs);

}  // namespace

BENCHMARK_MAIN();
