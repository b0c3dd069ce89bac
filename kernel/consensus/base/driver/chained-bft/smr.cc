#include "kernel/consensus/base/driver/chained-bft/smr.h"

#include <chrono>
#include <set>
#include <utility>

#include "kernel/consensus/base/driver/chained-bft/qc_json.h"
#include "kernel/network/p2p/message.h"
#include "kernel/network/p2p/subscriber.h"
#include "lib/timer/timer.h"
#include "lib/utils/hex.h"

#ifndef QCHAIN_CBFT_UNDO
#define QCHAIN_CBFT_UNDO 0
#endif

namespace qchain::consensus::chainedbft {
namespace {

using network::p2p::MessagePtr;
using network::p2p::QovarMessage;

std::string Key(const std::string& id) { return utils::HexEncode(id); }

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

std::vector<std::string> Addresses(const std::vector<QuorumCertSign>& signs) {
  std::vector<std::string> out;
  out.reserve(signs.size());
  for (const auto& s : signs) out.push_back(s.address());
  return out;
}

}  // namespace

Smr::Smr(SmrParams p)
    : bc_name_(std::move(p.bc_name)),
      address_(std::move(p.address)),
      log_(std::move(p.log)),
      p2p_(p.p2p),
      crypto_(p.crypto),
      pacemaker_(std::move(p.pacemaker)),
      saftyrules_(std::move(p.saftyrules)),
      election_(std::move(p.election)),
      tree_(std::move(p.tree)),
      query_block_(std::move(p.query_block)),
      now_ns_(std::move(p.now_ns)),
      executor_(std::move(p.executor)),
      on_proposal_(std::move(p.on_proposal)),
      msg_queue_(std::make_shared<network::p2p::MessageQueue>(kMsgQueueCapacity)) {
  if (!executor_) {
    send_pool_ = std::make_unique<workpool::Pool>("smr-send", 2, kSendQueueCapacity);
    executor_ = [pool = send_pool_.get()](std::function<void()> task) {
      return pool->TrySubmit(std::move(task));
    };
  }
  utils::MutexLock l(&mu_);
  ProposalNodePtr root = tree_->GetRootQC();
  local_proposal_[Key(root->in->GetProposalId())] = Proposal{root->in->GetProposalView(), 0};
  ProposalNodePtr state = tree_->GetHighQC();
  if (!state) state = tree_->GetGenericQC();
  if (!state) state = root;
  ledger_state_ = state->in->GetProposalView();
}

Smr::~Smr() {
  // The loop and the queued sends end here; the network is not touched, as it may already be
  // gone at shutdown (subscribers it still holds find the queue closed).
  stop_.request_stop();
  sending_->store(false, std::memory_order_release);
  msg_queue_->Close();
  loop_pool_.reset();
  send_pool_.reset();
}

void Smr::LoadVotes(const std::string& id, const std::vector<QuorumCertSign>& signs) {
  if (signs.empty()) return;
  utils::MutexLock l(&mu_);
  int64_t view = 0;
  if (ProposalNodePtr n = tree_->DFSQueryNode(id)) view = n->in->GetProposalView();
  qc_vote_msgs_[Key(id)] = Votes{view, signs};
}

Status Smr::RegisterToNetwork() {
  if (p2p_ == nullptr) return kErrP2PInternalErr;
  const QovarMessage::MessageType types[] = {QovarMessage::CHAINED_BFT_NEW_VIEW_MSG,
                                             QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG,
                                             QovarMessage::CHAINED_BFT_VOTE_MSG};
  utils::MutexLock l(&sub_mu_);
  for (auto t : types) {
    auto sub = p2p_->NewSubscriber(t, msg_queue_);
    if (!sub) return kErrP2PInternalErr;
    QC_RETURN_IF_ERROR(p2p_->Register(sub));
    subscribe_list_.push_back(std::move(sub));
  }
  return Status::OK();
}

void Smr::UnRegisterToNetwork() {
  if (p2p_ == nullptr) return;
  utils::MutexLock l(&sub_mu_);
  std::erase_if(subscribe_list_, [&](const auto& sub) { return p2p_->UnRegister(sub).ok(); });
}

void Smr::Start() {
  (void)RegisterToNetwork();
  if (loop_pool_) return;
  loop_pool_ = std::make_unique<workpool::Pool>("smr-loop", 1, 1);
  loop_pool_->Submit([this, token = stop_.get_token()] { Loop(token); });
}

void Smr::Stop() {
  stop_.request_stop();
  sending_->store(false, std::memory_order_release);
  msg_queue_->Close();
  loop_pool_.reset();  // the envelope being handled is finished first
  UnRegisterToNetwork();
}

void Smr::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    MessagePtr m = msg_queue_->Get();
    if (!m || stop.stop_requested()) return;
    HandleReceivedMsg(m);
  }
}

