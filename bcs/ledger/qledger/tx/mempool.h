// The pool of unconfirmed transactions of one chain, kept as a dependency
// graph.
//
// A transaction is unconfirmed when every parent is known (confirmed or
// unconfirmed), an orphan while some parent is missing (a placeholder) or
// itself an orphan. Confirmed nodes stay only while pool transactions depend on
// them.
//
// Locking: nodes are split into shards by the hash of their id, each with its
// own lock. Admitting a transaction whose id is new to the pool takes the graph
// lock shared and the locks of the shards of its id and of every id it refers
// to (never waiting for one while holding another), and touches nothing outside
// them, so admissions of unrelated transactions run side by side. Every other change (confirmation,
// deletion, filling a placeholder, the walks and searches) takes the graph lock
// exclusively; admissions that find an exclusive operation waiting queue behind
// it. The graph lock is striped (see GraphLock), and the shard locks an
// operation holds are represented to the thread-safety analysis by one
// pseudo-capability (ShardSet) that every shard accessor requires. The pool's
// locks are innermost (after the state's lock and the per-key
// locks) and not re-entrant, so callbacks must not call back into the pool.
//
// No operation recurses along dependency chains: walks use explicit stacks and
// queues, and nodes are owned by the pool's maps, never by each other.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bcs/ledger/qledger/tx/ledger_reader.h"
#include "bcs/ledger/qledger/tx/log.h"
#include "bcs/ledger/qledger/tx/node.h"
#include "bcs/ledger/qledger/tx/pool_id_table.h"
#include "bcs/ledger/qledger/tx/pool_locks.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::tx {

inline constexpr int64_t kDefaultMempoolTxLimit = 100000;

// Raw txids already reported by FindConflictByTx; one set serves all
// transactions of a block.
using RangedSet = std::unordered_set<std::string>;
// Raw txids of the block being played.
using TxidSet = std::unordered_set<std::string>;

class Mempool {
 public:
  // `ledger` is borrowed and may be null (no confirmed parents are then found);
  // a tx_limit below 1 means kDefaultMempoolTxLimit; `log` may be null.
  Mempool(LedgerReader *ledger, int64_t tx_limit, std::shared_ptr<logs::Logger> log = nullptr);
  ~Mempool();
  Mempool(const Mempool &) = delete;
  Mempool &operator=(const Mempool &) = delete;

  // Admits a transaction. Fails with kErrNilTx, kErrMempoolFull, kErrTxExist,
  // "invalid tx", "double spent in mempool" or "bucket and key invalid:..."; a
  // failed admission leaves the graph as it was before (a placeholder filled
  // for it becomes a placeholder again).
  Status PutTx(TxPtr tx) EXCLUDES(graph_);
  // True when the id is unconfirmed, confirmed, or an orphan holding a
  // transaction.
  bool HasTx(std::string_view txid) const EXCLUDES(graph_);
  // The unconfirmed or orphan transaction with this id; null when absent or a
  // placeholder.
  TxPtr GetTx(std::string_view txid) const EXCLUDES(graph_);
  // Unconfirmed plus orphan entries (placeholders included).
  int64_t GetTxCounnt() const EXCLUDES(graph_);
  // True when the unconfirmed transactions reach the limit.
  bool Full() const EXCLUDES(graph_);
  // Writes the diagnostic line "Mempool Debug" at error level.
  void Debug() const EXCLUDES(graph_);

  // Confirms a transaction of a block; one the pool never held removes the pool
  // transactions that consume what it consumes. Always succeeds for a non-null
  // tx.
  Status ConfirmTx(TxPtr tx) EXCLUDES(graph_);
  void ConfirmTxID(std::string_view txid) EXCLUDES(graph_);
  void BatchConfirmTx(const std::vector<TxPtr> &txs) EXCLUDES(graph_);
  void BatchConfirmTxID(const std::vector<std::string> &txids) EXCLUDES(graph_);
  // Removes the transaction and all its descendants; lists descendants before
  // ancestors and the transaction itself last.
  std::vector<TxPtr> DeleteTxAndChildren(std::string_view txid) EXCLUDES(graph_);
  void BatchDeleteTx(const std::vector<TxPtr> &txs) EXCLUDES(graph_);

  // Hands the unconfirmed transactions to f in an order a block may hold them:
  // each after the pool transactions it depends on, each read-only reader of a
  // version before the transaction that overwrites it; orphans never. f
  // returning false ends the walk. The pool's lock is held throughout: f must
  // not call the pool.
  void Range(const std::function<bool(const TxPtr &)> &f) EXCLUDES(graph_);

