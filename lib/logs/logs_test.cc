/*
 * Exercises logging from configuration loading down to the bytes in the log files. The
 * handle-level tests mostly build a Fixture, log through a fitter and compare the text read back,
 * with a manual clock and no background flusher so that time and writes move only when the test
 * says so. Reads through Main and Warn flush first, because rotating files buffer their lines. The
 * InitLog tests touch state that lasts for the whole process, so there the order of calls matters:
 * NewLogger has to be tried before the first InitLog.
 */
#include "lib/logs/logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/utils/mutex.h"
#include "logvane/internal/test_util.h"

// Local time is UTC+08:00 here (see test_util.h).
namespace qchain::logs {
namespace {

namespace lv = logvane;
using lv::testing::ListDir;
using lv::testing::Local;
using lv::testing::ReadFile;
using lv::testing::SplitLines;
using lv::testing::TempDir;
using lv::testing::WriteFile;

// Collects the console copy.
class Console : public lv::Writer {
 public:
  // Reports the full size with an OK status, so the caller sees a complete write. The lock lets a
  // logging thread write while the test reads through text().
  lv::WriteResult Write(std::string_view d) override {
    utils::MutexLock lock(&mu_);
    text_.append(d);
    return {d.size(), Status()};
  }
  std::string text() {
    utils::MutexLock lock(&mu_);
    return text_;
  }

 private:
  utils::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// Log handle in `dir` driven by `clock`, without the background flusher.
struct Fixture {
  // Members are initialised in declaration order before this body runs, so dir, clock and console
  // exist when OpenLog needs them. A failed open is reported but leaves driver null, and Main or
  // Warn would then dereference it.
  explicit Fixture(LogConf c, lv::TimePoint start = Local(2020, 12, 20, 10, 30, 5))
      : conf(std::move(c)), clock(std::make_shared<lv::ManualClock>(start)) {
    OpenLogOptions opts;
    opts.clock = clock;
    opts.flush_interval = std::chrono::milliseconds(0);
    opts.console = console;
    auto d = OpenLog(conf, dir.path(), opts);
    EXPECT_TRUE(d.ok()) << d.status().message();
    if (d.ok()) driver = *d;
  }
  // Passes the same conf the handle was opened with, so the fitter's level and default sub-module
  // match the handler tree. The fixed default id keeps lines predictable, where an empty one would
  // take a fresh id.
  std::shared_ptr<LogFitter> Fitter(std::string log_id = "1608431405_42",
                                    std::string sub_mod = "") {
    return NewLoggerWith(driver, conf, std::move(log_id), std::move(sub_mod));
  }
  std::string Main() {
    EXPECT_TRUE(driver->Flush().ok());
    return ReadFile(dir / (conf.filename + ".log"));
  }
  std::string Warn() {
    EXPECT_TRUE(driver->Flush().ok());
    return ReadFile(dir / (conf.filename + ".log.wf"));
  }

  // Declared first and so destroyed last: the driver, which holds files open in this folder, is
  // released before it. A fitter also shares the driver, so tests declare theirs after the
  // Fixture.
  TempDir dir;
  LogConf conf;
  std::shared_ptr<lv::ManualClock> clock;
  std::shared_ptr<Console> console = std::make_shared<Console>();
  std::shared_ptr<LogDriver> driver;
};

// The message of every line of a file.
std::vector<std::string> Msgs(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : SplitLines(text)) {
    // Works on logfmt lines only, and a message containing " module=" would be cut short. With "
    // msg=w module=" starting at p = 30, e is 36 and substr(35, 1) gives "w". A message that
    // logfmt quotes keeps its quotes, which is why some expected values carry them.
    size_t p = line.find(" msg=");
    size_t e = line.find(" module=", p);
    out.push_back(line.substr(p + 5, e - p - 5));
  }
  return out;
}

TEST(LoadLogConfTest, DefaultsOverlaidByTheFile) {
  TempDir dir;
  // Key case varies on purpose, since keys match whatever their case. The quoted '0x10' must be
  // read as hexadecimal 16, and the words no and on as booleans.
  WriteFile(dir / "log.yaml",
            "Module: node\nFILENAME: chain\nfmt: json\nlevel: warn\nrotateinterval: 30\n"
            "rotateBackups: '0x10'\nconsole: no\nasync: on\n");
  auto c = LoadLogConf(dir / "log.yaml");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->module, "node");
  EXPECT_EQ(c->filename, "chain");
  EXPECT_EQ(c->fmt, "json");
  EXPECT_EQ(c->level, "warn");
  EXPECT_EQ(c->rotate_interval, 30);
  EXPECT_EQ(c->rotate_backups, 16);
  EXPECT_FALSE(c->console);
  EXPECT_TRUE(c->async);
  EXPECT_EQ(c->buf_size, 102400);  // absent: the default

