// Twins runs of the chained-BFT state machine with the qpoa slot schedule as its election:
// round r of a run is the slot of the time t0 + r·period, led by the validator that the slot
// arithmetic names for that time, through the disruption and after the heal. Every run must
// keep the harness's safety checks (no conflicting commits, no honest vote for an injected
// proposal, no block taken without a full certificate, no step back in view or round), show
// liveness after the heal and keep its trees bounded. QCHAIN_TWINS_SEEDS sets how many seeds
// each configuration runs.
#include "kernel/consensus/base/driver/chained-bft/testing/twins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "bcs/consensus/qpoa/schedule.h"

namespace qchain::consensus::qpoa {
namespace {

using chainedbft::cbfttest::RunTwins;
using chainedbft::cbfttest::TwinsConfig;
using chainedbft::cbfttest::TwinsResult;
using chainedbft::cbfttest::TwinsSeedCount;

struct QpoaRun {
  int validators;
  int twins;
  int64_t block_num;
  int64_t period_ms;
  int64_t t0_ms;  // the time of round 0, not aligned to a cycle
};

int QpoaLeader(const QpoaRun& q, int64_t round) {
  SlotPos s = Slot(q.t0_ms + round * q.period_ms, q.validators, q.period_ms, q.block_num);
  return s.ok ? static_cast<int>(s.pos) : -1;
}

TwinsConfig Config(const QpoaRun& q, uint64_t seed) {
  TwinsConfig c;
  c.validators = q.validators;
  c.twins = q.twins;
  c.turn = static_cast<int>(q.block_num);
  c.seed = seed;
  c.leader = [q](int64_t round) { return QpoaLeader(q, round); };
  return c;
}

// The run's report names the leader of every round ("<round>:L<index>…"): each must be the
// schedule's, so the election really was the slot arithmetic.
void ExpectScheduleLeaders(const QpoaRun& q, const TwinsResult& r) {
  std::istringstream in(r.schedule);
  std::string tok;
  int64_t seen = 0;
  while (in >> tok) {
    const size_t colon = tok.find(":L");
    ASSERT_NE(colon, std::string::npos) << tok;
    const int64_t round = std::stoll(tok.substr(0, colon));
    const int leader = std::stoi(tok.substr(colon + 2));
    EXPECT_EQ(leader, QpoaLeader(q, round)) << "round " << round;
    ++seen;
  }
  // A run that shows liveness stops before it reports its last round.
  EXPECT_GE(seen, r.rounds - 1);
  EXPECT_LE(seen, r.rounds);
}

std::string Describe(const QpoaRun& q) {
  std::ostringstream o;
  o << q.validators << " validators, " << q.twins << " twins, " << q.block_num << " slots a turn";
  return o.str();
}

// Without disruption, twins or crashes the schedule's leaders commit block after block.
TEST(QpoaTwins, CalmNetworkFollowsTheSchedule) {
  for (int64_t block_num : {1, 2, 3}) {
    const QpoaRun q{4, 0, block_num, 3000, 1767225600123};
    TwinsConfig c = Config(q, 1);
    c.disrupted_rounds = 0;
    TwinsResult r = RunTwins(c);
    EXPECT_TRUE(r.ok()) << (r.safety.empty() ? "" : r.safety.front())
                        << (r.liveness.empty() ? "" : r.liveness.front());
    EXPECT_GE(r.commits, 10) << "block_num " << block_num;
    EXPECT_LE(r.rounds, 15) << "block_num " << block_num;
    ExpectScheduleLeaders(q, r);
  }
}

void PrintTo(const QpoaRun& q, std::ostream* os) { *os << Describe(q); }

class QpoaTwinsRuns : public testing::TestWithParam<QpoaRun> {};

TEST_P(QpoaTwinsRuns, SafeAndLiveOverSeeds) {
  const QpoaRun& q = GetParam();
  const int seeds = TwinsSeedCount(20, 5);
  int64_t commits = 0;
  for (uint64_t seed = 1; seed <= static_cast<uint64_t>(seeds); ++seed) {
    TwinsResult r = RunTwins(Config(q, seed));
    commits += r.commits;
    for (const auto& v : r.safety) {
      ADD_FAILURE() << Describe(q) << ", seed " << seed << ": " << v
                    << "\nschedule: " << r.schedule;
    }
    for (const auto& l : r.liveness) {
      ADD_FAILURE() << Describe(q) << ", seed " << seed << ": " << l
                    << "\nschedule: " << r.schedule;
    }
    for (const auto& b : r.bounds) ADD_FAILURE() << Describe(q) << ", seed " << seed << ": " << b;
    ExpectScheduleLeaders(q, r);
  }
  std::cout << Describe(q) << ", " << seeds << " seeds, mean commit height "
            << (seeds > 0 ? commits / seeds : 0) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Sizes, QpoaTwinsRuns,
                         testing::Values(QpoaRun{4, 1, 1, 3000, 1767225600123},
                                         QpoaRun{4, 1, 3, 3000, 1767225601500},
                                         QpoaRun{5, 1, 2, 1000, 1767225600777},
                                         QpoaRun{7, 2, 1, 3000, 1767225600123},
                                         QpoaRun{7, 2, 3, 2000, 1767225604321}),
                         [](const testing::TestParamInfo<QpoaRun>& i) {
                           return "v" + std::to_string(i.param.validators) + "t" +
                                  std::to_string(i.param.twins) + "b" +
                                  std::to_string(i.param.block_num);
                         });

}  // namespace
}  // namespace qchain::consensus::qpoa
