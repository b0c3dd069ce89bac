// Contract programs on the host: stopping, the start wait, the heartbeat restart, one start for
// concurrent first calls, replaced versions and failing starts.
#include "bcs/contract/native/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "bcs/contract/native/native.h"
#include "bcs/contract/native/testing.h"
#include "lib/logs/testing.h"
#include "lib/utils/hex.h"

namespace qchain::native {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::Alive;
using testing::FakeCode;
using testing::Script;
using testing::TestProgram;

// Clock is the steady clock, so setting the system time cannot bend a measurement; the result is
// in seconds, to compare with bounds such as 0.5.
double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Polls `f` for up to `limit`.
template <typename F>
bool Eventually(F f, milliseconds limit = milliseconds(5000)) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  // One last try after the deadline: a change during the final 20 ms sleep still counts, and `f`
  // runs at least once even with a zero limit.
  return f();
}

// In the second case the ignored SIGTERM is inherited by both sleeps, so nothing there ends
// politely and only a forced kill can finish within the upper bound. In the first, exec replaces
// the shell, so the pid under test is the sleep itself.
TEST(HostProcess, StopEndsProgramsThatIgnoreTermAfterTheTimeout) {
  struct Case {
    const char* script;
    double min_s, max_s;  // how long Stop(1 s) takes
  } cases[] = {
      {"exec sleep 30", 0, 0.5},                               // ends on SIGTERM at once
      {"trap '' TERM; sleep 30 & wait; sleep 30", 0.95, 1.8},  // killed after 1 s
  };
  qchain::testing::TempDir dir("native-host");
  for (const auto& c : cases) {
    // A fresh recorder for each case, so the count below can demand exactly one start record and
    // one stop record.
    auto log = std::make_shared<logs::testing::RecordingLogger>();
    HostProcess p({dir.path(), {"/bin/sh", "-c", c.script}, {}}, log);
    ASSERT_TRUE(p.Start().ok());
    const pid_t pid = p.pid();
    ASSERT_TRUE(Alive(pid));
    // Without this pause SIGTERM could reach the shell before it has run the trap, end it at once
    // and miss the 0.95 s floor.
    std::this_thread::sleep_for(milliseconds(100));  // the trap is set
    auto t = Clock::now();
    EXPECT_TRUE(p.Stop(milliseconds(1000)).ok());
    const double took = Since(t);
    EXPECT_GE(took, c.min_s) << c.script;
    EXPECT_LE(took, c.max_s) << c.script;
    // A signal check also succeeds on a zombie, so this demands that Stop has reaped the program,
    // not just killed it.
    EXPECT_FALSE(Alive(pid)) << c.script;
    EXPECT_EQ(p.pid(), -1);
    auto lines = log->Records();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].msg, "start command success");
    EXPECT_EQ(lines[0].ValueOf("pid"), std::to_string(pid));
    EXPECT_EQ(lines[1].msg, "stop command success");
    EXPECT_TRUE(p.Stop(milliseconds(1000)).ok());  // once stopped, nothing more
  }
}

