// Subscriptions over a chain held in memory: which heights a range yields, the texts of the
// refusals, waiting for a chain that grows or a ledger that lags behind the state, and closing
// an iterator while it waits.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "kernel/engines/qovaros/common/errors.h"
#include "kernel/engines/qovaros/event/event.h"
#include "kernel/engines/qovaros/event/testing.h"

namespace qchain::qovaros::event {
namespace {

using testing::MemChains;
using testing::MemStore;

protos::BlockFilter Filter(const std::string& start, const std::string& end,
                           const std::string& bcname = "qovar") {
  protos::BlockFilter f;
  f.set_bcname(bcname);
  if (!start.empty()) f.mutable_range()->set_start(start);
  if (!end.empty()) f.mutable_range()->set_end(end);
  return f;
}

class IteratorTest : public ::testing::Test {
 protected:
  IteratorTest()
      : store_(std::make_shared<MemStore>()),
        router_(NewRouterFromChainMG(std::make_shared<MemChains>(store_))) {
    for (int64_t h = 0; h <= 20; ++h) store_->Add(h);
    store_->SetTip(20);
  }
  Result<Subscription> Sub(const protos::BlockFilter& f) {
    return router_->Subscribe(protos::BLOCK, f.SerializeAsString());
  }
  // Heights delivered until the iteration ends; fails the test on an error.
  std::vector<int64_t> Drain(Iterator& it) {
    std::vector<int64_t> got;
    while (it.Next()) {
      got.push_back(static_cast<const protos::FilteredBlock*>(it.Data())->block_height());
    }
    EXPECT_TRUE(it.Error().ok()) << it.Error().ToString();
    EXPECT_EQ(it.Data(), nullptr);
    return got;
  }

