// The delegated-proof-of-stake schedule: the configuration of a "vdpos" step, the time
// arithmetic that maps an instant to a term, a proposer position and a block position, the
// election of a term's proposers from the nominations and votes stored three blocks below the
// last block of the previous term, and the proposers of past terms found again on the ledger.
//
// The schedule is shared by the miner task (UpdateProposers, SetCurrent), the tasks that check
// received blocks (CalOldProposers), the chained-BFT task (GetLeader, GetValidators) and the
// status readers: the proposers in force, the current term and the miner are published whole
// under a small lock. The ledger and the logger outlive the schedule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/consensus/base/driver/chained-bft/smr.h"
#include "kernel/consensus/consensus.h"
#include "lib/bigint/bigint.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::consensus::vdpos {

inline constexpr char kVdposName[] = "vdpos";
inline constexpr char kQposName[] = "qpos";
inline constexpr char kVdposBucket[] = "$vdpos";
inline constexpr char kQposBucket[] = "$qpos";

inline constexpr ErrorCode kErrInvalidProposer{"invalid proposer"};
inline constexpr ErrorCode kErrTimeoutBlock{"new block is out of date"};
inline constexpr ErrorCode kErrHeightTooLow{"target height is lower than 4"};
inline constexpr ErrorCode kErrNominateAddr{"addr in nominate candidate tx can not be empty"};
inline constexpr ErrorCode kErrVoteNominate{"addr in vote candidate hasn't been nominated"};
inline constexpr ErrorCode kErrAmount{"amount in contract can not be empty"};
inline constexpr ErrorCode kErrAuth{"candidate has not authenticated your submission"};
inline constexpr ErrorCode kErrRepeatNominate{"candidate had been nominate"};
inline constexpr ErrorCode kErrEmptyNominateKey{"no valid candidate key when revoke"};
inline constexpr ErrorCode kErrValueNotFound{"value not found, please check your input parameters"};
inline constexpr ErrorCode kErrSchedule{"minerScheduling overflow"};
inline constexpr ErrorCode kErrNotFound{"Key not found", ErrorCategory::kNotFound};
// Refusals of this implementation where the arithmetic or the data would otherwise be unsound.
inline constexpr ErrorCode kErrConfig{"invalid vdpos configuration"};
inline constexpr ErrorCode kErrFutureBlock{"block timestamp is more than one period ahead"};
inline constexpr ErrorCode kErrNoPreBlock{"previous block of the block cannot be read"};
inline constexpr ErrorCode kErrBftNotReady{"chained bft state machine is not set up"};
inline constexpr ErrorCode kErrVoteRange{"vote total out of range"};

// One step's configuration, checked: every duration positive or (intervals) non-negative, a
// term and a slot longer than 0 whose lengths fit 64 bits, at least proposer_num initial
// proposers.
struct VdposConfig {
  int64_t version = 0;
  int64_t proposer_num = 0;
  int64_t period = 0;              // ms
  int64_t alternate_interval = 0;  // ms
  int64_t term_interval = 0;       // ms
  int64_t block_num = 0;
  bigint::BigInt vote_unit_price;
  int64_t init_timestamp = 0;  // ns of Unix time
  std::vector<std::string> init_proposer;
  bool enable_bft = false;
};

// How far into its block window a proposer with chained BFT waits for the votes of its tip
// before it walks back over it: nearly to its end, as a walk-back costs every node far more
// than a late block (each takes its whole pool out of the state and checks it again).
inline int64_t VoteWaitMs(int64_t period) { return period - period / 10; }

// Parses a step's configuration text; the error names the key at fault.
Result<VdposConfig> BuildConfigs(std::string_view text);

// Where an instant falls: block_pos −1 marks the gaps before a term's first window and
// between two proposers.
struct SchedulePos {
  int64_t term = 0;
  int64_t pos = 0;
  int64_t block_pos = 0;
  friend bool operator==(const SchedulePos&, const SchedulePos&) = default;
};

// The time source: ns of Unix time, and a sleep that a stop cuts.
struct VdposClock {
  std::function<int64_t()> now_ns;
  std::function<void(int64_t ms, const std::stop_token&)> sleep_ms;
};
VdposClock SystemVdposClock();

struct TermBallots {
  std::string address;
  int64_t ballots = 0;
};
// More ballots first; equal ballots: the greater address (byte-wise) first. Stable.
void SortTermBallots(std::vector<TermBallots>* list);

// The proposers elected from the state as of a few blocks, by those blocks' ids, the most
// recently used first. Shared by the schedule's callers.
class ElectionCache {
 public:
  static constexpr size_t kSize = 8;
  std::optional<std::vector<std::string>> Find(std::string_view snapshot_id) EXCLUDES(mu_);
  void Add(std::string_view snapshot_id, std::vector<std::string> proposers) EXCLUDES(mu_);

 private:
  utils::Mutex mu_;
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_ GUARDED_BY(mu_);
};