  // An empty file is valid and yields the defaults, unlike a missing file, which is an error.
  WriteFile(dir / "empty.yaml", "");
  auto d = LoadLogConf(dir / "empty.yaml");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->module, "qchain");
  EXPECT_EQ(d->filename, "qchain");
  EXPECT_EQ(d->fmt, "logfmt");
  EXPECT_EQ(d->level, "debug");
  EXPECT_EQ(d->rotate_interval, 60);
  EXPECT_EQ(d->rotate_backups, 168);
  EXPECT_TRUE(d->console);
  EXPECT_FALSE(d->async);
}

TEST(LoadLogConfTest, ErrorsNameTheFileAndTheReason) {
  TempDir dir;
  // Two different failures: this file is sound YAML whose value is not a number, while the next
  // one has an unclosed bracket and does not parse. Each has its own message.
  WriteFile(dir / "bad_value.yaml", "rotateInterval: often\n");
  WriteFile(dir / "bad_yaml.yaml", "level: [debug\n");
  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {
      {dir / "missing.yaml",
       "load log config failed.err:config file set error.path:" + (dir / "missing.yaml")},
      {"", "load log config failed.err:config file set error.path:"},
      {dir / "bad_value.yaml", "load log config failed.err:unmatshal config failed.path:" +
                                   (dir / "bad_value.yaml") + ",err:"},
      {dir / "bad_yaml.yaml",
       "load log config failed.err:read config failed.path:" + (dir / "bad_yaml.yaml") + ",err:"},
  };
  for (const auto& c : cases) {
    auto r = LoadLogConf(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    // rfind with position 0 can match only at the start, so this is a prefix test. The text after
    // the last "err:" is left unpinned.
    EXPECT_EQ(r.status().message().rfind(c.prefix, 0), 0u) << r.status().message();
    EXPECT_TRUE(r.status().Is(kErrLoadLogConf));
  }
}

// The log folder across rotation boundaries: both files rotate on the hour, backups are
// pruned to rotateBackups, warnings reach both files and info only the main one.
TEST(OpenLogTest, RotatesBothFilesAndPrunesBackups) {
  LogConf conf;
  // With the default interval of 60 minutes, the lines of 9:30 to 13:30 fall into five periods.
  // Four of them get rotated away under the start of their hour, and keeping two leaves 1100 and
  // 1200 while 0900 and 1000 are pruned.
  conf.rotate_backups = 2;
  Fixture f(conf, Local(2020, 12, 20, 9, 30, 0));
  // Names close to the log's own: one has an extra leading letter, the other a suffix that is not
  // a timestamp. Pruning must leave both alone.
  WriteFile(f.dir / "xqchain.log1", "foreign\n");
  WriteFile(f.dir / "qchain.log.wf.old", "foreign\n");
  auto log = f.Fitter();
  for (int hour = 9; hour <= 13; ++hour) {
    f.clock->Set(Local(2020, 12, 20, hour, 30, 0));
    log->Info("info " + std::to_string(hour));
    log->Warn("warn " + std::to_string(hour));
    // Flushing every hour makes a write or rotation error stop the test in the hour it happens.
    ASSERT_TRUE(f.driver->Flush().ok());
  }
  EXPECT_EQ(ListDir(f.dir.path()),
            (std::vector<std::string>{"qchain.log", "qchain.log.202012201100",
                                      "qchain.log.202012201200", "qchain.log.wf",
                                      "qchain.log.wf.202012201100", "qchain.log.wf.202012201200",
                                      "qchain.log.wf.old", "xqchain.log1"}));
  EXPECT_EQ(Msgs(f.Main()), (std::vector<std::string>{"\"info 13\"", "\"warn 13\""}));
  EXPECT_EQ(Msgs(f.Warn()), (std::vector<std::string>{"\"warn 13\""}));
  EXPECT_EQ(Msgs(ReadFile(f.dir / "qchain.log.202012201200")),
            (std::vector<std::string>{"\"info 12\"", "\"warn 12\""}));
  EXPECT_EQ(Msgs(ReadFile(f.dir / "qchain.log.wf.202012201100")),
            (std::vector<std::string>{"\"warn 11\""}));
  EXPECT_EQ(ReadFile(f.dir / "xqchain.log1"), "foreign\n");
  // The console copy has every line.
  EXPECT_EQ(SplitLines(f.console->text()).size(), 10u);
}

// A record has to pass the fitter's level and then the handle's. For "info" the fitter's limit is
// 3, so Trace at 4 is dropped. For "eror" the fitter falls back to debug and lets everything
// through, leaving the handle to drop all but the error.
TEST(OpenLogTest, LevelsReachTheirFiles) {
  struct Case {
    const char* level;
    std::vector<std::string> main, wf;
  } cases[] = {
      {"debug", {"e", "w", "i", "t", "d"}, {"e", "w"}},
      {"info", {"e", "w", "i"}, {"e", "w"}},
      {"eror", {"e"}, {"e"}},  // the handle's own limit applies behind the fitter
      {"crit", {}, {}},
  };
  for (const auto& c : cases) {
    LogConf conf;
    conf.level = c.level;
    Fixture f(conf);
    auto log = f.Fitter();
    log->Error("e");
    log->Warn("w");
    log->Info("i");
    log->Trace("t");
    log->Debug("d");
    EXPECT_EQ(Msgs(f.Main()), c.main) << c.level;
    EXPECT_EQ(Msgs(f.Warn()), c.wf) << c.level;
    // The console copy follows the main file; a warning that also goes to the .wf file must not
    // show up twice.
    EXPECT_EQ(Msgs(f.console->text()), c.main) << c.level;
  }
}

// The Fixture still hands over a console writer, so this shows that the configuration switch wins
// over the option.
TEST(OpenLogTest, ConsoleOffWritesOnlyTheFiles) {
  LogConf conf;
  conf.console = false;
  Fixture f(conf);
  f.Fitter()->Warn("w");
  EXPECT_EQ(Msgs(f.Main()).size(), 1u);
  EXPECT_EQ(f.console->text(), "");
}

TEST(OpenLogTest, LineCarriesTheBaseFieldsInOrder) {
  LogConf conf;
  Fixture f(conf);
  auto log = f.Fitter("1608431405_2815412345678", "");
  // The Info call must stay on the line right after this one, because its call field is compared
  // with this number. Anything inserted between the two breaks the test.
  int line = __LINE__ + 1;
  log->Info("confirm block finish", "height", 35, "txCount", 1);
  EXPECT_EQ(f.Main(),
            "t=2020-12-20T10:30:05+0800 lvl=info msg=\"confirm block finish\" "
            "module=qchain log_id=1608431405_2815412345678 s_mod=qchain call=logs_test.cc:" +
                std::to_string(line) + " pid=" + std::to_string(::getpid()) +
                " height=35 txCount=1\n");
}

// The process id is read once, so a fork must read it again: a fitter made in the child of a
// fork prints the child's id, the parent's lines keep the parent's.
TEST(OpenLogTest, ForkedChildLinesCarryTheChildsPid) {
  LogConf conf;
  Fixture f(conf);
  f.Fitter()->Info("parent");
  const std::string before = f.Main();  // written out, so the child holds no buffered line
  // A fork copies only the calling thread. That is enough here, since no flusher was started and
  // async is off by default.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes its own fitter after the fork, which is what picks up the new process id. It
  // leaves through _exit so that no destructors or test teardown run on its copies of the parent's
  // objects, and its exit code carries the flush result.
  if (child == 0) {
    f.Fitter()->Info("child");
    ::_exit(f.driver->Flush().ok() ? 0 : 1);
  }
  int status = 0;
  // Waiting first guarantees that the child's line is in the file before the parent reads it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> lines = SplitLines(f.Main());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=parent"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" pid=" + std::to_string(::getpid()))) << lines[0];
  EXPECT_NE(lines[1].find("msg=child"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" pid=" + std::to_string(child))) << lines[1];
  // The parent's line is neither changed nor written a second time by the child.
  EXPECT_EQ(before, lines[0] + "\n");
}

TEST(OpenLogTest, PairListsAsTheFitterBuildsThem) {
  struct Case {
    const char* name;
    std::function<void(Logger&)> run;
    std::vector<std::string> tails;  // each line after "pid=N "
  } cases[] = {
      {"odd list gets unknow", [](Logger& l) { l.Info("m", "k", 1, "v"); }, {"k=1 unknow=v"}},
      {"single value", [](Logger& l) { l.Warn("m", "v"); }, {"unknow=v"}},
      {"log_id pair replaces the id once",
       [](Logger& l) { l.Info("m", "log_id", "abc", "k", 1); },
       {"k=1"}},
      {"common fields on every line, info fields on the next info line",
       [](Logger& l) {
         // The pending info field survives the Warn, is printed by the first Info between the
         // common fields and the call's own pairs, and is then used up, so "c" shows only chain.
         l.SetCommField("chain", "qovar");
         l.SetInfoField("cost", "3ms");
         l.Warn("a");
         l.Info("b", "k", 1);
         l.Info("c");
       },
       {"chain=qovar", "chain=qovar cost=3ms k=1", "chain=qovar"}},
      {"empty keys and nil values are ignored, repeats kept",
       [](Logger& l) {
         // The first two calls add nothing. Setting "a" twice prints both values in order, because
         // common fields are a list and not a map.
         l.SetCommField("", "x");
         l.SetCommField("n", Value());
         l.SetCommField("a", 1);
         l.SetCommField("a", 2);
         l.Error("m");
       },
       {"a=1 a=2"}},
  };
  for (const auto& c : cases) {
    // A new Fixture per case keeps fields and lines of one case out of the next.
    Fixture f(LogConf{});
    auto log = f.Fitter("id1", "sub");
    c.run(*log);
    std::vector<std::string> tails;
    for (const auto& line : SplitLines(f.Main())) {
      size_t p = line.find(" pid=");
      // The search starts at p + 1 because p itself is a space. In " pid=7 k=1" with p = 0, e is 6
      // and the tail is "k=1"; a line that ends with the pid has no further space and gives an
      // empty tail.
      size_t e = line.find(' ', p + 1);
      tails.push_back(e == std::string::npos ? "" : line.substr(e + 1));
      EXPECT_NE(line.find(" module=qchain log_id="), std::string::npos) << line;
      EXPECT_NE(line.find(" s_mod=sub call=logs_test.cc:"), std::string::npos) << line;
    }
    EXPECT_EQ(tails, c.tails) << c.name;
    // Selected by the case's name: renaming that case so it no longer starts with "log_id"
    // silently skips these two checks.
    if (std::string(c.name).rfind("log_id", 0) == 0) {
      EXPECT_NE(f.Main().find(" log_id=abc s_mod="), std::string::npos);
      EXPECT_EQ(f.Main().find("log_id=id1"), std::string::npos);
    }
  }
}

TEST(OpenLogTest, InfoBelowTheLevelKeepsInfoFieldsPending) {
  LogConf conf;
  conf.level = "warn";
  Fixture f(conf);
  auto log = f.Fitter();
  log->SetInfoField("cost", "3ms");
  // At level "warn" the fitter's limit is 2, so Info at 3 is not enabled. The warning that follows
  // must not pick up the info field either.
  log->Info("dropped");
  log->Warn("w");
  EXPECT_EQ(Msgs(f.Main()), std::vector<std::string>{"w"});
  EXPECT_EQ(f.Main().find("cost="), std::string::npos);
}

// Matching is exact and case-sensitive. Unrecognised text, including the "eror" spelling that the
// handle accepts, gives debug, the widest level, so the fitter holds nothing back and the handle's
// limit decides.
TEST(OpenLogTest, FitterLevelNames) {
  struct Case {
    const char* text;
    Lvl want;
  } cases[] = {{"crit", Lvl::kCrit},  {"error", Lvl::kError}, {"warn", Lvl::kWarn},
               {"info", Lvl::kInfo},  {"trace", Lvl::kTrace}, {"debug", Lvl::kDebug},
               {"eror", Lvl::kDebug}, {"trce", Lvl::kDebug},  {"Info", Lvl::kDebug}};
  for (const auto& c : cases) EXPECT_EQ(FitterLevel(c.text), c.want) << c.text;
}

TEST(OpenLogTest, NoRotationWithoutBackupsOrInterval) {
  struct Case {
    // Rotation needs both values above zero: the first case lacks backups, the second an interval,
    // the third both.
    int64_t interval, backups;
  } cases[] = {{60, 0}, {0, 5}, {-1, -1}};
  for (const auto& c : cases) {
    LogConf conf;
    conf.rotate_interval = c.interval;
    conf.rotate_backups = c.backups;
    Fixture f(conf);
    auto log = f.Fitter();
    log->Warn("a");
    // Jumps past many hourly boundaries, so a rotating file would have left a dated backup in the
    // folder.
    f.clock->Set(Local(2020, 12, 22, 0, 0, 0));
    log->Warn("b");
    // Plain appending files: unbuffered, so lines are there without a flush.
    EXPECT_EQ(Msgs(ReadFile(f.dir / "qchain.log")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ListDir(f.dir.path()), (std::vector<std::string>{"qchain.log", "qchain.log.wf"}));
  }
}

TEST(OpenLogTest, ErrorsOfTheLevelAndTheFiles) {
  TempDir dir;
  LogConf conf;
  // FitterLevel would turn this into debug, but OpenLog refuses a level it does not know.
  conf.level = "verbose";
  auto r = OpenLog(conf, dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "log level error.err:Unknown level: verbose");

  // The log folder path is taken by a file: nothing can be opened.
  WriteFile(dir / "taken", "");
  auto f = OpenLog(LogConf{}, dir / "taken");
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.status().message().find("not a directory"), std::string::npos)
      << f.status().message();
}

TEST(OpenLogTest, CreatesMissingLogFolders) {
  TempDir dir;
  OpenLogOptions opts;
  opts.flush_interval = std::chrono::milliseconds(0);
  auto r = OpenLog(LogConf{}, dir / "a/b/logs", opts);
  ASSERT_TRUE(r.ok()) << r.status().message();
  // Both files exist as soon as the logs are open, before any record is written.
  EXPECT_EQ(ListDir(dir / "a/b/logs"), (std::vector<std::string>{"qchain.log", "qchain.log.wf"}));
}

// A rotation that fails once must not silence the file: the lines written after the failure
// reach the file once the writer recovers.
TEST(OpenLogTest, FailedRotationDoesNotDiscardLaterLines) {
  Fixture f(LogConf{});
  auto log = f.Fitter();
  log->Warn("before");
  ASSERT_TRUE(f.driver->Flush().ok());
  // A non-empty folder under the rotated name blocks the rename.
  std::string blocker = f.dir / "qchain.log.202012201000";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
  WriteFile(blocker + "/x", "");
  // "before" was written in the 10:00 period, so the next record has to rename the file to the
  // blocked 1000 name first.
  f.clock->Set(Local(2020, 12, 20, 11, 0, 1));
  log->Warn("during");
  // The failure surfaces here, yet "during" must be kept. Once the folder is gone, a later write
  // or flush can retry the rotation.
  EXPECT_FALSE(f.driver->Flush().ok());
  ASSERT_EQ(std::system(("rm -rf '" + blocker + "'").c_str()), 0);
  log->Warn("after");
  ASSERT_TRUE(f.driver->Flush().ok());
  // The blocked path now names the rotated file, holding just the line from the old period. Both
  // later lines are in the current file, in order.
  EXPECT_EQ(Msgs(ReadFile(blocker)), std::vector<std::string>{"before"});
  EXPECT_EQ(Msgs(f.Main()), (std::vector<std::string>{"during", "after"}));
}

TEST(OpenLogTest, AsyncQueuesKeepOrder) {
  LogConf conf;
  conf.async = true;
  // Far smaller than the 300 lines written, so a full queue must not lose or reorder records. Main
  // can count them because Flush waits for what is queued.
  conf.buf_size = 4;
  conf.console = false;
  Fixture f(conf);
  auto log = f.Fitter();
  for (int i = 0; i < 300; ++i) log->Warn("line", "i", i);
  auto lines = SplitLines(f.Main());
  ASSERT_EQ(lines.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_TRUE(std::string_view(lines[i]).ends_with(" i=" + std::to_string(i))) << lines[i];
  }
  EXPECT_EQ(SplitLines(f.Warn()).size(), 300u);

  // The Fixture has its own copy of conf, so this affects only the new OpenLog call, which must
  // refuse a negative queue size.
  conf.buf_size = -1;
  auto bad = OpenLog(conf, f.dir / "other");
  EXPECT_FALSE(bad.ok());
}

TEST(OpenLogTest, LogfmtLinesReadBackInFieldOrder) {
  Fixture f(LogConf{});
  auto log = f.Fitter("1608431405_7", "ledger");
  log->SetCommField("chain", "qovar");
  // Quotes, an equals sign and a backslash are characters that a logfmt writer must quote or
  // escape for another parser to recover them.
  log->Info("say \"hi\" = x", "path", "C:\\dir", "n", 35);
  std::string path = f.dir / "qchain.log";
  ASSERT_TRUE(f.driver->Flush().ok());
  int status = 0;
  std::string out =
      lv::testing::Run(std::string("NODE_PATH='") + QCHAIN_NPM_DIR + "/node_modules' node '" +
                           QCHAIN_SOURCE_DIR + "/logvane/testdata/read_logfmt.js' '" + path + "'",
                       &status);
  ASSERT_EQ(status, 0) << out;
  // The call value contains a line number, so it is cut from the output and put back into the
  // expected text; only its file name is checked. The 9 is the length of the searched text, and
  // the JSON test below needs 10 for its extra space.
  std::string call = out.substr(out.find("[\"call\",\"") + 9);
  call = call.substr(0, call.find('"'));
  EXPECT_EQ(call.rfind("logs_test.cc:", 0), 0u) << out;
  EXPECT_EQ(out, R"([["t","2020-12-20T10:30:05+0800"],["lvl","info"],["msg","say \"hi\" = x"],)"
                 R"(["module","qchain"],["log_id","1608431405_7"],["s_mod","ledger"],)"
                 R"(["call",")" +
                     call + R"("],["pid",")" + std::to_string(::getpid()) +
                     R"("],["chain","qovar"],["path","C:\\dir"],["n","35"]])"
                     "\n");
}

