/*
 * Joins key, certificate tree, pacemaker and safety rules into one Smr, and turns its certificates
 * into the form blocks store. Start must succeed before NextJustify or CheckProposal, which use
 * smr_ without testing it. Stored signatures go in through OldSignToNew and LoadVotes;
 * certificates come out through ResetProposerStatus and NewToOldQC. Of the two free functions,
 * ProposerAddress reads the address that CheckKindContext tests, so the check belongs first.
 */
#include "kernel/consensus/base/bft/bft.h"

#include "kernel/consensus/base/common/common.h"
#include "lib/utils/hex.h"

namespace qchain::consensus::common {

Status ChainedBft::Start(Params p, ErrorCode not_ready) {
  p_ = std::move(p);
  const ConsensusCtx& ctx = *p_.ctx;
  const std::shared_ptr<logs::Logger>& log = p_.log;
  if (!ctx.address || !ctx.crypto || !ctx.ledger) return not_ready;
  crypto_ = std::make_unique<chainedbft::CBFTCrypto>(ctx.address, ctx.crypto);
  tree_ = chainedbft::InitQCTree(p_.start_height, *ctx.ledger, log);
  if (!tree_) {
    if (log) {
      log->Error(p_.prefix + p_.new_fn + ": init QCTree err", "startHeight", p_.start_height);
    }
    return p_.tree_error;
  }
  // A root that is not the genesis certificate means the tree was rebuilt past its start, so the
  // machine resumes near the tip: with a tip at 120 the pacemaker starts at view 119, otherwise at
  // start_height.
  const bool rebuilt =
      tree_->GetGenesisQC()->in->GetProposalId() != tree_->GetRootQC()->in->GetProposalId();
  int64_t view = p_.start_height;
  std::shared_ptr<BlockInterface> tip = ctx.ledger->GetTipBlock();
  if (rebuilt && tip) view = tip->GetHeight() - 1;
  pacemaker_ = std::make_shared<chainedbft::DefaultPaceMaker>(view);
  // The rules and the Smr both get a bare pointer to crypto_, so it must outlive them.
  rules_ = std::make_shared<chainedbft::DefaultSaftyRules>(crypto_.get(), tree_, log);
  chainedbft::SmrParams sp;
  sp.bc_name = ctx.bc_name;
  sp.address = p_.address;
  sp.log = log;
  sp.p2p = ctx.network;
  sp.crypto = crypto_.get();
  sp.pacemaker = pacemaker_;
  sp.saftyrules = rules_;
  sp.election = p_.election;
  sp.tree = tree_;
  std::shared_ptr<LedgerRely> ledger = ctx.ledger;
  sp.query_block = [ledger](const std::string& id) { return ledger->QueryBlockHeader(id); };
  sp.on_proposal = p_.on_proposal;
  smr_ = std::make_unique<chainedbft::Smr>(std::move(sp));
  if (rebuilt && tip) {
    // Each block stores the votes for its predecessor, hence the key GetPreHash: a tip at 120
    // reloads the votes for 119, 118 and 117. A missing block ends the loop; unreadable storage
    // skips only that block, unless load_unreadable_votes asks for an empty list to be loaded.
    for (int64_t i = 0; i < 3; ++i) {
      auto b = ctx.ledger->QueryBlockHeaderByHeight(tip->GetHeight() - i);
      if (!b.ok() || !*b) break;
      auto storage = (*b)->GetConsensusStorage();
      if (!storage.ok() && !p_.load_unreadable_votes) continue;
      smr_->LoadVotes((*b)->GetPreHash(), storage.ok()
                                              ? OldSignToNew(*storage)
                                              : std::vector<chainedbft::QuorumCertSign>{});
    }
  }
  // The votes are in before the machine runs, and ready_ comes last, so a thread that sees ready()
  // true finds smr_ built.
  smr_->Start();
  ready_ = true;
  return Status::OK();
}

void ChainedBft::Stop() {
  if (smr_) smr_->Stop();
}

Result<std::optional<ChainedBft::Justify>> ChainedBft::NextJustify(
    const std::shared_ptr<BlockInterface>& tip, const std::vector<std::string>& validators,
    std::chrono::nanoseconds wait, const std::function<bool()>& defer) {
  std::shared_ptr<LedgerRely> ledger = p_.ctx->ledger;
  // defer is asked only after a positive wait has run out without certification, and before
  // ResetProposerStatus touches the machine.
  if (wait > std::chrono::nanoseconds::zero() && tip) {
    if (!smr_->AwaitCertified(tip->GetBlockid(), validators, wait) && defer && defer()) {
      return kErrSyncBeforeMining;
    }
  }
  auto r = smr_->ResetProposerStatus(
      tip, [ledger](const std::string& id) { return ledger->QueryBlockHeader(id); }, validators);
  if (!r.ok()) return r.status();
  // Holding no certificate is a success with an empty optional, distinct from an error status.
  if (!r->qc) return std::optional<Justify>();
  Justify j;
  QC_ASSIGN_OR_RETURN(j.qc, NewToOldQC(*r->qc));
  if (r->walked_back) {
    if (p_.log) {
      p_.log->Warn(p_.prefix +
                       "ProcessBeforeMiner: last block not confirmed, walk to previous block",
                   "target", utils::HexEncode(r->qc->GetProposalId()), "ledger",
                   tip->GetHeight());
    }
    // If the tip is block 120 and the certificate names 119, the target is the id of 119.
    j.walked_back = true;
    j.truncate_target = r->qc->GetProposalId();
  }
  return std::optional<Justify>(std::move(j));
}

// block and justify must not be null: the failure log reads both.
Status ChainedBft::CheckProposal(
    const std::shared_ptr<BlockInterface>& block,
    const std::shared_ptr<const chainedbft::QuorumCertInterface>& justify,
    const std::vector<std::string>& validators) {
  Status st = smr_->CheckProposal(block, justify, validators);
  if (!st.ok() && p_.log) {
    p_.log->Error(p_.prefix + "CheckMinerMatch: bft IsQuorumCertValidate failed",
                  "proposalQC:[height]", block->GetHeight(), "proposalQC:[id]",
                  utils::HexEncode(block->GetBlockid()), "justifyQC:[height]",
                  justify->GetProposalView(), "justifyQC:[id]",
                  utils::HexEncode(justify->GetProposalId()), "error", st);
  }
  return st;
}

std::shared_ptr<logs::Logger> CheckKindContext(const ConsensusCtx& ctx, const ConsensusConfig& cfg,
                                               const std::string& prefix,
                                               const std::string& new_fn,
                                               const std::string& want_name) {
  std::shared_ptr<logs::Logger> log = ctx.GetLog();
  // Without a logger the failure is silent, so this test precedes the ones that log.
  if (!log) return nullptr;
  const std::string at = prefix + new_fn + ": ";
  if (!ctx.crypto || !ctx.address) {
    log->Error(at + "CryptoClient in context is nil");
    return nullptr;
  }
  if (!ctx.ledger) {
    log->Error(at + "Ledger in context is nil");
    return nullptr;
  }
  if (cfg.consensus_name != want_name) {
    log->Error(at + "consensus name in config is wrong", "name", cfg.consensus_name);
    return nullptr;
  }
  return log;
}

std::string ProposerAddress(const ConsensusCtx& ctx) {
  std::string address = ctx.address->address;
  if (ctx.network != nullptr) {
    const std::string account = ctx.network->PeerInfo().account();
    if (!account.empty()) address = account;
  }
  return address;
}

}  // namespace qchain::consensus::common
