// The consensus kind "vdpos": time is cut into terms in which the elected proposers take turns
// in fixed slots (the schedule), and a node accepts a block only from the proposer of its
// timestamp's slot. With "bft_config" every mined block carries the chained-BFT certificate of
// its parent and received blocks must carry one the state machine accepts; the kind then
// reports itself as "qpos" and keeps its election under "$qpos".
//
// The miner task calls CompeteMaster, ProcessBeforeMiner and ProcessConfirmBlock; block checks
// call CheckMinerMatch from other tasks; the status is read from API tasks. Stop cuts the
// miner's sleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "bcs/consensus/vdpos/schedule.h"
#include "kernel/consensus/base/bft/bft.h"
#include "kernel/consensus/base/common/common.h"
#include "kernel/consensus/base/driver/chained-bft/crypto/crypto.h"
#include "kernel/consensus/base/driver/chained-bft/safety_rules.h"
#include "kernel/consensus/base/driver/chained-bft/smr.h"
#include "kernel/consensus/consensus.h"

namespace qchain::consensus::vdpos {

class VdposStatus : public ConsensusStatus {
 public:
  VdposStatus(std::string name, int64_t version, int64_t start, int64_t index,
              std::shared_ptr<VdposSchedule> election)
      : name_(std::move(name)),
        version_(version),
        start_(start),
        index_(index),
        election_(std::move(election)) {}
  int64_t GetConsensusBeginInfo() const override { return start_; }
  std::string GetConsensusName() const override { return name_; }
  int64_t GetCurrentTerm() const override { return election_->cur_term(); }
  // {"validators":[...] or null,"miner":"…","curterm":N,"contract":"pls invoke getVdposInfos"}
  std::string GetCurrentValidatorsInfo() const override;
  int64_t GetStepConsensusIndex() const override { return index_; }
  int64_t GetVersion() const override { return version_; }

 private:
  const std::string name_;
  const int64_t version_, start_, index_;
  const std::shared_ptr<VdposSchedule> election_;
};

class VdposConsensus : public ConsensusImplInterface {
 public:
  VdposConsensus(ConsensusCtx ctx, VdposConfig config, std::shared_ptr<VdposSchedule> election,
                 std::shared_ptr<VdposStatus> status);
  ~VdposConsensus() override;

  Status CalculateBlock(const std::shared_ptr<BlockInterface>&) override { return Status::OK(); }
  Result<bool> CheckMinerMatch(const qcontext::QContext& ctx,
                               const std::shared_ptr<BlockInterface>& block) override;
  Result<MasterResult> CompeteMaster(int64_t height) override;
  Result<std::shared_ptr<ConsensusStatus>> GetConsensusStatus() override {
    return std::shared_ptr<ConsensusStatus>(status_);
  }
  Result<std::any> ParseConsensusStorage(const std::shared_ptr<BlockInterface>& block) override;
  Result<BeforeMinerResult> ProcessBeforeMiner(int64_t height, int64_t timestamp) override;
  Status ProcessConfirmBlock(const std::shared_ptr<BlockInterface>& block) override;
  Status Start() override;
  Status Stop() override;

  // The signatures of the certificate in a block's consensus storage; empty when unreadable.
  std::vector<chainedbft::QuorumCertSign> GetJustifySigns(const BlockInterface& block) const;
  const std::shared_ptr<VdposSchedule>& election() const { return election_; }
  chainedbft::Smr* smr() { return bft_.smr(); }

 private:
  bool needSync();
  // The periods the miner loop decides once each: the multiples of the period shifted to 1 ms
  // past the configured start, where the block windows open, so that a decision comes as its
  // window opens rather than partway through it (or, for a proposer's first window, on the
  // boundary instant before it, which belongs to the gap). Phase: that shift in ms, in
  // [0, period).
  int64_t Phase() const;
  int64_t PeriodIndex(int64_t now_ms) const;
  // Whether a schedule position names a block window of a proposer of `list`.
  bool InWindow(const SchedulePos& p, size_t list) const;

  ConsensusCtx ctx_;
  const VdposConfig config_;
  const std::shared_ptr<VdposSchedule> election_;
  const std::shared_ptr<VdposStatus> status_;
  std::shared_ptr<logs::Logger> log_;
  common::SlotRetry retry_;             // miner task only
  std::map<int64_t, bool> is_produce_;  // miner task only
  std::stop_source stop_;
  // Other proposers' proposals end a follower's wait for the next period; before bft_, whose
  // machine tells it.
  common::ProposalWake wake_;
  common::ChainedBft bft_;  // with bft_config, once Start has set it up
};

std::shared_ptr<ConsensusImplInterface> NewVdposConsensus(ConsensusCtx ctx, ConsensusConfig cfg);
// The same with another time source (tests).
std::shared_ptr<ConsensusImplInterface> NewVdposConsensusWithClock(ConsensusCtx ctx,
                                                                   ConsensusConfig cfg,
                                                                   VdposClock clock);

// Adds "vdpos" to the kind registry once.
void RegisterKind();

}  // namespace qchain::consensus::vdpos
