// The safety rules and the pacemaker of the chained-BFT driver: whether a proposal may be
// accepted and voted for, whether a vote is valid, whether a set of voters is a quorum, and the
// current view.
//
// None of them locks: the state machine calls them under its own mutex (reading the view also
// happens outside it, hence the atomic). The tree and crypto are borrowed for the machine's
// life.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/consensus/base/driver/chained-bft/crypto/crypto.h"
#include "kernel/consensus/base/driver/chained-bft/storage/qc_tree.h"
#include "lib/logs/logs.h"
#include "lib/utils/status.h"

namespace qchain::consensus::chainedbft {

inline constexpr ErrorCode kErrNilQC{"pacemaker meets a nil qc"};
inline constexpr ErrorCode kEmptyVoteSignErr{"No signature in vote."};
inline constexpr ErrorCode kInvalidVoteAddr{
    "Vote address is not a validator in the target validators."};
inline constexpr ErrorCode kInvalidVoteSign{"Vote sign is invalid compared with its publicKey"};
inline constexpr ErrorCode kTooLowVoteView{"Vote received is lower than local lastVoteRound."};
inline constexpr ErrorCode kTooLowVParentView{
    "Vote's parent received is lower than local preferredRound."};
inline constexpr ErrorCode kTooLowProposalView{
    "Proposal received is lower than local lastVoteRound."};
inline constexpr ErrorCode kEmptyParentQC{"Parent qc is empty."};
inline constexpr ErrorCode kNoEnoughVotes{"Parent qc doesn't have enough votes."};
inline constexpr ErrorCode kEmptyParentNode{"Parent's node is empty."};
inline constexpr ErrorCode kEmptyValidators{"Justify validators are empty."};

// Whether `voters` distinct validators, the collecting leader included, certify among `total`:
// with f = (total − 1) / 3, voters ≥ total when f = 0 and voters ≥ total − f otherwise; never
// for a total of −2 or less.
bool QuorumReached(int64_t voters, int64_t total);

// The validators of `validators` that signed (each once, in any number of signatures), with
// `leader` counted once more when it is a validator and did not sign: the voters of a
// certificate whose leader's own vote is implicit.
int64_t CountVoters(const std::vector<std::string>& signers,
                    const std::vector<std::string>& validators, const std::string& leader);

bool IsInSlice(const std::string& s, const std::vector<std::string>& list);

class PacemakerInterface {
 public:
  virtual ~PacemakerInterface() = default;
  // The view becomes the larger of itself and the QC's view + 1; true also without change.
  virtual Result<bool> AdvanceView(const QuorumCertInterface* qc) = 0;
  virtual int64_t GetCurrentView() const = 0;
};

class DefaultPaceMaker : public PacemakerInterface {
 public:
  explicit DefaultPaceMaker(int64_t start_view) : current_view_(start_view) {}
  Result<bool> AdvanceView(const QuorumCertInterface* qc) override;
  int64_t GetCurrentView() const override { return current_view_.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> current_view_;
};

// How far back the rules let a node vote and accept: the fixed slacks of the protocol.
struct SafetySlack {
  int64_t vote = 3;      // views below lastVoteRound (and preferredRound) still voted for
  int64_t proposal = 6;  // views below lastVoteRound, and above the root, still accepted
};

class DefaultSaftyRules {
 public:
  DefaultSaftyRules(const CBFTCrypto* crypto, std::shared_ptr<QCPendingTree> tree,
                    std::shared_ptr<logs::Logger> log, SafetySlack slack = {})
      : crypto_(crypto), tree_(std::move(tree)), log_(std::move(log)), slack_(slack) {}

  // n signatures and the leader's implicit vote among `total`: QuorumReached(n + 1, total).
  bool CalVotesThreshold(int64_t n, int64_t total) const;
  // Whether a pending view is close enough: pending > local − 3.
  bool CheckPacemaker(int64_t pending, int64_t local) const;
  // The parent QC of a proposal is signed by a quorum of `validators`, `leader` (the proposer
  // that collected it) counted once whether or not it also signed. A proposal message (`live`)
  // must also be recent against the view this node votes at and extend what the tree holds; a
  // block of the chain need not (the ledger links it to its parent): a node whose ledger fell
  // behind its votes and its tree's root must still take the blocks in between.
  Status CheckProposal(const QuorumCertInterface& proposal, const QuorumCertInterface& parent,
                       const std::vector<std::string>& validators, const std::string& leader,
                       bool live = true) const;
  // The first signature of `vote` is a validator's valid signature over its proposal id, at a
  // view the rules still accept.
  Status CheckVote(const QuorumCertInterface& vote,
                   const std::vector<std::string>& validators) const;
  bool UpdatePreferredRound(int64_t view);
  bool VoteProposal(int64_t view, const QuorumCertInterface& parent);

  int64_t last_vote_round() const { return last_vote_round_; }
  int64_t preferred_round() const { return preferred_round_; }

 private:
  const CBFTCrypto* crypto_;
  std::shared_ptr<QCPendingTree> tree_;
  std::shared_ptr<logs::Logger> log_;
  const SafetySlack slack_;
  int64_t last_vote_round_ = 0;
  int64_t preferred_round_ = 0;
};

}  // namespace qchain::consensus::chainedbft