  // The pool transactions that block transaction `tx` invalidates (same UTXO
  // output, same overwritten version, or a read of a version tx overwrites),
  // each with its descendants, descendants first. `ranged` (required) keeps
  // transactions from being listed twice across the calls for one block.
  std::vector<TxPtr> FindConflictByTx(const Transaction &tx, const TxidSet &txid_in_block,
                                      RangedSet *ranged) EXCLUDES(graph_);

  // The unconfirmed or orphan transaction with this id and all its descendants,
  // descendants first; those already in `ranged` (required) are left out, the
  // listed ones are added.
  std::vector<TxPtr> FindTxAndDescendants(std::string_view txid, RangedSet *ranged)
      EXCLUDES(graph_);

  // Checks that every link is recorded on both ends, that every linked node is
  // held by the pool, and that each id sits in at most one map. For tests and
  // diagnostics.
  Status CheckGraph() const EXCLUDES(graph_);

  // Sizes of the maps, for tests and metrics.
  struct Sizes {
    size_t confirmed = 0, unconfirmed = 0, orphans = 0, bucket_keys = 0;
  };
  Sizes GetSizes() const EXCLUDES(graph_);
  // Which map holds an id: 'c', 'u', 'o' or 0.
  char WhereIs(std::string_view txid) const EXCLUDES(graph_);

  // Stripes of the pool's graph lock (see GraphLock), for tests.
  static constexpr size_t kLockStripes = kGraphLockStripes;

 private:
  // The three id maps: each holds nodes keyed by their own txid, and
  // Node::pool_maps has bit (1 << kind) set while the map of that kind holds
  // the node.
  enum MapKind : uint8_t { kConfirmedMap = 0, kUnconfirmedMap = 1, kOrphanMap = 2 };
  static constexpr int kMapKinds = kPoolMapKinds;
  using Key = IdKey;
  using Entry = IdEntry;

  // The pool's nodes are split by the hash of their id. A shard holds, for the
  // ids that fall in it, the three maps and the lists of nodes to free, to
  // reuse and to clean.
  //
  // The first cache line holds the tables and the words of the lock, all that
  // an admission writes in a shard (it keeps its retired nodes apart, see
  // Retire), so that admissions on other cores move one line per shard.
  struct alignas(64) Shard {
    IdTable maps[kMapKinds] GUARDED_BY(mu);
    mutable utils::Mutex mu;
    // Nodes that left a map (or were made) during the current operation, each
    // once (marked by Node::pool_retired); those no map holds at its end are
    // freed then, so no link is followed into freed memory mid-operation.
    std::vector<Node *> retired GUARDED_BY(mu);
    // Freed nodes kept for NewOwnedNode, with the memory of their slot lists.
    std::vector<std::unique_ptr<Node>> spare GUARDED_BY(mu);
    // The nodes CleanConfirmedTxs looks at (marked by Node::pool_clean_noted),
    // and whether it scans the shard's whole confirmed map instead. A listed
    // node that leaves every map is freed by the cleaning rather than at the
    // end of its operation, so the list never dangles.
    std::vector<Node *> clean_list GUARDED_BY(mu);
    bool clean_all GUARDED_BY(mu) = false;
    // Arrays the tables outgrew during shared admissions, freed by the next
    // exclusive operation: an admission that freed one another thread made
    // would wait for the lock of that thread's allocator arena. The thread that
    // gave each table its array (see ThreadTag) frees it at once.
    std::vector<std::unique_ptr<Entry[]>> outgrown GUARDED_BY(mu);
    const void *array_maker[kMapKinds] GUARDED_BY(mu) = {};
  };
  // Many shards, so that the few each admission locks rarely meet another's;
  // the operations over every shard visit only those their bitmaps mark.
  static constexpr size_t kShardBits = 10;
  static constexpr size_t kShards = size_t{1} << kShardBits;
  static constexpr size_t kShardWords = kShards / 64;
  // Bucket key -> how many pool transactions read or write it, split by key.
  using KeyIndex = std::unordered_map<std::string, int64_t>;
  struct alignas(64) KeyShard {
    mutable utils::Mutex mu;
    KeyIndex nodes GUARDED_BY(mu);
  };
  static constexpr size_t kKeyShards = 256;

