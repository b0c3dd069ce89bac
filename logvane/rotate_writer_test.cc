/*
 * Drives the time-rotating writer through real files in temporary folders with a hand-set clock,
 * so rotations happen at exact local times without waiting. The writer shares the clock with the
 * test and considers a rotation only inside Write, so a case moves the clock and then writes. The
 * later cases put a buffering writer in front of an in-memory one that can refuse or shorten
 * writes, and follow which bytes stay buffered and which arrive.
 */
#include "logvane/rotate_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "logvane/internal/test_util.h"

// Local time is UTC+08:00 here (see test_util.h).
namespace qchain::logvane {
namespace {

using testing::ListDir;
using testing::Local;
using testing::ReadFile;
using testing::TempDir;

int64_t Unix(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::unique_ptr<TimeRotateWriter> MustNew(const std::string& path, int interval, int backups,
                                          std::shared_ptr<ManualClock> clock) {
  auto w = TimeRotateWriter::New(path, interval, backups, clock);
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function and this one
  // returns a pointer; a failure yields null.
  EXPECT_TRUE(w.ok()) << w.status().message();
  return w.ok() ? std::move(w).value() : nullptr;
}

// A fatal failure here ends the helper, not the calling test, which goes on to its next statement.
void MustWrite(TimeRotateWriter* w, const std::string& data) {
  WriteResult r = w->Write(data);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  ASSERT_EQ(r.n, data.size());
}

// A folder and a clock at 10:30:00 local time on 2020-12-20, where most cases start.
class TimeRotateWriterTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(Local(2020, 12, 20, 10, 30, 0));
};

// Covers both alignments. From 10:37:20, 60 and 120 minutes count from 10:00, while 90 counts from
// 10:37, hence 12:07 and then 13:37. The late write at 12:30 with 120 minutes counts from 12:00
// and gives 14:00. The last case crosses midnight, and its write at exactly the due time already
// rotates.
TEST_F(TimeRotateWriterTest, NextRotationFollowsTheIntervalAndTheRotatingWrite) {
  struct Case {
    int interval;
    TimePoint start;
    TimePoint first_due;
    TimePoint rotating_write;  // a write at this time rotates ...
    TimePoint next_due;        // ... and sets the next rotation to this
  } cases[] = {
      {60, Local(2020, 12, 20, 10, 37, 20), Local(2020, 12, 20, 11, 0, 0),
       Local(2020, 12, 20, 11, 0, 3), Local(2020, 12, 20, 12, 0, 0)},
      {90, Local(2020, 12, 20, 10, 37, 20), Local(2020, 12, 20, 12, 7, 0),
       Local(2020, 12, 20, 12, 7, 5), Local(2020, 12, 20, 13, 37, 0)},
      {120, Local(2020, 12, 20, 10, 37, 20), Local(2020, 12, 20, 12, 0, 0),
       Local(2020, 12, 20, 12, 30, 0), Local(2020, 12, 20, 14, 0, 0)},
      {1, Local(2020, 12, 20, 23, 59, 30), Local(2020, 12, 21, 0, 0, 0),
       Local(2020, 12, 21, 0, 0, 0), Local(2020, 12, 21, 0, 1, 0)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto clock = std::make_shared<ManualClock>(c.start);
    auto w = MustNew(dir / "a.log", c.interval, 0, clock);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->rotate_at(), Unix(c.first_due)) << c.interval;
    clock->Set(c.rotating_write);
    MustWrite(w.get(), "x\n");
    EXPECT_EQ(w->rotate_at(), Unix(c.next_due)) << c.interval;
  }
}

TEST_F(TimeRotateWriterTest, LineBeforeTheHourGoesToTheRotatedFile) {
  auto w = MustNew(dir_ / "qchain.log", 60, 3, clock_);
  // One second short of the due time, so this line still goes to the old file; at 11:00:00 the due
  // time is reached and the rotation comes before the write.
  clock_->Set(Local(2020, 12, 20, 10, 59, 59));
  MustWrite(w.get(), "before\n");
  clock_->Set(Local(2020, 12, 20, 11, 0, 0));
  MustWrite(w.get(), "after\n");
  EXPECT_EQ(ListDir(dir_.path()),
            (std::vector<std::string>{"qchain.log", "qchain.log.202012201000"}));
  EXPECT_EQ(ReadFile(dir_ / "qchain.log.202012201000"), "before\n");
  EXPECT_EQ(ReadFile(dir_ / "qchain.log"), "after\n");
}

TEST_F(TimeRotateWriterTest, LateWriteNamesThePeriodThatEndedAtTheDueTime) {
  auto w = MustNew(dir_ / "q.log", 60, 0, clock_);
  MustWrite(w.get(), "a\n");
  // The due time is still 11:00, so the file gets the 10:00 suffix and the periods in between
  // leave no files. The next due time is counted from the clock at 14:20, giving 15:00.
  clock_->Set(Local(2020, 12, 20, 14, 20, 0));  // several periods later
  MustWrite(w.get(), "b\n");
  EXPECT_EQ(ReadFile(dir_ / "q.log.202012201000"), "a\n");
  EXPECT_EQ(w->rotate_at(), Unix(Local(2020, 12, 20, 15, 0, 0)));
}

TEST_F(TimeRotateWriterTest, ExistingRotatedNameIsReplaced) {
  // The name that the 11:00 rotation will produce already exists; the rotation unlinks it before
  // renaming.
  testing::WriteFile(dir_ / "q.log.202012201000", "stale\n");
  auto w = MustNew(dir_ / "q.log", 60, 0, clock_);
  MustWrite(w.get(), "fresh\n");
  clock_->Set(Local(2020, 12, 20, 11, 0, 1));
  MustWrite(w.get(), "next\n");
  EXPECT_EQ(ReadFile(dir_ / "q.log.202012201000"), "fresh\n");
}

// Backups of this log are "<base>.<12 digits>" in its own folder; nothing else is touched.
TEST_F(TimeRotateWriterTest, CleanUpDeletesOnlyThisLogsOldestBackups) {
  const std::vector<std::string> foreign = {
      "qchain.log.wf",               // the warning file beside the main file
      "qchain.log.wf.202012200700",  // the warning file's own backup
      "xqchain.log1",                // another file whose name contains the base
      "xqchain.log.202012200600",    // another log's backup
      "qchain.log.2020122006001",    // thirteen digits
      "qchain.log.20201220060",      // eleven digits
      "qchain.logX202012200600",     // no dot
      "qchain.log.20201220060a",
  };
  for (const auto& f : foreign) testing::WriteFile(dir_ / f, "keep\n");
  // Its name has the backup form and sorts first, so it would count against the limit if folders
  // were not skipped.
  ASSERT_EQ(::mkdir((dir_ / "qchain.log.202001010000").c_str(), 0755), 0);  // a folder
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);
  testing::WriteFile(dir_ / "sub/qchain.log.202001010000", "keep\n");  // a subfolder's file
  testing::WriteFile(dir_ / "qchain.log.202012200800", "old\n");
  testing::WriteFile(dir_ / "qchain.log.202012200900", "older\n");

