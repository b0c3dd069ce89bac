/*
 * Sends records through the level filter, fan-out, stream, file and buffered handlers and checks
 * what comes out at the far end. Records are built by MakeRef with a fixed time, or come from a
 * logger whose handler is under test. The far end is an in-memory handler or writer with its own
 * mutex, or a real file in a temporary folder. Worker threads are joined, or the buffering handler
 * destroyed, before results are compared, since records may still be on their way until then.
 */
#include "logvane/handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "lib/utils/mutex.h"
#include "logvane/internal/test_util.h"
#include "logvane/logger.h"

namespace qchain::logvane {
namespace {

// Skips the logger, so the level limit is not applied and `ctx` is not normalised: callers pass
// complete key/value pairs.
RecordRef MakeRef(Lvl lvl, std::string msg, ValueList ctx = {}) {
  auto r = std::make_shared<Record>();
  r->time = TimePoint(std::chrono::seconds(1608431405));
  r->lvl = lvl;
  r->msg = std::move(msg);
  r->ctx = std::move(ctx);
  return r;
}

// Keeps the messages it sees; fails when told to.
class Recorder : public Handler {
 public:
  explicit Recorder(Status fail = Status()) : fail_(std::move(fail)) {}
  Status Log(const RecordRef& r) override {
    utils::MutexLock lock(&mu_);
    // Stored before fail_ is returned, so a failing Recorder still counts what reached it.
    msgs_.push_back(r->msg);
    return fail_;
  }
  std::vector<std::string> msgs() {
    utils::MutexLock lock(&mu_);
    return msgs_;
  }