  // A table a shared admission grows after letting go of its shard.
  struct Growth {
    uint32_t shard;
    MapKind kind;
    size_t capacity;
  };
  static thread_local std::vector<Growth> admission_growth;
  // Grows the tables admission_growth lists, each under its shard's lock only
  // while its entries move.
  void GrowTables() REQUIRES_SHARED(graph_);
  // Frees an array table `kind` of the locked shard `s` outgrew when the
  // calling thread made it, else keeps it for the next exclusive operation to
  // free; the calling thread made the table's new array.
  void KeepOutgrown(Shard &s, MapKind kind, std::unique_ptr<Entry[]> slots) REQUIRES(s.mu);

  struct AdmitJournal;
  class OpScope;
  class AdmitScope;
  class ReadAllScope;
  class GraphReader;
  class ShardScope;



  static Key KeyOf(std::string_view id) { return Key{id, HashID(id)}; }
  static Key KeyOf(const Node *n) { return Key{n->txid, n->id_hash}; }
  static size_t ShardIndex(size_t hash) {
    return (hash * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits);
  }
  Shard &ShardOf(size_t hash) const { return shards_[ShardIndex(hash)]; }
  KeyShard &KeyShardOf(std::string_view bucket_key) const;

  // The node a map holds under the id, or null. The caller holds the id's shard
  // lock under the shared graph lock, or the graph lock exclusively.
  Node *Lookup(MapKind kind, const Key &key) const REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  // Starts loading the slots where lookups of an id with this hash in the
  // confirmed and unconfirmed maps begin; the caller holds its shard as Lookup's does.
  void PrefetchSlots(size_t hash) const REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  Node *Lookup(MapKind kind, std::string_view id) const REQUIRES_SHARED(graph_) REQUIRES(shard_set_) {
    return Lookup(kind, KeyOf(id));
  }
  // Entries of a map: exact under the exclusive graph lock; under the shared
  // lock it may miss what admissions under way have not finished adding.
  size_t MapSize(MapKind kind) const;
  void AddCount(MapKind kind, int64_t d) { graph_.Mine().Add(graph_.Mine().counts[kind], d); }
  // Takes one unit of the calling stripe's allowance, refilling it from
  // reserve_; false when none is left (the exclusive path then decides).
  bool TakeAllowance() REQUIRES_SHARED(graph_);
  // Hands every stripe's allowance back to reserve_ and sets reserve_ from the
  // exact count.
  void ResetAllowances() REQUIRES(graph_);

  // A node for txid: the one `built` (optional, made by Node(txid, tx)) holds,
  // else a spare of its shard, else a new one.
  Node *NewOwnedNode(const std::string &txid, TxPtr tx, std::unique_ptr<Node> *built = nullptr)
      REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  // Frees a node that neither a map nor any link refers to any more, or keeps
  // it for reuse.
  void FreeNode(Node *n) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  // Every node that leaves a map passes here, so that Reap sees it.
  void Retire(Node *n) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  void Store(MapKind kind, Node *n) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  void EraseIf(MapKind kind, Node *n) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  // Takes n's entry out of map `kind` of its (locked) shard `s` and counts it.
  void DropEntry(Shard &s, MapKind kind, Node *n) REQUIRES_SHARED(graph_) REQUIRES(shard_set_, s.mu);
  // Store(kConfirmedMap, n) followed by EraseIf of n from the other two maps.
  void StoreConfirmed(Node *n) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  // Whether a map holds a node under n's txid (n itself or, in a corrupt graph,
  // another).
  bool HasID(MapKind kind, const Node *n) const REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  // Frees the retired nodes of every shard.
  void Reap() REQUIRES(graph_, shard_set_);
  void ReapShard(Shard &s) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  // Frees the nodes a shared admission retired, and cuts the long lists of
  // nodes to clean of its shards.
  void ReapAdmission(const std::vector<uint32_t> &shards) REQUIRES_SHARED(graph_)
      REQUIRES(shard_set_);
  bool InAnyMap(const Node *n) const { return n->pool_maps != 0; }
  bool IsRoot(const Node *n) const REQUIRES_SHARED(graph_) REQUIRES(shard_set_) {
    return n == empty_node_.get() || n == stone_node_.get();
  }
  // Tells the analysis that the caller holds the graph lock exclusively: the
  // branches that reach past an admission's own shards run only then.
  void AssertExclusive() const QC_ASSERT_CAPABILITY(graph_) QC_ASSERT_CAPABILITY(shard_set_);

