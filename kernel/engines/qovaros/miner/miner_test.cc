#include "kernel/engines/qovaros/miner/miner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kernel/consensus/consensus.h"
#include "lib/timer/timer.h"
#include "test/state_engine/chain_fixture.h"

namespace qchain::qovaros::miner {
namespace {

TEST(ConvertConsDataTest, ReadsTheOptionalKeys) {
  struct Case {
    const char* data;
    bool ok;
    int32_t bits;
    int64_t term;
    int64_t num;
    bool justify;
  };
  const Case cases[] = {
      {"", true, 0, 0, 0, false},    // no data at all
      {"{}", true, 0, 0, 0, false},  // every key absent
      {R"({"targetBits":7,"curTerm":3,"curBlockNum":9})", true, 7, 3, 9, false},
      {R"({"targetbits":7,"CURTERM":3})", true, 7, 3, 0, false},  // any letter case
      {R"({"justify":{"ProposalId":"AQI=","ViewNumber":4}})", true, 0, 0, 0, true},
      {R"({"targetBits":null})", true, 0, 0, 0, false},  // null as absent
      {"not json", false, 0, 0, 0, false},
      {"[1]", false, 0, 0, 0, false},                           // not an object
      {R"({"targetBits":4294967296})", false, 0, 0, 0, false},  // beyond 32 bits
      {R"({"curTerm":"3"})", false, 0, 0, 0, false},            // a text, not a number
      {R"({"justify":7})", false, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    auto r = ConvertConsData(c.data);
    ASSERT_EQ(r.ok(), c.ok) << c.data;
    if (!c.ok) {
      EXPECT_TRUE(r.status().Is(kErrConvertConsData)) << c.data;
      continue;
    }
    EXPECT_EQ(r->target_bits, c.bits) << c.data;
    EXPECT_EQ(r->cur_term, c.term) << c.data;
    EXPECT_EQ(r->cur_block_num, c.num) << c.data;
    EXPECT_EQ(r->justify.has_value(), c.justify) << c.data;
  }
  auto qc = ConvertConsData(R"({"justify":{"ProposalId":"AQI=","ViewNumber":4}})");
  EXPECT_EQ(qc->justify->proposalid(), std::string("\x01\x02"));
  EXPECT_EQ(qc->justify->viewnumber(), 4);
}

TEST(PackSizeLimitTest, TruncatesEightyPercent) {
  const std::pair<int64_t, int64_t> cases[] = {
      {1000, 800}, {1001, 800}, {1004, 803}, {0, 0}, {1048576, 838860}};
  for (auto [size, want] : cases) EXPECT_EQ(PackSizeLimit(size), want) << size;
}

TEST(MinerTest, StopBeforeStartReturnsAtOnceAndStartThenDoesNothing) {
  common::ChainCtx ctx(nullptr, std::make_shared<logs::LogFitter>(), timer::NewQTimer());
  Miner m(MinerViewOf(ctx));
  EXPECT_FALSE(m.IsExit());
  m.Stop();
  EXPECT_TRUE(m.IsExit());
  m.Start();  // sees the exit flag before touching the chain
  m.Stop();
}

TEST(BlockCalculatorTest, ResultReachesTheWaiter) {
  BlockCalculator calc;
  for (Status want : {Status::OK(), Status::Error("no nonce found")}) {
    auto c = calc.Start([want] { return want; });
    ASSERT_NE(c, nullptr);
    std::optional<Status> got = c->WaitFor(std::chrono::seconds(30));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->ToString(), want.ToString());
  }
}

// The miner stops waiting for a calculation that does not end: the calculation keeps what it
// uses until it ends, one more may wait behind it, and destroying the calculator waits for the
// one running, skips the abandoned one and leaves no thread and nothing it held behind.
TEST(BlockCalculatorTest, AbandonedCalculationEndsBeforeTheCalculatorIsGone) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false}, finished{false}, second_ran{false};
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::thread releaser;
  {
    BlockCalculator calc;
    auto first = calc.Start([released, held = std::move(held), &started, &finished] {
      started = true;
      released.wait();
      finished = true;
      return Status::OK();
    });
    ASSERT_NE(first, nullptr);
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(first->WaitFor(std::chrono::milliseconds(20)).has_value());
    first->Abandon();
    EXPECT_FALSE(watch.expired());  // still in use by the running calculation

    auto second = calc.Start([&second_ran] {
      second_ran = true;
      return Status::OK();
    });
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(calc.Start([] { return Status::OK(); }), nullptr);  // the worker is taken
    second->Abandon();

    releaser = std::thread([&release] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      release.set_value();
    });
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(second_ran);
  EXPECT_TRUE(watch.expired());
  releaser.join();
}