// Gone or a zombie: ended, whether or not its parent has reaped it yet.
bool Ended(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // No stat file means the process has been reaped.
  if (!std::getline(f, stat)) return true;
  // The state letter follows the program name, which stands in parentheses and may itself contain
  // ')', hence the search from the end. In "123 (sleep) S 1" the last ')' is at index 10 and the
  // state at index 12.
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// Nothing calls Stop before the check: a program is tied to the thread that called Start, not to
// the whole process. Code that starts programs must therefore do so from a thread that lives as
// long as they should run.
TEST(HostProcess, ProgramEndsWithTheThreadThatStartedIt) {
  qchain::testing::TempDir dir("native-host");
  HostProcess p({dir.path(), {"/bin/sh", "-c", "exec sleep 30"}, {}},
                std::make_shared<logs::LogFitter>());
  workpool::Thread starter("starter", [&] { ASSERT_TRUE(p.Start().ok()); });
  starter.Join();
  const pid_t pid = p.pid();
  ASSERT_GT(pid, 0);
  // Ended rather than Alive, because the program may stay a zombie until somebody reaps it and
  // would still count as alive.
  EXPECT_TRUE(Eventually([&] { return Ended(pid); }, milliseconds(2000)));
  // Stop has to succeed on a program that has already ended by itself, too.
  EXPECT_TRUE(p.Stop(milliseconds(1000)).ok());
}

TEST(HostProcess, ProgramEndsWhenTheNodeIsKilled) {
  qchain::testing::TempDir dir("native-host");
  // The pipe brings the program's id from the forked node back to the test, since the two no
  // longer share memory.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t node = fork();
  ASSERT_GE(node, 0);
  if (node == 0) {
    // The "node": starts a program, reports its id and waits to be killed.
    close(fds[0]);
    // An ignored signal stays ignored across exec, so the sleep cannot be ended by SIGTERM when
    // the node dies; it takes a signal that cannot be ignored.
    HostProcess p({dir.path(), {"/bin/sh", "-c", "trap '' TERM; exec sleep 30"}, {}},
                  std::make_shared<logs::LogFitter>());
    pid_t pid = p.Start().ok() ? p.pid() : -1;
    // _exit leaves without running the destructors and exit handlers copied from the test process.
    if (write(fds[1], &pid, sizeof(pid)) != sizeof(pid)) _exit(1);
    // The child must never leave this block, or it would carry on as a second copy of the test
    // run.
    for (;;) pause();
  }
  // With the parent's write end closed, the read below sees end of file instead of hanging if the
  // child dies before it reports.
  close(fds[1]);
  pid_t prog = -1;
  ASSERT_EQ(read(fds[0], &prog, sizeof(prog)), static_cast<ssize_t>(sizeof(prog)));
  close(fds[0]);
  ASSERT_GT(prog, 0);
  ASSERT_FALSE(Ended(prog));
  // SIGKILL gives the node no chance to clean up, so the program has to end without any help from
  // the node's code.
  ASSERT_EQ(kill(node, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(node, &status, 0), node);
  EXPECT_TRUE(Eventually([&] { return Ended(prog); }, milliseconds(2000)));
  // If the check failed, this keeps the program from outliving the test. It is the node's child,
  // not the test's, so it cannot be waited for here.
  if (!Ended(prog)) kill(prog, SIGKILL);
}

TEST(HostProcess, MissingProgramFailsToStart) {
  qchain::testing::TempDir dir("native-host");
  // The failure has to come from Start itself, with the path in its message, and not show up later
  // as a program that ended early.
  HostProcess p({dir.path(), {dir / "absent"}, {}}, std::make_shared<logs::LogFitter>());
  Status st = p.Start();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("absent"), std::string::npos) << st.message();
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    log_ = std::make_shared<logs::testing::RecordingLogger>();
    // No node listens there: the programs here make no syscalls.
    mgr_ = std::make_unique<ProcessManager>(cfg_, dir_ / "native", "tcp://localhost:1", log_);
  }
  // `confirmed` tells whether the chain names this version; false stands for a deploy or upgrade
  // that only a sandbox holds. The code is read from code_ at the time of the call, so a test
  // switches versions by calling code_.Set first.
  Result<Lease> Get(const std::string& name, bool confirmed = true) {
    return mgr_->GetProcess(name, code_, confirmed);
  }
  static bool Pings(const Lease& l) { return l->RpcClient()->Ping({}, milliseconds(1000)).ok(); }

  qchain::testing::TempDir dir_{"native-mgr"};
  contract::NativeConfig cfg_;
  FakeCode code_;
  std::shared_ptr<logs::testing::RecordingLogger> log_;
  // Declared last so that it is destroyed first, while the logger, the code and the directory it
  // was given still exist.
  std::unique_ptr<ProcessManager> mgr_;
};

TEST_F(ManagerTest, StartsTheProgramFromItsCodeFile) {
  const std::string prog = TestProgram();
  code_.Set("counter", prog);
  auto l = Get("counter");
  ASSERT_TRUE(l.ok()) << l.status().ToString();
  EXPECT_TRUE(Pings(*l));
  const auto desc = testing::Desc(prog);
  // The file name carries the first three digest bytes as six hex digits: bytes 12 34 56 give
  // "nativecode-123456". Another version of the code thus normally gets another file.
  const std::string bin =
      dir_ / ("native/counter/nativecode-" + utils::HexEncode(desc.digest().substr(0, 3)));
  EXPECT_EQ(qchain::testing::ReadFile(bin), prog);
  struct stat st;
  ASSERT_EQ(stat(bin.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions; the file must be executable to
  // be started.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir_ / "native/counter").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(mgr_->running(), 1u);
  // The program runs in the contract directory.
  char cwd[64];
  snprintf(cwd, sizeof(cwd), "/proc/%d/cwd", (*l)->Pid());
  EXPECT_EQ(std::filesystem::read_symlink(cwd), std::filesystem::path(dir_ / "native/counter"));
}

TEST_F(ManagerTest, RefusesBadDescriptorsAndRuntimes) {
  code_.Set("cee", "code", "c");
  auto l = Get("cee");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.status().message(), "unsupported native contract runtime c");

  code_.Set("forged", TestProgram());
  // Set stored a matching descriptor; this replaces the descriptor alone, so the code no longer
  // has the digest it is announced with.
  code_.SetDesc("forged", testing::Desc("other bytes"));
  l = Get("forged");
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.status().Is(kErrCodeDigest));

  // A digest of three bytes is malformed, which is reported with another error than a well-formed
  // digest that does not match.
  protos::WasmCodeDesc short_digest = testing::Desc("x");
  short_digest.set_digest("abc");
  code_.SetDesc("forged", short_digest);
  EXPECT_TRUE(Get("forged").status().Is(kErrBadDigest));
  EXPECT_FALSE(Get("unknown").ok());
  // None of the refused contracts may leave a program behind.
  EXPECT_EQ(mgr_->running(), 0u);
}

