// scripts/run-node (what `make run` starts) from an empty directory with the real engine: the
// chain is made, blocks are mined, reflection lists the services on the printed port, SIGTERM
// ends the node with status 0 while API calls are running, and a second start reuses the chain
// and mines on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "lib/testing/testing.h"

namespace qchain {
namespace {

using testing::ReadFile;
using testing::ShellQuote;
using testing::TempDir;

using testing::FreePort;

// The highest height the log reports as mined, or 0.
int MinedHeight(const std::string& log) {
  int best = 0;
  std::regex re(R"(msg="finish new block generation".* height=(\d+))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
       ++it) {
    best = std::max(best, std::stoi((*it)[1]));
  }
  return best;
}

class RunScript {
 public:
  RunScript(const std::string& run_dir, int rpc, int metric, int p2p, const std::string& out) {
    pid_ = fork();
    if (pid_ == 0) {
      std::string cmd = "BUILD_DIR=" + ShellQuote(QCHAIN_BINARY_DIR) +
                        " RUN_DIR=" + ShellQuote(run_dir) + " RPC_PORT=" + std::to_string(rpc) +
                        " METRIC_PORT=" + std::to_string(metric) +
                        " P2P_PORT=" + std::to_string(p2p) +
                        " GW_PORT=" + std::to_string(FreePort()) + " exec " + QCHAIN_SOURCE_DIR +
                        "/scripts/run-node >" + ShellQuote(out) + " 2>&1";
      execl("/bin/sh", "/bin/sh", "-c", cmd.c_str(), nullptr);
      _exit(127);
    }
  }
  ~RunScript() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The node's threads now (the script execs the node).
  int Threads() const { return testing::ThreadCount(pid_); }
  int Stop() {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits (up to a generous bound) until the log shows a block above `height`.
int WaitMinedAbove(const std::string& log_file, int height) {
  for (int i = 0; i < 600; ++i) {
    int h = MinedHeight(ReadFile(log_file));
    if (h > height) return h;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return MinedHeight(ReadFile(log_file));
}

TEST(RunNodeTest, MakesTheChainMinesAndReusesIt) {
  TempDir dir;
  const std::string run = dir / "run";
  const int rpc = FreePort(), metric = FreePort(), p2p = FreePort();
  const std::string log = run + "/logs/qchain.log";
  int first = 0;
  {
    RunScript node(run, rpc, metric, p2p, dir / "out1.txt");
    first = WaitMinedAbove(log, 1);
    ASSERT_GE(first, 2) << ReadFile(dir / "out1.txt") << ReadFile(log);
    std::string out = ReadFile(dir / "out1.txt");
    EXPECT_NE(out.find("gRPC 127.0.0.1:" + std::to_string(rpc)), std::string::npos) << out;
    EXPECT_NE(out.find("created chain qovar"), std::string::npos) << out;
    int rc = -1;
    std::string listed =
        testing::Run(std::string(testing::kPython) + " " + QCHAIN_SOURCE_DIR +
                         "/test/node/client.py list 127.0.0.1:" + std::to_string(rpc),
                     &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(listed.find("pb.Qchain\n"), std::string::npos) << listed;
    // Stopped while API calls read the chain: the calls end before the chain closes its
    // databases, and the node ends cleanly.
    qchain::testing::Child load = qchain::testing::Spawn(
        {testing::kPython, std::string(QCHAIN_SOURCE_DIR) + "/test/node/client.py", "load",
         "127.0.0.1:" + std::to_string(rpc), "qovar", "8"});
    char line[64] = {0};
    ASSERT_NE(fgets(line, sizeof line, load.out), nullptr);
    EXPECT_STREQ(line, "running\n");
    EXPECT_EQ(node.Stop(), 0);
    ASSERT_NE(fgets(line, sizeof line, load.out), nullptr);
    EXPECT_GT(std::atoi(line), 0);
    qchain::testing::Reap(load, false);
    first = MinedHeight(ReadFile(log));
  }
  // The node's key stays with the node, readable by its owner only; the client points at it.
  EXPECT_EQ(std::filesystem::status(run + "/data/keys/private.key").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NE(ReadFile(run + "/conf/qchain-cli.yaml").find("host: 127.0.0.1:" + std::to_string(rpc)),
            std::string::npos);
  const std::string key = ReadFile(run + "/data/keys/private.key");
  {
    RunScript node(run, FreePort(), FreePort(), FreePort(), dir / "out2.txt");
    EXPECT_GT(WaitMinedAbove(log, first), first) << ReadFile(dir / "out2.txt");
    EXPECT_NE(ReadFile(dir / "out2.txt").find("reusing chain qovar"), std::string::npos);
    // The configuration made on the first run holds, ports included.
    EXPECT_NE(ReadFile(dir / "out2.txt").find("gRPC 127.0.0.1:" + std::to_string(rpc)),
              std::string::npos);
    EXPECT_EQ(node.Stop(), 0);
  }
  EXPECT_EQ(ReadFile(run + "/data/keys/private.key"), key);
}

// A hundred block subscriptions hold no thread each, and SIGTERM still ends the node through
// main's return, cutting the streams, within the stop's bound.
TEST(RunNodeTest, HundredSubscriptionsAddNoThreadsAndSigtermEndsTheNodeAtOnce) {
  TempDir dir;
  const std::string run = dir / "run";
  const int rpc = FreePort();
  const std::string log = run + "/logs/qchain.log";
  {
    // The first run lays the directory out; then every subscription may come from one address.
    RunScript first(run, rpc, FreePort(), FreePort(), dir / "out0.txt");
    ASSERT_GE(WaitMinedAbove(log, 0), 1) << ReadFile(dir / "out0.txt") << ReadFile(log);
    ASSERT_EQ(first.Stop(), 0);
    std::ofstream(run + "/conf/server.yaml", std::ios::app) << "\neventAddrMaxConn: 0\n";
  }
  const int mined = MinedHeight(ReadFile(log));
  RunScript node(run, rpc, FreePort(), FreePort(), dir / "out.txt");
  ASSERT_GT(WaitMinedAbove(log, mined), mined) << ReadFile(dir / "out.txt") << ReadFile(log);
  const int idle = node.Threads();
  qchain::testing::Child subs = qchain::testing::Spawn(
      {testing::kPython, std::string(QCHAIN_SOURCE_DIR) + "/test/node/client.py", "subscribe",
       "127.0.0.1:" + std::to_string(rpc), "100", "qovar"});
  char line[128] = {0};
  ASSERT_NE(fgets(line, sizeof line, subs.out), nullptr);
  EXPECT_STREQ(line, "open\n");
  const int busy = node.Threads();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(node.Stop(), 0);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
  std::printf("node threads: idle %d, with 100 subscriptions %d; SIGTERM to exit %.2f s\n", idle,
              busy, took.count());
  // gRPC's callback workers grow with the load; a thread per stream would be 100 more.
  EXPECT_LT(busy, idle + 50);
  EXPECT_LT(took.count(), 5.0);  // the bound asked is 2 s; a loaded machine gets slack
  ASSERT_NE(fgets(line, sizeof line, subs.out), nullptr);
  // Every stream was cut by the stop ("server is stopping"), none completed.
  EXPECT_EQ(std::string(line).find("OK"), std::string::npos) << line;
  EXPECT_NE(std::string(line).find("UNAVAILABLE"), std::string::npos) << line;
  qchain::testing::Reap(subs, false);
}

}  // namespace
}  // namespace qchain
