// A deterministic Twins run of the chained-BFT state machine: validators in process over a
// SimNet whose losses, delays, duplicates and partitions come from a seed, with one or two
// identities running as two nodes under one key, a non-validator injecting proposals, a crash
// and restart, and a stand-in kind (slot leaders in turns, longest-chain ledger, the walk-back
// to the last certified block). Every step checks safety; after the heal it checks liveness.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kernel/consensus/base/driver/chained-bft/safety_rules.h"

namespace qchain::consensus::chainedbft::cbfttest {

struct TwinsConfig {
  int validators = 4;
  int twins = 1;  // identities that run as two nodes
  int turn = 1;   // consecutive slots a leader holds
  int disrupted_rounds = 30;
  int heal_rounds = 40;  // liveness: 10 more commits on every honest node within these
  uint64_t seed = 1;
  SafetySlack slack;
  // The election: the index of the validator leading a round, outside [0, validators) for
  // none. Unset, leaders are drawn from the seed during the disruption and take turns of
  // `turn` rounds after it.
  std::function<int(int64_t round)> leader;
};

struct TwinsResult {
  std::vector<std::string> safety;    // violations, each with the round it was seen
  std::vector<std::string> liveness;  // honest nodes short of 10 commits after the heal
  std::vector<std::string> bounds;    // trees or maps that grew past their bound
  std::string schedule;               // leaders and partitions per round, for a report
  int64_t commits = 0;                // highest commit height of an honest node
  uint64_t messages = 0;
  int64_t rounds = 0;  // rounds run (a run ends once liveness is shown)

  bool ok() const { return safety.empty() && liveness.empty() && bounds.empty(); }
};

TwinsResult RunTwins(const TwinsConfig& cfg);

// How many seeds a Twins test runs: QCHAIN_TWINS_SEEDS when set, else `plain`, or `sanitized`
// in a sanitizer build.
inline int TwinsSeedCount(int plain, int sanitized) {
  if (const char* s = std::getenv("QCHAIN_TWINS_SEEDS")) return std::atoi(s);
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return sanitized;
#endif
#endif
  (void)sanitized;
  return plain;
}

}  // namespace qchain::consensus::chainedbft::cbfttest