TEST(OpenLogTest, JsonLinesReadBackWithPython) {
  LogConf conf;
  conf.fmt = "json";
  Fixture f(conf);
  auto log = f.Fitter("1608431405_7", "ledger");
  log->Warn("a<b>", "n", 35, "ok", true);
  std::string path = f.dir / "qchain.log.wf";
  ASSERT_TRUE(f.driver->Flush().ok());
  int status = 0;
  std::string out = lv::testing::Run(std::string("python3 '") + QCHAIN_SOURCE_DIR +
                                         "/logvane/testdata/read_json.py' '" + path + "'",
                                     &status);
  ASSERT_EQ(status, 0) << out;
  std::string call = out.substr(out.find("[\"call\", \"") + 10);
  call = call.substr(0, call.find('"'));
  // The reader's output lists keys alphabetically, not in line order. Unlike logfmt, JSON keeps
  // types, so 35, true and the pid come back unquoted, and the time zone is written with a colon.
  EXPECT_EQ(out, R"([["call", ")" + call +
                     R"("], ["log_id", "1608431405_7"], ["lvl", "warn"], )"
                     R"(["module", "qchain"], ["msg", "a<b>"], ["n", 35], ["ok", true], ["pid", )" +
                     std::to_string(::getpid()) +
                     R"(], ["s_mod", "ledger"], ["t", "2020-12-20T10:30:05+08:00"]])"
                     "\n");
}