// A consensus that always gives this node the next block and whose calculation holds on until
// the test lets it go.
class HeldConsensus : public consensus::PluggableConsensusInterface {
 public:
  Status CalculateBlock(const std::shared_ptr<consensus::BlockInterface>& block) override {
    block_ = block;
    started_ = true;
    released_.wait();
    finished_ = true;
    return Status::OK();
  }
  Result<bool> CheckMinerMatch(const qcontext::QContext&,
                               const std::shared_ptr<consensus::BlockInterface>&) override {
    return true;
  }
  Result<consensus::MasterResult> CompeteMaster(int64_t) override {
    return consensus::MasterResult{.is_miner = true};
  }
  Result<std::shared_ptr<consensus::ConsensusStatus>> GetConsensusStatus() override {
    return Status::Error("none");
  }
  Result<consensus::BeforeMinerResult> ProcessBeforeMiner(int64_t, int64_t) override {
    return consensus::BeforeMinerResult{};
  }
  Status ProcessConfirmBlock(const std::shared_ptr<consensus::BlockInterface>&) override {
    return Status::OK();
  }
  Status SwitchConsensus(int64_t) override { return Status::OK(); }

  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> started_{false}, finished_{false};
  std::weak_ptr<consensus::BlockInterface> block_;
};

// Stop returns while the consensus still calculates the block the miner packed; destroying the
// miner waits for that calculation, and afterwards nothing of it is left running or held.
TEST(MinerTest, StopDuringACalculationReturnsAndDestructionJoinsIt) {
  state::chaintest::ChainDir chain;
  state::chaintest::Wallet node = chain.NewWallet("node");
  ASSERT_TRUE(chain.Create(state::chaintest::ChainDir::Genesis({{node.addr, 1000}}, 10)).ok());
  ASSERT_TRUE(chain.OpenChain().ok());
  common::ChainCtx ctx(nullptr, std::make_shared<logs::LogFitter>(), timer::NewQTimer());
  ctx.bc_name = state::chaintest::kChain;
  ctx.ledger = std::shared_ptr<ledger::Ledger>(chain.ledger(), [](ledger::Ledger*) {});
  ctx.state = &chain.state();
  auto held = std::make_shared<HeldConsensus>();
  ctx.consensus = held;
  auto addr = std::make_shared<qaddress::Address>();
  addr->address = node.addr;
  addr->private_key_str = node.priv_json;
  ctx.address = addr;

  std::thread releaser;
  {
    auto m = std::make_unique<Miner>(MinerViewOf(ctx));
    std::thread loop([&] { m->Start(); });
    while (!held->started_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    m->Stop();  // returns although the calculation goes on
    loop.join();
    EXPECT_FALSE(held->finished_);
    EXPECT_FALSE(held->block_.expired());
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      held->release_.set_value();
    });
  }
  EXPECT_TRUE(held->finished_);
  EXPECT_TRUE(held->block_.expired());
  EXPECT_EQ(held.use_count(), 2);  // the test's and the context's: the calculation let go
  releaser.join();
}

// A consensus that gives this node every block, and asks for a sync before the first one.
class SyncFirstConsensus : public HeldConsensus {
 public:
  Status CalculateBlock(const std::shared_ptr<consensus::BlockInterface>&) override {
    return Status::OK();
  }
  Result<consensus::BeforeMinerResult> ProcessBeforeMiner(int64_t, int64_t) override {
    if (asked_++ == 0) return consensus::kErrSyncBeforeMining;
    return consensus::BeforeMinerResult{};
  }
  int asked_ = 0;
};

class CountingSync : public Synchroniser {
 public:
  Status SyncWithValidators(const qcontext::QContext&, std::chrono::nanoseconds) override {
    ++validators;
    return Status::OK();
  }
  Status SyncWithNeighbors(const qcontext::QContext&) override { return Status::OK(); }
  int validators = 0;
};

// A consensus that asks for a sync before mining ends the cycle without a block and without
// the error pause; the next cycle syncs with the validators before it decides again.
TEST(MinerTest, ASyncAskedBeforeMiningEndsTheCycleWithoutABlock) {
  state::chaintest::ChainDir chain;
  state::chaintest::Wallet node = chain.NewWallet("node");
  ASSERT_TRUE(chain.Create(state::chaintest::ChainDir::Genesis({{node.addr, 1000}}, 10)).ok());
  ASSERT_TRUE(chain.OpenChain().ok());
  common::ChainCtx ctx(nullptr, std::make_shared<logs::LogFitter>(), timer::NewQTimer());
  ctx.bc_name = state::chaintest::kChain;
  ctx.ledger = std::shared_ptr<ledger::Ledger>(chain.ledger(), [](ledger::Ledger*) {});
  ctx.state = &chain.state();
  auto cons = std::make_shared<SyncFirstConsensus>();
  ctx.consensus = cons;
  auto addr = std::make_shared<qaddress::Address>();
  addr->address = node.addr;
  addr->private_key_str = node.priv_json;
  ctx.address = addr;
  auto sync = std::make_shared<CountingSync>();
  Miner m(MinerViewOf(ctx), sync);
  const int64_t start = chain.ledger()->GetMeta()->trunk_height();
  ASSERT_TRUE(m.Step().ok());
  EXPECT_EQ(chain.ledger()->GetMeta()->trunk_height(), start) << "no block";
  EXPECT_EQ(m.status(), 0) << "following until the sync";
  const int synced = sync->validators;
  ASSERT_TRUE(m.Step().ok());
  EXPECT_EQ(chain.ledger()->GetMeta()->trunk_height(), start + 1);
  EXPECT_EQ(sync->validators, synced + 2) << "before deciding, and as a follower turned miner";
  EXPECT_EQ(cons->asked_, 2);
}

}  // namespace
}  // namespace qchain::qovaros::miner
