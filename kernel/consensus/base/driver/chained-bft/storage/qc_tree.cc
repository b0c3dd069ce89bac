/*
 * Keeps proposals in a tree linked by parent id and derives from it the high, generic, locked and
 * commit nodes of a chained BFT protocol. UpdateQcStatus adds a node: under its parent when the
 * tree holds it, otherwise among the orphans, which join the tree once their parent arrives.
 * Raising the high node recomputes the other three from its ancestors, and UpdateCommit moves the
 * root up and drops what no longer hangs below it. Lookups go through an id index that has to
 * change together with the links, so the public methods take mu_ and the private helpers expect it
 * to be held already. InitQCTree rebuilds a tree from the ledger's last blocks at start.
 */
#include "kernel/consensus/base/driver/chained-bft/storage/qc_tree.h"

#include <algorithm>
#include <utility>

#include "lib/utils/hex.h"

namespace qchain::consensus::chainedbft {
namespace {

std::string Hex(const std::string& id) { return utils::HexEncode(id); }

std::string IdOf(const ProposalNodePtr& n) { return n && n->in ? n->in->GetProposalId() : ""; }

// A null node counts as view 0, so a view comparison against an unset node still works.
int64_t ViewOf(const ProposalNodePtr& n) { return n && n->in ? n->in->GetProposalView() : 0; }

// Depth first, children in order, the first match; iterative so a deep branch cannot exhaust
// the stack.
ProposalNodePtr Search(const ProposalNodePtr& start, const std::string& id) {
  if (!start || id.empty()) return nullptr;
  std::vector<ProposalNodePtr> pending{start};
  while (!pending.empty()) {
    ProposalNodePtr n = std::move(pending.back());
    pending.pop_back();
    if (n->in && n->in->GetProposalId() == id) return n;
    // Pushing in reverse leaves the first son on top of the stack: for sons a, b the whole branch
    // of a is searched before b.
    for (auto it = n->sons.rbegin(); it != n->sons.rend(); ++it) pending.push_back(*it);
  }
  return nullptr;
}

// Calls `visit` on every node reachable from `start`, depth first, not entering `skip`.
template <typename Visit>
void Walk(const ProposalNodePtr& start, const ProposalNode* skip, Visit visit) {
  if (!start || start.get() == skip) return;
  // The stack holds pointers into the sons vectors themselves, so visit must not add or remove
  // sons during the walk; a reallocation would leave these pointers dangling.
  std::vector<const ProposalNodePtr*> pending{&start};
  while (!pending.empty()) {
    const ProposalNodePtr& n = *pending.back();
    pending.pop_back();
    visit(n);
    for (const auto& s : n->sons) {
      if (s.get() != skip) pending.push_back(&s);
    }
  }
}

}  // namespace

ProposalNodePtr NewProposalNode(std::shared_ptr<const QuorumCertInterface> qc) {
  auto n = std::make_shared<ProposalNode>();
  n->in = std::move(qc);
  return n;
}

std::shared_ptr<QuorumCert> NewQuorumCert(VoteInfo vote, std::optional<LedgerCommitInfo> commit,
                                          std::vector<QuorumCertSign> signs) {
  auto qc = std::make_shared<QuorumCert>();
  qc->vote_info = std::move(vote);
  qc->ledger_commit_info = std::move(commit);
  qc->sign_infos = std::move(signs);
  return qc;
}

// Root and high node both start at genesis, while the generic, locked and commit nodes stay null
// until a high node with ancestors in the tree is set. Reindex also picks up sons the genesis node
// already has.
QCPendingTree::QCPendingTree(ProposalNodePtr genesis, std::shared_ptr<logs::Logger> log)
    : genesis_(std::move(genesis)), log_(std::move(log)) {
  utils::WriterLock l(&mu_);
  root_ = genesis_;
  high_qc_ = genesis_;
  Reindex();
}

// The lock covers only the copying of the pointer. The node is shared with the tree, so its sons
// can still change under a later writer lock; the same holds for the getters below.
ProposalNodePtr QCPendingTree::GetRootQC() const {
  utils::ReaderLock l(&mu_);
  return root_;
}
ProposalNodePtr QCPendingTree::GetHighQC() const {
  utils::ReaderLock l(&mu_);
  return high_qc_;
}
ProposalNodePtr QCPendingTree::GetGenericQC() const {
  utils::ReaderLock l(&mu_);
  return generic_qc_;
}
ProposalNodePtr QCPendingTree::GetLockedQC() const {
  utils::ReaderLock l(&mu_);
  return locked_qc_;
}
ProposalNodePtr QCPendingTree::GetCommitQC() const {
  utils::ReaderLock l(&mu_);
  return commit_qc_;
}

ProposalNodePtr QCPendingTree::DFSQueryNode(const std::string& id) const {
  utils::ReaderLock l(&mu_);
  return Find(id);
}

std::vector<ProposalNodePtr> QCPendingTree::MockGetOrphan() const {
  utils::ReaderLock l(&mu_);
  return orphan_list_;
}

// Counts remembered ids, not waiting nodes: adopting an orphan takes it off the list but leaves
// its key here until PruneOrphans removes it.
size_t QCPendingTree::OrphanSetSize() const {
  utils::ReaderLock l(&mu_);
  return orphan_map_.size();
}

// Orphans are not included; nodes sharing an id, or having an empty one, are counted one by one.
size_t QCPendingTree::Size() const {
  utils::ReaderLock l(&mu_);
  return reachable_;
}

ProposalNodePtr QCPendingTree::Find(const std::string& id) const {
  auto it = index_.find(id);
  if (it == index_.end()) return nullptr;
  // Walk and Search visit sons in opposite orders, so for an id held twice the index may name a
  // different node than the first in depth-first order. Searching from the root makes the answer
  // depend on the tree's shape alone.
  if (!twins_.empty() && twins_.contains(id)) return Search(root_, id);
  return it->second;
}

void QCPendingTree::IndexBranch(const ProposalNodePtr& top) {
  // The analysis does not carry the held lock into the visitor; this function requires it.
  Walk(top, nullptr, [&](const ProposalNodePtr& n) NO_THREAD_SAFETY_ANALYSIS {
    ++reachable_;
    // An empty id is never searched for.
    if (!n->in || n->in->GetProposalId().empty()) return;
    const std::string& id = n->in->GetProposalId();
    // The first node met with an id takes the index entry and further ones go to twins_, so twins_
    // is empty exactly when no non-empty id is held twice.
    if (!index_.try_emplace(id, n).second) twins_.emplace(id, n);
  });
}

// Must run while the branch is still linked, since it finds the nodes by walking down from top.
// The branch under keep stays indexed and counted.
void QCPendingTree::UnindexBranch(const ProposalNodePtr& top, const ProposalNode* keep) {
  Walk(top, keep, [&](const ProposalNodePtr& n) NO_THREAD_SAFETY_ANALYSIS {
    --reachable_;
    if (!n->in || n->in->GetProposalId().empty()) return;
    const std::string& id = n->in->GetProposalId();
    auto it = index_.find(id);
    if (it == index_.end()) return;
    auto [first, last] = twins_.equal_range(id);
    if (it->second == n) {
      if (first == last) {
        index_.erase(it);
      } else {
        // Another node with this id remains, so it moves up from twins_ into the index entry;
        // erasing the entry would make that node impossible to find.
        it->second = std::move(first->second);
        twins_.erase(first);
      }
      return;
    }
    for (auto t = first; t != last; ++t) {
      if (t->second == n) {
        twins_.erase(t);
        return;
      }
    }
  });
}

void QCPendingTree::Reindex() {
  index_.clear();
  twins_.clear();
  reachable_ = 0;
  IndexBranch(root_);
}

Status QCPendingTree::Insert(const ProposalNodePtr& node) {
  if (!node || !node->in) {
    if (log_) log_->Error("QCPendingTree::insert err", "err", Status(kErrNoValidQC));
    return kErrNoValidQC;
  }
  if (node->in->GetParentProposalId().empty()) return kErrNoValidParentId;
  ProposalNodePtr parent = Find(node->in->GetParentProposalId());
  if (parent) {
    parent->sons.push_back(node);
    // Orphans are adopted before indexing so that one walk covers them too. If b3 with son b4
    // waits and b2 arrives below b1, b3 moves under b2 and IndexBranch adds three nodes.
    AdoptOrphans(node);
    IndexBranch(node);
  } else {
    InsertOrphan(node);
  }
  return Status::OK();
}

// Only the tops of the orphan branches are compared, as their descendants move along with them.
// Entries that stay are shifted forward in place and keep their order, and the leftover tail is
// erased at the end.
void QCPendingTree::AdoptOrphans(const ProposalNodePtr& node) {
  const std::string id = node->in->GetProposalId();
  auto keep = orphan_list_.begin();
  for (auto it = orphan_list_.begin(); it != orphan_list_.end(); ++it) {
    if ((*it)->in->GetParentProposalId() == id) {
      node->sons.push_back(std::move(*it));
    } else {
      // The check avoids moving an entry onto itself while nothing has been taken out yet.
      if (keep != it) *keep = std::move(*it);
      ++keep;
    }
  }
  orphan_list_.erase(keep, orphan_list_.end());
}

void QCPendingTree::InsertOrphan(const ProposalNodePtr& node) {
  const std::string id = node->in->GetProposalId();
  std::string key = Hex(id);
  // An id already remembered is ignored, so delivering the same orphan again does not link it
  // twice.
  if (orphan_map_.contains(key)) return;
  orphan_map_.emplace(std::move(key), node->in->GetProposalView());
  if (orphan_list_.empty()) {
    orphan_list_.push_back(node);
    return;
  }
  const int64_t root_view = ViewOf(root_);
  const std::string parent_id = node->in->GetParentProposalId();
  for (size_t i = 0; i < orphan_list_.size();) {
    const ProposalNodePtr o = orphan_list_[i];
    if (root_view >= o->in->GetProposalView()) {
      // Erasing shifts the next orphan into slot i, so the loop continues without advancing i.
      orphan_list_.erase(orphan_list_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (o->in->GetParentProposalId() == id) {
      node->sons.push_back(o);
      orphan_list_.erase(orphan_list_.begin() + static_cast<std::ptrdiff_t>(i));
      orphan_list_.push_back(node);
      return;
    }
    // The parent may sit deep inside a waiting branch, so the whole branch is searched and not
    // just its top.
    if (ProposalNodePtr parent = Search(o, parent_id)) {
      parent->sons.push_back(node);
      return;
    }
    ++i;
  }
  orphan_list_.push_back(node);
}

void QCPendingTree::UpdateQCs(const ProposalNodePtr& node) {
  const bool dbg = log_ && log_->Enabled(logs::Lvl::kDebug);
  high_qc_ = node;
  // Cleared first because the steps below return at the first missing ancestor; otherwise nodes
  // derived from the previous high node would remain. With b5 as high the result is generic b4,
  // locked b3, commit b2; if the root is b4, locked and commit stay null.
  generic_qc_ = locked_qc_ = commit_qc_ = nullptr;
  if (dbg) {
    log_->Debug("QCPendingTree::updateHighQC", "HighQC height", ViewOf(node), "HighQC",
                Hex(IdOf(node)));
  }
  generic_qc_ = Find(node->in->GetParentProposalId());
  if (!generic_qc_) return;
  if (dbg) {
    log_->Debug("QCPendingTree::updateHighQC", "GenericQC height", ViewOf(generic_qc_), "GenericQC",
                Hex(IdOf(generic_qc_)));
  }
  locked_qc_ = Find(generic_qc_->in->GetParentProposalId());
  if (!locked_qc_) return;
  if (dbg) {
    log_->Debug("QCPendingTree::updateHighQC", "LockedQC height", ViewOf(locked_qc_), "LockedQC",
                Hex(IdOf(locked_qc_)));
  }
  commit_qc_ = Find(locked_qc_->in->GetParentProposalId());
  if (commit_qc_ && dbg) {
    log_->Debug("QCPendingTree::updateHighQC", "CommitQC height", ViewOf(commit_qc_), "CommitQC",
                Hex(IdOf(commit_qc_)));
  }
}

Status QCPendingTree::UpdateQcStatus(const ProposalNodePtr& node) {
  utils::WriterLock l(&mu_);
  const bool dbg = log_ && log_->Enabled(logs::Lvl::kDebug);
  // A null node skips this test and is refused by Insert. Only the tree is checked here; a
  // repeated orphan is caught in InsertOrphan.
  if (node && node->in && Find(node->in->GetProposalId())) {
    if (dbg) {
      log_->Debug("QCPendingTree::updateQcStatus::has been inserted", "search",
                  Hex(node->in->GetProposalId()));
    }
    return Status::OK();
  }
  if (Status st = Insert(node); !st.ok()) {
    if (log_) log_->Error("QCPendingTree::updateQcStatus insert err", "err", st);
    return st;
  }
  if (dbg) {
    log_->Debug("QCPendingTree::updateQcStatus", "insert new", Hex(node->in->GetProposalId()),
                "height", node->in->GetProposalView(), "highQC", Hex(IdOf(high_qc_)));
  }
  ProposalNodePtr parent = Find(node->in->GetParentProposalId());
  if (!parent) {
    if (dbg) {
      log_->Debug("QCPendingTree::updateHighQC::orphan", "id",
                  Hex(node->in->GetParentProposalId()));
    }
    return Status::OK();
  }
  // The parent becomes the high node, not the new node itself: inserting b4 below b3 while b2 is
  // high raises it to b3. Equal views pass too, so a parent on another branch at the same view
  // takes over.
  if (ViewOf(parent) >= ViewOf(high_qc_)) UpdateQCs(parent);
  return Status::OK();
}

void QCPendingTree::UpdateHighQC(const std::string& id) {
  utils::WriterLock l(&mu_);
  ProposalNodePtr n = Find(id);
  if (!n) {
    if (log_ && log_->Enabled(logs::Lvl::kDebug)) {
      log_->Debug("QCPendingTree::updateHighQC::dfsQuery nil!", "id", Hex(id));
    }
    return;
  }
  if (ViewOf(n) >= ViewOf(high_qc_)) UpdateQCs(n);
}

// Unlike UpdateHighQC, this compares no views, so the high node can move back to an older one, and
// an unknown id is reported as an error.
Status QCPendingTree::EnforceUpdateHighQC(const std::string& id) {
  utils::WriterLock l(&mu_);
  ProposalNodePtr n = Find(id);
  if (!n) {
    if (log_) log_->Debug("QCPendingTree::enforceUpdateHighQC::dfsQuery nil");
    return kErrNoValidQC;
  }
  if (log_) log_->Debug("QCPendingTree::enforceUpdateHighQC::start.");
  UpdateQCs(n);
  return Status::OK();
}

// Makes the third ancestor of id the new root. For b5 the chain is b4, b3, b2, b1, so b2 becomes
// root and b1 is cut off. All four ancestors must be in the tree; with root b1, a call for b4
// changes nothing.
void QCPendingTree::UpdateCommit(const std::string& id) {
  utils::WriterLock l(&mu_);
  ProposalNodePtr node = Find(id);
  if (!node) return;
  ProposalNodePtr chain[4];
  ProposalNodePtr cur = node;
  for (auto& p : chain) {
    p = Find(cur->in->GetParentProposalId());
    if (!p) return;
    cur = p;
  }
  // chain = P1, P2, P3, P4. With every id held once P4 is P3's parent, and the nodes leaving
  // are those not below P3; with an id held twice P4 may be another node (even one below P3),
  // and the index is rebuilt from the new root.
  const std::vector<ProposalNodePtr>& sons = chain[3]->sons;
  const bool parent_of_root = std::find(sons.begin(), sons.end(), chain[2]) != sons.end();
  const bool fast = twins_.empty() && parent_of_root;
  // Has to come before the sons are cleared and the root replaced, because the walk starts at the
  // old root and reaches side branches next to P3 through P4's sons.
  if (fast) UnindexBranch(root_, chain[2].get());
  chain[3]->sons.clear();
  root_ = chain[2];
  if (!fast) Reindex();
  PruneOrphans(ViewOf(root_));
}

void QCPendingTree::PruneOrphans(int64_t root_view) {
  std::erase_if(orphan_list_,
                [&](const ProposalNodePtr& o) { return o->in->GetProposalView() <= root_view; });
  // The bounds differ: with the root at view 5, an orphan of view 5 leaves the list, but its key
  // stays until the root passes 5, so that id is still refused as an orphan.
  std::erase_if(orphan_map_, [&](const auto& kv) { return kv.second < root_view; });
}

// Returns null when the block itself cannot be read. A missing block below it only leaves the
// parent fields at their defaults. The certificate carries no signatures.
ProposalNodePtr NewTreeNode(LedgerRely& ledger, int64_t height) {
  auto blk = ledger.QueryBlockHeaderByHeight(height);
  if (!blk.ok() || *blk == nullptr) return nullptr;
  VoteInfo v;
  v.proposal_id = (*blk)->GetBlockid();
  v.proposal_view = (*blk)->GetHeight();
  auto pre = ledger.QueryBlockHeaderByHeight(height - 1);
  if (pre.ok() && *pre != nullptr) {
    v.parent_id = (*pre)->GetBlockid();
    v.parent_view = (*pre)->GetHeight();
  }
  LedgerCommitInfo c;
  c.commit_state_id = v.proposal_id;
  return NewProposalNode(NewQuorumCert(std::move(v), std::move(c), {}));
}

std::shared_ptr<QCPendingTree> InitQCTree(int64_t start_height, LedgerRely& ledger,
                                          std::shared_ptr<logs::Logger> log) {
  auto g = ledger.QueryBlockHeaderByHeight(start_height - 1);
  if (!g.ok() || *g == nullptr) {
    if (log) {
      log->Warn("InitQCTree QueryBlockHeaderByHeight failed", "error",
                g.ok() ? std::string("no block") : g.status().message());
    }
    return nullptr;
  }
  VoteInfo gv;
  gv.proposal_id = (*g)->GetBlockid();
  gv.proposal_view = (*g)->GetHeight();
  LedgerCommitInfo gc;
  gc.commit_state_id = gv.proposal_id;
  ProposalNodePtr genesis = NewProposalNode(NewQuorumCert(std::move(gv), std::move(gc), {}));
  auto tree = std::make_shared<QCPendingTree>(genesis, log);

  std::shared_ptr<BlockInterface> tip = ledger.GetTipBlock();
  const int64_t t = tip ? tip->GetHeight() : 0;
  if (t < start_height) return tree;
  if (t == start_height) {
    // The step's first block hangs below the genesis node: were it left out, every later block
    // would wait below it as an orphan and the node could not follow the chain again.
    if (ProposalNodePtr n = NewTreeNode(ledger, t);
        n && n->in->GetParentProposalId() == genesis->in->GetProposalId()) {
      utils::WriterLock l(&tree->mu_);
      // Linked directly, without Insert, so Reindex must follow or Find would not see the block.
      // The high node remains genesis, one below the tip.
      genesis->sons.push_back(std::move(n));
      tree->Reindex();
    }
    return tree;
  }

  // The trunk from max(T−3, 0) to T, linked parent to child. A block that cannot be read ends
  // the chain there (a consistent trunk has every block).
  const int64_t first = std::max<int64_t>(t - 3, 0);
  std::vector<ProposalNodePtr> nodes;
  for (int64_t h = first; h <= t; ++h) {
    ProposalNodePtr n = NewTreeNode(ledger, h);
    if (!n) break;
    if (!nodes.empty()) nodes.back()->sons.push_back(n);
    nodes.push_back(std::move(n));
  }
  if (nodes.empty()) return tree;
  utils::WriterLock l(&tree->mu_);
  // The root may lie below the genesis node passed to the constructor: with start_height 10 and
  // tip 11 the trunk is b8 to b11 and b8 becomes root.
  tree->root_ = nodes.front();
  tree->Reindex();
  // High head: the block below the tip (the root itself for T ≤ 1); generic head: the one
  // below that when T ≥ 3.
  const size_t high = nodes.size() >= 2 && t >= 2 ? nodes.size() - 2 : 0;
  tree->high_qc_ = nodes[high];
  // With tip 10 the nodes are b7 to b10, so high is 2, giving b9 as high node and b8 as generic.
  // Locked and commit stay null until UpdateQCs runs.
  if (t >= 3 && high >= 1) tree->generic_qc_ = nodes[high - 1];
  return tree;
}

}  // namespace qchain::consensus::chainedbft
