// Twins runs of the chained-BFT state machine with the vdpos schedule as its election: round r
// of a run is the instant t0 + r·period; the schedule's time arithmetic names its term, the
// proposer position and the block position (none in the gaps before a term's first window and
// between two proposers), and the term's proposers stand in the order of their ballots, drawn
// afresh each term with ties that the greater address wins. Every run must keep the harness's
// safety checks, show liveness after the heal and keep its trees bounded. QCHAIN_TWINS_SEEDS
// sets how many seeds each configuration runs.
#include "kernel/consensus/base/driver/chained-bft/testing/twins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bcs/consensus/vdpos/schedule.h"
#include "kernel/consensus/testing.h"

namespace qchain::consensus::vdpos {
namespace {

using chainedbft::cbfttest::RunTwins;
using chainedbft::cbfttest::TwinsConfig;
using chainedbft::cbfttest::TwinsResult;
using chainedbft::cbfttest::TwinsSeedCount;
using consensus::testing::TrunkLedger;

constexpr int64_t kMs = 1000000;  // ns per ms

struct VdposRun {
  int validators;
  int twins;
  int64_t block_num;
  int64_t period_ms;
  int64_t alternate_ms;  // ≥ period: alternate − period ms without a proposer between two
  int64_t term_ms;       // ≥ alternate: term − alternate ms without one before a term
  int64_t t0_ms;         // the time of round 0, after the configured start, off any boundary
};

constexpr int64_t kStartMs = 1767225600000;

std::string Address(int i) { return "V" + std::to_string(i) + "proposer"; }

// The schedule of a run, built from a configuration text as a node builds it.
class Election {
 public:
  explicit Election(const VdposRun& q) : q_(q) {
    std::string list;
    for (int i = 0; i < q.validators; ++i) list += (i ? ",\"" : "\"") + Address(i) + "\"";
    const std::string text =
        R"({"period":")" + std::to_string(q.period_ms) + R"(","alternate_interval":")" +
        std::to_string(q.alternate_ms) + R"(","term_interval":")" + std::to_string(q.term_ms) +
        R"(","block_num":")" + std::to_string(q.block_num) + R"(","proposer_num":")" +
        std::to_string(q.validators) + R"(","timestamp":")" + std::to_string(kStartMs * kMs) +
        R"(","vote_unit_price":"1","bft_config":{},"init_proposer":{"1":[)" + list + "]}}";
    auto cfg = BuildConfigs(text);
    EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    if (!cfg.ok()) return;
    VdposClock clock;
    clock.now_ns = [] { return kStartMs * kMs; };
    clock.sleep_ms = [](int64_t, const std::stop_token&) {};
    auto s = VdposSchedule::New(*cfg, nullptr, std::make_shared<TrunkLedger>(0), 1, clock);
    EXPECT_TRUE(s.ok()) << s.status().message();
    if (s.ok()) schedule_ = *s;
  }

  bool ok() const { return schedule_ != nullptr; }

  // The index of the validator leading a round, −1 in a gap.
  int Leader(int64_t round) {
    const SchedulePos p = schedule_->minerScheduling((q_.t0_ms + round * q_.period_ms) * kMs);
    if (p.block_pos < 0) return -1;
    const std::vector<int>& order = Proposers(p.term);
    return p.pos < static_cast<int64_t>(order.size()) ? order[static_cast<size_t>(p.pos)] : -1;
  }

  int64_t Term(int64_t round) const {
    return schedule_->minerScheduling((q_.t0_ms + round * q_.period_ms) * kMs).term;
  }

  // Term 1 keeps the initial order; a later term's order is its ballots', with ties.
  const std::vector<int>& Proposers(int64_t term) {
    auto it = terms_.find(term);
    if (it != terms_.end()) return it->second;
    std::vector<int> order;
    if (term <= 1) {
      for (int i = 0; i < q_.validators; ++i) order.push_back(i);
    } else {
      std::vector<TermBallots> ballots;
      for (int i = 0; i < q_.validators; ++i) {
        const uint64_t h = (static_cast<uint64_t>(term) * 0x9E3779B97F4A7C15ULL) ^
                           (static_cast<uint64_t>(i) * 0xC2B2AE3D27D4EB4FULL);
        ballots.push_back({Address(i), static_cast<int64_t>((h >> 29) % 3)});
      }
      SortTermBallots(&ballots);
      for (const auto& b : ballots) order.push_back(std::stoi(b.address.substr(1)));
    }
    return terms_.emplace(term, std::move(order)).first->second;
  }

 private:
  VdposRun q_;
  std::shared_ptr<VdposSchedule> schedule_;
  std::map<int64_t, std::vector<int>> terms_;
};

