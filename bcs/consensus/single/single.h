// The consensus kind "single": one fixed address proposes every block. Every node's mining
// decisions come one period apart (the first a period after the start); a received block is valid when its id is right and it
// was proposed and signed by that miner. Keeps nothing in blocks or in the state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "kernel/consensus/consensus.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::consensus::single {

inline constexpr char kSingleName[] = "single";

inline constexpr ErrorCode kMinerAddressErr{"Block's proposer must be equal to its address."};
inline constexpr ErrorCode kErrUnmarshalConfig{"unmarshal single config error"};
inline constexpr ErrorCode kErrParseVersion{"parse version error"};
inline constexpr ErrorCode kErrParsePeriod{"parse period error"};

struct SingleConfig {
  std::string miner;    // "miner": compared byte for byte
  int64_t period = 0;   // "period": milliseconds from one mining decision to the next
  int64_t version = 0;  // "version"
};

// The configuration text: a JSON object whose values are all strings.
Result<SingleConfig> BuildConfigs(std::string_view text);

class SingleStatus : public ConsensusStatus {
 public:
  SingleStatus(int64_t start_height, int64_t index, std::shared_ptr<const SingleConfig> config);
  int64_t GetConsensusBeginInfo() const override { return start_height_; }
  std::string GetConsensusName() const override { return kSingleName; }
  int64_t GetCurrentTerm() const override EXCLUDES(mu_);
  std::string GetCurrentValidatorsInfo() const override;
  int64_t GetStepConsensusIndex() const override { return index_; }
  int64_t GetVersion() const override { return config_->version; }

 private:
  const int64_t start_height_;
  mutable utils::SharedMutex mu_;
  int64_t new_height_ GUARDED_BY(mu_);
  const int64_t index_;
  const std::shared_ptr<const SingleConfig> config_;
};

class SingleConsensus : public ConsensusImplInterface {
 public:
  SingleConsensus(ConsensusCtx ctx, std::shared_ptr<const SingleConfig> config,
                  std::shared_ptr<SingleStatus> status)
      : ctx_(std::move(ctx)), config_(std::move(config)), status_(std::move(status)) {}

  Status CalculateBlock(const std::shared_ptr<BlockInterface>&) override { return Status::OK(); }
  Result<bool> CheckMinerMatch(const qcontext::QContext& ctx,
                               const std::shared_ptr<BlockInterface>& block) override;
  Result<MasterResult> CompeteMaster(int64_t height) override;
  Result<std::shared_ptr<ConsensusStatus>> GetConsensusStatus() override {
    return std::shared_ptr<ConsensusStatus>(status_);
  }
  Result<std::any> ParseConsensusStorage(const std::shared_ptr<BlockInterface>&) override {
    return std::any();
  }
  Result<BeforeMinerResult> ProcessBeforeMiner(int64_t, int64_t) override {
    return BeforeMinerResult{};
  }
  Status ProcessConfirmBlock(const std::shared_ptr<BlockInterface>&) override {
    return Status::OK();
  }
  // Start makes the period's wait hold again; Stop ends a wait in progress and every later one.
  Status Start() override EXCLUDES(stop_mu_);
  Status Stop() override EXCLUDES(stop_mu_);

 private:
  ConsensusCtx ctx_;
  std::shared_ptr<const SingleConfig> config_;
  std::shared_ptr<SingleStatus> status_;
  utils::Mutex stop_mu_;
  std::stop_source stop_ GUARDED_BY(stop_mu_);
  // When the last mining decision was taken; the miner task only.
  std::optional<std::chrono::steady_clock::time_point> last_decision_;
};

// The kind's constructor; none for a context or configuration it cannot use (logged).
std::shared_ptr<ConsensusImplInterface> NewSingleConsensus(ConsensusCtx ctx, ConsensusConfig cfg);

// Registers "single" in the kind registry; later calls do nothing.
void RegisterKind();

}  // namespace qchain::consensus::single