  // Admits a transaction whose id is new to the pool under the shared graph
  // lock; nullopt when it needs the exclusive path (*logged tells whether its
  // debug line was written).
  std::optional<Status> PutTxShared(const TxPtr &tx, bool *logged) EXCLUDES(graph_);
  // The scopes' ends: each takes or lets go of graph_ and shard_set_ together.
  void BeginExclusive() QC_ACQUIRE(graph_, shard_set_);
  void EndExclusive() QC_RELEASE(graph_, shard_set_);
  void BeginAdmission(const std::vector<uint32_t> &shards) QC_ACQUIRE_SHARED(graph_)
      QC_ACQUIRE(shard_set_);
  void EndAdmission(const std::vector<uint32_t> &shards) QC_RELEASE_SHARED(graph_)
      QC_RELEASE(shard_set_);
  void BeginReadAll() const QC_ACQUIRE(graph_, shard_set_);
  void EndReadAll() const QC_RELEASE(graph_, shard_set_);
  void BeginShard(const Shard &s) const QC_ACQUIRE_SHARED(graph_) QC_ACQUIRE(shard_set_);
  void EndShard(const Shard &s) const QC_RELEASE_SHARED(graph_) QC_RELEASE(shard_set_);
  // Takes the shards' locks, never waiting for one while holding another, and
  // reaps each before letting it go; `shards` is sorted and without repeats.
  void LockShards(const std::vector<uint32_t> &shards) REQUIRES_SHARED(graph_)
      QC_ACQUIRE(shard_set_);
  void UnlockShards(const std::vector<uint32_t> &shards) REQUIRES_SHARED(graph_)
      QC_RELEASE(shard_set_);
  // One shard lock of a set taken or let go at run time: the analysis tracks
  // locks by expression and cannot follow a set whose members are known only
  // then, so these two lines are all it does not check; shard_set_ stands for
  // the set.
  static void LockShard(const Shard &s) NO_THREAD_SAFETY_ANALYSIS { s.mu.LockBriefly(); }
  static bool TryLockShard(const Shard &s) NO_THREAD_SAFETY_ANALYSIS { return s.mu.TryLock(); }
  static void UnlockShard(const Shard &s) NO_THREAD_SAFETY_ANALYSIS { s.mu.Unlock(); }
  // Shard and key-shard locks are held for a few hundred nanoseconds: they are
  // taken with Mutex::LockBriefly.
  // Bitmaps of shards: which may hold nodes to reap at the end of an exclusive
  // operation, and which hold nodes (or a scan) for the next cleaning of
  // confirmed nodes.
  static void Mark(std::atomic<uint64_t> *bits, size_t shard) {
    bits[shard / 64].fetch_or(uint64_t{1} << (shard % 64), std::memory_order_relaxed);
  }
  template <typename F>
  static void ForEachMarked(std::atomic<uint64_t> *bits, F &&f) {
    for (size_t w = 0; w < kShardWords; ++w) {
      for (uint64_t m = bits[w].exchange(0, std::memory_order_relaxed); m != 0; m &= m - 1)
        f(w * 64 + static_cast<size_t>(std::countr_zero(m)));
    }
  }
  size_t IndexOf(const Shard &s) const { return static_cast<size_t>(&s - shards_.get()); }
  // `built` (optional) holds a node built for tx, which a new node takes.
  Status PutTxLocked(const TxPtr &tx, bool retrieve, std::unique_ptr<Node> *built = nullptr)
      REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  // The pool's node for `ref` (confirmed, unconfirmed or orphan, in that
  // order), or null; *orphan tells whether it was found among the orphans.
  Node *FindParent(const std::string &ref, bool *orphan) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  // Links input `index` (of tx_inputs, or of tx_inputs_ext with `ext`) to its
  // parent: a pool node, a node for the ledger's confirmed transaction, or a
  // new placeholder. Gives whether the input leaves the node an orphan.
  Result<bool> LinkInput(Node *node, bool ext, int index, int offset, const std::string &ref,
                         bool retrieve, AdmitJournal &j) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  Result<bool> ProcessTxInputs(Node *node, bool retrieve, AdmitJournal &j) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  Result<bool> ProcessTxInputsExt(Node *node, bool retrieve, AdmitJournal &j)
      REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  Status ProcessEmptyRefTxID(Node *node, int index, AdmitJournal &j) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  void ProcessEvidenceNode(Node *node) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  void UndoAdmission(Node *node, bool filled_placeholder, AdmitJournal &j) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  void ProcessNodeOutputs(Node *node, bool is_orphan) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  void PruneSlice(std::vector<Node *> &slots, size_t max_len) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  void PruneReadonlyOutputs(Node *node) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  void PutBucketKey(Node *node) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  void DeleteBucketKey(Node *node) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  size_t BucketKeyCount() const REQUIRES(graph_);
  void DebugLocked() const REQUIRES(graph_, shard_set_);

