// The consensus kind "pow": every node tries to produce every block. A block counts when its
// id, read as an unsigned big-endian number, is not above the target its target bits stand
// for: 2^(256 - t) for t leading zero bits (a default of 256 or less), or a compact 32-bit
// target (a default above 256: compact mode). The target bits are retargeted every
// `AdjustHeightGap` blocks from the time the blocks took, against an expected block period.
//
// A block is mined by a nonce search on a worker of the kind's own, started by CalculateBlock
// and abandoned within one try when a newer block is to be mined (a new CalculateBlock or
// ProcessBeforeMiner), a received block of a greater height is checked, or the kind stops.
//
// Threads: the miner task calls CompeteMaster, ProcessBeforeMiner, CalculateBlock (waiting in
// it) and ProcessConfirmBlock; CheckMinerMatch and GetConsensusStatus may come from any task,
// also during a search. The search worker lives from Start to Stop; destruction stops it.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "bcs/consensus/pow/target.h"
#include "kernel/consensus/consensus.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"

namespace qchain::consensus::pow {

inline constexpr char kPoWName[] = "pow";

inline constexpr ErrorCode kPoWBlockItemErr{
    "invalid block structure, pls check item nonce & targetbits"};
inline constexpr ErrorCode kOODMineErr{"mining height is out of date"};
inline constexpr ErrorCode kTryTooMuchMineErr{"mining max tries threshold"};
inline constexpr ErrorCode kInternalErr{"Consensus module found internal error"};
inline constexpr ErrorCode kBlockSignErr{"invalid block sign"};
inline constexpr ErrorCode kMakeBlockErr{"make blockid err"};
// A configuration key missing, not a JSON string or not a number of its type; the message is
// "marshal consensus config failed key <key> set error".
inline constexpr ErrorCode kErrConfigKey{"marshal consensus config failed key set error"};
// A configuration whose numbers the retarget cannot work with.
inline constexpr ErrorCode kErrConfigRange{"pow config out of range"};
// CalculateBlock while the mining loop does not run (before Start, after Stop).
inline constexpr ErrorCode kErrMiningStopped{"pow mining loop is not running"};
// A received block stamped further ahead of local time than twice the expected period.
inline constexpr ErrorCode kErrFutureBlock{"block timestamp is too far ahead of local time"};
// A block's consensus storage that is not a pow storage.
inline constexpr ErrorCode kErrStorage{"invalid pow consensus storage"};

// The kind's configuration: a JSON object whose four values are strings holding decimal
// integers; other keys are ignored.
struct PoWConfig {
  uint32_t default_target = 0;     // "defaultTarget": low 32 bits of an int64 parse
  int32_t adjust_height_gap = 0;   // "adjustHeightGap": retarget period in blocks
  int32_t expected_period_ms = 0;  // "expectedPeriod": expected time between two blocks
  uint32_t max_target = 0;         // "maxTarget": low 32 bits of an int64 parse
};

// Parses the text; a key that is missing, is no string or does not parse is refused.
Result<PoWConfig> ParseConfig(std::string_view text);
// The limits the arithmetic needs: a gap of at least 2; an expected span (period × (gap - 1))
// of at least 4 ms whose fourfold fits int32; leading-zero default and maximum up to 256;
// compact default and maximum that decode, and a default no harder than the maximum.
Status CheckConfig(const PoWConfig& cfg);
// Compact mode: a default above 256.
inline bool CompactMode(const PoWConfig& cfg) { return cfg.default_target > kMaxLeadingZeroBits; }

// A block's pow data: its target bits.
struct PoWStorage {
  uint32_t target_bits = 0;
};
// {"targetBits":t}, or {} for 0.
std::string MarshalStorage(const PoWStorage& s);

class PoWStatus : public ConsensusStatus {
 public:
  PoWStatus(int64_t start_height, int64_t index, std::string miner)
      : start_height_(start_height), index_(index), miner_(std::move(miner)) {}
  int64_t GetConsensusBeginInfo() const override { return start_height_; }
  std::string GetConsensusName() const override { return kPoWName; }
  // The greatest block height seen above the tip.
  int64_t GetCurrentTerm() const override { return new_height_.load(); }
  std::string GetCurrentValidatorsInfo() const override;
  int64_t GetStepConsensusIndex() const override { return index_; }
  int64_t GetVersion() const override { return 0; }

  // Raises the greatest height seen to `h`; never lowers it.
  void SeeHeight(int64_t h);