  std::shared_ptr<MemStore> store_;
  std::unique_ptr<Router> router_;
};

TEST_F(IteratorTest, RangesYieldEachHeightOnceThenEnd) {
  struct Case {
    const char* start;
    const char* end;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"10", "12", {10, 11}},  // end is exclusive
      {"5", "5", {}},          // end equal to start: nothing
      {"12", "10", {}},        // end below start: nothing
      {"+3", "6", {3, 4, 5}},  // a sign is allowed
      {"", "22", {}},          // from the tip, 20: filled in below
      {"0", "1", {0}},         // the genesis block
  };
  for (const Case& c : cases) {
    std::vector<int64_t> want = c.want;
    if (std::string(c.start).empty()) {
      // From the tip at subscription time; the chain grows by one while the iterator waits.
      want = {20, 21};
    }
    auto sub = Sub(Filter(c.start, c.end));
    ASSERT_TRUE(sub.ok()) << sub.status().ToString();
    std::thread grow;
    if (std::string(c.start).empty()) grow = std::thread([&] { store_->Add(21); });
    EXPECT_EQ(Drain(*sub->iter), want) << c.start << ".." << c.end;
    if (grow.joinable()) grow.join();
    // Ended for good.
    EXPECT_FALSE(sub->iter->Next());
  }
}

TEST_F(IteratorTest, EncodedBlocksDecodeAsFilteredBlocks) {
  auto sub = Sub(Filter("4", "5"));
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(sub->iter->Next());
  auto bytes = sub->encode(*sub->iter->Data());
  ASSERT_TRUE(bytes.ok());
  protos::FilteredBlock fb;
  ASSERT_TRUE(fb.ParseFromString(*bytes));
  EXPECT_EQ(fb.bcname(), "qovar");
  EXPECT_EQ(fb.blockid(), "04");
  EXPECT_EQ(fb.block_height(), 4);
}

TEST_F(IteratorTest, RefusalsCarryTheirTexts) {
  struct Case {
    const char* what;
    std::function<Status()> run;
    const ErrorCode* code;
    std::string text;
  };
  protos::ContractEvent other;
  const Case cases[] = {
      {"unknown chain", [&] { return Sub(Filter("1", "2", "nochain")).status(); },
       &common::kErrChainNotExist, "chain nochain not found"},
      {"empty filter names no chain",
       [&] { return router_->Subscribe(protos::BLOCK, "").status(); }, &common::kErrChainNotExist,
       "chain  not found"},
      {"start not a number", [&] { return Sub(Filter("abc", "")).status(); }, &kErrParseStart,
       "error parsing \"abc\": invalid syntax when parse start block number"},
      {"end not a number", [&] { return Sub(Filter("1", "2x")).status(); }, &kErrParseEnd,
       "error parsing \"2x\": invalid syntax when parse end block number"},
      {"start out of range", [&] { return Sub(Filter("99999999999999999999", "")).status(); },
       &kErrParseStart,
       "error parsing \"99999999999999999999\": value out of range when parse start block "
       "number"},
      {"unknown subscribe type",
       [&] { return router_->Subscribe(static_cast<protos::SubscribeType>(7), "").status(); },
       &kErrSubscribeType, "subscribe type 7 unsupported"},
      {"filter bytes that do not decode",
       [&] { return router_->Subscribe(protos::BLOCK, std::string("\x0a\xff", 2)).status(); },
       &kErrParseFilter, "parse filter error: proto: cannot parse invalid wire-format data"},
      {"a filter record of another type",
       [&] { return router_->RawSubscribe(protos::BLOCK, other).status(); }, &kErrBadFilterType,
       "bad filter type for block event"},
  };
  for (const Case& c : cases) {
    Status st = c.run();
    EXPECT_TRUE(st.Is(*c.code)) << c.what << ": " << st.ToString();
    EXPECT_EQ(st.message(), c.text) << c.what;
  }
}

TEST_F(IteratorTest, RawSubscribeTakesTheRecord) {
  auto it = router_->RawSubscribe(protos::BLOCK, Filter("19", "21"));
  ASSERT_TRUE(it.ok());
  EXPECT_EQ(Drain(**it), (std::vector<int64_t>{19, 20}));
}

TEST_F(IteratorTest, LedgerLaggingBehindTheStateIsRetried) {
  store_->SetStateHeight(30);  // the state reports 30; the ledger holds up to 20
  auto sub = Sub(Filter("21", "22"));
  ASSERT_TRUE(sub.ok());
  std::thread late([&] {
    while (store_->Queries() == 0) std::this_thread::yield();  // the first try missed
    store_->Add(21);
  });
  EXPECT_EQ(Drain(*sub->iter), std::vector<int64_t>{21});
  late.join();
}

TEST_F(IteratorTest, CloseEndsAWaitAtOnce) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    bool retries;  // the wait is the pause between tries of a missing block
  };
  const Case cases[] = {
      {"waiting for the state to reach the height", [] {}, false},
      {"retrying a block the ledger lacks", [this] { store_->SetStateHeight(1000); }, true},
  };
  for (const Case& c : cases) {
    c.setup();
    const int before = store_->Queries();
    auto sub = Sub(Filter("500", ""));
    ASSERT_TRUE(sub.ok());
    Iterator* it = sub->iter.get();
    std::atomic<bool> entered{false};
    bool got = true;
    std::thread waiter([&] {
      entered = true;
      got = it->Next();
    });
    while (!entered) std::this_thread::yield();
    if (c.retries) {
      while (store_->Queries() == before) std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely waiting by now
    }
    it->Close();
    waiter.join();  // would hang without an interruptible wait
    EXPECT_FALSE(got) << c.what;
    EXPECT_TRUE(it->Error().Is(kErrFetchClosed)) << c.what << ": " << it->Error().ToString();
    EXPECT_FALSE(it->Next()) << c.what;
  }
  // Closing before any Next ends the iteration without waiting.
  auto sub = Sub(Filter("500", ""));
  ASSERT_TRUE(sub.ok());
  sub->iter->Close();
  EXPECT_FALSE(sub->iter->Next());
}

TEST_F(IteratorTest, AStoppingChainEndsItsSubscriptionsWithChainNotExist) {
  struct Case {
    const char* what;
    int64_t state_height;  // past 500: the wait is the pause between tries of a missing block
  };
  const Case cases[] = {
      {"waiting for the state to reach the height", 20},
      {"retrying a block the ledger lacks", 1000},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<MemStore>();
    for (int64_t h = 0; h <= 20; ++h) store->Add(h);
    store->SetStateHeight(c.state_height);
    auto router = NewRouterFromChainMG(std::make_shared<MemChains>(store));
    auto sub = router->Subscribe(protos::BLOCK, Filter("500", "").SerializeAsString());
    ASSERT_TRUE(sub.ok()) << c.what;
    Iterator* it = sub->iter.get();
    std::atomic<bool> entered{false};
    bool got = true;
    std::thread waiter([&] {
      entered = true;
      got = it->Next();
    });
    while (!entered) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely waiting by now
    store->StopChain();
    waiter.join();  // would hang if the chain's stop did not end the wait
    EXPECT_FALSE(got) << c.what;
    EXPECT_TRUE(it->Error().Is(common::kErrChainNotExist))
        << c.what << ": " << it->Error().ToString();
  }
}

}  // namespace
}  // namespace qchain::qovaros::event