TEST_F(ManagerTest, ProgramThatNeverAnswersTimesOutAndIsStopped) {
  // exec keeps the shell's process id, so the id written by the script is that of the test
  // program. The relative path works because programs run in their contract directory.
  code_.Set("mute", Script("echo $$ > pid", "--no-ping"));
  auto t = Clock::now();
  auto l = Get("mute");
  const double took = Since(t);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(l.status().Is(kErrStartTimeout));
  EXPECT_TRUE(l.status().message().starts_with("waiting native code start timeout. error:"))
      << l.status().message();
  // The floor shows that the start wait, about 2 s, was used up; the ceiling also leaves time to
  // stop the program.
  EXPECT_GE(took, 1.9);
  EXPECT_LE(took, 4.0);
  const pid_t pid = std::stoi(qchain::testing::ReadFile(dir_ / "native/mute/pid"));
  EXPECT_FALSE(Alive(pid));

  // A failed version answers its error at once for a while instead of starting again.
  t = Clock::now();
  auto again = Get("mute");
  EXPECT_LT(Since(t), 0.5);
  EXPECT_EQ(again.status().message(), l.status().message());
  // Still one read: the second call was answered from the remembered failure, without fetching the
  // code again.
  EXPECT_EQ(code_.code_reads.load(), 1);
}

TEST_F(ManagerTest, KilledProgramRestartsOnANewPort) {
  code_.Set("counter", TestProgram());
  // The lease is held across the kill. A restart replaces the program behind it, so this same
  // lease must later show a new id and port and still answer.
  auto l = Get("counter");
  ASSERT_TRUE(l.ok()) << l.status().ToString();
  const pid_t pid = (*l)->Pid();
  const int port = (*l)->RpcPort();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto t = Clock::now();
  ASSERT_TRUE(Eventually([&] { return (*l)->restarts() == 1; }));
  EXPECT_LE(Since(t), 3.0);
  EXPECT_NE((*l)->RpcPort(), port);
  EXPECT_NE((*l)->Pid(), pid);
  EXPECT_TRUE(Pings(*l));
  EXPECT_FALSE(Alive(pid));  // reaped
  bool logged = false;
  for (const auto& r : log_->Records()) logged |= r.msg == "process heartbeat error";
  EXPECT_TRUE(logged);
}

TEST_F(ManagerTest, ConcurrentFirstCallsStartOneProgram) {
  // The 0.3 s delay keeps the first start open long enough for the other calls to arrive while it
  // is under way.
  code_.Set("counter", Script("sleep 0.3"));
  std::vector<std::future<Result<Lease>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return Get("counter"); }));
  }
  std::set<int> ports;
  std::vector<Lease> leases;
  for (auto& f : calls) {
    auto l = f.get();
    ASSERT_TRUE(l.ok()) << l.status().ToString();
    EXPECT_TRUE(Pings(*l));
    ports.insert((*l)->RpcPort());
    leases.push_back(std::move(*l));
  }
  // Eight leases with one port, together with a single code read, mean that the later calls joined
  // the first start.
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(code_.code_reads.load(), 1);
  EXPECT_EQ(mgr_->running(), 1u);
}

TEST_F(ManagerTest, SlowStartDoesNotHoldOtherContracts) {
  // "slow" never answers, so its start takes the whole wait.
  code_.Set("slow", Script("", "--no-ping"));
  code_.Set("fast", TestProgram());
  auto slow = std::async(std::launch::async, [&] { return Get("slow"); });
  // Gives the slow call time to get into its start wait before the other contract is asked for.
  std::this_thread::sleep_for(milliseconds(200));
  auto t = Clock::now();
  auto fast = Get("fast");
  ASSERT_TRUE(fast.ok()) << fast.status().ToString();
  // Well below the roughly 2 s that the slow start takes, so a start that queued behind it would
  // fail here.
  EXPECT_LT(Since(t), 1.0);
  // The slow call is still pending, which proves that the two starts overlapped.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(slow.get().status().Is(kErrStartTimeout));
}

