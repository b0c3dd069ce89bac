// The pool of unconfirmed transactions of one chain, kept as a dependency graph.
//
// A transaction is unconfirmed when every parent is known (confirmed or unconfirmed),
// an orphan while some parent is missing (a placeholder) or itself an orphan. Confirmed
// nodes stay only while pool transactions depend on them. Every public operation takes
// the pool's mutex for its whole run; the mutex is innermost (after the state's lock and
// the per-key locks) and is not re-entrant, so callbacks must not call back into the pool.
//
// No operation recurses along dependency chains: walks use explicit stacks and queues,
// and nodes are owned by the pool's maps, never by each other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bcs/ledger/qledger/tx/ledger_reader.h"
#include "bcs/ledger/qledger/tx/log.h"
#include "bcs/ledger/qledger/tx/node.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::tx {

inline constexpr int64_t kDefaultMempoolTxLimit = 100000;

// Raw txids already reported by FindConflictByTx; one set serves all transactions of a block.
using RangedSet = std::unordered_set<std::string>;
// Raw txids of the block being played.
using TxidSet = std::unordered_set<std::string>;

class Mempool {
 public:
  // `ledger` is borrowed and may be null (no confirmed parents are then found); a
  // tx_limit below 1 means kDefaultMempoolTxLimit; `log` may be null.
  Mempool(LedgerReader* ledger, int64_t tx_limit, std::shared_ptr<logs::Logger> log = nullptr);
  ~Mempool();
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // Admits a transaction. Fails with kErrNilTx, kErrMempoolFull, kErrTxExist, "invalid tx",
  // "double spent in mempool" or "bucket and key invalid:..."; a failed admission leaves
  // the graph as it was before (a placeholder filled for it becomes a placeholder again).
  Status PutTx(TxPtr tx) EXCLUDES(m_);
  // True when the id is unconfirmed, confirmed, or an orphan holding a transaction.
  bool HasTx(std::string_view txid) const EXCLUDES(m_);
  // The unconfirmed or orphan transaction with this id; null when absent or a placeholder.
  TxPtr GetTx(std::string_view txid) const EXCLUDES(m_);
  // Unconfirmed plus orphan entries (placeholders included).
  int64_t GetTxCounnt() const EXCLUDES(m_);
  // True when the unconfirmed transactions reach the limit.
  bool Full() const EXCLUDES(m_);
  // Writes the diagnostic line "Mempool Debug" at error level.
  void Debug() const EXCLUDES(m_);

  // Confirms a transaction of a block; one the pool never held removes the pool
  // transactions that consume what it consumes. Always succeeds for a non-null tx.
  Status ConfirmTx(TxPtr tx) EXCLUDES(m_);
  void ConfirmTxID(std::string_view txid) EXCLUDES(m_);
  void BatchConfirmTx(const std::vector<TxPtr>& txs) EXCLUDES(m_);
  void BatchConfirmTxID(const std::vector<std::string>& txids) EXCLUDES(m_);
  // Removes the transaction and all its descendants; lists descendants before ancestors
  // and the transaction itself last.
  std::vector<TxPtr> DeleteTxAndChildren(std::string_view txid) EXCLUDES(m_);
  void BatchDeleteTx(const std::vector<TxPtr>& txs) EXCLUDES(m_);

  // Hands the unconfirmed transactions to f in an order a block may hold them: each after
  // the pool transactions it depends on, each read-only reader of a version before the
  // transaction that overwrites it; orphans never. f returning false ends the walk. The
  // pool's lock is held throughout: f must not call the pool.
  void Range(const std::function<bool(const TxPtr&)>& f) EXCLUDES(m_);

  // The pool transactions that block transaction `tx` invalidates (same UTXO output, same
  // overwritten version, or a read of a version tx overwrites), each with its descendants,
  // descendants first. `ranged` (required) keeps transactions from being listed twice
  // across the calls for one block.
  std::vector<TxPtr> FindConflictByTx(const Transaction& tx, const TxidSet& txid_in_block,
                                      RangedSet* ranged) EXCLUDES(m_);

  // The unconfirmed or orphan transaction with this id and all its descendants, descendants
  // first; those already in `ranged` (required) are left out, the listed ones are added.
  std::vector<TxPtr> FindTxAndDescendants(std::string_view txid, RangedSet* ranged) EXCLUDES(m_);

  // Checks that every link is recorded on both ends, that every linked node is held by the
  // pool, and that each id sits in at most one map. For tests and diagnostics.
  Status CheckGraph() const EXCLUDES(m_);

  // Sizes of the maps, for tests and metrics.
  struct Sizes {
    size_t confirmed = 0, unconfirmed = 0, orphans = 0, bucket_keys = 0;
  };
  Sizes GetSizes() const EXCLUDES(m_);
  // Which map holds an id: 'c', 'u', 'o' or 0.
  char WhereIs(std::string_view txid) const EXCLUDES(m_);

 private:
  using NodeMap = std::unordered_map<std::string, Node*>;
  struct AdmitJournal;
  class OpScope;

  Node* NewOwnedNode(const std::string& txid, TxPtr tx) REQUIRES(m_);
  // Frees a node that neither a map nor any link refers to any more, or keeps it for reuse.
  void FreeNode(Node* n) REQUIRES(m_);
  // The bit of Node::pool_maps that stands for `map`.
  uint8_t MapBit(const NodeMap& map) const REQUIRES(m_);
  // Every node that leaves a map passes here, so that Reap sees it.
  void Retire(Node* n) REQUIRES(m_);
  void Store(NodeMap& map, Node* n) REQUIRES(m_);
  void EraseIf(NodeMap& map, Node* n) REQUIRES(m_);
  // Store(confirmed_, n) followed by EraseIf of n from the other two maps.
  void StoreConfirmed(Node* n) REQUIRES(m_);
  // Whether a map holds a node under n's txid (n itself or, in a corrupt graph, another).
  bool HasID(const NodeMap& map, const Node* n) const REQUIRES(m_);
  void Reap() REQUIRES(m_);
  bool InAnyMap(const Node* n) const REQUIRES(m_) { return n->pool_maps != 0; }

