// A chain's miner loop: keeps the state at the ledger's tip, asks the consensus before every
// height whether this node produces the next block, and then either produces it (consensus
// pre-processing, packing, calculation, confirmation, play, report) or pulls blocks from its
// peers through the chain's synchroniser. Mined blocks are not broadcast: peers pull them.
//
// One thread runs Start; Stop may come from any other thread and waits for the current cycle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/common/qcontext/qcontext.h"
#include "kernel/engines/qovaros/common/context.h"
#include "lib/metrics/metrics.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"

namespace qchain::qovaros::miner {

inline constexpr ErrorCode kErrCalculateBlockInterrupt{"calculate block interrupted"};
inline constexpr ErrorCode kErrHashMissMatch{"hash miss match"};
inline constexpr ErrorCode kErrNoNewBlock{"no new block found"};
inline constexpr ErrorCode kErrMinerExit{"miner already exit"};
inline constexpr ErrorCode kErrProcessBeforeMiner{"consensus process before miner failed"};
inline constexpr ErrorCode kErrCalculateBlock{"consensus calculate block failed"};
inline constexpr ErrorCode kErrConvertConsData{"convert consensus data failed"};
inline constexpr ErrorCode kErrPrehashMismatch{"confirm block prehash mismatch"};
inline constexpr ErrorCode kErrConfirmBlock{"ledger confirm block error"};

// A transaction of the pool, shared with it.
using PooledTx = std::shared_ptr<const qldgpb::Transaction>;

// How a chain pulls blocks from its peers. The miner calls it on its own thread only.
class Synchroniser {
 public:
  virtual ~Synchroniser() = default;
  // Brings the ledger up to the chain's current validators, giving up after `limit`.
  virtual Status SyncWithValidators(const qcontext::QContext& ctx,
                                    std::chrono::nanoseconds limit) = 0;
  // Brings the ledger up to its neighbours.
  virtual Status SyncWithNeighbors(const qcontext::QContext& ctx) = 0;
};

// A synchroniser with nobody to ask: every sync ends at once and adds nothing.
std::shared_ptr<Synchroniser> NewNoSync();

// The consensus data of a new block.
struct ConsensusStorage {
  int32_t target_bits = 0;
  std::optional<qldgpb::QuorumCert> justify;
  int64_t cur_term = 0;
  int64_t cur_block_num = 0;
};
// Empty data is an empty record; otherwise JSON with the keys "targetBits", "justify",
// "curTerm" and "curBlockNum", each optional.
Result<ConsensusStorage> ConvertConsData(std::string_view data);

// The packing limit: the maximum block size times 0.8, truncated.
int64_t PackSizeLimit(int64_t max_block_size);

// "qovaros_state_unplayed_blocks" by chain: blocks the ledger confirmed that the state failed
// to play, since the state last caught up with the ledger's tip (then 0 again).
metrics::GaugeVec& UnplayedBlocksGauge();

// The consensus's block calculations, run one at a time (as the consensus takes them) on a
// worker of their own. A calculation its waiter gave up on runs to its end there before the
// next one starts, unless it had not started yet; destruction waits for the one running and
// joins the worker, so no calculation outlives its calculator.
class BlockCalculator {
 public:
  class Calculation {
   public:
    // The result, once the calculation ended within `d`.
    std::optional<Status> WaitFor(std::chrono::nanoseconds d) EXCLUDES(mu_);
    // Nobody waits any more: a calculation that has not started is skipped.
    void Abandon() EXCLUDES(mu_);

   private:
    friend class BlockCalculator;
    void Run(const std::function<Status()>& calc) EXCLUDES(mu_);

    utils::Mutex mu_;
    utils::CondVar cv_{&mu_};
    bool abandoned_ GUARDED_BY(mu_) = false;
    bool done_ GUARDED_BY(mu_) = false;
    Status result_ GUARDED_BY(mu_);
  };

