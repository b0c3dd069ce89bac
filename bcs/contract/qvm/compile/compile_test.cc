// The pipeline with stand-in programs on the search path (a cc that records its arguments and
// directory, translators that fail or stall) and with the real cc.
#include "bcs/contract/qvm/compile/compile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "lib/testing/testing.h"

namespace qchain::qvm::compile {
namespace {

namespace fs = std::filesystem;

class CompileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    old_tmp_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    fs::create_directories(bin_.path());
    // The pipeline's directories go to a folder of this test alone, so the leftovers counted
    // are its own.
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    if (old_tmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmp_.c_str(), 1);
    }
    if (!old_cwd_.empty()) (void)::chdir(old_cwd_.c_str());
  }
  std::string Script(const std::string& name, const std::string& body) {
    const std::string p = bin_ / name;
    qchain::testing::WriteFile(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // Only the stand-ins first on the search path.
  void UseStandIns() { ::setenv("PATH", (bin_.path() + ":" + old_path_).c_str(), 1); }
  size_t LeftoverDirs() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      if (e.path().filename().string().rfind("qvm-compile", 0) == 0) ++n;
    }
    return n;
  }

  qchain::testing::TempDir work_{"qvm-pipe"};
  qchain::testing::TempDir bin_{"qvm-bin"};
  qchain::testing::TempDir tmp_{"qvm-tmp"};
  std::string old_path_, old_cwd_, old_tmp_;
};

// A translation in parts: each later part is compiled alone to an object file, the link takes
// the first part with the objects after it, and a part that fails to compile fails the build
// with its diagnostics.
TEST_F(CompileTest, APartedTranslationCompilesPartByPartAndLinksTheObjects) {
  const std::string log = work_ / "cc.log";
  // One line per run: the arguments, then what each source named in them holds.
  Script("cc", "line=\"\"\nfor a in \"$@\"; do line=\"$line $a\"; done\n"
               "for a in \"$@\"; do case $a in *.c) line=\"$line [$(cat $a | tr '\\n' ' ')]\";; "
               "esac; done\necho \"$line\" >> " + log + "\n"
               "for a in \"$@\"; do case $a in *bad*) echo broken part >&2; exit 1;; esac; done\n"
               "for a in \"$@\"; do case $a in -o*) echo lib > ${a#-o};; esac; done\n");
  Config cfg;
  cfg.wasm2c_path =
      Script("fake-wasm2c", "printf 'int main0;\\n" + std::string(kPartMarker) +
                                "\\nint one;\\n" + std::string(kPartMarker) + "\\nint two;\\n'\n");
  cfg.opt_level = 1;
  cfg.jobs = 2;
  UseStandIns();
  const size_t before = LeftoverDirs();
  const std::string out = work_ / "out.so";
  ASSERT_TRUE(CompileCode(cfg, "\0asm", out).ok());
  EXPECT_EQ(qchain::testing::ReadFile(out), "lib\n");
  std::vector<std::string> runs;
  std::string text = qchain::testing::ReadFile(log);
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    runs.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(runs.size(), 3u) << text;
  std::sort(runs.begin(), runs.begin() + 2);
  for (int k = 1; k <= 2; ++k) {
    const std::string& r = runs[static_cast<size_t>(k - 1)];
    const std::string n = std::to_string(k);
    EXPECT_EQ(r.rfind(" -c -fPIC -std=c99 -O1 -I. -I", 0), 0u) << r;
    EXPECT_NE(r.find("/wasm" + n + ".o "), std::string::npos) << r;
    EXPECT_NE(r.find("/wasm" + n + ".c [int " + std::string(k == 1 ? "one" : "two") + "; ]"),
              std::string::npos)
        << r;
  }
  const std::string& link = runs[2];
  EXPECT_EQ(link.rfind(" -shared -fPIC -std=c99 -O1 -o", 0), 0u) << link;
  EXPECT_NE(link.find("/wasm.c /"), std::string::npos) << link;
  EXPECT_NE(link.find("/wasm1.o /"), std::string::npos) << link;
  EXPECT_NE(link.find("/wasm2.o -lm [int main0; ]"), std::string::npos) << link;
  EXPECT_EQ(LeftoverDirs(), before);

  cfg.wasm2c_path = Script("bad-wasm2c", "printf 'int main0;\\n" + std::string(kPartMarker) +
                                             "\\nint bad;\\n'\n");
  Script("cc", "for a in \"$@\"; do case $a in *.c) grep -q bad $a && { echo broken part >&2; "
               "exit 1; };; esac; done\n"
               "for a in \"$@\"; do case $a in -o*) echo lib > ${a#-o};; esac; done\n");
  Status st = CompileCode(cfg, "\0asm", work_ / "bad.so");
  EXPECT_EQ(st.message(), "run cc error:broken part\n");
  EXPECT_EQ(LeftoverDirs(), before);
}

