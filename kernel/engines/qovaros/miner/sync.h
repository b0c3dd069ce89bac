// The pulling side of block synchronisation, run on a chain's miner thread: asks the current
// validators (or the neighbours) for the blocks after the local tip, chooses each height's
// block by plurality of identical answers, completes the transactions from the local pool and
// by index from the peers, confirms the blocks, and walks back to the fork point when the
// peers' chain does not extend the local tip.
//
// Every block is verified (id, signature, proposer) before it counts: a reply carrying a block
// that fails the header check is left out of the plurality, a pulled block that does not pass
// the ledger's verification and the consensus's miner check is refused before a mismatch with
// the tip can be read as a fork, and the fork search compares only verified headers. The
// ledger is never cut below the state's irreversible height.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/common/qcontext/qcontext.h"
#include "kernel/engines/qovaros/common/context.h"
#include "kernel/engines/qovaros/miner/miner.h"
#include "kernel/network/p2p/message.h"
#include "lib/utils/status.h"
#include "logvane/clock.h"

namespace qchain::qovaros::miner {

inline constexpr ErrorCode kErrEmptyMiners{"empty miners"};
inline constexpr ErrorCode kErrSyncValidatorsTimeout{"syncUpValidators timeout"};
inline constexpr ErrorCode kErrBadBlockId{"bad block id"};
inline constexpr ErrorCode kErrBadTxId{"bad tx id"};
inline constexpr ErrorCode kErrBlockTxsNoResponse{"get block txs no response"};
inline constexpr ErrorCode kErrDownloadTx{"download tx error"};
inline constexpr ErrorCode kErrTxCountOutsideTree{"block tx count outside its merkle tree"};
inline constexpr ErrorCode kErrTooFewTxs{"fewer transactions downloaded than requested"};
inline constexpr ErrorCode kErrVerifyBlockFromLedger{
    "the verification of block failed from ledger"};
// The check of a block could not finish for a failure of our own (a read of the ledger): no
// verdict on the block, and nothing held against the peer that sent it.
inline constexpr ErrorCode kErrVerifyBlockLocal{"the verification of block could not finish"};
inline constexpr ErrorCode kErrCheckMinerMatch{"consensus check miner match failed"};
inline constexpr ErrorCode kErrLedgerConfirmBlock{"ledger confirm block failed"};
inline constexpr ErrorCode kErrProcessConfirmBlock{"consensus process confirm block failed"};
inline constexpr ErrorCode kErrHeaderNoResponse{"query block header with no response"};
inline constexpr ErrorCode kErrGenesisDiff{"block diff at genesis block"};
inline constexpr ErrorCode kErrBelowIrreversible{"fork point below the irreversible height"};
inline constexpr ErrorCode kErrNoVerifiedFork{"no verified peer block off the tip"};

// Most heights asked for in one header request; neighbours are asked two at a time.
inline constexpr int64_t kMaxHeadersPerRequest = 10;
inline constexpr int64_t kNeighborBatch = 2;
// While a node catches up from its neighbours, this many of their pulls at most are fetched
// (headers, then transactions) while the blocks of the one before are confirmed and played.
// A pull that comes back short keeps the next sync to one pull at a time.
inline constexpr size_t kNeighborPullsAhead = 4;

using BlockPtr = std::shared_ptr<qldgpb::InternalBlock>;

// Which validator or tip just served a failing chain. Miner thread only.
class FaultCaches {
 public:
  static constexpr std::chrono::seconds kBlockIdExpiry{60};
  static constexpr std::chrono::seconds kPeerExpiry{10};
  static constexpr std::chrono::seconds kPurgeInterval{180};

  explicit FaultCaches(std::shared_ptr<const logvane::Clock> clock = logvane::SystemClock())
      : clock_(std::move(clock)), next_purge_(clock_->Now() + kPurgeInterval) {}

  // The peer last linked to a suspect tip, if the entry is fresh.
  const std::string* SuspectTip(const std::string& tip);
  void MarkTip(const std::string& tip, const std::string& peer);
  // Adds one fault for the peer: a fresh count keeps its expiry, else it restarts at 1.
  int32_t CountFault(const std::string& peer);
  // The peer's fresh fault count, 0 without one.
  int32_t Faults(const std::string& peer);

 private:
  void Purge();
  template <typename V>
  struct Entry {
    V value;
    logvane::TimePoint expiry;
  };
  std::shared_ptr<const logvane::Clock> clock_;
  logvane::TimePoint next_purge_;
  std::map<std::string, Entry<std::string>> tips_;
  std::map<std::string, Entry<int32_t>> peers_;
};

// Which blocks of a reply may take part in a plurality.
using BlockCheck = std::function<bool(const qldgpb::InternalBlock&)>;

// The block of each position 0..n-1 reported by most replies (the first seen among equals),
// stopping at the first position no reply fills. Replies with an error type, that do not
// decode, with no blocks, or with a block that fails `check`, are left out.
std::vector<BlockPtr> QuorumBlocks(const std::vector<network::p2p::MessagePtr>& replies, int64_t n,
                                   const BlockCheck& check,
                                   const std::shared_ptr<logs::Logger>& log);

// The peer ids a sync request is restricted to; empty lets the configured filter choose.
using Peers = std::vector<std::string>;

class BlockSync : public Synchroniser {
 public:
  // Offers a transaction of a cut block to the chain again (the chain's admission door).
  using RepostFunc =
      std::function<Status(const qcontext::QContext&, std::shared_ptr<qldgpb::Transaction>)>;