  auto w = MustNew(dir_ / "qchain.log", 60, 2, clock_);
  MustWrite(w.get(), "x\n");
  clock_->Set(Local(2020, 12, 20, 11, 0, 0));
  MustWrite(w.get(), "y\n");  // rotates: three backups, the oldest goes

  std::vector<std::string> want = foreign;
  want.insert(want.end(), {"qchain.log", "qchain.log.202001010000", "qchain.log.202012200900",
                           "qchain.log.202012201000", "sub"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListDir(dir_.path()), want);
  EXPECT_EQ(ListDir(dir_ / "sub"), (std::vector<std::string>{"qchain.log.202001010000"}));
}

TEST_F(TimeRotateWriterTest, BaseNameIsMatchedLiterally) {
  // A base name with pattern characters must not match other names.
  testing::WriteFile(dir_ / "a+b.log.202012200800", "mine\n");
  // As a regular expression, a+b.log would match aab.log; a+bxlog differs from the real name in
  // the dot alone. With a limit of 1, a wrong match would be counted or deleted.
  testing::WriteFile(dir_ / "aab.log.202012200700", "other\n");
  testing::WriteFile(dir_ / "a+bxlog.202012200600", "other\n");
  auto w = MustNew(dir_ / "a+b.log", 60, 1, clock_);
  clock_->Set(Local(2020, 12, 20, 11, 0, 0));
  MustWrite(w.get(), "x\n");
  EXPECT_EQ(ListDir(dir_.path()),
            (std::vector<std::string>{"a+b.log", "a+b.log.202012201000", "a+bxlog.202012200600",
                                      "aab.log.202012200700"}));
}

TEST_F(TimeRotateWriterTest, NoBackupLimitKeepsEverything) {
  auto w = MustNew(dir_ / "q.log", 1, 0, clock_);
  // The first write at 10:30 meets a due time of 10:31. The other four here and the one after the
  // loop rotate, leaving five backups plus the live file.
  for (int i = 0; i < 5; ++i) {
    MustWrite(w.get(), "x\n");
    clock_->Advance(std::chrono::minutes(1));
  }
  MustWrite(w.get(), "x\n");
  EXPECT_EQ(ListDir(dir_.path()).size(), 6u);
}

TEST_F(TimeRotateWriterTest, OpeningCreatesOneMissingFolderOnly) {
  auto one = TimeRotateWriter::New(dir_ / "logs/q.log", 60, 0, clock_);
  ASSERT_TRUE(one.ok()) << one.status().message();
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  // 0755 holds whatever the umask, because Open calls chmod after mkdir.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Both a and b are missing, so the single mkdir for a/b fails and open reports the missing path.
  auto deep = TimeRotateWriter::New(dir_ / "a/b/q.log", 60, 0, clock_);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.status().message(),
            "open " + (dir_ / "a/b/q.log") + ": no such file or directory");
}

TEST_F(TimeRotateWriterTest, RelativeNameIsMadeAbsolute) {
  TempDir dir;
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto w = TimeRotateWriter::New("rel.log", 60, 0, std::make_shared<ManualClock>());
  // The working directory belongs to the whole process, so it is restored before an assertion on w
  // can leave the test.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->filename(), dir / "rel.log");
}

TEST_F(TimeRotateWriterTest, FailedRenameLosesThatWriteOnlyAndIsRetried) {
  auto w = MustNew(dir_ / "q.log", 60, 0, clock_);
  MustWrite(w.get(), "a\n");
  // A non-empty folder under the rotated name makes the rename fail.
  ASSERT_EQ(::mkdir((dir_ / "q.log.202012201000").c_str(), 0755), 0);
  testing::WriteFile(dir_ / "q.log.202012201000/x", "");
  clock_->Set(Local(2020, 12, 20, 11, 0, 5));
  // unlink does not remove the folder, so the rename fails after the file was closed; the writer
  // is left closed with its due time still 11:00.
  WriteResult r = w->Write("lost\n");
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(ReadFile(dir_ / "q.log"), "a\n");

  ASSERT_EQ(std::system(("rm -rf '" + (dir_ / "q.log.202012201000") + "'").c_str()), 0);
  // The clock has not moved. This write reopens q.log, finds the rotation still due and finishes
  // it before writing b.
  MustWrite(w.get(), "b\n");
  EXPECT_EQ(ReadFile(dir_ / "q.log.202012201000"), "a\n");
  EXPECT_EQ(ReadFile(dir_ / "q.log"), "b\n");
}

TEST_F(TimeRotateWriterTest, CloseThenWriteReopensForAppending) {
  auto w = MustNew(dir_ / "q.log", 60, 0, clock_);
  MustWrite(w.get(), "a\n");
  ASSERT_TRUE(w->Close().ok());
  // The clock stays at 10:30, before the due time, so the reopened file is appended to and not
  // rotated.
  MustWrite(w.get(), "b\n");
  EXPECT_EQ(ReadFile(dir_ / "q.log"), "a\nb\n");
}

// Accepts bytes until told to fail; can accept only part of a write.
class FlakyWriter : public Writer {
 public:
  WriteResult Write(std::string_view d) override {
    ++calls;
    // A refused write counts as a call but leaves data untouched, so data holds just what was
    // accepted.
    if (fail) return {0, Status::Error("rename failed")};
    size_t n = std::min(d.size(), accept_at_most);
    data.append(d.substr(0, n));
    if (n < d.size()) return {n, Status::Error("short")};
    return {n, Status()};
  }
  bool fail = false;
  size_t accept_at_most = SIZE_MAX;
  int calls = 0;
  std::string data;
};

TEST(BufferedWriterTest, FailureIsNotStickyAndKeepsOlderBytes) {
  FlakyWriter inner;
  BufferedWriter b(&inner, 16);
  ASSERT_TRUE(b.Write("0123456789\n").status.ok());  // 11 bytes buffered
  EXPECT_EQ(inner.calls, 0);
  inner.fail = true;
  // 11 bytes are waiting and 5 of 16 are free, so these 11 do not fit. The failure must undo the
  // partial fill, or the first 5 bytes of a rejected record would reach the inner writer later.
  WriteResult r = b.Write("abcdefghij\n");  // does not fit: fill, pass on, fail
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(b.Buffered(), 11u);  // the older line waits, this one is dropped whole
  inner.fail = false;
  ASSERT_TRUE(b.Write("klmnopqrst\n").status.ok());  // retries the older bytes first
  ASSERT_TRUE(b.Flush().ok());
  EXPECT_EQ(inner.data, "0123456789\nklmnopqrst\n");
}

TEST(BufferedWriterTest, FlushFailureKeepsTheBytesForTheNextFlush) {
  FlakyWriter inner;
  BufferedWriter b(&inner, 64);
  // Both lines are 9 bytes and fit in 64 together, so the inner writer is reached through Flush
  // alone.
  ASSERT_TRUE(b.Write("line one\n").status.ok());
  inner.fail = true;
  EXPECT_FALSE(b.Flush().ok());
  inner.fail = false;
  ASSERT_TRUE(b.Write("line two\n").status.ok());
  ASSERT_TRUE(b.Flush().ok());
  EXPECT_EQ(inner.data, "line one\nline two\n");
}

TEST(BufferedWriterTest, PartialAcceptanceKeepsOnlyTheUnsentTail) {
  FlakyWriter inner;
  BufferedWriter b(&inner, 8);
  ASSERT_TRUE(b.Write("abcdef").status.ok());
  // Four of six bytes are taken; resending from the start would repeat abcd in the output.
  inner.accept_at_most = 4;
  EXPECT_FALSE(b.Flush().ok());
  EXPECT_EQ(b.Buffered(), 2u);
  inner.accept_at_most = SIZE_MAX;
  ASSERT_TRUE(b.Flush().ok());
  EXPECT_EQ(inner.data, "abcdef");
}

TEST(BufferedWriterTest, StraddlingAndOversizedRecords) {
  FlakyWriter inner;
  BufferedWriter b(&inner, 8);
  ASSERT_TRUE(b.Write("abcde").status.ok());
  ASSERT_TRUE(b.Write("fghij").status.ok());  // fills to 8, passes on, keeps "ij"
  EXPECT_EQ(inner.data, "abcdefgh");
  EXPECT_EQ(b.Buffered(), 2u);
  // Emptying the buffer first keeps the order: the direct write below would otherwise have to wait
  // for "ij".
  ASSERT_TRUE(b.Flush().ok());
  ASSERT_TRUE(b.Write("0123456789ABCDEF").status.ok());  // larger than the buffer: direct
  EXPECT_EQ(inner.data, "abcdefghij0123456789ABCDEF");
  EXPECT_EQ(b.Buffered(), 0u);
}

}  // namespace
}  // namespace qchain::logvane
