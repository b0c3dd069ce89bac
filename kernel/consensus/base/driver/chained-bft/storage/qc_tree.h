// The tree of proposals the chained-BFT driver holds: every proposal with the certificate that
// stands for it, the four heads of the three-chain rule (high, generic, locked, commit), pruning
// as blocks commit, and orphans whose parent has not arrived yet.
//
//   auto tree = InitQCTree(start_height, ledger, log);   // rebuilt from the ledger's trunk
//   QC_RETURN_IF_ERROR(tree->UpdateQcStatus(node));     // a proposal arrived
//   tree->UpdateCommit(parent_id);                      // keep three ancestors above it
//
// Every public operation takes the tree's read/write lock; nodes handed out are shared and only
// their children lists change (under the write lock), never their certificates. The ledger and
// logger outlive the call that receives them. Nodes are found through an index by id, so search,
// insertion and pruning cost the same whatever the tree's size (pruning: per node dropped).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/consensus/base/driver/chained-bft/storage/quorum_cert.h"
#include "kernel/consensus/consensus.h"
#include "lib/logs/logs.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::consensus::chainedbft {

inline constexpr ErrorCode kErrNoValidQC{"target qc is empty"};
inline constexpr ErrorCode kErrNoValidParentId{"parentId is empty"};

// A proposal in the tree, identified by its certificate's proposal id. `sons` are in the order
// they were added and change only under the owning tree's write lock.
struct ProposalNode {
  std::shared_ptr<const QuorumCertInterface> in;
  std::vector<std::shared_ptr<ProposalNode>> sons;
};
using ProposalNodePtr = std::shared_ptr<ProposalNode>;

// A node holding `qc` and no children.
ProposalNodePtr NewProposalNode(std::shared_ptr<const QuorumCertInterface> qc);
// A certificate of the three parts.
std::shared_ptr<QuorumCert> NewQuorumCert(VoteInfo vote, std::optional<LedgerCommitInfo> commit,
                                          std::vector<QuorumCertSign> signs);

class QCPendingTree {
 public:
  // A tree of the single node `genesis` (root and high head). `log` may be null.
  QCPendingTree(ProposalNodePtr genesis, std::shared_ptr<logs::Logger> log);

  ProposalNodePtr GetGenesisQC() const { return genesis_; }
  ProposalNodePtr GetRootQC() const EXCLUDES(mu_);
  ProposalNodePtr GetHighQC() const EXCLUDES(mu_);
  ProposalNodePtr GetGenericQC() const EXCLUDES(mu_);
  ProposalNodePtr GetLockedQC() const EXCLUDES(mu_);
  ProposalNodePtr GetCommitQC() const EXCLUDES(mu_);
  // The node in the tree (orphans excluded) with that id, or null; of two nodes with one id the
  // first in depth-first order, children in the order they were added.
  ProposalNodePtr DFSQueryNode(const std::string& id) const EXCLUDES(mu_);
  // The orphan roots, oldest first (a copy of the list, for inspection).
  std::vector<ProposalNodePtr> MockGetOrphan() const EXCLUDES(mu_);
  // How many ids are kept as seen orphans.
  size_t OrphanSetSize() const EXCLUDES(mu_);
  // Nodes reachable from the root.
  size_t Size() const EXCLUDES(mu_);

  // Inserts a proposal (or keeps it as an orphan) and, when its parent is in the tree at or
  // above the high head's view, makes the parent the high head. A node already held succeeds
  // without change.
  Status UpdateQcStatus(const ProposalNodePtr& node) EXCLUDES(mu_);
  // Moves the high head to `id` when it is in the tree at or above the high head's view.
  void UpdateHighQC(const std::string& id) EXCLUDES(mu_);
  // Moves the high head to `id` whatever its view; kErrNoValidQC when it is not in the tree.
  Status EnforceUpdateHighQC(const std::string& id) EXCLUDES(mu_);
  // When `id` has four ancestors in the tree, the third becomes the root and every branch not
  // through it leaves the tree; orphans at or below the new root's view, and their remembered
  // ids, are dropped too.
  void UpdateCommit(const std::string& id) EXCLUDES(mu_);

 private:
  friend std::shared_ptr<QCPendingTree> InitQCTree(int64_t, LedgerRely&,
                                                   std::shared_ptr<logs::Logger>);

  // DFSQueryNode's answer, from the index.
  ProposalNodePtr Find(const std::string& id) const REQUIRES_SHARED(mu_);
  // Indexes every node reachable from `top`, which has just joined the tree.
  void IndexBranch(const ProposalNodePtr& top) REQUIRES(mu_);
  // Takes out of the index every node reachable from `top` but not through `keep`.
  void UnindexBranch(const ProposalNodePtr& top, const ProposalNode* keep) REQUIRES(mu_);
  // The index rebuilt from the root.
  void Reindex() REQUIRES(mu_);
  Status Insert(const ProposalNodePtr& node) REQUIRES(mu_);
  void InsertOrphan(const ProposalNodePtr& node) REQUIRES(mu_);
  void AdoptOrphans(const ProposalNodePtr& node) REQUIRES(mu_);
  void UpdateQCs(const ProposalNodePtr& node) REQUIRES(mu_);
  void PruneOrphans(int64_t root_view) REQUIRES(mu_);

  const ProposalNodePtr genesis_;
  const std::shared_ptr<logs::Logger> log_;
  mutable utils::SharedMutex mu_;
  ProposalNodePtr root_ GUARDED_BY(mu_);
  ProposalNodePtr high_qc_ GUARDED_BY(mu_);
  ProposalNodePtr generic_qc_ GUARDED_BY(mu_);
  ProposalNodePtr locked_qc_ GUARDED_BY(mu_);
  ProposalNodePtr commit_qc_ GUARDED_BY(mu_);
  std::vector<ProposalNodePtr> orphan_list_ GUARDED_BY(mu_);
  // Hex id of every node taken as an orphan, with its view, until the root passes that view.
  std::map<std::string, int64_t> orphan_map_ GUARDED_BY(mu_);
  // Every node reachable from the root, by id, as often as it is reached. An id is normally
  // held once; a certificate naming another parent for a proposal already held can bring a
  // second node of that id in, kept in `twins_`, and while it is there a walk from the root
  // picks which one a search returns.
  std::unordered_map<std::string, ProposalNodePtr> index_ GUARDED_BY(mu_);
  std::unordered_multimap<std::string, ProposalNodePtr> twins_ GUARDED_BY(mu_);
  size_t reachable_ GUARDED_BY(mu_) = 0;
};

// A node for the trunk block at `height`, or null when that block cannot be read.
ProposalNodePtr NewTreeNode(LedgerRely& ledger, int64_t height);

// The tree rebuilt from the ledger's trunk for a step starting at `start_height`; null (with a
// warning) when the block at start_height − 1 cannot be read.
std::shared_ptr<QCPendingTree> InitQCTree(int64_t start_height, LedgerRely& ledger,
                                          std::shared_ptr<logs::Logger> log);

}  // namespace qchain::consensus::chainedbft