  void ConfirmCore(const Key &key) REQUIRES(graph_, shard_set_);
  // Confirms the ids of a batch a chunk at a time, each under the exclusive
  // lock of its own: id_of(k) gives the k-th id (null: none), prefetch_of(k)
  // starts loading what id_of(k) reads.
  template <typename IdOf, typename PrefetchOf>
  void ConfirmBatch(size_t n, IdOf &&id_of, PrefetchOf &&prefetch_of) EXCLUDES(graph_);
  void MoveToConfirmed(Node *node) REQUIRES(graph_, shard_set_);
  void CleanConfirmedTxs() REQUIRES(graph_, shard_set_);
  // Records that a node may have become an unused confirmed node (it was
  // confirmed, or a child's link to it is about to go), for the next
  // CleanConfirmedTxs. A node made for a ledger parent is not noted: it has a
  // child from its creation, and the loss of that link notes it.
  void NoteClean(Node *n) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  // Frees the listed nodes no map holds and empties the list.
  void DropCleanList(Shard &s) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  void NoteConfirmedParents(const Node *n) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  void ProcessConflict(const Transaction &tx) REQUIRES(graph_, shard_set_);
  void UpdateNodeTxInput(const std::string &ref_txid, int offset, bool ext) REQUIRES(graph_, shard_set_);
  std::vector<TxPtr> DeleteTx(const std::string &txid) REQUIRES(graph_, shard_set_);
  void DoDelNode(Node *n) REQUIRES(graph_, shard_set_);
  void CheckAndMoveOrphan(Node *node) REQUIRES_SHARED(graph_) REQUIRES(shard_set_);
  void ProcessOrphansToUnconfirmed(const std::vector<Node *> &orphans) REQUIRES(graph_, shard_set_);

  Status RangeLocked(const std::function<bool(const TxPtr &)> &f) REQUIRES(graph_, shard_set_);
  void FindByUtxo(const std::string &txid, int offset, RangedSet &ranged, std::vector<TxPtr> &out)
      REQUIRES(graph_, shard_set_);

  bool LogOn(LogLevel level) const { return LogEnabled(log_.get(), level); }

  LedgerReader *const ledger_;
  const int64_t tx_limit_;
  const std::shared_ptr<logs::Logger> log_;

  // Held exclusively by every operation that may reach any node; the shard and
  // key-shard locks order after it (a shard's lock under it held shared guards
  // that shard's maps and nodes).
  mutable GraphLock graph_;
  mutable ShardSet shard_set_;
  // Set while an operation holds graph_ exclusively (written only by that
  // operation).
  std::atomic<bool> exclusive_ = false;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<uint64_t> reap_marks_[kShardWords] = {};
  std::atomic<uint64_t> clean_marks_[kShardWords] = {};
  std::unique_ptr<KeyShard[]> key_shards_;
  // Exclusive operations waiting for graph_, read by every admission: on a line
  // of its own, away from what operations write.
  alignas(64) std::atomic<int> writers_waiting_ = 0;
  // Unconfirmed transactions that may still be added, less the stripes'
  // allowances: tx_limit_ minus the unconfirmed count minus every allowance,
  // reset by each exclusive operation. A shared admission adds an unconfirmed
  // transaction only with a unit of its stripe's allowance, which it refills
  // from here a chunk at a time, so the limit holds exactly without a counter
  // every admission writes.
  alignas(64) std::atomic<int64_t> reserve_;
  alignas(64) std::unique_ptr<Node> empty_node_ GUARDED_BY(graph_);  // created on first use, never freed
  std::unique_ptr<Node> stone_node_ GUARDED_BY(graph_);  // created on first use, never freed
  // MoveToConfirmed's queue, kept between calls.
  std::vector<Node *> confirm_queue_ GUARDED_BY(graph_);
};

}  // namespace qchain::tx