// Parts compile side by side, never more than the jobs asked for, and the wall-clock limit
// bounds the whole build: a part that stalls is killed with the rest in time.
TEST_F(CompileTest, PartsCompileAFewAtATimeWithinTheBuildsTimeLimit) {
  const std::string runs = work_ / "running";
  fs::create_directories(runs);
  const std::string most = work_ / "most";
  // A part's compilation notes how many run beside it; the part holding "stall" hangs.
  Script("cc", "for a in \"$@\"; do case $a in *.c) grep -q stall $a && sleep 30;; esac; done\n"
               "for a in \"$@\"; do [ \"$a\" = -c ] && { touch " + runs + "/$$; ls " + runs +
               " | wc -l >> " + most + "; sleep 0.3; rm " + runs + "/$$; }; done\n"
               "for a in \"$@\"; do case $a in -o*) echo lib > ${a#-o};; esac; done\n");
  std::string text = "int main0;\n";
  for (int k = 1; k <= 6; ++k) {
    text += std::string(kPartMarker) + "\nint p" + std::to_string(k) + ";\n";
  }
  const std::string c = work_ / "six.c";
  qchain::testing::WriteFile(c, text);
  Config cfg;
  cfg.wasm2c_path = Script("six-wasm2c", "cat " + c + "\n");
  cfg.jobs = 2;
  UseStandIns();
  ASSERT_TRUE(CompileCode(cfg, "\0asm", work_ / "six.so").ok());
  size_t highest = 0, seen = 0;
  std::string counts = qchain::testing::ReadFile(most);
  for (size_t at = 0; at < counts.size();) {
    size_t nl = counts.find('\n', at);
    highest = std::max<size_t>(highest, std::stoul(counts.substr(at, nl - at)));
    ++seen;
    at = nl + 1;
  }
  EXPECT_EQ(seen, 6u);
  EXPECT_LE(highest, 2u);

  qchain::testing::WriteFile(c, text + std::string(kPartMarker) + "\nint stall;\n");
  cfg.limits.wall_seconds = 2;
  const auto start = std::chrono::steady_clock::now();
  Status st = CompileCode(cfg, "\0asm", work_ / "stall.so");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(st.message().rfind("run cc error:killed after ", 0), 0u) << st.message();
}

TEST(SplitPartsTest, MarkerLinesSeparateParts) {
  const std::string m(kPartMarker);
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitParts("a\nb\n"), V{"a\nb\n"});
  EXPECT_EQ(SplitParts("a\n" + m + "\nb\n" + m + "\nc"), (V{"a\n", "b\n", "c"}));
  // Only a whole line is a marker.
  EXPECT_EQ(SplitParts("a " + m + "\nb"), V{"a " + m + "\nb"});
  EXPECT_EQ(SplitParts(m + "\n"), (V{"", ""}));
}

TEST_F(CompileTest, CCGetsItsNineArgumentsInThePipelinesDirectory) {
  const std::string log = work_ / "cc.log";
  Script("cc", "pwd > " + log + "\nfor a in \"$@\"; do echo \"$a\" >> " + log +
                   "; done\nfor a in \"$@\"; do case $a in -o*) echo lib > ${a#-o};; esac; done\n");
  Config cfg;
  cfg.wasm2c_path = Script("fake-wasm2c", "echo 'int x;'\n");
  cfg.opt_level = 2;
  UseStandIns();
  const size_t before = LeftoverDirs();
  const std::string out = work_ / "out.so";
  ASSERT_TRUE(CompileCode(cfg, "\0asm", out).ok());
  EXPECT_EQ(qchain::testing::ReadFile(out), "lib\n");
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  std::vector<std::string> lines;
  std::string text = qchain::testing::ReadFile(log);
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 10u) << text;
  const std::string cwd = lines[0];
  EXPECT_EQ(fs::path(cwd).filename().string().rfind("qvm-compile", 0), 0u) << cwd;
  const std::vector<std::string> want = {
      "-shared", "-fPIC",    "-std=c99",      "-O2", "-o" + cwd + "/code.so",
      "-I.",     "-I" + cwd, cwd + "/wasm.c", "-lm"};
  // The library is built in the compile step's own directory, the C in the pipeline's: the
  // target's directory and cc's directory are two temporary directories.
  EXPECT_EQ(lines[5].rfind("-o", 0), 0u);
  for (size_t i = 0; i < want.size(); ++i) {
    if (i == 4) continue;
    EXPECT_EQ(lines[i + 1], want[i]) << "argument " << i + 1;
  }
  EXPECT_EQ(LeftoverDirs(), before) << "no temporary directory stays";
}