class VdposSchedule : public chainedbft::ProposerElectionInterface {
 public:
  // Re-establishes the proposers in force at the ledger's tip; an error when the tip's
  // consensus storage cannot be read or the computation fails otherwise.
  static Result<std::shared_ptr<VdposSchedule>> New(const VdposConfig& cfg,
                                                    std::shared_ptr<logs::Logger> log,
                                                    std::shared_ptr<LedgerRely> ledger,
                                                    int64_t start_height, VdposClock clock);

  // The term, position and block position of `t_ns`.
  SchedulePos minerScheduling(int64_t t_ns) const;
  // The ns to add to the present instant to reach the slot of `round` above `tip_height`.
  int64_t calAddTime(int64_t round, int64_t tip_height) const;
  // The Unix ms at which the block window holding `t_ns` ends; `t_ns` in ms in a gap. The
  // windows follow the configured start, not the multiples of the period.
  int64_t WindowEndMs(int64_t t_ns) const;

  std::string GetLeader(int64_t round) override;
  std::vector<std::string> GetValidators(int64_t round) override;
  // The leader GetLeader names and the proposer of the window in progress: a proposal that
  // reaches a voter in the window after its block's is followed by this window's block, whose
  // proposer waits for the tip's votes (VoteWaitMs), not by the next one's.
  std::vector<std::string> GetVoteLeaders(int64_t round) override;

  // True when the proposers in force changed (election at `height`, the tip's).
  bool UpdateProposers(int64_t height) EXCLUDES(mu_);
  Result<std::vector<std::string>> CalculateProposers(int64_t height);
  // The proposers that the block of this height, timestamp and consensus storage must come
  // from (an existing block or one being made).
  Result<std::vector<std::string>> CalOldProposers(int64_t height, int64_t timestamp_ns,
                                                   std::string_view storage);
  Result<std::vector<std::string>> calTopKNominator(int64_t height);
  Result<std::vector<std::string>> calHisValidators(int64_t height);
  // The last block of the term before `term` in [begin, end].
  Result<int64_t> binarySearch(int64_t begin, int64_t end, int64_t term);
  Result<int64_t> getTerm(int64_t height);
  // The value of the key as of block `height`; nothing when absent.
  Result<std::optional<std::string>> getSnapshotKey(int64_t height, std::string_view bucket,
                                                    std::string_view key);

  std::shared_ptr<const std::vector<std::string>> validators() const EXCLUDES(mu_);
  int64_t cur_term() const EXCLUDES(mu_);
  std::string miner() const EXCLUDES(mu_);
  // The miner loop's view of the slot it decided.
  void SetCurrent(int64_t term, std::string miner) EXCLUDES(mu_);
  void SetAddress(std::string a) { address_ = std::move(a); }
  const std::string& address() const { return address_; }

  const VdposConfig& config() const { return cfg_; }
  int64_t start_height() const { return start_height_; }
  bool enable_bft() const { return cfg_.enable_bft; }
  const std::string& consensus_name() const { return name_; }
  const std::string& bind_contract_bucket() const { return bucket_; }
  // The state keys: "<name>_<version>_nominate", "…_revoke", "…_vote_<candidate>".
  std::string NominateKey() const;
  std::string RevokeKey() const;
  std::string VoteKey(std::string_view candidate) const;
  const std::shared_ptr<logs::Logger>& log() const { return log_; }
  const VdposClock& clock() const { return clock_; }

 private:
  VdposSchedule(const VdposConfig& cfg, std::shared_ptr<logs::Logger> log,
                std::shared_ptr<LedgerRely> ledger, int64_t start_height, VdposClock clock);
  int64_t Floor() const;  // start height + 3, saturated
  // The proposers of the slot after `height`'s: those in force while it is in the current
  // term, else those elected by the snapshot three below `elect_at`.
  Result<std::vector<std::string>> ProposersOfNextSlot(int64_t height, int64_t elect_at);
  // The id of the block at `height`, whose state a snapshot reads.
  Result<std::string> SnapshotBlockId(int64_t height);
  Result<std::shared_ptr<ledger::QMReader>> OpenSnapshotOf(std::string_view id);
  // The top proposers by the nominations and votes as of the block `snapshot_id`.
  Result<std::vector<std::string>> Elect(std::string_view snapshot_id);
  Result<std::optional<std::string>> ReadKey(ledger::QMReader& reader, std::string_view bucket,
                                             std::string_view key);

  const VdposConfig cfg_;
  const std::shared_ptr<logs::Logger> log_;
  const std::shared_ptr<LedgerRely> ledger_;
  const int64_t start_height_;
  const VdposClock clock_;
  std::string address_;  // set once after construction
  std::string name_ = kVdposName;
  std::string bucket_ = kVdposBucket;
  mutable utils::Mutex mu_;
  std::shared_ptr<const std::vector<std::string>> validators_ GUARDED_BY(mu_);
  int64_t cur_term_ GUARDED_BY(mu_) = 0;
  std::string miner_ GUARDED_BY(mu_);
  ElectionCache elected_;
};

}  // namespace qchain::consensus::vdpos
