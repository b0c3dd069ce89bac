/*
 * Decides when votes form a quorum, which proposals and votes are acceptable, and how the view and
 * the voting rounds move. CheckProposal filters a parent certificate's signatures down to
 * validators, verifies them, and passes the signers through CountVoters to QuorumReached. The
 * rounds in DefaultSaftyRules only rise: VoteProposal raises the last vote round and
 * UpdatePreferredRound the preferred one, and later checks measure views against them minus a
 * slack. View arithmetic saturates, so extreme views from messages cannot wrap round and pass a
 * comparison.
 */
#include "kernel/consensus/base/driver/chained-bft/safety_rules.h"

#include <algorithm>
#include <limits>
#include <set>

#ifndef QCHAIN_CBFT_UNDO
#define QCHAIN_CBFT_UNDO 0
#endif

namespace qchain::consensus::chainedbft {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Overflow with a positive b means the true result lies below the range, hence kMin; with a
// negative b it lies above, hence kMax.
int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_sub_overflow(a, b, &r) ? (b > 0 ? kMin : kMax) : r;
}
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  return __builtin_add_overflow(a, b, &r) ? (b > 0 ? kMax : kMin) : r;
}

}  // namespace

bool QuorumReached(int64_t voters, int64_t total) {
  if (total < -1) return false;
  // Division truncates toward zero, so totals from -1 to 3 give f = 0 and need voters >= total.
  // For total = 4, f = 1 and 3 voters suffice; for 7, f = 2 and 5 are needed.
  const int64_t f = (total - 1) / 3;
  if (f <= 0) return voters >= total;
  return voters >= total - f;
}

bool IsInSlice(const std::string& s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

int64_t CountVoters(const std::vector<std::string>& signers,
                    const std::vector<std::string>& validators, const std::string& leader) {
  std::set<std::string> voters;
  for (const auto& s : signers) {
    if (IsInSlice(s, validators)) voters.insert(s);
  }
#if QCHAIN_CBFT_UNDO == 2
  // Test build: the leader's implicit vote is added even when it also signed.
  return static_cast<int64_t>(voters.size()) + (leader.empty() ? 0 : 1);
#else
  // The set absorbs a leader that has already signed: signers {A, B} with leader A give 2 voters,
  // not 3.
  if (!leader.empty() && IsInSlice(leader, validators)) voters.insert(leader);
  return static_cast<int64_t>(voters.size());
#endif
}

Result<bool> DefaultPaceMaker::AdvanceView(const QuorumCertInterface* qc) {
  if (qc == nullptr) return kErrNilQC;
  const int64_t next = SatAdd(qc->GetProposalView(), 1);
  int64_t cur = current_view_.load(std::memory_order_acquire);
  // A failed exchange reloads cur, so the loop ends once another thread has stored a view of at
  // least next. This keeps the view from moving back.
  while (next > cur && !current_view_.compare_exchange_weak(cur, next)) {
  }
  return true;
}

bool DefaultSaftyRules::CalVotesThreshold(int64_t n, int64_t total) const {
  return QuorumReached(SatAdd(n, 1), total);
}

bool DefaultSaftyRules::CheckPacemaker(int64_t pending, int64_t local) const {
  return pending > SatSub(local, 3);
}

Status DefaultSaftyRules::CheckProposal(const QuorumCertInterface& proposal,
                                        const QuorumCertInterface& parent,
                                        const std::vector<std::string>& validators,
                                        const std::string& leader, bool live) const {
  const int64_t view = proposal.GetProposalView();
  if (live && view < SatSub(last_vote_round_, slack_.proposal)) return kTooLowProposalView;
  // Needed before the count: QuorumReached(0, 0) is true, so an empty set would otherwise certify
  // anything.
  if (validators.empty()) return kEmptyValidators;
  const std::string parent_id = parent.GetProposalId();
  if (parent_id.empty()) return kEmptyParentQC;
  if (live && !tree_->DFSQueryNode(parent_id)) {
    ProposalNodePtr root = tree_->GetRootQC();
    // A live proposal whose parent is not in the tree may pass only if its view is above the
    // root's parent view and at most slack_.proposal above the root's view. With a root at view 0
    // and parent view 0, that means views 1 to 6.
    if (!root || root->in->GetParentView() >= view ||
        view > SatAdd(root->in->GetProposalView(), slack_.proposal)) {
      return kEmptyParentNode;
    }
  }
  if (log_ && log_->Enabled(logs::Lvl::kDebug)) {
    log_->Debug("DefaultSaftyRules::CheckProposal", "parent", parent.GetProposalView(),
                "justifyValidators", static_cast<int64_t>(validators.size()));
  }
  std::vector<std::string> signers;
  for (const QuorumCertSign& s : parent.GetSignsInfo()) {
    // Outsiders are skipped before verification, so their signatures neither count nor cause a
    // refusal. A bad signature from a validator, however, rejects the whole certificate, even if
    // enough others are valid.
    if (!IsInSlice(s.address(), validators)) continue;
    auto ok = crypto_->VerifyVoteMsgSign(s, parent_id);
    if (!ok.ok() || !*ok) return kInvalidVoteSign;
    signers.push_back(s.address());
  }
  if (!QuorumReached(CountVoters(signers, validators, leader),
                     static_cast<int64_t>(validators.size()))) {
    return kNoEnoughVotes;
  }
  return Status::OK();
}

Status DefaultSaftyRules::CheckVote(const QuorumCertInterface& vote,
                                    const std::vector<std::string>& validators) const {
  const std::vector<QuorumCertSign> signs = vote.GetSignsInfo();
  if (signs.empty()) return kEmptyVoteSignErr;
  const QuorumCertSign& first = signs.front();
  if (!IsInSlice(first.address(), validators)) {
    if (log_) {
      log_->Error("DefaultSaftyRules::CheckVote error", "validators",
                  static_cast<int64_t>(validators.size()), "from", first.address());
    }
    return kInvalidVoteAddr;
  }
  auto ok = crypto_->VerifyVoteMsgSign(first, vote.GetProposalId());
  // A verification error is passed on unchanged, so the caller sees its cause; CheckProposal folds
  // the same case into kInvalidVoteSign.
  if (!ok.ok()) return ok.status();
  if (!*ok) return kInvalidVoteSign;
  if (vote.GetProposalView() < SatSub(last_vote_round_, slack_.vote)) return kTooLowVoteView;
  if (vote.GetParentView() < SatSub(preferred_round_, slack_.vote)) return kTooLowVParentView;
  return Status::OK();
}

bool DefaultSaftyRules::UpdatePreferredRound(int64_t view) {
  preferred_round_ = std::max(preferred_round_, SatSub(view, 1));
  return true;
}

// Both tests come before the update, so a refusal changes nothing. A view within the slack is
// voted for without lowering the round: after round 10, view 7 succeeds and the round stays 10.
bool DefaultSaftyRules::VoteProposal(int64_t view, const QuorumCertInterface& parent) {
  if (view < SatSub(last_vote_round_, slack_.vote)) return false;
  if (parent.GetProposalView() < SatSub(preferred_round_, slack_.vote)) return false;
  last_vote_round_ = std::max(last_vote_round_, view);
  return true;
}

}  // namespace qchain::consensus::chainedbft
