// A late node catching up from three neighbours over loopback p2pv1: the whole chain, in many
// pulls fetched ahead of each other, ends at the neighbours' tip with the state played there;
// under "vdpos" the blocks of the candidates an election in the chain made proposers are
// taken; a node whose own blocks fork off at the root walks back and takes the longer chain.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/engines/qovaros/miner/sync.h"
#include "lib/testing/testing.h"
#include "test/engine/engine_fixture.h"
#include "test/engine/source_chain.h"

namespace qchain::enginetest {
namespace {

constexpr int64_t kAmount = 100;

struct Served {
  NodeDir source;
  std::unique_ptr<SourceChain> chain;
  std::vector<std::unique_ptr<NodeDir>> dirs;
  std::vector<int> ports;
  std::vector<std::unique_ptr<Running>> peers;
};

// Three peers serving copies of a chain written in the source directory, and a fourth directory for
// the late node (its chain created from the same genesis, its network naming the three).
std::unique_ptr<Served> Serve(int blocks, int txs, int kind, int accounts = 1) {
  auto s = std::make_unique<Served>();
  s->chain = std::make_unique<SourceChain>(s->source, blocks, txs, kind, kAmount, 4, "", accounts);
  if (!s->chain->ok()) {
    ADD_FAILURE() << s->chain->why();
    return nullptr;
  }
  for (int i = 0; i < 4; ++i) {
    s->dirs.push_back(std::make_unique<NodeDir>());
    s->dirs.back()->WriteKeys(s->dirs.back()->NewWallet("peer" + std::to_string(i)));
    s->ports.push_back(qchain::testing::FreePort());
    if (!s->dirs[i]->CreateChain("qovar", SourceGenesis(*s->dirs[i], txs, kind, kAmount, accounts)).ok()) {
      ADD_FAILURE() << "chain not created";
      return nullptr;
    }
  }
  for (int i = 0; i < 3; ++i) {
    CopyChainDir(s->source.chain_dir("qovar"), s->dirs[i]->chain_dir("qovar"));
    WriteNet(*s->dirs[i], s->ports[i], {});
    s->peers.push_back(RunNode(*s->dirs[i]));
  }
  WriteNet(*s->dirs[3], s->ports[3], {s->ports[0], s->ports[1], s->ports[2]});
  return s;
}

// Waits until the node's ledger and state stand at `tip`, for at most a minute.
bool ReachesTip(Running& node, const std::string& tip) {
  auto* cc = (*node.engine->Get("qovar"))->Context();
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < end) {
    if (cc->ledger->GetMeta()->tip_blockid() == tip && cc->state->GetLatestBlockid() == tip) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string TipOf(NodeDir& d) {
  auto engine = *d.NewEngine();
  auto tip = (*engine->Get("qovar"))->Context()->ledger->GetMeta()->tip_blockid();
  engine->Exit();
  return tip;
}

// A table written after the descriptor, left by a compaction under way at close, is copied:
// the node opening the copy reuses its number and rewrites it, under the other copies' reads
// if it were linked. The database's own tables are linked, everything else copied.
TEST(CatchUpTest, ChainCopiesLinkOnlyTheTablesOfTheDatabase) {
  namespace fs = std::filesystem;
  qchain::testing::TempDir dir;
  const fs::path from = fs::path(dir.path()) / "from", to = fs::path(dir.path()) / "to";
  const fs::path db = from / "ledger";
  fs::create_directories(db);
  const auto now = fs::file_time_type::clock::now();
  auto write = [&](const std::string& name, std::chrono::seconds age) {
    qchain::testing::WriteFile((db / name).string(), "bytes of " + name);
    fs::last_write_time(db / name, now - age);
  };
  write("000005.ldb", std::chrono::seconds(30));  // in the database
  write("000006.log", std::chrono::seconds(20));
  write("MANIFEST-000004", std::chrono::seconds(20));
  write("CURRENT", std::chrono::seconds(20));
  write("000009.ldb", std::chrono::seconds(10));  // left by a compaction at close
  CopyChainDir(from, to);
  const fs::path copy = to / "ledger";
  EXPECT_TRUE(fs::equivalent(db / "000005.ldb", copy / "000005.ldb"));
  for (const char* name : {"000009.ldb", "000006.log", "MANIFEST-000004", "CURRENT"}) {
    ASSERT_TRUE(fs::exists(copy / name)) << name;
    EXPECT_FALSE(fs::equivalent(db / name, copy / name)) << name;
    EXPECT_EQ(qchain::testing::ReadFile((copy / name).string()), std::string("bytes of ") + name);
  }
}

TEST(CatchUpTest, LateNodeTakesEveryBlockInPullsFetchedAhead) {
  // Forty-five heights: more pulls of two than the pulls fetched ahead, and a short last one.
  auto s = Serve(45, 20, 0);
  ASSERT_TRUE(s);
  auto late = RunNode(*s->dirs[3]);
  ASSERT_TRUE(ReachesTip(*late, TipOf(s->source)));
  EXPECT_EQ((*late->engine->Get("qovar"))->Context()->ledger->GetMeta()->trunk_height(), 45);
  // The pulls after the next were fetched while it was confirmed, as many as are allowed.
  EXPECT_EQ(qovaros::miner::BlockSync::MostPullsUnderWay(),
            qovaros::miner::kNeighborPullsAhead + 1);
}

TEST(CatchUpTest, TransfersOfManyAccountsAreTaken) {
  // Twenty transfers a block from seven accounts, each paying itself: six accounts spend
  // three outputs a block, the last two; each balance stays what its genesis outputs paid.
  auto s = Serve(12, 20, 0, 7);
  ASSERT_TRUE(s);
  auto late = RunNode(*s->dirs[3]);
  ASSERT_TRUE(ReachesTip(*late, TipOf(s->source)));
  auto* cc = (*late->engine->Get("qovar"))->Context();
  EXPECT_EQ(cc->ledger->GetMeta()->trunk_height(), 12);
  for (int a = 0; a < 7; ++a) {
    auto balance = cc->state->GetBalance(Payer(*s->dirs[3], 7, a).addr);
    ASSERT_TRUE(balance.ok());
    EXPECT_EQ(balance->ToDecimal(), std::to_string(kAmount * (a < 6 ? 3 : 2))) << a;
  }
}

TEST(CatchUpTest, VdposBlocksOfTheElectedCandidatesAreTaken) {
  // Past two terms of 210 heights: the election of the first blocks names the proposers.
  auto s = Serve(600, 2, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->chain->candidates_proposing(), kCandidates);
  auto late = RunNode(*s->dirs[3]);
  ASSERT_TRUE(ReachesTip(*late, TipOf(s->source)));
}

TEST(CatchUpTest, NodeOnAShorterForkWalksBackToTheLongerChain) {
  auto s = Serve(30, 5, 0);
  ASSERT_TRUE(s);
  // The late node's own chain: six other blocks over the same genesis.
  NodeDir other;
  SourceChain own(other, 6, 5, 0, kAmount, 4, "other ");
  ASSERT_TRUE(own.ok()) << own.why();
  CopyChainDir(other.chain_dir("qovar"), s->dirs[3]->chain_dir("qovar"));
  const std::string tip = TipOf(s->source);
  ASSERT_NE(TipOf(*s->dirs[3]), tip);
  auto late = RunNode(*s->dirs[3]);
  ASSERT_TRUE(ReachesTip(*late, tip));
  auto* cc = (*late->engine->Get("qovar"))->Context();
  EXPECT_EQ(cc->ledger->GetMeta()->trunk_height(), 30);
}

}  // namespace
}  // namespace qchain::enginetest
