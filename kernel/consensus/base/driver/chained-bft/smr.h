// The chained-BFT state machine of one chain: it holds the certificate tree, the pacemaker, the
// safety rules, the kind's proposer election and the votes collected per proposal; turns each
// confirmed block of its own into a signed proposal for the next validators, votes for the
// proposals it receives and collects the votes sent to it as the next leader.
//
//   Smr smr(SmrParams{...});
//   smr.Start();                                          // subscribes 15, 16, 17; loop task
//   QC_RETURN_IF_ERROR(smr.CheckProposal(block, justify, validators));   // received block
//   QC_RETURN_IF_ERROR(smr.KeepUpWithBlock(block, justify, next));       // confirmed block
//   QC_ASSIGN_OR_RETURN(auto r, smr.ResetProposerStatus(tip, lookup, validators));
//   smr.Stop();
//
// Threads: one loop task (its own one-thread pool) reads the queue of received envelopes; sends
// run on a bounded pool and never block the caller. CheckProposal, KeepUpWithBlock,
// ResetProposerStatus and the handlers hold mu_ throughout; mu_ is taken before the tree's own
// lock. The network, crypto, election and tree outlive the machine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "kernel/consensus/base/driver/chained-bft/crypto/crypto.h"
#include "kernel/consensus/base/driver/chained-bft/safety_rules.h"
#include "kernel/consensus/base/driver/chained-bft/storage/qc_tree.h"
#include "kernel/consensus/consensus.h"
#include "kernel/network/network.h"
#include "kernel/network/p2p/queue.h"
#include "lib/logs/logs.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"

namespace qchain::consensus::chainedbft {

inline constexpr ErrorCode kErrEmptyTarget{"target parameter is empty"};
inline constexpr ErrorCode kErrTooLowNewProposal{
    "proposal is lower than local pacemaker's currentView"};
inline constexpr ErrorCode kErrEmptyHighQC{"no valid highQC in qcTree"};
inline constexpr ErrorCode kErrSameProposalNotify{"same proposal has been made"};
inline constexpr ErrorCode kErrJustifyVotesEmpty{"justify qc's votes are empty"};
inline constexpr ErrorCode kErrJustifyNotParent{"justify qc does not certify the previous block"};
inline constexpr ErrorCode kErrP2PInternalErr{"internal err in p2p module"};
inline constexpr ErrorCode kErrVoteViewMismatch{"vote's view differs from its proposal's view"};

inline constexpr size_t kMsgQueueCapacity = 1000;
// Votes held while their proposal has not come in yet, each of at most kMaxEarlyVoteBytes (a
// vote is a few hundred bytes; it is held before its signatures are checked).
inline constexpr size_t kMaxEarlyVotes = 256;
inline constexpr size_t kMaxEarlyVoteBytes = 16 << 10;
inline constexpr size_t kSendQueueCapacity = 1000;

// The proposer schedule of the kind. Called under the machine's mutex; must not call back.
class ProposerElectionInterface {
 public:
  virtual ~ProposerElectionInterface() = default;
  // The proposer of `view`; empty when there is none.
  virtual std::string GetLeader(int64_t view) = 0;
  // The validators of `view`; empty when it cannot be told.
  virtual std::vector<std::string> GetValidators(int64_t view) = 0;
  // Where a vote for the proposal below `view` goes: the proposer of `view`, and any other
  // validator that may propose it meanwhile. Empty when there is none.
  virtual std::vector<std::string> GetVoteLeaders(int64_t view) {
    std::string leader = GetLeader(view);
    if (leader.empty()) return {};
    return {std::move(leader)};
  }
};

using BlockLookup = std::function<Result<std::shared_ptr<BlockInterface>>(const std::string& id)>;
// Runs a send; false when it could not be queued (the send is dropped).
using SendExecutor = std::function<bool(std::function<void()>)>;

struct SmrParams {
  std::string bc_name;
  std::string address;
  std::shared_ptr<logs::Logger> log;  // may be null
  network::Network* p2p = nullptr;    // borrowed
  const CBFTCrypto* crypto = nullptr;
  std::shared_ptr<PacemakerInterface> pacemaker;
  std::shared_ptr<DefaultSaftyRules> saftyrules;
  std::shared_ptr<ProposerElectionInterface> election;
  std::shared_ptr<QCPendingTree> tree;
  // The ledger's lookup by id: a received proposal for a block the ledger holds must be signed
  // by that block's proposer at that height. Null skips the check.
  BlockLookup query_block;
  // Nanoseconds of Unix time; null for the system clock.
  std::function<int64_t()> now_ns;
  // Where sends run; null for the machine's own bounded pool.
  SendExecutor executor;
  // Told of each proposal of another validator that passed its signature and signer checks
  // (its view), under the machine's mutex: it must not call back. Null tells nobody.
  std::function<void(int64_t view)> on_proposal;
};

struct ResetResult {
  bool walked_back = false;
  std::shared_ptr<QuorumCert> qc;
};

class Smr {
 public:
  explicit Smr(SmrParams p);
  ~Smr();
  Smr(const Smr&) = delete;
  Smr& operator=(const Smr&) = delete;

