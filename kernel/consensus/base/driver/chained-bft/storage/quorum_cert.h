// The chained-BFT form of a quorum certificate: the vote it certifies (proposal and parent,
// each by id and view), the commit information and the voters' signatures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/consensus/base/driver/chained-bft/pb/chainedBFTMsg.pb.h"

namespace qchain::consensus::chainedbft {

using QuorumCertSign = chainedBftPb::QuorumCertSign;

struct VoteInfo {
  std::string proposal_id;
  int64_t proposal_view = 0;
  std::string parent_id;
  int64_t parent_view = 0;
};

struct LedgerCommitInfo {
  std::string commit_state_id;
  std::string vote_info_hash;
};

// What the tree and the kinds read of a certificate.
class QuorumCertInterface {
 public:
  virtual ~QuorumCertInterface() = default;
  virtual int64_t GetProposalView() const = 0;
  virtual std::string GetProposalId() const = 0;
  virtual int64_t GetParentView() const = 0;
  virtual std::string GetParentProposalId() const = 0;
  virtual std::vector<QuorumCertSign> GetSignsInfo() const = 0;
};

struct QuorumCert : QuorumCertInterface {
  VoteInfo vote_info;
  std::optional<LedgerCommitInfo> ledger_commit_info;
  std::vector<QuorumCertSign> sign_infos;

  int64_t GetProposalView() const override { return vote_info.proposal_view; }
  std::string GetProposalId() const override { return vote_info.proposal_id; }
  int64_t GetParentView() const override { return vote_info.parent_view; }
  std::string GetParentProposalId() const override { return vote_info.parent_id; }
  std::vector<QuorumCertSign> GetSignsInfo() const override { return sign_infos; }
};

}  // namespace qchain::consensus::chainedbft