TEST(LogFitterTest, DefaultsAndTheInertFitter) {
  Fixture f(LogConf{});
  auto log = f.Fitter("", "");
  // A fresh id has ten characters before its first underscore, in the shape of 1608431405_42.
  EXPECT_EQ(log->GetLogId().find('_'), 10u) << log->GetLogId();
  log->Info("m");
  EXPECT_NE(f.Main().find(" s_mod=qchain "), std::string::npos);
  // Without a driver, Enabled is false even for crit, the most severe level, and setting a field
  // must still be harmless.
  LogFitter inert;
  inert.Info("nothing");
  inert.SetCommField("k", 1);
  EXPECT_FALSE(inert.Enabled(Lvl::kCrit));
}

TEST(InitLogTest, ProcessLogsAreSetUpOnce) {
  TempDir dir;
  WriteFile(dir / "log.yaml", "console: false\nrotateBackups: 0\n");
  // Has to run before any InitLog in this process, since the first outcome is kept and cannot be
  // reset.
  auto before = NewLogger("", "");
  ASSERT_FALSE(before.ok());
  EXPECT_TRUE(FlushLog().ok());  // nothing to write yet
  EXPECT_EQ(before.status().message(), "log not init");

  ASSERT_TRUE(InitLog(dir / "log.yaml", dir / "logs").ok());
  auto log = NewLogger("id9", "net");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ((*log)->GetLogId(), "id9");
  // Loading this missing file would fail, so an OK result shows the first outcome being returned.
  // The folder listing at the end confirms that "other" was not created.
  EXPECT_TRUE(InitLog(dir / "missing.yaml", dir / "other").ok());  // does nothing
  (*log)->Warn("hello");
  EXPECT_TRUE(FlushLog().ok());
  EXPECT_NE(ReadFile(dir / "logs/qchain.log").find(" s_mod=net "), std::string::npos);
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"log.yaml", "logs"}));
}