  // Before Start: signatures collected for `id` (replacing what is stored; none: no change).
  void LoadVotes(const std::string& id, const std::vector<QuorumCertSign>& signs) EXCLUDES(mu_);

  Status RegisterToNetwork() EXCLUDES(sub_mu_);
  void UnRegisterToNetwork() EXCLUDES(sub_mu_);
  // Subscribes (a registration error is ignored) and starts the loop task.
  void Start();
  // Ends the loop and waits for it (an envelope being handled finishes first), drops queued
  // sends and unsubscribes. Destruction does the same without touching the network. Not
  // from the loop task.
  void Stop();

  std::shared_ptr<const QuorumCertInterface> GetRootQC() const;
  int64_t GetCurrentView() const { return pacemaker_->GetCurrentView(); }
  const std::string& GetAddress() const { return address_; }

  // Whether a received block's justify is signed by a quorum of `validators`.
  Status CheckProposal(const std::shared_ptr<BlockInterface>& block,
                       const std::shared_ptr<const QuorumCertInterface>& justify,
                       const std::vector<std::string>& validators) EXCLUDES(mu_);
  // Feeds a confirmed block; with validators (this node proposed it) the block is also sent to
  // them as a proposal.
  Status KeepUpWithBlock(const std::shared_ptr<BlockInterface>& block,
                         const std::shared_ptr<const QuorumCertInterface>& justify,
                         const std::vector<std::string>& validators) EXCLUDES(mu_);
  // Waits at most `timeout` for the votes that make block `id` the certified high one by a
  // quorum of `validators`; whether it is. A leader asks before ResetProposerStatus, so that
  // votes on their way do not make it walk back over a block about to be certified. No wait
  // for a block whose proposal this machine has not seen (votes for it are dropped).
  bool AwaitCertified(const std::string& id, const std::vector<std::string>& validators,
                      std::chrono::nanoseconds timeout) EXCLUDES(mu_);
  // The certificate the next block carries; walked_back when the tip is not certified.
  Result<ResetResult> ResetProposerStatus(const std::shared_ptr<BlockInterface>& tip,
                                          const BlockLookup& lookup,
                                          const std::vector<std::string>& validators) EXCLUDES(mu_);

  // Makes, signs and sends a proposal (called by KeepUpWithBlock).
  Status ProcessProposal(int64_t view, const std::string& id, const std::string& parent_id,
                         const std::vector<std::string>& validators) EXCLUDES(mu_);

  // Handles one envelope as the loop does.
  void HandleReceivedMsg(const network::p2p::MessagePtr& msg) EXCLUDES(mu_);
  // Handles every envelope queued now on the calling thread (for drivers without the loop).
  size_t ProcessQueued() EXCLUDES(mu_);

  // Sizes for checks: entries of the proposal and vote maps, and the highest view fed.
  size_t LocalProposalCount() const EXCLUDES(mu_);
  // Votes held until their proposal comes in.
  size_t HeldVoteCount() const EXCLUDES(mu_);
  size_t VoteMapCount() const EXCLUDES(mu_);
  int64_t LedgerState() const EXCLUDES(mu_);
  // The signatures stored for `id`.
  std::vector<QuorumCertSign> StoredVotes(const std::string& id) const EXCLUDES(mu_);
  const std::shared_ptr<QCPendingTree>& tree() const { return tree_; }

 private:
  struct Votes {
    int64_t view = 0;
    std::vector<QuorumCertSign> signs;
  };
  struct Proposal {
    int64_t view = 0;
    int64_t timestamp = 0;
    // A local proposal came back from a validator and was voted for: the copies the others
    // send back after it change nothing.
    bool voted = false;
  };

