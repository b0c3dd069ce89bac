// Twins runs over fixed seeds: 4 validators with one twin and 7 with two, leaders in turns of 1
// or 3 slots. QCHAIN_TWINS_SEEDS sets how many seeds each size runs (200 by default).
//
// A seed that breaks safety only through the rule that lets an honest validator vote up to
// three views back (it runs clean with that slack removed) belongs in the manifest of known
// limits beside this file; a listed seed that stops reproducing fails, so does any other
// violation.
#include "kernel/consensus/base/driver/chained-bft/testing/twins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#ifndef QCHAIN_TWINS_MANIFEST
#define QCHAIN_TWINS_MANIFEST ""
#endif

namespace qchain::consensus::chainedbft::cbfttest {
namespace {

// "<validators> <seed> <reason…>" per line; # starts a comment.
std::map<std::pair<int, uint64_t>, std::string> KnownLimits() {
  std::map<std::pair<int, uint64_t>, std::string> out;
  std::ifstream in(QCHAIN_TWINS_MANIFEST);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream l(line);
    int n = 0;
    uint64_t seed = 0;
    std::string reason;
    if (l >> n >> seed) {
      std::getline(l, reason);
      out[{n, seed}] = reason;
    }
  }
  return out;
}

TwinsConfig Config(int validators, uint64_t seed) {
  TwinsConfig c;
  c.validators = validators;
  c.twins = validators >= 7 ? 2 : 1;
  c.turn = seed % 2 == 0 ? 3 : 1;
  c.seed = seed;
  return c;
}

#ifndef QCHAIN_TWINS_UNDO
#define QCHAIN_TWINS_UNDO 0
#endif
// A build with a rule undone must be caught: its runs only count what the checks find.
constexpr bool kUndone = QCHAIN_TWINS_UNDO != 0;

void RunSize(int validators) {
  int caught = 0;
  const auto limits = KnownLimits();
  const int seeds = TwinsSeedCount(200, 20);
  int64_t commits = 0;
  uint64_t first = 1;
  if (const char* f = std::getenv("QCHAIN_TWINS_FIRST")) first = std::strtoull(f, nullptr, 10);
  for (uint64_t seed = first; seed < first + static_cast<uint64_t>(seeds); ++seed) {
    TwinsConfig cfg = Config(validators, seed);
    TwinsResult r = RunTwins(cfg);
    commits += r.commits;
    const bool listed = limits.contains({validators, seed});
    if (kUndone) {
      if (!r.safety.empty()) {
        std::cout << "undone rule " << QCHAIN_TWINS_UNDO << " caught at seed " << seed << ": "
                  << r.safety.front() << "\n";
        caught = 1;
        break;
      }
      continue;
    }
    if (listed) {
      EXPECT_FALSE(r.safety.empty())
          << "known limit " << validators << " " << seed << " no longer reproduces";
      continue;
    }
    if (!r.safety.empty()) {
      TwinsConfig strict = cfg;
      strict.slack.vote = 0;
      TwinsResult s = RunTwins(strict);
      ADD_FAILURE() << "seed " << seed << " with " << validators
                    << " validators: " << r.safety.front()
                    << (s.safety.empty() ? " (clean without the vote slack: a known-limit "
                                           "candidate)"
                                         : "")
                    << "\nschedule: " << r.schedule;
    }
    for (const auto& l : r.liveness) {
      ADD_FAILURE() << "seed " << seed << " with " << validators << " validators: " << l
                    << "\nschedule: " << r.schedule;
    }
    for (const auto& b : r.bounds) {
      ADD_FAILURE() << "seed " << seed << " with " << validators << " validators: " << b;
    }
  }
  if (kUndone) {
    EXPECT_GT(caught, 0) << "no check caught the undone rule within " << seeds << " seeds";
  }
  std::cout << validators << " validators, " << seeds << " seeds, mean commit height "
            << (seeds > 0 ? commits / seeds : 0) << "\n";
}

// Without disruption, twins or crashes every slot's block commits three or four slots later.
TEST(Twins, CalmNetworkCommitsEveryBlock) {
  if (kUndone) GTEST_SKIP() << "a build with a rule undone runs the power checks only";
  for (int turn : {1, 3}) {
    TwinsConfig c;
    c.validators = 4;
    c.twins = 0;
    c.turn = turn;
    c.disrupted_rounds = 0;
    TwinsResult r = RunTwins(c);
    EXPECT_TRUE(r.ok()) << (r.safety.empty() ? "" : r.safety.front())
                        << (r.liveness.empty() ? "" : r.liveness.front());
    EXPECT_GE(r.commits, 10) << "turn " << turn;
    EXPECT_LE(r.rounds, 15) << "turn " << turn;
  }
}

TEST(Twins, FourValidatorsOneTwin) { RunSize(4); }
TEST(Twins, SevenValidatorsTwoTwins) { RunSize(7); }

}  // namespace
}  // namespace qchain::consensus::chainedbft::cbfttest
