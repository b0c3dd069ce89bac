// The consensus kind "qpoa": validators take turns in fixed time slots (the schedule), and a
// node accepts a block only from the leader of its timestamp's slot. With "bft_config" every
// mined block carries the chained-BFT certificate of its parent and received blocks must carry
// one the state machine accepts; without it the kind reports itself as "poa".
//
// The miner task calls CompeteMaster, ProcessBeforeMiner and ProcessConfirmBlock; block checks
// call CheckMinerMatch from other tasks; the status is read from API tasks. Stop cuts the
// miner's sleep.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "bcs/consensus/qpoa/schedule.h"
#include "kernel/consensus/base/bft/bft.h"
#include "kernel/consensus/base/common/common.h"
#include "kernel/consensus/base/driver/chained-bft/crypto/crypto.h"
#include "kernel/consensus/base/driver/chained-bft/safety_rules.h"
#include "kernel/consensus/base/driver/chained-bft/smr.h"
#include "kernel/consensus/consensus.h"
#include "lib/utils/mutex.h"

namespace qchain::consensus::qpoa {

inline constexpr char kQpoaName[] = "qpoa";

inline constexpr ErrorCode kMinerSelectErr{"Node isn't a miner, calculate error."};
inline constexpr ErrorCode kScheduleErr{"minerScheduling overflow"};
inline constexpr ErrorCode kErrFutureBlock{"block timestamp is more than one period ahead"};
inline constexpr ErrorCode kErrSlotPassed{"the slot of the block's timestamp is not this node's"};
inline constexpr ErrorCode kErrNoPreBlock{"previous block of the certificate is missing"};
inline constexpr ErrorCode kErrBftNotReady{"chained bft state machine is not set up"};
inline constexpr ErrorCode kErrQpoaConfig{"invalid qpoa configuration"};

struct QpoaConfig {
  int64_t block_num = 0;
  int64_t period = 0;
  std::vector<std::string> init_proposer;
  bool enable_bft = false;
  int64_t version = 0;
};

// Decodes and checks the configuration: numbers as JSON integers, a positive period and block
// number, at least one initial validator, a cycle that fits 64 bits.
Result<QpoaConfig> ParseQpoaConfig(std::string_view text);

// The time source of the kind: milliseconds of Unix time, and a sleep that a stop cuts.
struct QpoaClock {
  std::function<int64_t()> now_ms;
  std::function<void(int64_t ms, const std::stop_token&)> sleep_ms;
};
QpoaClock SystemQpoaClock();

class QpoaStatus : public ConsensusStatus {
 public:
  QpoaStatus(std::string name, int64_t version, int64_t start, int64_t index,
             std::shared_ptr<QpoaSchedule> election, QpoaClock clock)
      : name_(std::move(name)),
        version_(version),
        start_(start),
        index_(index),
        election_(std::move(election)),
        clock_(std::move(clock)) {}
  int64_t GetConsensusBeginInfo() const override { return start_; }
  std::string GetConsensusName() const override { return name_; }
  int64_t GetCurrentTerm() const override;
  std::string GetCurrentValidatorsInfo() const override;
  int64_t GetStepConsensusIndex() const override { return index_; }
  int64_t GetVersion() const override { return version_; }

 private:
  const std::string name_;
  const int64_t version_, start_, index_;
  const std::shared_ptr<QpoaSchedule> election_;
  const QpoaClock clock_;
};

class QpoaConsensus : public ConsensusImplInterface {
 public:
  QpoaConsensus(ConsensusCtx ctx, QpoaConfig config, std::shared_ptr<QpoaSchedule> election,
                std::shared_ptr<QpoaStatus> status, QpoaClock clock);
  ~QpoaConsensus() override;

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

  const std::shared_ptr<QpoaSchedule>& election() const { return election_; }
  chainedbft::Smr* smr() { return bft_.smr(); }

 private:

  ConsensusCtx ctx_;
  const QpoaConfig config_;
  const std::shared_ptr<QpoaSchedule> election_;
  const std::shared_ptr<QpoaStatus> status_;
  const QpoaClock clock_;
  std::shared_ptr<logs::Logger> log_;
  std::map<int64_t, bool> is_produce_;  // miner task only
  common::SlotRetry retry_;             // miner task only
  std::stop_source stop_;
  // Other validators' proposals end a follower's wait for the next slot; before bft_, whose
  // machine tells it.
  common::ProposalWake wake_;
  std::string deferred_tip_;  // the last tip not walked back over for a proposal; miner task only
  common::ChainedBft bft_;  // with bft_config, once Start has set it up
};

std::shared_ptr<ConsensusImplInterface> NewQpoaConsensus(ConsensusCtx ctx, ConsensusConfig cfg);
// The same with another time source (tests).
std::shared_ptr<ConsensusImplInterface> NewQpoaConsensusWithClock(ConsensusCtx ctx,
                                                                  ConsensusConfig cfg,
                                                                  QpoaClock clock);

// Adds "qpoa" to the kind registry once.
void RegisterKind();

}  // namespace qchain::consensus::qpoa
