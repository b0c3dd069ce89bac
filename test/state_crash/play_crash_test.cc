// A player confirming and playing blocks on a real ledger and state, forks that take the trunk
// among them, is killed with SIGKILL at random points. Each time the chain is reopened: the
// state's tip is a ledger block (behind the ledger's tip when the kill fell between a
// confirmation and its play or walk), the state walks to the ledger's tip, and the outputs,
// the total issued amount, the pooled fees, the balances and the irreversible height agree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "lib/testing/testing.h"
#include "test/state_crash/play_chain.h"

namespace qchain::state::crash {
namespace {

struct Round {
  bool ready = false;
  bool failed = false;  // the player printed FAIL or exited by itself
  int blocks = 0;
  int conflicts = 0;  // blocks that displaced a pooled transaction
  int forks = 0;
  std::string last;
};

// Runs the player until it is ready, lets it play for `delay_us`, kills it and collects what
// it printed. With `self_kill` the player kills itself once the ledger has confirmed that
// many blocks, before playing the last; with `in_fork` too the last is a fork that took the
// trunk, and the kill comes before the walk to it.
Round RunAndKill(const std::string& dir, uint64_t seed, int delay_us, int self_kill, bool in_fork) {
  const std::string player =
      std::string(QCHAIN_BINARY_DIR) + "/test/state_crash/state_crash_player";
  const std::string seed_arg = std::to_string(seed), blocks_arg = std::to_string(self_kill);
  std::vector<std::string> argv = {player, dir, seed_arg};
  if (self_kill > 0 || in_fork) argv.push_back(blocks_arg);
  if (in_fork) argv.push_back("fork");
  qchain::testing::Child child = qchain::testing::Spawn(argv);
  Round r;
  if (child.pid <= 0) {
    ADD_FAILURE() << "cannot start " << player;
    r.failed = true;
    return r;
  }
  FILE* in = child.out;
  char line[512];
  auto take = [&](const std::string& l) {
    r.last = l;
    if (l.rfind("FAIL", 0) == 0) r.failed = true;
    if (l.rfind("block ", 0) == 0) ++r.blocks;
    if (l.rfind("fork ", 0) == 0) ++r.forks;
    if (l.find(" conflict") != std::string::npos) ++r.conflicts;
  };
  if (std::fgets(line, sizeof line, in) != nullptr) {
    take(line);
    r.ready = r.last.rfind("ready ", 0) == 0;
    std::printf("  player: %s", line);
  }
  if (self_kill == 0) {
    if (r.ready) usleep(delay_us);
    kill(child.pid, SIGKILL);
  }
  while (std::fgets(line, sizeof line, in) != nullptr) take(line);
  const int status = qchain::testing::Reap(child, false);
  if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) r.failed = true;
  return r;
}

TEST(PlayCrashTest, KilledPlayerLeavesLedgerAndStateInAgreement) {
  qchain::testing::TempDir dir("qchain-playcrash");
  // QCHAIN_CRASH_SEED repeats a run's choices (the kill points still vary with timing).
  const char* fixed = std::getenv("QCHAIN_CRASH_SEED");
  const uint64_t seed =
      fixed != nullptr ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  int64_t last_height = 0;
  int behind = 0, conflicts = 0, forks = 0;
  const int kRounds = 9;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t player_seed = rng();
    // The first round also creates the chain, so it runs longer. Every third round the
    // player kills itself between a confirmation and its play or walk, a window a timed kill
    // hits only now and then.
    const int delay_us = (round == 0 ? 300000 : 0) + 20000 + static_cast<int>(rng() % 500000);
    const int self_kill = round % 3 == 2 ? 1 + static_cast<int>(rng() % 40) : 0;
    const bool in_fork = round % 6 == 5;
    Round r = RunAndKill(dir.path(), player_seed, delay_us, self_kill, in_fork);
    if (self_kill > 0) {
      std::printf("round %d: player seed %llu, killed itself at its %s %d, last: %s", round,
                  static_cast<unsigned long long>(player_seed), in_fork ? "fork" : "block",
                  self_kill, r.last.c_str());
    } else {
      std::printf("round %d: player seed %llu, killed after %d us, %d blocks, last: %s", round,
                  static_cast<unsigned long long>(player_seed), delay_us, r.blocks, r.last.c_str());
    }
    ASSERT_TRUE(r.ready) << "round " << round << ": " << r.last;
    ASSERT_FALSE(r.failed) << "round " << round << ": " << r.last;
    if (self_kill > 0) {
      EXPECT_EQ(in_fork ? r.blocks + r.forks : r.blocks, self_kill - 1) << "round " << round;
    }
    conflicts += r.conflicts;
    forks += r.forks;

    // Every other round the test walks the state; in the others it leaves a lagging state
    // to the next player's start.
    const bool walk = round % 2 == 0;
    auto chain = PlayChain::Open(dir.path(), false, walk);
    ASSERT_TRUE(chain.ok()) << "round " << round << ": " << chain.status().ToString();
    PlayChain& c = **chain;
    c.state().WaitRecoveryTasks();
    const bool was_behind =
        c.walked() || c.state().GetLatestBlockid() != c.ledger().GetMeta()->tip_blockid();
    if (was_behind) ++behind;
    if (self_kill > 0) {
      EXPECT_TRUE(was_behind) << "round " << round;
    }
    Status st = c.CheckInvariants(walk);
    ASSERT_TRUE(st.ok()) << "round " << round << ": " << st.ToString();
    const int64_t height = c.ledger().GetMeta()->trunk_height();
    EXPECT_GE(height, last_height) << "round " << round;
    last_height = height;
  }
  std::printf(
      "final height %lld, %d blocks displaced pooled transactions, %d forks took the trunk, "
      "%d reopenings found the state behind the ledger\n",
      static_cast<long long>(last_height), conflicts, forks, behind);
  EXPECT_GT(last_height, kRounds) << "the player hardly played";
}

}  // namespace
}  // namespace qchain::state::crash