size_t Smr::ProcessQueued() {
  size_t n = 0;
  while (MessagePtr m = msg_queue_->TryGet()) {
    HandleReceivedMsg(m);
    ++n;
  }
  return n;
}

std::shared_ptr<const QuorumCertInterface> Smr::GetRootQC() const {
  ProposalNodePtr root = tree_->GetRootQC();
  return root ? root->in : nullptr;
}

int64_t Smr::NowNs() const {
  if (now_ns_) return now_ns_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Smr::HandleReceivedMsg(const MessagePtr& msg) {
  if (!msg || msg->header().bcname() != bc_name_) return;
  utils::MutexLock l(&mu_);
  switch (msg->header().type()) {
    case QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG:
      HandleReceivedProposal(msg);
      break;
    case QovarMessage::CHAINED_BFT_VOTE_MSG:
      (void)HandleReceivedVoteMsg(msg);
      break;
    default:
      if (log_) {
        log_->Error("smr::handleReceivedMsg receive unknow type msg", "type",
                    static_cast<int64_t>(msg->header().type()));
      }
  }
}

ProposalNodePtr Smr::BlockToProposalNode(const BlockInterface& block) const {
  if (ProposalNodePtr n = tree_->DFSQueryNode(block.GetBlockid())) return n;
  VoteInfo v{block.GetBlockid(), block.GetHeight(), block.GetPreHash(), block.GetHeight() - 1};
  return NewProposalNode(NewQuorumCert(std::move(v), std::nullopt, {}));
}

Status Smr::CheckProposal(const std::shared_ptr<BlockInterface>& block,
                          const std::shared_ptr<const QuorumCertInterface>& justify,
                          const std::vector<std::string>& validators) {
  if (!block || !justify) return kErrEmptyTarget;
  // A block of the chain is checked without the tree's rules, so its certificate must be the
  // one of the block it extends.
  if (!justify->GetProposalId().empty() && justify->GetProposalId() != block->GetPreHash()) {
    return kErrJustifyNotParent;
  }
  utils::MutexLock l(&mu_);
  ProposalNodePtr node = BlockToProposalNode(*block);
  return saftyrules_->CheckProposal(*node->in, *justify, validators, block->GetProposer(),
                                    /*live=*/false);
}

Status Smr::KeepUpWithBlock(const std::shared_ptr<BlockInterface>& block,
                            const std::shared_ptr<const QuorumCertInterface>& justify,
                            const std::vector<std::string>& validators) {
  if (!block) return kErrEmptyTarget;
  utils::MutexLock l(&mu_);
  UpdateJustifyQcStatus(justify);
  if (!validators.empty()) {
    Status st = ProcessProposalLocked(block->GetHeight(), block->GetBlockid(), block->GetPreHash(),
                                      validators);
    if (!st.ok() && !st.Is(kErrSameProposalNotify) && !st.Is(kErrTooLowNewProposal)) return st;
  }
  QC_RETURN_IF_ERROR(UpdateQcStatus(BlockToProposalNode(*block)));
  UpdateCommit(block->GetPreHash());
  if (justify) (void)pacemaker_->AdvanceView(justify.get());
  if (Debug()) {
    ProposalNodePtr high = tree_->GetHighQC();
    log_->Debug("consensus:smr:KeepUpWithBlock: current parameters: ", "highQC",
                Key(high->in->GetProposalId()), "blockId", Key(block->GetBlockid()),
                "pacemaker view", pacemaker_->GetCurrentView(), "QCTree Root",
                Key(tree_->GetRootQC()->in->GetProposalId()));
  }
  return Status::OK();
}

void Smr::UpdateJustifyQcStatus(const std::shared_ptr<const QuorumCertInterface>& justify) {
  if (!justify) return;
  std::vector<QuorumCertSign> incoming = justify->GetSignsInfo();
  if (incoming.empty()) return;
  const std::string id = justify->GetProposalId();
  Votes& stored = qc_vote_msgs_[Key(id)];
  stored.view = justify->GetProposalView();
  std::set<std::string> seen;
  for (const auto& s : stored.signs) seen.insert(s.address());
  for (auto& s : incoming) {
    if (!seen.contains(s.address())) stored.signs.push_back(std::move(s));
  }
  tree_->UpdateHighQC(id);
}

Status Smr::UpdateQcStatus(const ProposalNodePtr& node) {
  ledger_state_ = std::max(ledger_state_, node->in->GetProposalView());
  return tree_->UpdateQcStatus(node);
}

void Smr::UpdateCommit(const std::string& id) {
  tree_->UpdateCommit(id);
  const int64_t root_view = tree_->GetRootQC()->in->GetProposalView();
  std::erase_if(local_proposal_, [&](const auto& kv) { return kv.second.view < root_view; });
  std::erase_if(qc_vote_msgs_, [&](const auto& kv) { return kv.second.view < root_view; });
}

int64_t Smr::StoredVoters(const std::string& key,
                          const std::vector<std::string>& validators) const {
  auto it = qc_vote_msgs_.find(key);
  if (it == qc_vote_msgs_.end()) return 0;
  return CountVoters(Addresses(it->second.signs), validators, address_);
}

bool Smr::ValidNewHighQC(const std::string& id, const std::vector<std::string>& validators) const {
  auto it = qc_vote_msgs_.find(Key(id));
  if (it == qc_vote_msgs_.end()) return false;
  if (validators.size() == 1) return it->second.signs.size() == 1;
  return QuorumReached(StoredVoters(Key(id), validators), static_cast<int64_t>(validators.size()));
}

Result<bool> Smr::EnforceUpdateHighQC(const std::string& id) {
  ProposalNodePtr high = tree_->GetHighQC();
  if (high && high->in->GetProposalId() == id) return false;
  QC_RETURN_IF_ERROR(tree_->EnforceUpdateHighQC(id));
  return true;
}

std::shared_ptr<QuorumCert> Smr::GetCompleteHighQC() const {
  ProposalNodePtr h = tree_->GetHighQC();
  VoteInfo v{h->in->GetProposalId(), h->in->GetProposalView(), h->in->GetParentProposalId(),
             h->in->GetProposalView()};
  std::vector<QuorumCertSign> signs;
  if (auto it = qc_vote_msgs_.find(Key(v.proposal_id)); it != qc_vote_msgs_.end()) {
    signs = it->second.signs;
  }
  return NewQuorumCert(std::move(v), std::nullopt, std::move(signs));
}

bool Smr::CertifiedHigh(const std::string& id, const std::vector<std::string>& validators) const {
  ProposalNodePtr high = tree_->GetHighQC();
  return high && high->in->GetProposalId() == id && ValidNewHighQC(id, validators);
}

bool Smr::AwaitCertified(const std::string& id, const std::vector<std::string>& validators,
                         std::chrono::nanoseconds timeout) {
  const auto due = std::chrono::steady_clock::now() + timeout;
  utils::MutexLock l(&mu_);
  // Without its proposal here (a restart, say) no vote for the block is counted: none to wait
  // for.
  if (!local_proposal_.contains(Key(id))) return CertifiedHigh(id, validators);
  while (!CertifiedHigh(id, validators)) {
    if (!votes_cv_.WaitUntil(due)) return CertifiedHigh(id, validators);
  }
  return true;
}

Result<ResetResult> Smr::ResetProposerStatus(const std::shared_ptr<BlockInterface>& tip,
                                             const BlockLookup& lookup,
                                             const std::vector<std::string>& validators) {
  if (!tip || !lookup) return kErrEmptyTarget;
  utils::MutexLock l(&mu_);
  if (CertifiedHigh(tip->GetBlockid(), validators)) {
    return ResetResult{false, GetCompleteHighQC()};
  }
  std::string id = tip->GetBlockid();
  std::string target;
  int64_t target_height = 0;
  while (target.empty()) {
    auto blk = lookup(id);
    if (!blk.ok() || !*blk) {
      if (log_) {
        log_->Error("consensus:smr:ResetProposerStatus: queryBlockFunc error.", "error",
                    blk.ok() ? std::string("no block") : blk.status().message());
      }
      return kErrEmptyTarget;
    }
    const std::shared_ptr<BlockInterface>& b = *blk;
    ProposalNodePtr root = tree_->GetRootQC();
    if (root->in->GetProposalView() >= b->GetHeight()) {
      // A root this ledger lacks (the tree went on with the others' proposals while this node
      // sat on a side branch) is no block to build on: the node syncs first.
      if (root->in->GetProposalId() != b->GetBlockid()) {
        auto held = lookup(root->in->GetProposalId());
        if (!held.ok() || !*held) {
          if (log_) {
            log_->Error("consensus:smr:ResetProposerStatus: root qc not in the ledger.", "root",
                        Key(root->in->GetProposalId()), "root height",
                        root->in->GetProposalView(), "block height", b->GetHeight());
          }
          return kErrEmptyTarget;
        }
      }
      if (log_) {
        log_->Warn("consensus:smr:ResetProposerStatus: set root qc.", "root",
                   Key(root->in->GetProposalId()), "root height", root->in->GetProposalView(),
                   "block", Key(b->GetBlockid()), "block height", b->GetHeight());
      }
      target = root->in->GetProposalId();
      target_height = root->in->GetProposalView();
      break;
    }
    ProposalNodePtr node = tree_->DFSQueryNode(b->GetBlockid());
    if (!node) {
      id = b->GetPreHash();
      continue;
    }
    std::vector<std::string> vals = election_->GetValidators(b->GetHeight());
    if (vals.empty()) {
      if (log_) log_->Error("consensus:smr:ResetProposerStatus: election error.");
      return kErrEmptyTarget;
    }
    if (ValidNewHighQC(node->in->GetProposalId(), vals)) {
      target = node->in->GetProposalId();
      target_height = node->in->GetProposalView();
      break;
    }
    if (log_) {
      log_->Warn("consensus:smr:ResetProposerStatus: target not ready", "target",
                 Key(node->in->GetProposalId()), "wantProposers", Join(vals), "height",
                 node->in->GetProposalView());
    }
    id = b->GetPreHash();
  }
  auto changed = EnforceUpdateHighQC(target);
  if (!changed.ok()) {
    if (log_) {
      log_->Error("consensus:smr:ResetProposerStatus: EnforceUpdateHighQC error.", "error",
                  changed.status());
    }
    return changed.status();
  }
  if (*changed && Debug()) {
    log_->Debug("consensus:smr:ResetProposerStatus: EnforceUpdateHighQC success.", "target",
                Key(target), "height", target_height);
  }
  return ResetResult{true, GetCompleteHighQC()};
}

std::vector<std::string> Smr::RemoveLocalValidator(const std::vector<std::string>& list) const {
  std::vector<std::string> out;
  for (const auto& v : list) {
    if (v != address_) out.push_back(v);
  }
  return out;
}

void Smr::Send(MessagePtr msg, std::vector<std::string> accounts) {
  if (p2p_ == nullptr || !msg) return;
  network::Network* p2p = p2p_;
  auto log = log_;
  auto sending = sending_;
  bool queued =
      executor_([p2p, msg = std::move(msg), accounts = std::move(accounts), log, sending] {
        if (!sending->load(std::memory_order_acquire)) return;
        auto sub_log = log ? log : std::make_shared<logs::LogFitter>();
        qcontext::BaseCtx ctx(nullptr, sub_log, timer::NewQTimer());
        (void)p2p->SendMessage(ctx, msg, {network::p2p::WithAccounts(accounts)});
      });
  if (!queued && log_) log_->Warn("smr::send queue full, message dropped");
}

Status Smr::ProcessProposal(int64_t view, const std::string& id, const std::string& parent_id,
                            const std::vector<std::string>& validators) {
  utils::MutexLock l(&mu_);
  return ProcessProposalLocked(view, id, parent_id, validators);
}

Status Smr::ProcessProposalLocked(int64_t view, const std::string& id, const std::string& parent_id,
                                  const std::vector<std::string>& validators) {
  if (validators.empty()) return kErrEmptyTarget;
  const int64_t c = pacemaker_->GetCurrentView();
  int64_t genesis_next;
  if (__builtin_add_overflow(tree_->GetGenesisQC()->in->GetProposalView(), 1, &genesis_next) ||
      c != genesis_next) {
    ProposalNodePtr locked = tree_->GetLockedQC();
    if (locked && c < locked->in->GetProposalView()) {
      if (log_) {
        log_->Error("smr::ProcessProposal error", "error", Status(kErrTooLowNewProposal),
                    "pacemaker view", c, "lockQC view", locked->in->GetProposalView());
      }
      return kErrTooLowNewProposal;
    }
  }
  ProposalNodePtr high = tree_->GetHighQC();
  if (!high || !high->in) {
    if (log_) log_->Error("smr::ProcessProposal empty HighQC error");
    return kErrEmptyHighQC;
  }
  const std::string key = Key(id);
  if (local_proposal_.contains(key)) return kErrSameProposalNotify;
  auto parent = ReloadJustifyQC(parent_id);
  if (!parent.ok()) {
    if (log_) log_->Error("smr::ProcessProposal reloadJustifyQC error", "err", parent.status());
    return parent.status();
  }
  chainedBftPb::ProposalMsg msg;
  msg.set_proposalview(view);
  msg.set_proposalid(id);
  msg.set_timestamp(NowNs());
  msg.set_justifyqc(MarshalQC(**parent));
  if (Status st = crypto_->SignProposalMsg(&msg); !st.ok()) {
    if (log_) log_->Error("smr::ProcessProposal SignProposalMsg error", "error", st);
    return st;
  }
  MessagePtr env = network::p2p::NewMessage(QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG, &msg,
                                            {network::p2p::WithBCName(bc_name_)});
  if (!env) {
    if (log_) log_->Error("smr::ProcessProposal::NewMessage error");
    return kErrP2PInternalErr;
  }
  Send(env, RemoveLocalValidator(validators));
  if (Debug()) {
    log_->Debug("smr::ProcessProposal::proposal", "localAddress", address_, "validatesIpInfo",
                Join(validators), "ProposalView", view, "ProposalId", key, "Timestamp",
                msg.timestamp(), "JustifyQC", msg.justifyqc());
  }
  local_proposal_[key] = Proposal{view, msg.timestamp()};
  if (validators.size() == 1) VoteToSelf(view, id, **parent);
  if (Debug()) {
    log_->Debug("smr:ProcessProposal::new proposal has been made", "address", address_,
                "proposalID", key, "target", Join(validators));
  }
  return Status::OK();
}

Result<std::shared_ptr<QuorumCert>> Smr::ReloadJustifyQC(const std::string& parent_id) {
  if (parent_id == tree_->GetGenesisQC()->in->GetProposalId()) {
    ProposalNodePtr high = tree_->GetHighQC();
    std::shared_ptr<QuorumCert> qc =
        NewQuorumCert({high->in->GetProposalId(), high->in->GetProposalView(),
                       high->in->GetParentProposalId(), high->in->GetParentView()},
                      std::nullopt, high->in->GetSignsInfo());
    return qc;
  }
  ProposalNodePtr node = tree_->DFSQueryNode(parent_id);
  if (!node) return kErrEmptyTarget;
  auto it = qc_vote_msgs_.find(Key(node->in->GetProposalId()));
  if (it == qc_vote_msgs_.end()) return kErrJustifyVotesEmpty;
  std::optional<LedgerCommitInfo> commit;
  if (ProposalNodePtr c = tree_->GetCommitQC()) {
    commit = LedgerCommitInfo{c->in->GetProposalId(), ""};
  }
  return NewQuorumCert({node->in->GetProposalId(), node->in->GetProposalView(), "", 0},
                       std::move(commit), it->second.signs);
}

void Smr::VoteToSelf(int64_t view, const std::string& id, const QuorumCertInterface& parent) {
  VoteInfo vote{id, view, parent.GetProposalId(), parent.GetProposalView()};
  LedgerCommitInfo commit{"", id};
  auto sign = crypto_->SignVoteMsg(id);
  if (!sign.ok()) {
    if (log_) log_->Error("smr::voteProposal::voteToSelf error", "err", sign.status());
    return;
  }
  qc_vote_msgs_.try_emplace(Key(id), Votes{view, {*sign}});
  auto qc = NewQuorumCert(vote, commit, {});
  if (Status st = tree_->UpdateQcStatus(NewProposalNode(qc)); !st.ok()) {
    if (log_) log_->Error("smr::voteProposal::updateQcStatus error", "err", st);
    return;
  }
  (void)pacemaker_->AdvanceView(qc.get());
  tree_->UpdateHighQC(id);
  if (Debug()) {
    log_->Debug("smr:voteProposal::done local voting", "address", address_, "proposalID", Key(id));
  }
}

void Smr::HandleReceivedProposal(const MessagePtr& msg) {
  chainedBftPb::ProposalMsg p;
  if (Status st = network::p2p::Unmarshal(*msg, &p); !st.ok()) {
    if (log_) {
      log_->Error("smr::handleReceivedProposal Unmarshal msg error", "logid", msg->header().logid(),
                  "error", st);
    }
    return;
  }
  // Only a signed proposal is looked at further, and only one its signer may make: a
  // validator of its view and, where the ledger holds the block, that block's proposer.
  if (!p.has_sign() || p.sign().sign().empty()) {
    if (log_) log_->Error("smr::handleReceivedProposal unsigned proposal");
    return;
  }
  auto verified = crypto_->VerifyVoteMsgSign(p.sign(), ProposalMsgDigest(p));
  if (!verified.ok() || !*verified) {
    if (log_) {
      log_->Error("smr::handleReceivedProposal invalid proposal sign", "error",
                  verified.ok() ? Status(kInvalidVoteSign) : verified.status());
    }
    return;
  }
  const std::string signer = p.sign().address();
  const int64_t view = p.proposalview();
#if QCHAIN_CBFT_UNDO == 1
  // Test build: the signer's entitlement is not checked.
  if (false) {
#else
  if (!IsInSlice(signer, election_->GetValidators(view))) {
#endif
    if (log_) {
      log_->Error("smr::handleReceivedProposal proposer is not a validator", "from", signer, "view",
                  view);
    }
    return;
  }
  if (query_block_ && QCHAIN_CBFT_UNDO != 1) {
    auto blk = query_block_(p.proposalid());
    if (blk.ok() && *blk && ((*blk)->GetHeight() != view || (*blk)->GetProposer() != signer)) {
      if (log_) {
        log_->Error("smr::handleReceivedProposal proposer is not the block's proposer", "from",
                    signer, "view", view);
      }
      return;
    }
  }
  const std::string key = Key(p.proposalid());
  if (auto it = local_proposal_.find(key); it != local_proposal_.end()) {
    if (signer != address_ || it->second.voted) return;
  } else {
    local_proposal_[key] = Proposal{view, p.timestamp()};
    if (on_proposal_ && signer != address_) on_proposal_(view);
  }
  if (Debug()) {
    log_->Debug("smr::handleReceivedProposal::received a proposal", "logid", msg->header().logid(),
                "newView", view, "newProposalId", key);
  }
  auto parent_r = UnmarshalQC(p.justifyqc());
  if (!parent_r.ok()) {
    if (log_) {
      log_->Error("smr::handleReceivedProposal Unmarshal parentQC error", "error",
                  parent_r.status());
    }
    return;
  }
  std::shared_ptr<QuorumCert> parent = *parent_r;
  VoteInfo vote{p.proposalid(), view, parent->GetProposalId(), parent->GetProposalView()};
  if (parent->GetProposalId() != tree_->GetGenesisQC()->in->GetProposalId()) {
    std::vector<std::string> vals = election_->GetValidators(parent->GetProposalView());
    auto proposal_qc = NewQuorumCert(vote, std::nullopt, {p.sign()});
    if (Status st = saftyrules_->CheckProposal(*proposal_qc, *parent, vals, signer); !st.ok()) {
      if (Debug()) {
        log_->Debug("smr::handleReceivedProposal::CheckProposal error", "error", st, "parentView",
                    parent->GetProposalView(), "parentId", Key(parent->GetProposalId()));
      }
      return;
    }
  }
  int64_t limit;
  if (__builtin_add_overflow(ledger_state_, 3, &limit) || view > limit) {
    if (log_) {
      log_->Error("smr::handleReceivedProposal::local ledger hasn't been updated.", "LedgerState",
                  ledger_state_, "ProposalView", view);
    }
    return;
  }
  auto advanced = pacemaker_->AdvanceView(parent.get());
  if (Debug()) {
    log_->Debug("smr::handleReceivedProposal::pacemaker update", "view",
                pacemaker_->GetCurrentView());
  }
  if (advanced.ok() && *advanced && !signer.empty() && signer != address_) {
    MessagePtr env = network::p2p::NewMessage(QovarMessage::CHAINED_BFT_NEW_PROPOSAL_MSG, &p,
                                              {network::p2p::WithBCName(bc_name_)});
    if (env) {
      Send(env, {signer});
      if (Debug()) {
        log_->Debug("smr::handleReceivedProposal::proposal", "localAddress", address_, "leader",
                    signer, "ProposalView", view, "ProposalId", key, "Timestamp", p.timestamp(),
                    "JustifyQC", p.justifyqc());
      }
    }
  }
  if (parent->ledger_commit_info && !parent->ledger_commit_info->commit_state_id.empty()) {
    saftyrules_->UpdatePreferredRound(parent->GetProposalView());
    UpdateCommit(parent->GetProposalId());
  }
  const int64_t current = pacemaker_->GetCurrentView();
  if (!saftyrules_->CheckPacemaker(view, current)) {
    if (log_) {
      log_->Error("smr::handleReceivedProposal::error", "error", Status(kErrTooLowNewProposal),
                  "local want", current, "proposal have", view);
    }
    return;
  }
  if (!saftyrules_->VoteProposal(view, *parent)) {
    if (log_) {
      log_->Error("smr::handleReceivedProposal::VoteProposal fail", "view", view, "proposalId",
                  key);
    }
    return;
  }
  LedgerCommitInfo commit{"", p.proposalid()};
  if (Status st = UpdateQcStatus(NewProposalNode(NewQuorumCert(vote, commit, {}))); !st.ok()) {
    if (log_) log_->Error("smr::handleReceivedProposal::updateQcStatus error", "err", st);
    return;
  }
  if (signer == address_) {
    if (auto it = local_proposal_.find(key); it != local_proposal_.end()) it->second.voted = true;
  }
  HandleEarlyVotes(key);
  const int64_t round = pacemaker_->GetCurrentView();
  if (Debug()) log_->Debug("smr::handleReceivedProposal::pacemaker changed", "round", round);
  int64_t next_round;
  if (__builtin_add_overflow(round, 1, &next_round)) return;
  std::vector<std::string> leaders = election_->GetVoteLeaders(next_round);
  if (leaders.empty()) {
    if (log_) {
      log_->Warn("smr::handleReceivedProposal::empty next leader", "next round", next_round);
    }
    return;
  }
  VoteProposal(p.proposalid(), vote, commit, leaders);
}

void Smr::VoteProposal(const std::string& id, const VoteInfo& vote, const LedgerCommitInfo& commit,
                       const std::vector<std::string>& leaders) {
  // The local node, as a leader, counts its own vote already.
  std::vector<std::string> to = RemoveLocalValidator(leaders);
  if (to.empty()) return;
  auto sign = crypto_->SignVoteMsg(id);
  if (!sign.ok()) {
    if (log_) log_->Error("smr::voteProposal::SignVoteMsg error", "err", sign.status());
    return;
  }
  chainedBftPb::VoteMsg v;
  v.set_voteinfo(MarshalVoteInfo(vote));
  v.set_ledgercommitinfo(MarshalLedgerCommitInfo(commit));
  *v.add_signature() = *sign;
  MessagePtr env = network::p2p::NewMessage(QovarMessage::CHAINED_BFT_VOTE_MSG, &v,
                                            {network::p2p::WithBCName(bc_name_)});
  if (!env) {
    if (log_) log_->Error("smr::ProcessProposal::NewMessage error");
    return;
  }
  if (Debug()) {
    log_->Debug("smr::voteProposal::vote", "vote to next leader", Join(to), "vote view number",
                vote.proposal_view);
  }
  Send(env, std::move(to));
}

Status Smr::HandleReceivedVoteMsg(const MessagePtr& msg) {
  chainedBftPb::VoteMsg v;
  if (Status st = network::p2p::Unmarshal(*msg, &v); !st.ok()) {
    if (log_) {
      log_->Error("smr::handleReceivedVoteMsg Unmarshal msg error", "logid", msg->header().logid(),
                  "error", st);
    }
    return st;
  }
  auto vote_info = UnmarshalVoteInfo(v.voteinfo());
  Status conv = vote_info.status();
  std::optional<LedgerCommitInfo> commit;
  if (conv.ok() && !*vote_info) conv = Status::Error(kErrQCJson, "no VoteInfo");
  if (conv.ok()) {
    auto c = UnmarshalLedgerCommitInfo(v.ledgercommitinfo());
    if (c.ok()) {
      commit = *c;
    } else {
      conv = c.status();
    }
  }
  if (!conv.ok()) {
    if (log_) log_->Error("smr::handleReceivedVoteMsg VoteMsgToQC error", "error", conv);
    return conv;
  }
  std::vector<QuorumCertSign> signs(v.signature().begin(), v.signature().end());
  auto vote_qc = NewQuorumCert(**vote_info, commit, signs);
  const std::string key = Key(vote_qc->GetProposalId());
  // The vote is counted against the validators of the view the tree records for its proposal;
  // the vote's own, unsigned, claim of a view must agree.
  if (!local_proposal_.contains(key)) {
    if (Debug()) {
      log_->Debug("smr::handleReceivedVoteMsg::haven't received the related proposal msg, hold it.");
    }
    if (msg->ByteSizeLong() <= kMaxEarlyVoteBytes) {
      if (early_votes_.size() >= kMaxEarlyVotes) early_votes_.pop_front();
      early_votes_.emplace_back(key, msg);
    }
    return kErrEmptyTarget;
  }
  ProposalNodePtr node = tree_->DFSQueryNode(vote_qc->GetProposalId());
  if (!node) {
    if (Debug()) {
      log_->Debug("smr::handleReceivedVoteMsg::haven't finish proposal process, drop it.");
    }
    return kErrEmptyTarget;
  }
  const int64_t view = node->in->GetProposalView();
  if (vote_qc->GetProposalView() != view) {
    if (log_) {
      log_->Error("smr::handleReceivedVoteMsg CheckVote error", "error",
                  Status(kErrVoteViewMismatch), "msg", key);
    }
    return kErrVoteViewMismatch;
  }
  std::vector<std::string> validators = election_->GetValidators(view);
  if (Status st = saftyrules_->CheckVote(*vote_qc, validators); !st.ok()) {
    if (log_) log_->Error("smr::handleReceivedVoteMsg CheckVote error", "error", st, "msg", key);
    return st;
  }
  const QuorumCertSign& sign = signs.front();
  if (Debug()) {
    log_->Debug("smr::handleReceivedVoteMsg::receive vote", "voteId", key, "voteView", view, "from",
                sign.address());
  }
  Votes& stored = qc_vote_msgs_[key];
  stored.view = view;
  bool dup = sign.address() == address_;
  for (const auto& s : stored.signs) dup = dup || s.address() == sign.address();
  if (!dup) stored.signs.push_back(sign);
  if (QuorumReached(StoredVoters(key, validators), static_cast<int64_t>(validators.size()))) {
    (void)pacemaker_->AdvanceView(vote_qc.get());
    if (Debug()) {
      log_->Debug("smr::handleReceivedVoteMsg::FULL VOTES!", "pacemaker view",
                  pacemaker_->GetCurrentView());
    }
    tree_->UpdateHighQC(vote_qc->GetProposalId());
  }
  votes_cv_.SignalAll();
  return Status::OK();
}

void Smr::HandleEarlyVotes(const std::string& key) {
  std::vector<MessagePtr> ready;
  for (auto it = early_votes_.begin(); it != early_votes_.end();) {
    if (it->first != key) {
      ++it;
      continue;
    }
    ready.push_back(std::move(it->second));
    it = early_votes_.erase(it);
  }
  for (const MessagePtr& m : ready) (void)HandleReceivedVoteMsg(m);
}

size_t Smr::HeldVoteCount() const {
  utils::MutexLock l(&mu_);
  return early_votes_.size();
}

size_t Smr::LocalProposalCount() const {
  utils::MutexLock l(&mu_);
  return local_proposal_.size();
}

size_t Smr::VoteMapCount() const {
  utils::MutexLock l(&mu_);
  return qc_vote_msgs_.size();
}

int64_t Smr::LedgerState() const {
  utils::MutexLock l(&mu_);
  return ledger_state_;
}

std::vector<QuorumCertSign> Smr::StoredVotes(const std::string& id) const {
  utils::MutexLock l(&mu_);
  auto it = qc_vote_msgs_.find(Key(id));
  return it == qc_vote_msgs_.end() ? std::vector<QuorumCertSign>{} : it->second.signs;
}

}  // namespace qchain::consensus::chainedbft