TwinsConfig Config(const VdposRun& q, std::shared_ptr<Election> e, uint64_t seed) {
  TwinsConfig c;
  c.validators = q.validators;
  c.twins = q.twins;
  c.turn = static_cast<int>(q.block_num);
  c.seed = seed;
  c.leader = [e](int64_t round) { return e->Leader(round); };
  // Gaps add rounds without a leader: the heal allows for them in the share they take.
  int led = 0;
  for (int64_t r = 0; r < 1000; ++r) led += e->Leader(r) >= 0;
  c.heal_rounds = led > 0 ? (40 * 1000 + led - 1) / led : 40;
  return c;
}

// The run's report names the leader of every round ("<round>:L<index>…"): each must be the
// schedule's, so the election really was the schedule's time arithmetic and ballots.
void ExpectScheduleLeaders(Election* e, const TwinsResult& r) {
  std::istringstream in(r.schedule);
  std::string tok;
  int64_t led = 0;
  while (in >> tok) {
    const size_t colon = tok.find(":L");
    if (colon == std::string::npos) continue;  // a round without a leader
    const int64_t round = std::stoll(tok.substr(0, colon));
    EXPECT_EQ(std::stoi(tok.substr(colon + 2)), e->Leader(round)) << "round " << round;
    ++led;
  }
  EXPECT_GT(led, 0);
}

std::string Describe(const VdposRun& q) {
  std::ostringstream o;
  o << q.validators << " validators, " << q.twins << " twins, " << q.block_num
    << " blocks a turn, gaps " << q.alternate_ms - q.period_ms << "/" << q.term_ms - q.alternate_ms
    << " ms";
  return o.str();
}

// Without disruption the schedule's proposers commit through gaps and across terms whose
// order the ballots changed.
TEST(VdposTwins, CalmNetworkFollowsTheScheduleAcrossTerms) {
  const VdposRun q{4, 0, 2, 1000, 2000, 3000, kStartMs + 500};
  auto e = std::make_shared<Election>(q);
  ASSERT_TRUE(e->ok());
  // The configuration really has gaps and more than one order of proposers.
  int gaps = 0;
  for (int64_t r = 0; r < 60; ++r) gaps += e->Leader(r) < 0;
  EXPECT_GT(gaps, 0);
  EXPECT_GT(e->Term(59), e->Term(0) + 1);
  EXPECT_NE(e->Proposers(e->Term(0) + 1), e->Proposers(e->Term(0) + 2));
  TwinsConfig c = Config(q, e, 1);
  c.disrupted_rounds = 0;
  TwinsResult r = RunTwins(c);
  EXPECT_TRUE(r.ok()) << (r.safety.empty() ? "" : r.safety.front())
                      << (r.liveness.empty() ? "" : r.liveness.front());
  EXPECT_GE(r.commits, 10);
  ExpectScheduleLeaders(e.get(), r);
}

class VdposTwinsRuns : public ::testing::TestWithParam<VdposRun> {};

TEST_P(VdposTwinsRuns, SafeAndLiveOverSeeds) {
  const VdposRun& q = GetParam();
  auto e = std::make_shared<Election>(q);
  ASSERT_TRUE(e->ok());
  const int seeds = TwinsSeedCount(20, 5);
  int64_t commits = 0;
  for (uint64_t seed = 1; seed <= static_cast<uint64_t>(seeds); ++seed) {
    TwinsResult r = RunTwins(Config(q, e, seed));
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
    ExpectScheduleLeaders(e.get(), r);
  }
  std::cout << Describe(q) << ", " << seeds << " seeds, mean commit height "
            << (seeds > 0 ? commits / seeds : 0) << "\n";
}

INSTANTIATE_TEST_SUITE_P(Sizes, VdposTwinsRuns,
                         ::testing::Values(VdposRun{4, 1, 1, 1000, 1000, 1000, kStartMs + 300},
                                         VdposRun{4, 1, 3, 1000, 2000, 4000, kStartMs + 700},
                                         VdposRun{5, 1, 2, 500, 1000, 1500, kStartMs + 250},
                                         VdposRun{7, 2, 1, 1000, 1000, 3000, kStartMs + 100},
                                         VdposRun{7, 2, 2, 2000, 4000, 6000, kStartMs + 1300}),
                         [](const ::testing::TestParamInfo<VdposRun>& i) {
                           return "v" + std::to_string(i.param.validators) + "t" +
                                  std::to_string(i.param.twins) + "b" +
                                  std::to_string(i.param.block_num) + "g" +
                                  std::to_string(i.param.alternate_ms / i.param.period_ms) +
                                  std::to_string(i.param.term_ms / i.param.period_ms);
                         });

}  // namespace
}  // namespace qchain::consensus::vdpos
