// What the pool's source files share: its tuning constants, the list and walk helpers, and
// the scopes through which every public operation takes the pool's locks. Not for users of
// the pool.
#pragma once

#include <string>
#include <vector>

#include "bcs/ledger/qledger/tx/mempool.h"

namespace qchain::tx {

namespace mempool_internal {

// The confirmed map's bit of Node::pool_maps.
inline constexpr uint8_t kConfirmedBit = 1u << 0;
// Entries of the lists of retired nodes and of the confirmation queue kept
// allocated between operations.
inline constexpr size_t kKeptListCapacity = 1 << 16;
// Freed nodes kept for reuse, and the longest slot list a kept node may hold on
// to.
inline constexpr size_t kMaxSpareNodes = 1 << 15;
inline constexpr size_t kMaxSpareSlots = 64;
// Nodes kept for the next cleaning of confirmed nodes; beyond this many, it
// scans them all.
inline constexpr size_t kMaxCleanIds = 1 << 16;
// Transactions of a batch confirmed between two cleanings.
inline constexpr size_t kConfirmChunk = 256;
// The most allowance a stripe takes from the pool's reserve at once.
inline constexpr int64_t kAllowanceChunk = 64;
// A shared admission that must be undone and retried under the exclusive lock.
inline constexpr ErrorCode kErrNeedsExclusive{"pool admission needs the exclusive lock"};

template <typename T>
void ClearList(std::vector<T> &v) {
  if (v.capacity() > kKeptListCapacity) {
    std::vector<T>().swap(v);
  } else {
    v.clear();
  }
}

// Depth-first post-order walk over the children of `root` (UTXO spenders,
// overwriters, read-only readers), visiting each node after all its
// descendants. An explicit stack replaces recursion; children are taken before
// any visit so removals made by a visit do not disturb the walk. A node met
// again while it is on the current path (only possible in a corrupt, cyclic
// graph) is skipped instead of looping.
template <typename Visit>
void Dfs(Node *root, RangedSet &ranged, Visit &&visit) {
  if (root == nullptr || ranged.contains(root->txid)) return;
  struct Frame {
    Node *node;
    std::vector<Node *> children;
    size_t next = 0;
  };
  auto children_of = [](Node *n) {
    std::vector<Node *> c;
    for (Node *x : n->tx_outputs)
      if (x) c.push_back(x);
    for (Node *x : n->tx_outputs_ext)
      if (x) c.push_back(x);
    for (const auto &set : n->readonly_outputs) {
      if (set == nullptr) continue;
      for (Node *x : *set) c.push_back(x);
    }
    return c;
  };
  NodeSet on_path;
  std::vector<Frame> stack;
  stack.push_back(Frame{root, children_of(root)});
  on_path.insert(root);
  while (!stack.empty()) {
    Frame &top = stack.back();
    if (top.next < top.children.size()) {
      Node *c = top.children[top.next++];
      if (ranged.contains(c->txid) || on_path.contains(c)) continue;
      on_path.insert(c);
      stack.push_back(Frame{c, children_of(c)});  // `top` is not used past this point
      continue;
    }
    Node *n = top.node;
    stack.pop_back();
    on_path.erase(n);
    ranged.insert(n->txid);
    visit(n);
  }
}

}  // namespace mempool_internal

using namespace mempool_internal;  // NOLINT: included by the pool's own files only

// Holds the graph lock exclusively for one public operation and frees, at its
// end, the nodes that left the pool during it.
class QC_SCOPED_CAPABILITY Mempool::OpScope {
 public:
  explicit OpScope(Mempool *p) QC_ACQUIRE(p->graph_, p->shard_set_) : pool_(p) {
    pool_->BeginExclusive();
  }
  ~OpScope() QC_RELEASE() { pool_->EndExclusive(); }
  OpScope(const OpScope &) = delete;
  OpScope &operator=(const OpScope &) = delete;

 private:
  Mempool *const pool_;
};

// Holds the graph lock shared, for reads of the atomic counts.
class QC_SCOPED_CAPABILITY Mempool::GraphReader {
 public:
  explicit GraphReader(const Mempool *p) QC_ACQUIRE_SHARED(p->graph_) : lock_(&p->graph_) {
    lock_->LockShared();
  }
  ~GraphReader() QC_RELEASE_GENERIC() { lock_->UnlockShared(); }
  GraphReader(const GraphReader &) = delete;
  GraphReader &operator=(const GraphReader &) = delete;

 private:
  GraphLock *const lock_;
};

// Holds the graph lock exclusively for a read of the whole pool.
class QC_SCOPED_CAPABILITY Mempool::ReadAllScope {
 public:
  explicit ReadAllScope(const Mempool *p) QC_ACQUIRE(p->graph_, p->shard_set_) : pool_(p) {
    pool_->BeginReadAll();
  }
  ~ReadAllScope() QC_RELEASE() { pool_->EndReadAll(); }
  ReadAllScope(const ReadAllScope &) = delete;
  ReadAllScope &operator=(const ReadAllScope &) = delete;

 private:
  const Mempool *const pool_;
};

// Holds the graph lock shared and the lock of one shard, for a query of one id.
class QC_SCOPED_CAPABILITY Mempool::ShardScope {
 public:
  ShardScope(const Mempool *p, const Shard &s) QC_ACQUIRE_SHARED(p->graph_)
      QC_ACQUIRE(p->shard_set_)
      : pool_(p), shard_(s) {
    pool_->BeginShard(shard_);
  }
  ~ShardScope() QC_RELEASE_GENERIC() { pool_->EndShard(shard_); }
  ShardScope(const ShardScope &) = delete;
  ShardScope &operator=(const ShardScope &) = delete;

 private:
  const Mempool *const pool_;
  const Shard &shard_;
};

// Holds the graph lock shared and the locks of a set of shards for one
// admission, and frees, at its end, the nodes that left those shards' maps
// during it.
class QC_SCOPED_CAPABILITY Mempool::AdmitScope {
 public:
  AdmitScope(Mempool *p, const std::vector<uint32_t> &shards) QC_ACQUIRE_SHARED(p->graph_)
      QC_ACQUIRE(p->shard_set_)
      : pool_(p), shards_(shards) {
    pool_->BeginAdmission(shards_);
  }
  ~AdmitScope() QC_RELEASE_GENERIC() { pool_->EndAdmission(shards_); }
  AdmitScope(const AdmitScope &) = delete;
  AdmitScope &operator=(const AdmitScope &) = delete;

 private:
  Mempool *const pool_;
  const std::vector<uint32_t> &shards_;
};

}  // namespace qchain::tx