TEST_F(ManagerTest, ReplacedVersionStopsWhenNoCallHoldsIt) {
  code_.Set("counter", Script("# v1"));
  auto v1 = Get("counter");
  ASSERT_TRUE(v1.ok()) << v1.status().ToString();
  const pid_t old_pid = (*v1)->Pid();

  // A deploy or upgrade only a sandbox holds runs beside the current version and retires none.
  code_.Set("counter", Script("# v2"));
  auto trial = Get("counter", /*confirmed=*/false);
  ASSERT_TRUE(trial.ok()) << trial.status().ToString();
  trial->Reset();
  EXPECT_EQ(mgr_->running(), 2u);

  // The chain now names v2: v1 is kept while a call holds it, then stopped.
  auto v2 = Get("counter");
  ASSERT_TRUE(v2.ok()) << v2.status().ToString();
  EXPECT_NE((*v2)->Pid(), old_pid);
  EXPECT_EQ(mgr_->running(), 1u);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(Alive(old_pid));
  EXPECT_TRUE(Pings(*v1));
  v1->Reset();
  EXPECT_TRUE(Eventually([&] { return !Alive(old_pid); }));
  // The stopper counts a stop after the program is gone: wait for the count too.
  (void)Eventually([&] { return mgr_->stopped_versions() >= 1; });
  EXPECT_EQ(mgr_->stopped_versions(), 1);
  EXPECT_TRUE(Pings(*v2));
}

TEST_F(ManagerTest, SandboxOnlyProgramStopsAfterItsIdleTime) {
  mgr_ = std::make_unique<ProcessManager>(cfg_, dir_ / "native", "tcp://localhost:1", log_,
                                          milliseconds(300));
  code_.Set("kept", TestProgram());
  auto kept = Get("kept");
  ASSERT_TRUE(kept.ok()) << kept.status().ToString();
  kept->Reset();
  code_.Set("trial", Script("# never confirmed"));
  auto trial = Get("trial", /*confirmed=*/false);
  ASSERT_TRUE(trial.ok()) << trial.status().ToString();
  const pid_t pid = (*trial)->Pid();
  // Held by a call: kept past its idle time.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_TRUE(Alive(pid));
  trial->Reset();
  EXPECT_TRUE(Eventually([&] { return !Alive(pid); }));
  // The stopper counts a stop after the program is gone: wait for the count too.
  (void)Eventually([&] { return mgr_->stopped_versions() >= 1; });
  EXPECT_EQ(mgr_->running(), 1u);
  EXPECT_EQ(mgr_->stopped_versions(), 1);
  // Asked for again, it starts again.
  auto again = Get("trial", /*confirmed=*/false);
  ASSERT_TRUE(again.ok()) << again.status().ToString();
  EXPECT_TRUE(Pings(*again));
}

TEST_F(ManagerTest, StopDoesNotWaitForAHeartbeatInFlight) {
  code_.Set("counter", TestProgram());
  auto l = Get("counter");
  ASSERT_TRUE(l.ok()) << l.status().ToString();
  const pid_t pid = (*l)->Pid();
  // A stopped program holds the next heartbeat Ping until its 3 s deadline.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // Long enough for a heartbeat to start and get stuck on the stopped program.
  std::this_thread::sleep_for(milliseconds(1300));
  l->Reset();
  // The stuck Ping still has more than half of its deadline left, so a destructor that waited for
  // it before the stop timeout would break the bound below.
  auto t = Clock::now();
  mgr_.reset();
  // SIGTERM stays pending on a stopped program: it is killed after the stop timeout.
  EXPECT_LT(Since(t), 1.8);
  EXPECT_FALSE(Alive(pid));
}

TEST_F(ManagerTest, DestroyingTheManagerStopsItsPrograms) {
  code_.Set("counter", TestProgram());
  pid_t pid;
  {
    // The inner scope releases the lease before the manager is destroyed.
    auto l = Get("counter");
    ASSERT_TRUE(l.ok()) << l.status().ToString();
    pid = (*l)->Pid();
  }
  ASSERT_TRUE(Alive(pid));
  mgr_.reset();
  // Checked without polling: the destructor returns only after the program has been stopped and
  // reaped.
  EXPECT_FALSE(Alive(pid));
}

}  // namespace
}  // namespace qchain::native