TEST(InitLogTest, SetUpFailuresAreReturnedToTheCaller) {
  // Without a fresh process, an InitLog that had already succeeded in this one would be inherited
  // and its OK returned. The child reruns the test body up to its EXPECT_EXIT, so the files must
  // be written before that point.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not yet initialised
  TempDir dir;
  WriteFile(dir / "bad_level.yaml", "level: loud\n");
  WriteFile(dir / "ok.yaml", "console: false\n");
  WriteFile(dir / "taken", "");
  // The failure comes back (twice: later calls answer the first outcome) and the caller ends
  // the process as it likes.
  auto init = [](const std::string& cfg, const std::string& log_dir) {
    Status st = InitLog(cfg, log_dir);
    Status again = InitLog(cfg, log_dir);
    std::fprintf(stderr, "%s|%s\n", st.message().c_str(), again.message().c_str());
    // Exits with 7 only if the first call failed and the second gave the same message. A success
    // or a differing answer exits with 0, which the expectations below reject.
    std::exit(st.ok() || again.message() != st.message() ? 0 : 7);
  };
  EXPECT_EXIT(init(dir / "none.yaml", dir.path()), ::testing::ExitedWithCode(7),
              "Load log config fail.path:.*none.yaml err:load log config failed.err:config file "
              "set error.path:");
  EXPECT_EXIT(init(dir / "bad_level.yaml", dir.path()), ::testing::ExitedWithCode(7),
              "Open log fail.dir:.* err:log level error.err:Unknown level: loud");
  EXPECT_EXIT(init(dir / "ok.yaml", dir / "taken"), ::testing::ExitedWithCode(7),
              "not a directory");
}

}  // namespace
}  // namespace qchain::logs