  void Loop(std::stop_token stop);
  void HandleReceivedProposal(const network::p2p::MessagePtr& msg) REQUIRES(mu_);
  Status HandleReceivedVoteMsg(const network::p2p::MessagePtr& msg) REQUIRES(mu_);
  // Handles the held votes of the proposal `key` again.
  void HandleEarlyVotes(const std::string& key) REQUIRES(mu_);
  Status ProcessProposalLocked(int64_t view, const std::string& id, const std::string& parent_id,
                               const std::vector<std::string>& validators) REQUIRES(mu_);
  Result<std::shared_ptr<QuorumCert>> ReloadJustifyQC(const std::string& parent_id) REQUIRES(mu_);
  void VoteToSelf(int64_t view, const std::string& id, const QuorumCertInterface& parent)
      REQUIRES(mu_);
  void VoteProposal(const std::string& id, const VoteInfo& vote, const LedgerCommitInfo& commit,
                    const std::vector<std::string>& leaders) REQUIRES(mu_);
  ProposalNodePtr BlockToProposalNode(const BlockInterface& block) const;
  void UpdateJustifyQcStatus(const std::shared_ptr<const QuorumCertInterface>& justify)
      REQUIRES(mu_);
  Status UpdateQcStatus(const ProposalNodePtr& node) REQUIRES(mu_);
  bool ValidNewHighQC(const std::string& id, const std::vector<std::string>& validators) const
      REQUIRES(mu_);
  bool CertifiedHigh(const std::string& id, const std::vector<std::string>& validators) const
      REQUIRES(mu_);
  // Collected voters of `id` with this node's implicit vote.
  int64_t StoredVoters(const std::string& key, const std::vector<std::string>& validators) const
      REQUIRES(mu_);
  Result<bool> EnforceUpdateHighQC(const std::string& id) REQUIRES(mu_);
  std::shared_ptr<QuorumCert> GetCompleteHighQC() const REQUIRES(mu_);
  // Moves the commit point, then forgets proposals and votes below the new root's view.
  void UpdateCommit(const std::string& id) REQUIRES(mu_);
  void Send(network::p2p::MessagePtr msg, std::vector<std::string> accounts);
  std::vector<std::string> RemoveLocalValidator(const std::vector<std::string>& list) const;
  int64_t NowNs() const;
  bool Debug() const { return log_ && log_->Enabled(logs::Lvl::kDebug); }

  const std::string bc_name_;
  const std::string address_;
  const std::shared_ptr<logs::Logger> log_;
  network::Network* const p2p_;
  const CBFTCrypto* const crypto_;
  const std::shared_ptr<PacemakerInterface> pacemaker_;
  const std::shared_ptr<DefaultSaftyRules> saftyrules_;
  const std::shared_ptr<ProposerElectionInterface> election_;
  const std::shared_ptr<QCPendingTree> tree_;
  const BlockLookup query_block_;
  const std::function<int64_t()> now_ns_;
  SendExecutor executor_;
  const std::function<void(int64_t)> on_proposal_;

  const std::shared_ptr<network::p2p::MessageQueue> msg_queue_;
  utils::Mutex sub_mu_;
  std::vector<std::shared_ptr<network::p2p::Subscriber>> subscribe_list_ GUARDED_BY(sub_mu_);

  mutable utils::Mutex mu_;
  utils::CondVar votes_cv_{&mu_};  // a vote stored
  int64_t ledger_state_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Proposal> local_proposal_ GUARDED_BY(mu_);
  std::map<std::string, Votes> qc_vote_msgs_ GUARDED_BY(mu_);
  // Votes whose proposal had not come in, oldest first, by the proposal's key. A validator
  // votes as soon as a proposal reaches it, so its vote can reach the next leader before the
  // same proposal does; dropped, the leader missed a quorum every validator gave and walked
  // back over a certified block. Each is handled again right after its proposal.
  std::deque<std::pair<std::string, network::p2p::MessagePtr>> early_votes_ GUARDED_BY(mu_);

  std::stop_source stop_;
  // False once the machine stops: sends still queued are dropped, not made.
  const std::shared_ptr<std::atomic<bool>> sending_ = std::make_shared<std::atomic<bool>>(true);
  // Last members: destroyed (drained and joined) first, while everything they use still lives.
  std::unique_ptr<workpool::Pool> send_pool_;
  std::unique_ptr<workpool::Pool> loop_pool_;
};

}  // namespace qchain::consensus::chainedbft