TEST_F(CompileTest, FailuresCarryTheProgramsTexts) {
  Script("cc", "echo 'wasm.c:1: error: nope' >&2\nexit 1\n");
  UseStandIns();
  const size_t before = LeftoverDirs();
  struct Case {
    const char* what;
    std::string wasm2c;
    int64_t opt;
    int64_t wall;
    std::string error;
  } cases[] = {
      {"optimisation level 3", Script("ok-wasm2c", "echo 'int x;'\n"), 3, 60,
       "bad OptLevel, must in range [0,2]"},
      {"the translator refuses", Script("bad-wasm2c", "echo 'bad module' >&2\nexit 3\n"), 0, 60,
       "run wasm2c error:exit status 3 bad module\n"},
      {"the translator stalls", Script("slow-wasm2c", "sleep 30\n"), 0, 1,
       "run wasm2c error:killed after 1s "},
      {"cc fails", Script("ok2-wasm2c", "echo 'int x;'\n"), 0, 60,
       "run cc error:wasm.c:1: error: nope\n"},
      {"no translator", work_ / "nothere", 0, 60, ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.wasm2c_path = c.wasm2c;
    cfg.opt_level = c.opt;
    cfg.limits.wall_seconds = c.wall;
    Status st = CompileCode(cfg, "\0asm", work_ / "out.so");
    ASSERT_FALSE(st.ok()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(st.message(), c.error) << c.what;
    }
  }
  EXPECT_EQ(LeftoverDirs(), before);
}

// A header planted in the node's directory is never picked up: cc runs in the pipeline's own.
TEST_F(CompileTest, AHeaderInTheNodesDirectoryChangesNothing) {
  if (::system("command -v cc >/dev/null") != 0) GTEST_SKIP() << "no cc";
  qchain::testing::WriteFile(work_ / "stdint.h", "#error planted header\n");
  qchain::testing::WriteFile(work_ / "wasm-rt.h", "#error planted header\n");
  char buf[4096];
  old_cwd_ = ::getcwd(buf, sizeof buf) ? buf : "";
  ASSERT_EQ(::chdir(work_.path().c_str()), 0);
  Config cfg;
  cfg.wasm2c_path =
      Script("c-wasm2c", "echo '#include \"wasm-rt.h\"'\necho 'int f(void) { return 1; }'\n");
  Status st = CompileCode(cfg, "\0asm", work_ / "out.so");
  EXPECT_TRUE(st.ok()) << st.ToString();
}

// A run with a cancel flag ends soon after the flag turns, whatever the child is doing.
TEST_F(CompileTest, ARunEndsSoonAfterItsCancelFlagTurns) {
  const std::string slow = Script("slow", "sleep 60\n");
  std::atomic<bool> cancel{false};
  Limits limits;
  limits.cancel = &cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  RunResult r = compile::Run({slow}, work_.path(), -1, limits);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.error, "cancelled");
}

// Beside the node, else the build's own translator by absolute path; a "wasm2c" on the search
// path (wabt's, on Debian) is never taken.
TEST_F(CompileTest, LookupWasm2cBesideTheProgramElseTheBuildsOwn) {
  const std::string prog_dir = work_ / "prog";
  fs::create_directories(prog_dir);
  Script("wasm2c", "exit 0\n");
  UseStandIns();
  const std::string own = Script("own-wasm2c", "exit 0\n");
  struct Case {
    const char* what;
    std::function<void()> make;
    bool beside;
  } cases[] = {
      {"an executable file",
       [&] {
         qchain::testing::WriteFile(prog_dir + "/wasm2c", "");
         ::chmod((prog_dir + "/wasm2c").c_str(), 0700);
       },
       true},
      {"a file without execute bits", [&] { ::chmod((prog_dir + "/wasm2c").c_str(), 0600); },
       false},
      {"a directory",
       [&] {
         fs::remove(prog_dir + "/wasm2c");
         fs::create_directories(prog_dir + "/wasm2c");
       },
       false},
  };
  for (const auto& c : cases) {
    c.make();
    auto r = LookupWasm2c(prog_dir + "/node", own);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(*r, c.beside ? prog_dir + "/wasm2c" : own) << c.what;
  }
  auto none = LookupWasm2c(prog_dir + "/node", work_ / "missing");
  ASSERT_FALSE(none.ok()) << "the search path's wasm2c is not taken";
  EXPECT_TRUE(none.status().Is(kErrNoWasm2c)) << none.status().ToString();
  EXPECT_FALSE(LookupWasm2c(prog_dir + "/node", "wasm2c").ok()) << "a name, not a path";
  // The build's own translator exists where the build put it.
  EXPECT_EQ(LookupWasm2c(prog_dir + "/node").value_or(""), std::string(BuiltWasm2c()));
}

}  // namespace
}  // namespace qchain::qvm::compile
