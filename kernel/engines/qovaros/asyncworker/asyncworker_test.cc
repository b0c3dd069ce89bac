// The task worker over a chain held in memory and a real state database: which events run,
// the cursor after each, a restart that resumes without running done events again, the
// registration rules, refused cursors, and a stop during the start delay.
#include "kernel/engines/qovaros/asyncworker/asyncworker.h"

#include <gtest/gtest.h>

#include <thread>

#include "bcs/ledger/qledger/state/context/test_db.h"
#include "kernel/engines/qovaros/event/testing.h"
#include "lib/utils/mutex.h"

namespace qchain::qovaros::asyncworker {
namespace {

using event::testing::Ev;
using event::testing::EventBlock;
using event::testing::MemChains;
using event::testing::MemStore;

constexpr char kPara[] = "$parachain";

bool Soon(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() : store_(std::make_shared<MemStore>()) {}

  // A worker without start delay whose handlers record the "id" argument of what they run;
  // the "Fail" event's handler fails.
  std::unique_ptr<AsyncWorkerImpl> NewWorker() {
    auto w = std::make_unique<AsyncWorkerImpl>(
        "qovar", event::NewRouterFromChainMG(std::make_shared<MemChains>(store_)),
        DatabaseCursorStore(db_.db()), std::make_shared<logs::LogFitter>(),
        std::chrono::milliseconds(0));
    for (const char* name : {"CreateBlockChain", "StopBlockChain", "Fail"}) {
      w->RegisterHandler(kPara, name, [this, name](common::TaskContext& ctx) -> Status {
        json::Value args;
        QC_RETURN_IF_ERROR(ctx.ParseArgs(&args));
        utils::MutexLock l(&mu_);
        const json::Value* id = args.Find("id");
        ran_.push_back(id != nullptr && id->is_string() ? id->text() : std::string("?"));
        if (std::string(name) == "Fail") return Status::Error("handler failed");
        return Status::OK();
      });
    }
    return w;
  }
  std::vector<std::string> Ran() {
    utils::MutexLock l(&mu_);
    return ran_;
  }
  std::optional<Cursor> Stored() {
    auto v = db_.db()->Get("FT");
    if (!v.ok()) return std::nullopt;
    auto c = DecodeCursor(*v);
    return c.ok() ? std::optional<Cursor>(*c) : std::nullopt;
  }
  static Ev Task(const std::string& name, const std::string& id) {
    return {kPara, name, R"({"id":")" + id + R"("})"};
  }

  state::testing::TestDB db_;
  std::shared_ptr<MemStore> store_;
  utils::Mutex mu_;
  std::vector<std::string> ran_;
};

TEST_F(WorkerTest, RestartResumesFromTheCursorWithoutRunningDoneEventsAgain) {
  const std::string c = "CreateBlockChain";
  // Block 120: four transactions, the third with two events; block 121: one with two.
  store_->Put(EventBlock(
      120, {{Task(c, "a")}, {Task(c, "b")}, {Task(c, "c0"), Task(c, "c1")}, {Task(c, "d")}}));
  store_->Put(EventBlock(121, {{Task(c, "e0"), Task(c, "e1")}}));
  store_->SetTip(121);
  // Stopped after event 0 of transaction 2 of block 120.
  ASSERT_TRUE(db_.db()->Put("FT", R"({"block_height":120,"tx_index":2,"event_index":0})").ok());

  auto w = NewWorker();
  ASSERT_TRUE(w->Start().ok());
  ASSERT_TRUE(Soon([&] { return Stored() == Cursor{121, 0, 1}; })) << EncodeCursor(*Stored());
  EXPECT_EQ(Ran(), (std::vector<std::string>{"c1", "d", "e0", "e1"}));
  w->Stop();

  // Restarted: block 121 is delivered again but nothing of it runs; block 122 runs in full.
  store_->Put(EventBlock(122, {{}, {Task(c, "f")}}));
  store_->SetTip(122);
  auto again = NewWorker();
  ASSERT_TRUE(again->Start().ok());
  // Positions count delivered transactions: the first one, without a kernel call, is not.
  ASSERT_TRUE(Soon([&] { return Stored() == Cursor{122, 0, 0}; })) << EncodeCursor(*Stored());
  EXPECT_EQ(Ran(), (std::vector<std::string>{"c1", "d", "e0", "e1", "f"}));
}

TEST_F(WorkerTest, FailedAndUnknownTasksAreSkippedForGood) {
  store_->SetTip(5);
  auto w = NewWorker();
  ASSERT_TRUE(w->Start().ok());  // no cursor: from the tip, 5
  store_->Put(EventBlock(5, {{Task("Fail", "x"), Task("CreateBlockChain", "y")},
                             // A kernel contract nothing is registered for, and an unknown event.
                             {{"$govern_token", "Transfer", "{}"}, Task("Nope", "z")},
                             // Not a kernel contract: left out by the filter.
                             {{"counter", "CreateBlockChain", R"({"id":"w"})"}}}));
  ASSERT_TRUE(Soon([&] { return Stored() == Cursor{5, 1, 1}; })) << EncodeCursor(*Stored());
  EXPECT_EQ(Ran(), (std::vector<std::string>{"x", "y"}));
  w->Stop();

  auto again = NewWorker();
  ASSERT_TRUE(again->Start().ok());
  store_->Put(EventBlock(6, {{Task("StopBlockChain", "v")}}));
  ASSERT_TRUE(Soon([&] { return Stored() == Cursor{6, 0, 0}; }));
  EXPECT_EQ(Ran(), (std::vector<std::string>{"x", "y", "v"})) << "the failed one is not retried";
}

TEST_F(WorkerTest, FirstStartRunsNothingBelowTheTip) {
  store_->Put(EventBlock(3, {{Task("CreateBlockChain", "old")}}));
  store_->Put(EventBlock(4, {{Task("CreateBlockChain", "tip")}}));
  store_->SetTip(4);
  auto w = NewWorker();
  ASSERT_TRUE(w->Start().ok());
  ASSERT_TRUE(Soon([&] { return Stored() == Cursor{4, 0, 0}; }));
  EXPECT_EQ(Ran(), std::vector<std::string>{"tip"});
}

TEST_F(WorkerTest, RegistrationRulesAndTheWidenedFilter) {
  AsyncWorkerImpl w("qovar", nullptr, DatabaseCursorStore(db_.db()),
                    std::make_shared<logs::LogFitter>(), std::chrono::milliseconds(0));
  EXPECT_EQ(w.filter().contract(), "^\\$");
  EXPECT_EQ(w.filter().event_name(), "");
  for (const char* e : {"CreateBlockChain", "StopBlockChain", "RefreshBlockChain"}) {
    w.RegisterHandler(kPara, e, [](common::TaskContext&) { return Status::OK(); });
  }
  // Refused or repeated: nothing changes.
  w.RegisterHandler(kPara, "CreateBlockChain", [](common::TaskContext&) { return Status::OK(); });
  w.RegisterHandler("parachain", "Other", [](common::TaskContext&) { return Status::OK(); });
  w.RegisterHandler("", "Other", [](common::TaskContext&) { return Status::OK(); });
  w.RegisterHandler(kPara, "", [](common::TaskContext&) { return Status::OK(); });
  EXPECT_EQ(w.filter().contract(), "^\\$|$parachain|$parachain|$parachain");
  EXPECT_EQ(w.filter().event_name(), "|CreateBlockChain|StopBlockChain|RefreshBlockChain");
  EXPECT_EQ(w.filter().bcname(), "qovar");
  // Without a router the start fails after reading the (absent) cursor.
  EXPECT_TRUE(w.Start().Is(kErrNoRouter));
}

TEST_F(WorkerTest, StoredCursorsThatAreRefused) {
  struct Case {
    const char* what;
    const char* stored;
    const ErrorCode* code;  // null: any decoding error
  };
  const Case cases[] = {
      {"height 0", R"({"block_height":0,"tx_index":0,"event_index":0})", &kErrCursorInvalid},
      {"no height", R"({"tx_index":3})", &kErrCursorInvalid},
      {"not JSON", "garbage", nullptr},
      {"a height that is text", R"({"block_height":"7"})", nullptr},
  };
  store_->SetTip(1);
  for (const Case& c : cases) {
    ASSERT_TRUE(db_.db()->Put("FT", c.stored).ok());
    auto w = NewWorker();
    Status st = w->Start();
    ASSERT_FALSE(st.ok()) << c.what;
    if (c.code != nullptr) {
      EXPECT_TRUE(st.Is(*c.code)) << c.what << ": " << st.ToString();
    }
  }
}

TEST_F(WorkerTest, CursorTextAndStopDuringTheStartDelay) {
  EXPECT_EQ(EncodeCursor({120, 2, 0}), R"({"block_height":120,"tx_index":2,"event_index":0})");
  EXPECT_EQ(*DecodeCursor(EncodeCursor({-1, 5, 9})), (Cursor{-1, 5, 9}));

  AsyncWorkerImpl w("qovar", event::NewRouterFromChainMG(std::make_shared<MemChains>(store_)),
                    DatabaseCursorStore(db_.db()),
                    std::make_shared<logs::LogFitter>());  // the 10 s delay
  Status st = Status::Error("not returned");
  std::thread start([&] { st = w.Start(); });
  w.Stop();
  start.join();  // returns at once, without subscribing
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(Stored(), std::nullopt);
}

TEST(NewAsyncWorkerImplTest, RefusesAMissingDatabase) {
  auto w = NewAsyncWorkerImpl("qovar", nullptr, nullptr);
  EXPECT_TRUE(w.status().Is(kErrNoDB));
  EXPECT_EQ(w.status().message(), "Haven't get valid db");
}

}  // namespace
}  // namespace qchain::qovaros::asyncworker