  Status PutTxLocked(const TxPtr& tx, bool retrieve) REQUIRES(m_);
  // The pool's node for `ref` (confirmed, unconfirmed or orphan, in that order), or null;
  // *orphan tells whether it was found among the orphans.
  Node* FindParent(const std::string& ref, bool* orphan) REQUIRES(m_);
  // Links input `index` (of tx_inputs, or of tx_inputs_ext with `ext`) to its parent: a pool
  // node, a node for the ledger's confirmed transaction, or a new placeholder. Gives whether
  // the input leaves the node an orphan.
  Result<bool> LinkInput(Node* node, bool ext, int index, int offset, const std::string& ref,
                         bool retrieve, AdmitJournal& j) REQUIRES(m_);
  Result<bool> ProcessTxInputs(Node* node, bool retrieve, AdmitJournal& j) REQUIRES(m_);
  Result<bool> ProcessTxInputsExt(Node* node, bool retrieve, AdmitJournal& j) REQUIRES(m_);
  Status ProcessEmptyRefTxID(Node* node, int index, AdmitJournal& j) REQUIRES(m_);
  void ProcessEvidenceNode(Node* node) REQUIRES(m_);
  void UndoAdmission(Node* node, bool filled_placeholder, AdmitJournal& j) REQUIRES(m_);
  void ProcessNodeOutputs(Node* node, bool is_orphan) REQUIRES(m_);
  void PruneSlice(std::vector<Node*>& slots, size_t max_len) REQUIRES(m_);
  void PruneReadonlyOutputs(Node* node) REQUIRES(m_);
  void PutBucketKey(const Node* node) REQUIRES(m_);
  void DeleteBucketKey(const Node* node) REQUIRES(m_);
  void DebugLocked() const REQUIRES(m_);

  void ConfirmCore(const std::string& id) REQUIRES(m_);
  void MoveToConfirmed(Node* node) REQUIRES(m_);
  void CleanConfirmedTxs() REQUIRES(m_);
  // Records that a node may have become an unused confirmed node (it entered the confirmed
  // map, or a child's link to it is about to go), for the next CleanConfirmedTxs.
  void NoteClean(Node* n) REQUIRES(m_);
  // Frees the listed nodes no map holds and empties the list.
  void DropCleanList() REQUIRES(m_);
  void NoteConfirmedParents(const Node* n) REQUIRES(m_);
  void ProcessConflict(const Transaction& tx) REQUIRES(m_);
  void UpdateNodeTxInput(const std::string& ref_txid, int offset, bool ext) REQUIRES(m_);
  std::vector<TxPtr> DeleteTx(const std::string& txid) REQUIRES(m_);
  void DoDelNode(Node* n) REQUIRES(m_);
  void CheckAndMoveOrphan(Node* node) REQUIRES(m_);
  void ProcessOrphansToUnconfirmed(const std::vector<Node*>& orphans) REQUIRES(m_);

  Status RangeLocked(const std::function<bool(const TxPtr&)>& f) REQUIRES(m_);
  void FindByUtxo(const std::string& txid, int offset, RangedSet& ranged, std::vector<TxPtr>& out)
      REQUIRES(m_);

  bool LogOn(LogLevel level) const { return LogEnabled(log_.get(), level); }

  LedgerReader* const ledger_;
  const int64_t tx_limit_;
  const std::shared_ptr<logs::Logger> log_;

  mutable utils::Mutex m_;
  NodeMap confirmed_ GUARDED_BY(m_);
  NodeMap unconfirmed_ GUARDED_BY(m_);
  NodeMap orphans_ GUARDED_BY(m_);
  // Bucket key -> raw txids of the pool transactions reading or writing it.
  std::unordered_map<std::string, std::unordered_set<std::string>> bucket_key_nodes_ GUARDED_BY(m_);
  std::unique_ptr<Node> empty_node_ GUARDED_BY(m_);  // created on first use, never freed
  std::unique_ptr<Node> stone_node_ GUARDED_BY(m_);  // created on first use, never freed
  // Nodes that left a map (or were made) during the current operation, each once (marked
  // by Node::pool_retired); those no map holds at its end are freed then, so no link is
  // followed into freed memory mid-operation.
  std::vector<Node*> retired_ GUARDED_BY(m_);
  // Freed nodes kept for NewOwnedNode, with the memory of their slot lists.
  std::vector<std::unique_ptr<Node>> spare_ GUARDED_BY(m_);
  // MoveToConfirmed's queue, kept between calls.
  std::vector<Node*> confirm_queue_ GUARDED_BY(m_);
  // The nodes CleanConfirmedTxs looks at (marked by Node::pool_clean_noted), and whether it
  // scans the whole confirmed map instead. A listed node that leaves every map is freed by
  // the cleaning rather than at the end of its operation, so the list never dangles.
  std::vector<Node*> clean_list_ GUARDED_BY(m_);
  bool clean_all_ GUARDED_BY(m_) = false;
  std::vector<Node*> parents_scratch_ GUARDED_BY(m_);
};

}  // namespace qchain::tx