  BlockCalculator() : pool_("miner-calc", 1, 1) {}
  // Starts `calc` once the worker is free; null when one runs and another already waits.
  std::shared_ptr<Calculation> Start(std::function<Status()> calc);

 private:
  workpool::Pool pool_;
};

// The parts of a chain that its miner and synchroniser use, borrowed from the chain's context:
// the chain ends both before it closes anything.
struct MinerView {
  std::string bc_name;
  std::shared_ptr<logs::Logger> log;  // the chain's
  ledger::Ledger* ledger = nullptr;
  state::State* state = nullptr;
  consensus::PluggableConsensusInterface* consensus = nullptr;
  const qaddress::Address* address = nullptr;
  network::Network* net = nullptr;              // null without a network
  const config::EngineConf* eng_cfg = nullptr;  // null without the engine's settings
};
MinerView MinerViewOf(const common::ChainCtx& chain);

// Moves chain `chain` back to `target`, a block of its ledger: the state walks there, then the
// ledger cuts every block above it. From the chain's miner thread only (the miner and its
// synchroniser).
Status TruncateChain(const MinerView& chain, const qcontext::QContext& ctx,
                     const std::string& target);

class Miner {
 public:
  // A null synchroniser means NewNoSync().
  explicit Miner(MinerView chain, std::shared_ptr<Synchroniser> sync = nullptr);
  ~Miner();

  // Runs the loop on the calling thread until Stop.
  void Start() EXCLUDES(mu_);
  // Sets the exit flag and waits until Start has returned; at once if it never ran.
  void Stop() EXCLUDES(mu_);
  bool IsExit() const { return is_exit_.load(); }
  // Requested once Stop began; the synchroniser's waits end on it.
  std::stop_token StopToken() const { return exit_.get_token(); }
  Status ProcBlock(const qcontext::QContext*, const qldgpb::InternalBlock*) { return Status::OK(); }

  // One cycle of the loop.
  Status Step();
  // The transactions of a block at `height`: the award, the timer transaction when it writes
  // something, then pool transactions within the size limit. `sources`, when given, gets the
  // pool transaction each was copied from (null for the award and the timer transaction).
  Result<std::vector<qldgpb::Transaction>> PackTxs(int64_t height,
                                                   std::vector<PooledTx>* sources = nullptr);
  // Cuts ledger and state back to `target` (state first).
  Status TruncateForMiner(const qcontext::QContext& ctx, const std::string& target);

  int status() const { return status_; }
  void SetSynchroniser(std::shared_ptr<Synchroniser> sync) { sync_ = std::move(sync); }

 private:
  Status Mining(const qcontext::QContext& ctx);
  Result<std::shared_ptr<qldgpb::InternalBlock>> PackBlock(const qcontext::QContext& ctx,
                                                           int64_t height, int64_t now_ns,
                                                           const std::string& cons_data,
                                                           std::vector<PooledTx>* sources);
  Status CalculateBlock(const std::shared_ptr<qldgpb::InternalBlock>& block);
  Status ConfirmBlockForMiner(const qcontext::QContext& ctx,
                              const std::shared_ptr<qldgpb::InternalBlock>& block,
                              const std::vector<PooledTx>& sources);
  std::string NetAddr();
  // Waits up to `d`, returning early when Stop is called.
  void SleepOrExit(std::chrono::nanoseconds d) EXCLUDES(mu_);

  const MinerView view_;
  std::shared_ptr<logs::Logger> log_;
  std::shared_ptr<Synchroniser> sync_;
  int status_ = 0;               // 0 following, 1 mining; the loop's thread only
  prometheus::Gauge* unplayed_;  // this chain's series of UnplayedBlocksGauge
  std::atomic<bool> is_exit_{false};
  std::stop_source exit_;

  utils::Mutex mu_;
  utils::CondVar cv_{&mu_};
  bool running_ GUARDED_BY(mu_) = false;

  // Last member: gone (the calculation it runs ended and its worker joined) before the rest.
  BlockCalculator calculator_;
};

}  // namespace qchain::qovaros::miner
