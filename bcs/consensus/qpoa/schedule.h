// The proof-of-authority schedule: the validator set stored in the world state (under
// "<version>_validates" in "$poa", or "$qpoa" with chained BFT), the slot arithmetic that names
// the leader of a time, the set in force for a block (an edit in block E governs from E + 4),
// and the kernel methods "editValidates" and "getValidates".
//
// The schedule is shared by the miner task (UpdateValidator, SetMiner), the tasks that check
// received blocks and the chained-BFT task (GetLeader, GetValidators), and the status readers:
// the current list and the miner text are published whole under a small lock. The ledger and
// the logger outlive the schedule.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/consensus/base/driver/chained-bft/smr.h"
#include "kernel/consensus/consensus.h"
#include "kernel/contract/contract.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::consensus::qpoa {

inline constexpr ErrorCode kNotValidContract{"Cannot get valid res with contract."};
inline constexpr ErrorCode kTargetParamErr{"Target paramters are invalid, please check them."};
inline constexpr ErrorCode kAclErr{"Qpoa needs valid acl account."};
inline constexpr ErrorCode kErrInvalidAcl{"invalid acl"};

inline constexpr char kPoaBucket[] = "$poa";
inline constexpr char kQpoaBucket[] = "$qpoa";

// Where a time falls in the schedule: the leading validator's index and the 1-based slot of
// its turn. `ok` is false when the time lies outside the list (a negative time).
struct SlotPos {
  int64_t pos = 0;
  int64_t block_pos = 0;
  bool ok = false;
};

// The slot arithmetic for `t_ms` with n validators, period P and B slots a turn. n, P and B
// must be positive and n·P·B must not overflow (the configuration is refused otherwise).
SlotPos Slot(int64_t t_ms, int64_t n, int64_t period, int64_t block_num);
// t ÷ (n·P·B) + 1.
int64_t Term(int64_t t_ms, int64_t n, int64_t period, int64_t block_num);
// Whether n·P·B fits a signed 64-bit integer, all three positive.
bool CycleFits(int64_t n, int64_t period, int64_t block_num);

// {"address":[...]} in list order.
std::string MarshalProposerInfo(const std::vector<std::string>& addresses);
Result<std::vector<std::string>> UnmarshalProposerInfo(std::string_view text);

// The version of a configuration: a JSON number or a decimal string under "version" (0 when
// absent); a fraction or another text is an error.
Result<int64_t> ParseVersion(std::string_view config);

// Whether an ACL of weights `weights` (address → weight) and accept value `accept` is held by
// a quorum of `validators`, with or without chained BFT.
bool IsAuthAddress(const std::vector<std::string>& validators,
                   const std::vector<std::pair<std::string, double>>& weights, double accept,
                   bool bft);

// How far into its slot a leader waits for the votes of its tip before it walks back over it:
// nearly to its end, as a walk-back costs every node far more than a late block (each takes
// its whole pool out of the state and checks it again).
inline int64_t VoteWaitMs(int64_t period) { return period - period / 10; }

struct ScheduleConfig {
  int64_t period = 0;
  int64_t block_num = 0;
  std::vector<std::string> init_validators;
  int64_t start_height = 0;
  int64_t version = 0;
  bool enable_bft = false;
  std::string address;  // the local account
  std::function<int64_t()> now_ms;  // Unix milliseconds; the system clock when unset
};

class QpoaSchedule : public chainedbft::ProposerElectionInterface {
 public:
  // Reads the stored set at the state's tip; an error when the state cannot be read.
  static Result<std::shared_ptr<QpoaSchedule>> New(ScheduleConfig cfg,
                                                   std::shared_ptr<LedgerRely> ledger,
                                                   std::shared_ptr<logs::Logger> log);

  std::string GetLeader(int64_t height) override;
  std::vector<std::string> GetValidators(int64_t height) override;
  // The leader GetLeader names and, while this slot's leader may still wait for the votes of
  // the tip (VoteWaitMs), that leader too: a proposal that reaches a voter in the slot after
  // its block's is followed by this slot's block, not the next one's. Then every other
  // validator of the height: a leader that lets its turn pass without a block would keep the
  // only certificate of the tip, and each leader after it would walk back over the tip.
  std::vector<std::string> GetVoteLeaders(int64_t height) override;
  // The set in force for the block of `height` with consensus storage `storage`.
  Result<std::vector<std::string>> GetLocalValidates(int64_t timestamp_ns, int64_t height,
                                                     std::string_view storage);
  // The leader of a received block's slot; empty when none.
  std::string GetLocalLeader(int64_t timestamp_ns, int64_t height, std::string_view storage);
  // Refreshes the miner's list from the set as of `height`; true when it changed.
  bool UpdateValidator(int64_t height) EXCLUDES(mu_);
  // The set stored as of height − 3 (the initial set below start + 3).
  Result<std::vector<std::string>> getValidates(int64_t height);
  Result<std::vector<std::string>> getValidatesByBlockId(const std::string& blockid);

  std::shared_ptr<const std::vector<std::string>> validators() const EXCLUDES(mu_);
  std::string miner() const EXCLUDES(mu_);
  void SetMiner(std::string m) EXCLUDES(mu_);

  // The kernel methods, bound to this schedule's bucket, key and initial set.
  Result<contract::Response> MethodEditValidates(contract::KContext& ctx);
  Result<contract::Response> MethodGetValidates(contract::KContext& ctx);

  const ScheduleConfig& config() const { return cfg_; }
  const std::string& bucket() const { return bucket_; }
  const std::string& key() const { return key_; }
  // The key "<version>_validates".
  static std::string StorageKey(int64_t version);

 private:
  QpoaSchedule(ScheduleConfig cfg, std::shared_ptr<LedgerRely> ledger,
               std::shared_ptr<logs::Logger> log);
  int64_t NowMs() const;

  const ScheduleConfig cfg_;
  const std::string bucket_;
  const std::string key_;
  const std::shared_ptr<LedgerRely> ledger_;
  const std::shared_ptr<logs::Logger> log_;
  mutable utils::Mutex mu_;
  std::shared_ptr<const std::vector<std::string>> validators_ GUARDED_BY(mu_);
  std::string miner_ GUARDED_BY(mu_);
};

}  // namespace qchain::consensus::qpoa