  // `stop` (the miner's) ends its pulls and waits. Without `repost` the transactions of cut
  // blocks are dropped.
  BlockSync(MinerView chain, std::stop_token stop,
            std::shared_ptr<const logvane::Clock> clock = logvane::SystemClock(),
            RepostFunc repost = nullptr);

  Status SyncWithValidators(const qcontext::QContext& ctx, std::chrono::nanoseconds limit) override;
  Status SyncWithNeighbors(const qcontext::QContext& ctx) override;

  // One pull from the highest validator that is not under suspicion: blocks confirmed.
  Result<int64_t> SyncWithLongestChain(const qcontext::QContext& ctx);
  // Blocks fetched and confirmed from `height` on (at most 10 heights); a fork is walked back.
  Result<int64_t> SyncBlockWithHeight(const qcontext::QContext& ctx, const Peers& peers,
                                      int64_t height, int64_t size);
  // The chosen, completed blocks from `height` on; kErrNoNewBlock when none.
  Result<std::vector<BlockPtr>> GetBlocksByHeight(const qcontext::QContext& ctx, const Peers& peers,
                                                  int64_t height, int64_t size);
  // The same blocks with their ids and signatures checked, their transactions not filled in.
  // `answered`, when given, gets the peers whose replies came back successful.
  Result<std::vector<BlockPtr>> GetBlockHeaders(const qcontext::QContext& ctx, const Peers& peers,
                                                int64_t height, int64_t size,
                                                Peers* answered = nullptr);
  struct Best {
    std::string peer;
    int64_t height = 0;
    std::string tip;
  };
  Result<Best> GetMaxBlockHeight(const qcontext::QContext& ctx);
  // The current validators without the first occurrence of `leave_out`.
  Result<std::vector<std::string>> GetValidators(const std::string& leave_out);

  // With `digests`, the signing digests of the downloaded transactions come out by position
  // (empty for those the block or the pool gave), made with the ids the download checks.
  Status FillBlockTxs(const qcontext::QContext& ctx, const Peers& peers,
                      qldgpb::InternalBlock* block, std::vector<std::string>* digests = nullptr);
  Result<std::vector<qldgpb::Transaction>> DownloadMissingTxs(
      const qcontext::QContext& ctx, const Peers& peers, const std::string& blockid,
      const std::vector<int32_t>& missing, std::vector<std::string>* digests = nullptr);
  // Confirms the blocks in order; kErrHashMissMatch for a verified block off the tip. With
  // `headers_verified` each block's id and proposer signature passed the header check on this
  // very header already and are not checked again.
  // `ready`, when given, is asked before each block (by its index) and ends the batch with
  // its error: the block's transactions are in. `checked`, when given, names the ledger's
  // verdict on the block reached ahead with the same `headers_verified` (null when none); a
  // pass is taken for a block whose parent is the tip at its own height. `digests`, when given,
  // names the signing digests made with the block's downloaded transactions' ids
  // (State::PlayAndRepost's), null when none.
  Status BatchConfirmBlocks(
      const qcontext::QContext& ctx, const std::vector<BlockPtr>& blocks,
      bool headers_verified = false, const std::function<Status(size_t)>& ready = nullptr,
      const std::function<const ledger::BlockVerdict*(size_t)>& checked = nullptr,
      const std::function<const std::vector<std::string>*(size_t)>& digests = nullptr);
  // Whether a failure of a pull is the serving peer's doing; a local failure is not held
  // against it.
  static bool PeerAtFault(const Status& st);
  // Off, a pulled block's id and signature are checked again at confirmation and by the
  // consensus, as they were before the header check was relied on: the baseline of the
  // catch-up benchmark, nothing else. Process-wide; on by default.
  static void SetVerifyOnce(bool on);
  // The most pulls a catch-up from the neighbours had under way at once in this process.
  static size_t MostPullsUnderWay();
  // The highest local trunk block below the tip that the peers' verified headers agree on.
  // Agreement one below the tip stands only when a verified header at the tip's height differs
  // from the tip (else kErrNoVerifiedFork): the fork that brought the search here may rest on
  // blocks that fail the checks, which must not cut the tip.
  Result<std::shared_ptr<const qldgpb::InternalBlock>> FindForkPoint(const qcontext::QContext& ctx,
                                                                     const Peers& peers);
  // Cuts ledger and state back to the fork point and posts the cut blocks' transactions again.
  Status HandleFork(const qcontext::QContext& ctx, const Peers& peers);

  FaultCaches& faults() { return faults_; }

 private:
  class AheadFill;
  class Pull;
  // Confirms the blocks of a pull, as SyncBlockWithHeight does after its headers;
  // `before_fork` runs before a fork is walked back.
  Result<int64_t> ConfirmPull(const qcontext::QContext& ctx, Pull& pull,
                              const std::function<void()>& before_fork);
  // The header check of a reply's block, and the consensus check on top for the fork search.
  bool HeaderVerified(const qldgpb::InternalBlock& b, const std::string& logid);
  bool MinerMatches(const qcontext::QContext& ctx, const qldgpb::InternalBlock& b);
  std::vector<network::p2p::OptionFunc> HeaderOptions(const Peers& peers) const;
  std::vector<network::p2p::OptionFunc> NearestOptions(const Peers& peers) const;
  void Repost(const qcontext::QContext& ctx,
              const std::vector<std::shared_ptr<const qldgpb::InternalBlock>>& cut);

  const MinerView view_;
  const std::stop_token stop_;
  std::shared_ptr<const logvane::Clock> clock_;
  FaultCaches faults_;
  RepostFunc repost_;
  // The pause after the next failed sync with the validators, in milliseconds; grows while
  // they fail in a row.
  std::atomic<int64_t> failure_pause_ms_{100};
};

}  // namespace qchain::qovaros::miner
