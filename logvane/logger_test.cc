/*
 * Checks level names, level limits, and how a logger builds records and hands them on. The tests
 * log through real loggers into a Capture handler, then compare the kept records, with values
 * turned to text by Texts. Clocks that count reads or hold a set time stand in for the system
 * clock where time matters. Loggers come from New or NewWithClock, so each test sets handlers and
 * limits on its own child and the shared root keeps its discarding handler.
 */
#include "logvane/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "lib/utils/mutex.h"

namespace qchain::logvane {
namespace {

// Keeps every record it is given.
class Capture : public Handler {
 public:
  Status Log(const RecordRef& r) override {
    utils::MutexLock lock(&mu_);
    // Keeps a reference to the record itself, so tests can look at its fields after the log call
    // has returned.
    records_.push_back(r);
    return Status();
  }
  std::vector<RecordRef> records() {
    utils::MutexLock lock(&mu_);
    return records_;
  }

 private:
  utils::Mutex mu_;
  std::vector<RecordRef> records_;
};

// Counts how often the time is read.
class CountingClock : public Clock {
 public:
  TimePoint Now() const override {
    ++reads;
    return TimePoint(std::chrono::seconds(1608431405));
  }
  // Mutable because Now is const, and atomic because a clock may be shared by loggers on several
  // threads.
  mutable std::atomic<int> reads{0};
};

// Turns keys and values alike into strings, so a whole pair list can be compared at once; an
// integer 35 becomes "35" and nil becomes "<nil>".
std::vector<std::string> Texts(const ValueList& l) {
  std::vector<std::string> out;
  for (const auto& v : l) out.push_back(v.Verbose());
  return out;
}

TEST(LvlTest, FromStringAcceptsExactlyTheKnownNames) {
  struct Case {
    const char* text;
    bool ok;
    Lvl lvl;
  } cases[] = {
      {"crit", true, Lvl::kCrit},   {"eror", true, Lvl::kError}, {"error", true, Lvl::kError},
      {"warn", true, Lvl::kWarn},   {"info", true, Lvl::kInfo},  {"trce", true, Lvl::kTrace},
      {"trace", true, Lvl::kTrace}, {"dbug", true, Lvl::kDebug}, {"debug", true, Lvl::kDebug},
      {"warning", false, {}},       {"TRACE", false, {}},        {"", false, {}},
      {"info ", false, {}},
  };
  // Matching is exact: case, a trailing space and longer forms such as "warning" all count. A
  // failure must carry both the offending text and the error kind that callers can test for.
  for (const auto& c : cases) {
    auto r = LvlFromString(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.lvl) << c.text;
    } else {
      EXPECT_EQ(r.status().message(), std::string("Unknown level: ") + c.text);
      EXPECT_TRUE(r.status().Is(kErrUnknownLevel));
    }
  }
}

TEST(LvlTest, NamesAreFourLetters) {
  EXPECT_EQ(LvlString(Lvl::kCrit), "crit");
  EXPECT_EQ(LvlString(Lvl::kError), "eror");
  EXPECT_EQ(LvlString(Lvl::kWarn), "warn");
  EXPECT_EQ(LvlString(Lvl::kInfo), "info");
  EXPECT_EQ(LvlString(Lvl::kTrace), "trce");
  EXPECT_EQ(LvlString(Lvl::kDebug), "dbug");
  // 6 matches none of the levels, and the name lookup must end the process instead of returning
  // some text.
  EXPECT_DEATH((void)LvlString(static_cast<Lvl>(6)), "bad level");
}

TEST(LoggerTest, LevelLimitLetsTraceThroughBeforeDebug) {
  struct Case {
    Lvl limit;
    std::vector<std::string> written;
  } cases[] = {
      {Lvl::kDebug, {"crit", "eror", "warn", "info", "trce", "dbug"}},
      {Lvl::kTrace, {"crit", "eror", "warn", "info", "trce"}},
      {Lvl::kInfo, {"crit", "eror", "warn", "info"}},
      {Lvl::kCrit, {"crit"}},
  };
  for (const auto& c : cases) {
    auto cap = std::make_shared<Capture>();
    auto log = New();
    log->SetHandler(cap);
    // A call passes when its level number is not above the limit. Trace is numbered below debug,
    // so a trace limit still lets trace through and stops only debug.
    log->SetLevelLimit(c.limit);
    log->Crit("m");
    log->Error("m");
    log->Warn("m");
    log->Info("m");
    log->Trace("m");
    log->Debug("m");
    std::vector<std::string> got;
    for (const auto& r : cap->records()) got.emplace_back(LvlString(r->lvl));
    EXPECT_EQ(got, c.written) << LvlString(c.limit);
  }
}

TEST(LoggerTest, CallBelowTheLimitReadsNoTimeAndBuildsNoRecord) {
  auto clock = std::make_shared<CountingClock>();
  auto cap = std::make_shared<Capture>();
  auto log = NewWithClock(clock);
  log->SetHandler(cap);
  log->SetLevelLimit(Lvl::kInfo);
  log->Debug("dropped", "k", 1);
  // The level check comes before Write, where the clock is read, so a dropped call leaves the
  // count at 0. The Info call that follows reads it exactly once.
  EXPECT_EQ(clock->reads, 0);
  EXPECT_TRUE(cap->records().empty());
  log->Info("kept", "k", 1);
  EXPECT_EQ(clock->reads, 1);
  ASSERT_EQ(cap->records().size(), 1u);
}

TEST(LoggerTest, RecordCarriesTimeCallerAndPairsInOrder) {
  auto clock = std::make_shared<ManualClock>(TimePoint(std::chrono::seconds(1608431405)));
  auto cap = std::make_shared<Capture>();
  auto parent = NewWithClock(clock, {"module", "qchain"});
  auto log = parent->New("chain", "qovar");
  log->SetHandler(cap);
  // Has to stay directly above the Warn call: the record's call site is compared with this number.
  int line = __LINE__ + 1;
  log->Warn("confirm block", "height", 35, "ok", true);
  auto r = cap->records().at(0);
  EXPECT_EQ(r->time, clock->Now());
  EXPECT_EQ(r->lvl, Lvl::kWarn);
  EXPECT_EQ(r->msg, "confirm block");
  // Pairs run from the oldest logger to the call itself: first the parent's, then the child's,
  // then those given to Warn.
  EXPECT_EQ(Texts(r->ctx), (std::vector<std::string>{"module", "qchain", "chain", "qovar", "height",
                                                     "35", "ok", "true"}));
  EXPECT_EQ(r->call.Short(), "logger_test.cc:" + std::to_string(line));
  EXPECT_EQ(r->key_names.time, "t");
  EXPECT_EQ(r->key_names.msg, "msg");
  EXPECT_EQ(r->key_names.lvl, "lvl");
}

TEST(LoggerTest, NormalisesOddListsAndExpandsACtxMap) {
  struct Case {
    const char* name;
    std::function<void(Logger&)> call;
    std::vector<std::string> pairs;
  } cases[] = {
      {"odd",
       [](Logger& l) { l.Info("m", "a", 1, "b"); },
       {"a", "1", "b", "<nil>", "LOGVANE_ERROR",
        "Normalized odd number of arguments by adding nil"}},
      {"ctx map",
       [](Logger& l) {
         // The map is the only argument, so it is replaced by its pairs.
         l.Info("m", Ctx{{"x", 1}, {"y", "z"}});
       },
       {"x", "1", "y", "z"}},
      {"ctx with others stays a value",
       [](Logger& l) {
         // Here the list holds two entries, a key and the map, so the map is not expanded and
         // prints as one value.
         l.Info("m", "k", Ctx{{"x", 1}});
       },
       {"k", "map[x:1]"}},
      {"empty", [](Logger& l) { l.Info("m"); }, {}},
  };
  for (const auto& c : cases) {
    auto cap = std::make_shared<Capture>();
    auto log = New();
    log->SetHandler(cap);
    c.call(*log);
    EXPECT_EQ(Texts(cap->records().at(0)->ctx), c.pairs) << c.name;
  }
}

TEST(LoggerTest, ChildFollowsParentHandlerUntilGivenItsOwn) {
  auto first = std::make_shared<Capture>();
  auto second = std::make_shared<Capture>();
  auto own = std::make_shared<Capture>();
  auto third = std::make_shared<Capture>();
  auto parent = New();
  parent->SetHandler(first);
  // Made while `first` is in place, yet it is tied to the parent's swappable handler and not to
  // `first` itself, so its record must turn up in `second`.
  auto child = parent->New("module", "x");
  parent->SetLevelLimit(Lvl::kCrit);  // not inherited by the existing child
  parent->SetHandler(second);
  child->Debug("a");
  EXPECT_TRUE(first->records().empty());
  ASSERT_EQ(second->records().size(), 1u);
  EXPECT_EQ(Texts(second->records()[0]->ctx), (std::vector<std::string>{"module", "x"}));

  // Replaces the child's link to the parent, so the parent's later change to `third` no longer
  // affects it.
  child->SetHandler(own);
  parent->SetHandler(third);
  child->Info("b");
  EXPECT_EQ(own->records().size(), 1u);
  EXPECT_TRUE(third->records().empty());
  // Compares pointers: the handler comes back as the very object that was set, without a wrapper.
  EXPECT_EQ(child->GetHandler(), own);
}

TEST(LoggerTest, ParentPairsAreNeverChanged) {
  auto cap = std::make_shared<Capture>();
  auto parent = New("a", 1);
  parent->SetHandler(cap);
  auto child = parent->New("b");  // odd: normalised in the child only
  // Logged after the child exists, so any pair that leaked from the child into the parent would
  // show up in this record.
  parent->Info("p", "c", 3);
  child->Info("q");
  auto rs = cap->records();
  EXPECT_EQ(Texts(rs[0]->ctx), (std::vector<std::string>{"a", "1", "c", "3"}));
  EXPECT_EQ(Texts(rs[1]->ctx),
            (std::vector<std::string>{"a", "1", "b", "<nil>", "LOGVANE_ERROR",
                                      "Normalized odd number of arguments by adding nil"}));
}

TEST(LoggerTest, RootDiscardsAndHandlersSwapWhileOthersLog) {
  // Holds only if DiscardHandler returns the same object on each call, as the two pointers are
  // compared.
  EXPECT_EQ(Root().GetHandler(), DiscardHandler());
  auto a = std::make_shared<Capture>();
  auto b = std::make_shared<Capture>();
  auto log = New();
  log->SetHandler(a);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) log->Info("x", "k", k);
    });
  }
  // May land before, between or after the threads' calls, so either handler can end up with any
  // share of the records.
  log->SetHandler(b);
  for (auto& t : ts) t.join();
  // 4 threads times 2000 calls make 8000. Only the sum is fixed: a swap must neither lose a record
  // nor deliver it to both handlers.
  EXPECT_EQ(a->records().size() + b->records().size(), 8000u);
}

}  // namespace
}  // namespace qchain::logvane
