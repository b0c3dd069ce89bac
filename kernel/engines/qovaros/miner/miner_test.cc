#include "kernel/engines/qovaros/miner/miner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/timer/timer.h"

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
  Miner m(&ctx);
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

}  // namespace
}  // namespace qchain::qovaros::miner
