// The pluggable consensus of one chain: the step list, dispatch to the step in force, the
// switch between steps and the "$consensus" "updateConsensus" kernel method.
//
// The live step list follows the consensus history stored in the state (bucket "$consensus",
// key "PluggableConfig"): "updateConsensus" only computes the new history from the stored one
// and writes it through its call's sandbox, so pre-execution, abandoned or refused blocks change
// nothing. Once a block carrying a new history has been played, the next SwitchConsensus (or
// CompeteMaster, CheckMinerMatch, ProcessBeforeMiner) reads the tip's history and appends the
// new steps, starting the newest; a history that no longer extends the live list (after a
// truncation or a trunk switch) rebuilds the list from it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/consensus/consensus.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::consensus {

inline constexpr char kConsensusBucket[] = "$consensus";
inline constexpr char kConsensusKey[] = "PluggableConfig";
inline constexpr char kConsensusContract[] = "$consensus";
inline constexpr char kUpdateMethod[] = "updateConsensus";
// The only contract allowed to call "updateConsensus": the governance trigger.
inline constexpr char kGovernTrigger[] = "$proposal";

inline constexpr ErrorCode kErrUpdateCaller{"updateConsensus can only be called by $proposal"};
inline constexpr ErrorCode kErrTargetPow{"updateConsensus target can not be pow"};
inline constexpr ErrorCode kErrFromPow{"updateConsensus can not upgrade from pow"};
inline constexpr ErrorCode kErrCheckHeight{"check consensus height error"};
inline constexpr ErrorCode kErrWrongConfig{"wrong parameter config"};
inline constexpr ErrorCode kErrWrongVersion{
    "wrong parameter version, version should an integer in string"};
inline constexpr ErrorCode kErrUnmarshalConfig{"unmarshal config error"};
inline constexpr ErrorCode kErrParseInt{"strconv.ParseInt"};

// The smallest distance between the start heights of two consecutive steps.
inline constexpr int64_t kMinStepDistance = 20;

// The stored history: step index in decimal to the step.
using ConsensusHistory = std::map<std::string, ConsensusConfig>;

// Compact JSON, members in ascending byte order of their names.
std::string MarshalHistory(const ConsensusHistory& h);
Result<ConsensusHistory> UnmarshalHistory(std::string_view text);

// Go-style decimal signed 64-bit parsing with its error texts.
Result<int64_t> ParseInt64(std::string_view text);

// The step record of an instance: its configuration and the instance (none when its kind
// could not be built).
struct Step {
  ConsensusConfig cfg;
  std::shared_ptr<ConsensusImplInterface> impl;
};

// The step list. Each operation is atomic; none holds the lock while calling an instance.
class StepConsensus {
 public:
  void put(Step s) EXCLUDES(mu_);
  std::shared_ptr<ConsensusImplInterface> tail() const EXCLUDES(mu_);
  std::shared_ptr<ConsensusImplInterface> preTail() const EXCLUDES(mu_);
  size_t len() const EXCLUDES(mu_);
  bool getSwitch() const EXCLUDES(mu_);
  void setSwitch(bool flag) EXCLUDES(mu_);
  std::vector<ConsensusConfig> configs() const EXCLUDES(mu_);
  // Replaces the whole list and the flag.
  void reset(std::vector<Step> steps, bool flag) EXCLUDES(mu_);

 private:
  mutable utils::Mutex mu_;
  std::vector<Step> cons_ GUARDED_BY(mu_);
  bool switch_ GUARDED_BY(mu_) = false;
};

class PluggableConsensus : public PluggableConsensusInterface,
                           public std::enable_shared_from_this<PluggableConsensus> {
 public:
  explicit PluggableConsensus(ConsensusCtx ctx) : ctx_(std::move(ctx)) {}

  Status CalculateBlock(const std::shared_ptr<BlockInterface>& block) override;
  Result<bool> CheckMinerMatch(const qcontext::QContext& ctx,
                               const std::shared_ptr<BlockInterface>& block) override;
  Result<MasterResult> CompeteMaster(int64_t height) override;
  Result<std::shared_ptr<ConsensusStatus>> GetConsensusStatus() override;
  Result<BeforeMinerResult> ProcessBeforeMiner(int64_t height, int64_t timestamp) override;
  Status ProcessConfirmBlock(const std::shared_ptr<BlockInterface>& block) override;
  Status SwitchConsensus(int64_t height) override;
  void Stop() override;

  // The kernel method "updateConsensus".
  Result<contract::Response> UpdateConsensus(contract::KContext& k);

  // Builds the steps from the tip's stored history or the genesis consensus.
  Status Init();

  const StepConsensus& steps() const { return steps_; }

 private:
  std::shared_ptr<logs::Logger> Log() const;
  Result<std::shared_ptr<ConsensusImplInterface>> MakeConsensusItem(const ConsensusConfig& cfg);
  Result<std::shared_ptr<ConsensusImplInterface>> CurrentItem(int64_t height);
  // The genesis consensus as member 0 of a history.
  Result<ConsensusConfig> GenesisStep();
  // Takes up the history stored at the state's tip.
  void Sync() EXCLUDES(sync_mu_);
  Status Switch(int64_t height);

  ConsensusCtx ctx_;
  StepConsensus steps_;
  utils::Mutex sync_mu_;  // one history sync at a time
  // The stored history bytes the live list was last built from ("" for none stored).
  std::string synced_ GUARDED_BY(sync_mu_);
};

}  // namespace qchain::consensus
