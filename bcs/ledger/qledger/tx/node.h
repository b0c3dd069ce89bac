// One vertex of the pool's dependency graph: a transaction with links to the
// transactions it depends on (parents) and to those that depend on it (children).
//
// Links are raw pointers; the pool's id maps own the nodes (see Mempool). Every
// operation here runs under the pool's lock and takes no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/utils/status.h"

namespace qchain::tx {

using Transaction = ::qldgpb::Transaction;
using TxPtr = std::shared_ptr<const Transaction>;

// The text id of the stone node, root of every transaction without inputs or reads.
inline constexpr std::string_view kStoneNodeID = "stoneNodeID";

struct Node;
// Sets of nodes are kept by node identity.
using NodeSet = std::unordered_set<Node*>;

// The hash of a raw id that the pool's maps and shards use.
size_t HashID(std::string_view id);

// Bucket key of a read or write entry: the bucket immediately followed by the key bytes.
std::string BucketKey(std::string_view bucket, std::string_view key);

struct Node {
  // A transaction node sizes its slot lists from tx; a null tx makes a placeholder
  // (or a root) whose output lists grow on demand.
  Node(std::string txid, TxPtr tx);

  // Makes this node what Node(txid, tx) makes, reusing the memory its lists hold.
  void Reset(std::string_view txid, TxPtr tx);
  // Drops the transaction, the id and every slot, keeping the lists' memory for Reset.
  void Clear();

  // True when read-set entry `index` is read without being written: no write-set
  // entry names the same bucket and key with a non-empty value.
  bool IsReadonlyKey(int index) const;

  // Links UTXO input `index` of this node to output `offset` of parent p. Returns the
  // node that held p's slot before (only possible with retrieve), or null.
  Result<Node*> UpdateInput(int index, int offset, Node* p, bool retrieve);
  // Links read-set entry `index` to write-set entry `offset` of parent p, as a write or
  // as a read-only read. Returns the former holder of p's write slot, or null.
  Result<Node*> UpdateInputExt(int index, int offset, Node* p, bool retrieve);

  // Removes every link from this node to its parents; its children stay linked to it.
  // The read-only input slots keep their values, but are never followed again.
  void BreakOutputs();
  // Removes every link from this node to its parents and empties every input slot,
  // including the read-only ones (used to undo a failed admission).
  void UnlinkParents();

  // Number of filled input slots.
  int GetInputSum() const;
  // Distinct parents in slot order: UTXO inputs, written reads, read-only reads.
  std::vector<Node*> GetAllParent() const;
  // Appends the distinct parents, in GetAllParent order, to `out` (what it held before is
  // not considered), without building a list of its own.
  void AppendAllParents(std::vector<Node*>& out) const;
  // Distinct children in slot order: UTXO outputs, overwriters, read-only readers.
  std::vector<Node*> GetAllChildren() const;
  // Read-only readers of the versions this node overwrites (they go before it).
  NodeSet GetReadonlyBrotherNodes(const NodeSet& confirmed) const;
  // Writers of the versions this node reads read-only (they go after it).
  NodeSet GetWriteBrotherNodes(const NodeSet& confirmed) const;

  std::string
      txid;  // raw id bytes; kStoneNodeID for the stone node, empty for the empty-version node
  TxPtr tx;  // null for placeholders and the two roots
  size_t id_hash = 0;  // HashID(txid), kept in step with txid

  // Slot k: readers of the version written by write-set entry k (a slot may hold no set).
  std::vector<std::unique_ptr<NodeSet>> readonly_outputs;
  // Slot i: producer of the version read read-only by read-set entry i; an evidence
  // transaction has one extra slot holding the stone node.
  std::vector<Node*> readonly_inputs;
  // Empty-version node only: bucket key -> the node writing the key from the empty version.
  std::unordered_map<std::string, Node*> bucket_key_to_node;
  // Empty-version node only: bucket key -> readers of the key at the empty version.
  std::unordered_map<std::string, NodeSet> bucket_key_to_readonly_node;
  std::vector<Node*> tx_inputs;       // slot i: producer of the output spent by input i
  std::vector<Node*> tx_inputs_ext;   // slot i: producer of the version overwritten by read i
  std::vector<Node*> tx_outputs;      // slot k: spender of output k
  std::vector<Node*> tx_outputs_ext;  // slot k: overwriter of the version of write k

  // Set once the links to the parents were broken (confirmation or deletion).
  bool parents_broken = false;

  // Kept by the owning pool: which of its id maps hold this node under its txid (a mask
  // of the pool's map bits), whether the node waits in its list of nodes to free, and whether
  // it waits in its list of nodes the next cleaning of confirmed nodes looks at.
  uint8_t pool_maps = 0;
  bool pool_retired = false;
  bool pool_clean_noted = false;
  // Whether the pool's key index counts this node's bucket keys.
  bool pool_keyed = false;

  // Called before a node gets a parent link: a node linked again after its links were
  // broken drops the read-only parents it kept, which may no longer exist.
  void PrepareToLink();

 private:
  // Sizes the slot lists of a transaction node from its transaction.
  void SizeSlots();
  void BreakParentLinks(bool clear_readonly);
};

}  // namespace qchain::tx