 private:
  Status fail_;
  utils::Mutex mu_;
  std::vector<std::string> msgs_ GUARDED_BY(mu_);
};

// Collects whole writes.
class MemWriter : public Writer {
 public:
  WriteResult Write(std::string_view d) override {
    utils::MutexLock lock(&mu_);
    // Copies the bytes, since the view does not own them. One entry per call shows whether a line
    // was split over several writes.
    writes.emplace_back(d);
    return {d.size(), Status()};
  }
  utils::Mutex mu_;
  std::vector<std::string> writes;
};

TEST(HandlerTest, LvlFilterPassesAtOrBelowTheMaximum) {
  auto rec = std::make_shared<Recorder>();
  auto h = LvlFilterHandler(Lvl::kWarn, rec);
  // With the limit at warn only the first three levels get through. A filtered record still
  // returns OK, so a drop does not look like a failure.
  for (Lvl l : {Lvl::kCrit, Lvl::kError, Lvl::kWarn, Lvl::kInfo, Lvl::kTrace, Lvl::kDebug}) {
    EXPECT_TRUE(h->Log(MakeRef(l, std::string(LvlString(l)))).ok());
  }
  EXPECT_EQ(rec->msgs(), (std::vector<std::string>{"crit", "eror", "warn"}));
}

TEST(HandlerTest, MultiReachesEveryMemberDespiteFailures) {
  auto bad = std::make_shared<Recorder>(Status::Error("disk gone"));
  auto good = std::make_shared<Recorder>();
  auto h = MultiHandler({bad, good});
  // The failing member comes first, so stopping at its error would leave `good` empty. The caller
  // sees OK all the same.
  EXPECT_TRUE(h->Log(MakeRef(Lvl::kInfo, "x")).ok());
  EXPECT_EQ(bad->msgs().size(), 1u);
  EXPECT_EQ(good->msgs().size(), 1u);
  EXPECT_TRUE(DiscardHandler()->Log(MakeRef(Lvl::kInfo, "x")).ok());
}

TEST(HandlerTest, StreamWritesOneWholeLinePerRecordFromManyThreads) {
  auto w = std::make_shared<MemWriter>();
  auto h = StreamHandler(w, LogfmtFormat());
  auto log = New();
  log->SetHandler(h);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) log->Info("line with spaces", "t", t, "i", i);
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(w->writes.size(), 2000u);
  for (const auto& line : w->writes) {
    // Column 36 follows from the fields in front: "t=" and a 24-character time fill columns 0 to
    // 25, then come a space, the 8 characters of "lvl=info" and another space.
    ASSERT_EQ(line.find("msg=\"line with spaces\" t="), 36u) << line;
    ASSERT_EQ(line.back(), '\n');
    ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

TEST(HandlerTest, FileHandlerAppendsAndReportsOpenFailures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir dir;
  std::string path = dir / "app.log";
  testing::WriteFile(path, "old\n");
  {
    auto h = FileHandler(path, FormatFunc([](const Record& r) { return r.msg + "\n"; }));
    ASSERT_TRUE(h.ok()) << h.status().message();
    EXPECT_TRUE((*h)->Log(MakeRef(Lvl::kInfo, "new")).ok());
    EXPECT_TRUE((*h)->Close().ok());
  }
  EXPECT_EQ(testing::ReadFile(path), "old\nnew\n");

  std::string missing = dir / "no/such/app.log";
  auto bad = FileHandler(missing, LogfmtFormat());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "open " + missing + ": no such file or directory");
}

TEST(HandlerTest, FileHandlerCreatesFilesReadableByAll) {
  testing::TempDir dir;
  // The umask belongs to the whole process, so it is put back right after the file is created. A
  // stricter one, such as 077, would turn 0644 into 0600.
  mode_t old = ::umask(022);
  auto h = FileHandler(dir / "new.log", LogfmtFormat());
  ::umask(old);
  ASSERT_TRUE(h.ok());
  struct stat st;
  ASSERT_EQ(::stat((dir / "new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(HandlerTest, BufferedKeepsOrderAndDrainsOnDestruction) {
  auto rec = std::make_shared<Recorder>();
  {
    // With 8 slots for 100 records, a full buffer must neither drop nor reorder. Leaving the block
    // destroys the handler, which has to deliver what is still queued before `rec` is read.
    auto h = BufferedHandler(8, rec);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(h->Log(MakeRef(Lvl::kInfo, std::to_string(i))).ok());
  }
  auto got = rec->msgs();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], std::to_string(i));
}

// Blocks on its first record until released, and notes when that record is finished.
class Gate : public Handler {
 public:
  Status Log(const RecordRef& r) override {
    utils::MutexLock lock(&mu_);
    if (r->msg == "first") {
      entered_ = true;
      // Wakes WaitEntered. The wait that follows gives up mu_ while it sleeps, which lets
      // WaitEntered and Open take the lock.
      cv_.SignalAll();
      while (!open_) cv_.Wait();
      first_done_ = true;
    }
    return Status();
  }
  void WaitEntered() {
    utils::MutexLock lock(&mu_);
    while (!entered_) cv_.Wait();
  }
  void Open() {
    utils::MutexLock lock(&mu_);
    open_ = true;
    cv_.SignalAll();
  }
  bool first_done() {
    utils::MutexLock lock(&mu_);
    return first_done_;
  }

 private:
  utils::Mutex mu_;
  utils::CondVar cv_{&mu_};
  bool entered_ GUARDED_BY(mu_) = false;
  bool open_ GUARDED_BY(mu_) = false;
  bool first_done_ GUARDED_BY(mu_) = false;
};

TEST(HandlerTest, BufferedOfCapacityZeroWaitsForTheWorker) {
  struct Case {
    size_t capacity;
    bool second_waits;  // whether queuing the second record waits for the first to finish
  } cases[] = {{0, true}, {1, false}};
  for (const auto& c : cases) {
    auto gate = std::make_shared<Gate>();
    auto h = BufferedHandler(c.capacity, gate);
    (void)h->Log(MakeRef(Lvl::kInfo, "first"));
    gate->WaitEntered();  // the worker holds "first" and is blocked in it
    // Stays -1 until the second Log call returns; then 1 or 0 tells whether the first record was
    // finished by that time.
    std::atomic<int> done_when_queued{-1};
    std::thread t([&] {
      (void)h->Log(MakeRef(Lvl::kInfo, "second"));
      done_when_queued = gate->first_done() ? 1 : 0;
    });
    // With capacity 1 the second record must be accepted while the gate is still shut, so the test
    // waits for that before opening. With capacity 0 this loop would never end, as the call
    // returns only after the first record is done.
    if (!c.second_waits) {
      while (done_when_queued < 0) std::this_thread::yield();
    }
    gate->Open();
    t.join();
    EXPECT_EQ(done_when_queued == 1, c.second_waits) << c.capacity;
  }
}

TEST(HandlerTest, LazyValuesResolveOrReportWhyNot) {
  struct Case {
    const char* name;
    Value v;
    std::string want_prefix;
    bool bad;
  } cases[] = {
      {"one result", Lazy([] { return 42; }), "k=42 ", false},
      {"several results", Lazy([] {
         return ValueList{1, "a"};
       }),
       "k=\"[1 a]\" ", false},
      {"takes an argument", Lazy([](int) { return 1; }),
       "k=\"INVALID_LAZY, func takes args: {Fn:", true},
      {"not a function", Lazy(42), "k=\"INVALID_LAZY, not func: {Fn:", true},
      {"returns nothing", Lazy([] {}), "k=\"INVALID_LAZY, no func return val: {Fn:", true},
  };
  for (const auto& c : cases) {
    auto w = std::make_shared<MemWriter>();
    auto h = StreamHandler(w, LogfmtFormat());
    // The pair after "k" puts a space behind its value, so a prefix such as "k=42 " matches the
    // full value and not just its start.
    ASSERT_TRUE(h->Log(MakeRef(Lvl::kInfo, "m", {"k", c.v, "z", 1})).ok());
    std::string line = w->writes.at(0);
    std::string tail = line.substr(line.find("k="));
    EXPECT_EQ(tail.rfind(c.want_prefix, 0), 0u) << c.name << ": " << line;
    bool has_bad = std::string_view(line).ends_with(" LOGVANE_ERROR=\"bad lazy\"\n");
    EXPECT_EQ(has_bad, c.bad) << c.name << ": " << line;
  }
}

TEST(HandlerTest, LazyIsNotCalledBelowTheLevelLimit) {
  int calls = 0;
  auto w = std::make_shared<MemWriter>();
  auto log = New();
  log->SetHandler(StreamHandler(w, LogfmtFormat()));
  log->SetLevelLimit(Lvl::kInfo);
  log->Debug("m", "k", Lazy([&] { return ++calls; }));
  EXPECT_EQ(calls, 0);
  // The line must show k=1; had the dropped Debug call run its function, this one would give k=2.
  log->Info("m", "k", Lazy([&] { return ++calls; }));
  EXPECT_EQ(calls, 1);
  EXPECT_NE(w->writes.at(0).find(" k=1\n"), std::string::npos);
}

}  // namespace
}  // namespace qchain::logvane