 private:
  const int64_t start_height_;
  const int64_t index_;
  const std::string miner_;
  std::atomic<int64_t> new_height_{0};
};

// Seams for tests and benchmarks; the node uses the defaults.
struct Options {
  // Local time in ns of Unix time, for the check of a received block's timestamp.
  std::function<int64_t()> now_ns;
  // Tries before a search gives up: every 32-bit nonce once.
  uint64_t max_tries = uint64_t{1} << 32;
};

class PoWConsensus : public ConsensusImplInterface {
 public:
  PoWConsensus(ConsensusCtx ctx, ConsensusConfig step, PoWConfig cfg, Options opts);
  ~PoWConsensus() override;
  PoWConsensus(const PoWConsensus&) = delete;
  PoWConsensus& operator=(const PoWConsensus&) = delete;

  // Mines the block with the target bits of the last ProcessBeforeMiner; waits for the search.
  Status CalculateBlock(const std::shared_ptr<BlockInterface>& block) override EXCLUDES(mu_);
  // A block whose parent is not held is judged on its own, as evidence of a fork: its id, its
  // proof at its bits and at the local difficulty eased by kForkSlackBits, and its signature.
  Result<bool> CheckMinerMatch(const qcontext::QContext& ctx,
                               const std::shared_ptr<BlockInterface>& block) override EXCLUDES(mu_);
  // (true, true) at once for every height.
  Result<MasterResult> CompeteMaster(int64_t height) override;
  Result<std::shared_ptr<ConsensusStatus>> GetConsensusStatus() override {
    return std::shared_ptr<ConsensusStatus>(status_);
  }
  // A PoWStorage.
  Result<std::any> ParseConsensusStorage(const std::shared_ptr<BlockInterface>& block) override;
  // Retargets for the height above the tip; the storage carries the new target bits. A search
  // still running (its miner gave it up for a block received meanwhile) ends.
  Result<BeforeMinerResult> ProcessBeforeMiner(int64_t height, int64_t timestamp) override
      EXCLUDES(mu_);
  Status ProcessConfirmBlock(const std::shared_ptr<BlockInterface>& block) override;
  Status Start() override EXCLUDES(mu_);
  // Ends the search in progress and waits until its worker is gone.
  Status Stop() override EXCLUDES(mu_);

  // Whether `id` meets target bits `t` in this kind's mode.
  bool IsProofed(std::string_view id, uint32_t t) const;
  // The target bits of the block at height `next` whose parent is `tip_id`.
  Result<uint32_t> RefreshDifficulty(std::string_view tip_id, int64_t next);

  // Whether a search is current: started and not yet superseded.
  bool Searching() EXCLUDES(mu_);
  bool compact_flag() const { return compact_flag_; }
  uint32_t target_bits() const { return target_bits_.load(); }
  const PoWConfig& config() const { return cfg_; }

 private:
  friend std::shared_ptr<PoWConsensus> NewPoWConsensusWith(ConsensusCtx ctx, ConsensusConfig cfg,
                                                           Options opts);
  struct MineTask;
  ProofBound Bound(uint32_t t) const;
  Result<uint32_t> StorageBits(const std::shared_ptr<BlockInterface>& block);
  // The search of one task; its outcome.
  Status Search(MineTask& task) const;
  Status SearchStream(MineTask& task, std::string stream) const;
  Status SearchItems(MineTask& task) const;
  Status Seal(MineTask& task, std::string_view id) const;
  // The target bits of this node's trunk block at `height`, or of its next block above the tip.
  uint32_t LocalBitsAt(int64_t height);
  // The proposer's key, address and signature over `id`.
  template <typename Warn>
  Result<bool> Signed(Warn& warn, const std::shared_ptr<BlockInterface>& block,
                      const std::string& miner, const std::string& id);
  // Abandons the current search when its height is below `height`.
  void Supersede(int64_t height) EXCLUDES(mu_);
  std::shared_ptr<logs::Logger> Log() const;

  const ConsensusCtx ctx_;
  const ConsensusConfig step_;
  const PoWConfig cfg_;
  const Options opts_;
  const bool compact_flag_;
  const RetargetRule rule_;
  const std::shared_ptr<PoWStatus> status_;
  std::atomic<uint32_t> target_bits_;

  utils::Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  std::shared_ptr<MineTask> current_ GUARDED_BY(mu_);
  // The search worker, from Start to Stop.
  std::unique_ptr<workpool::Pool> searcher_ GUARDED_BY(mu_);
};

// The kind's constructor; none for a context or configuration it cannot use (logged).
std::shared_ptr<ConsensusImplInterface> NewPoWConsensus(ConsensusCtx ctx, ConsensusConfig cfg);
std::shared_ptr<PoWConsensus> NewPoWConsensusWith(ConsensusCtx ctx, ConsensusConfig cfg,
                                                  Options opts);

// Registers "pow" in the kind registry; later calls do nothing.
void RegisterKind();

}  // namespace qchain::consensus::pow
