/*
 * Keeps the links of a transaction graph in step at both ends, parent and child. UpdateInput and
 * UpdateInputExt check offsets and double spends first, then store the parent in the child's slot
 * and the child in the parent's. BreakParentLinks reverses this and needs the transaction's
 * offsets to find the parents' slots, so it has to run before Clear drops the transaction.
 * parents_broken marks read-only input slots as stale until PrepareToLink empties them. The
 * brother queries go through a shared parent to pair readers with the writer of the same version,
 * which gives the pool's ordered walk its reader-first rule.
 */
#include "bcs/ledger/qledger/tx/node.h"

#include <algorithm>
#include <functional>

#include "bcs/ledger/qledger/tx/errors.h"

namespace qchain::tx {
namespace {

// A placeholder grows its output lists to cover every offset a child names; an offset
// beyond this bound cannot come from a real transaction and is refused as invalid.
constexpr int kMaxPlaceholderSlots = 1 << 20;

// Appends nodes to `out` once each, in first-seen order. A transaction has few links, so
// the appended part is searched directly; a set takes over once it grows past a few.
class DistinctAppender {
 public:
  explicit DistinctAppender(std::vector<Node*>& out) : out_(out), base_(out.size()) {}

  void Add(Node* n) {
    if (n == nullptr) return;
    const size_t count = out_.size() - base_;
    if (count < kLinear) {
      for (size_t i = base_; i < out_.size(); ++i)
        if (out_[i] == n) return;
      out_.push_back(n);
      // The 16th distinct node fills the set with all 16 appended so far; from the 17th on, the
      // set alone decides what is new.
      if (count + 1 == kLinear) seen_.insert(out_.begin() + base_, out_.end());
      return;
    }
    if (seen_.insert(n).second) out_.push_back(n);
  }

 private:
  static constexpr size_t kLinear = 16;
  std::vector<Node*>& out_;
  const size_t base_;
  NodeSet seen_;
};

template <typename T>
void GrowTo(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace

// std::hash is only promised to give equal results within one run of the program, so the value
// must not be stored or sent elsewhere.
size_t HashID(std::string_view id) { return std::hash<std::string_view>{}(id); }

std::string BucketKey(std::string_view bucket, std::string_view key) {
  std::string bk;
  bk.reserve(bucket.size() + key.size());
  bk.append(bucket);
  bk.append(key);
  return bk;
}

// id_hash is computed from the member txid, not from id, which has been moved from by then. This
// relies on txid being declared before id_hash.
Node::Node(std::string id, TxPtr t) : txid(std::move(id)), tx(std::move(t)), id_hash(HashID(txid)) {
  SizeSlots();
}

void Node::SizeSlots() {
  if (tx == nullptr) return;
  tx_inputs.resize(tx->tx_inputs_size());
  tx_inputs_ext.resize(tx->tx_inputs_ext_size());
  readonly_inputs.resize(tx->tx_inputs_ext_size());
  tx_outputs.resize(tx->tx_outputs_size());
  tx_outputs_ext.resize(tx->tx_outputs_ext_size());
  readonly_outputs.resize(tx->tx_outputs_ext_size());
}

// Touches this node only. Parents and children that still point here must be unlinked first, or
// their slots go on referring to a node that has lost its identity.
void Node::Clear() {
  txid.clear();
  tx = nullptr;
  id_hash = HashID(txid);
  readonly_outputs.clear();
  readonly_inputs.clear();
  // Clearing an empty map would still wipe its bucket array.
  if (!bucket_key_to_node.empty()) bucket_key_to_node.clear();
  if (!bucket_key_to_readonly_node.empty()) bucket_key_to_readonly_node.clear();
  tx_inputs.clear();
  tx_inputs_ext.clear();
  tx_outputs.clear();
  tx_outputs_ext.clear();
  parents_broken = false;
  pool_maps = 0;
  pool_retired = false;
  pool_clean_noted = false;
  pool_keyed = false;
}

void Node::Reset(std::string_view id, TxPtr t) {
  // Clear empties txid first, so id must not be a view into this node's own txid.
  Clear();
  txid.assign(id);
  id_hash = HashID(txid);
  tx = std::move(t);
  SizeSlots();
}

bool Node::IsReadonlyKey(int index) const {
  if (tx == nullptr || index < 0 || index >= tx->tx_inputs_ext_size()) return false;
  const auto& in = tx->tx_inputs_ext(index);
  for (const auto& out : tx->tx_outputs_ext()) {
    if (out.bucket() == in.bucket() && out.key() == in.key() && !out.value().empty()) {
      return false;
    }
  }
  return true;
}

void Node::PrepareToLink() {
  // Only readonly_inputs needs emptying, because BreakParentLinks has already nulled the other two
  // input lists.
  if (!parents_broken) return;
  std::fill(readonly_inputs.begin(), readonly_inputs.end(), nullptr);
  parents_broken = false;
}

Result<Node*> Node::UpdateInput(int index, int offset, Node* p, bool retrieve) {
  if (index < 0 || static_cast<size_t>(index) >= tx_inputs.size()) return kErrInvalidTx;
  // A parent with a transaction has a fixed number of outputs; a placeholder may still grow, up to
  // offset 1048575. Offset 3 on a fresh placeholder grows its list to 4 slots, with 0 to 2 left
  // null.
  if (offset < 0 || (p->tx != nullptr && static_cast<size_t>(offset) >= p->tx_outputs.size()) ||
      (p->tx == nullptr && offset >= kMaxPlaceholderSlots)) {
    return kErrInvalidTx;
  }
  Node* held = static_cast<size_t>(offset) < p->tx_outputs.size() ? p->tx_outputs[offset] : nullptr;
  // Even a confirmed transaction never displaces itself: it spends the output twice.
  if (held != nullptr && (!retrieve || held == this)) return kErrDoubleSpent;
  PrepareToLink();
  GrowTo(p->tx_outputs, static_cast<size_t>(offset) + 1);
  tx_inputs[index] = p;
  p->tx_outputs[offset] = this;
  // The displaced node still has p in its own input slot; the caller gets it back to deal with.
  // BreakParentLinks on it will not touch p's slot, which now names this node.
  return held;
}

Result<Node*> Node::UpdateInputExt(int index, int offset, Node* p, bool retrieve) {
  if (index < 0 || static_cast<size_t>(index) >= tx_inputs_ext.size()) return kErrInvalidTx;
  if (offset < 0 || (p->tx != nullptr && static_cast<size_t>(offset) >= p->tx_outputs_ext.size()) ||
      (p->tx == nullptr && offset >= kMaxPlaceholderSlots)) {
    return kErrInvalidTx;
  }
  const size_t o = static_cast<size_t>(offset);
  // Readers share a version, so this branch displaces nobody and reports no double spend, even
  // when an overwriter already holds the write slot.
  if (IsReadonlyKey(index)) {
    PrepareToLink();
    GrowTo(p->readonly_outputs, o + 1);
    if (p->readonly_outputs[o] == nullptr) p->readonly_outputs[o] = std::make_unique<NodeSet>();
    p->readonly_outputs[o]->insert(this);
    readonly_inputs[index] = p;
    return static_cast<Node*>(nullptr);
  }
  Node* held = o < p->tx_outputs_ext.size() ? p->tx_outputs_ext[o] : nullptr;
  if (held != nullptr && (!retrieve || held == this)) return kErrDoubleSpent;
  PrepareToLink();
  GrowTo(p->tx_outputs_ext, o + 1);
  p->tx_outputs_ext[o] = this;
  tx_inputs_ext[index] = p;
  return held;
}

void Node::BreakOutputs() {
  BreakParentLinks(/*clear_readonly=*/false);
  // Set after the call: BreakParentLinks returns early when the flag is already on, which would
  // leave this node in its parents' reader sets.
  parents_broken = true;
}

void Node::UnlinkParents() { BreakParentLinks(/*clear_readonly=*/true); }

// A parent's slot is emptied only while it still refers to this node: a confirmed
// transaction that displaced an earlier spender keeps the slot it took over.
void Node::BreakParentLinks(bool clear_readonly) {
  const int n_reads = tx != nullptr ? tx->tx_inputs_ext_size() : 0;
  for (size_t i = 0; i < tx_inputs.size(); ++i) {
    Node* p = tx_inputs[i];
    if (p == nullptr) continue;
    const int o = tx != nullptr && static_cast<int>(i) < tx->tx_inputs_size()
                      ? tx->tx_inputs(static_cast<int>(i)).ref_offset()
                      : -1;
    if (o >= 0 && static_cast<size_t>(o) < p->tx_outputs.size() && p->tx_outputs[o] == this) {
      p->tx_outputs[o] = nullptr;
    }
    tx_inputs[i] = nullptr;
  }
  std::vector<std::string> input_keys;
  input_keys.reserve(n_reads);
  for (int i = 0; i < n_reads; ++i) {
    input_keys.push_back(BucketKey(tx->tx_inputs_ext(i).bucket(), tx->tx_inputs_ext(i).key()));
  }
  for (size_t i = 0; i < tx_inputs_ext.size(); ++i) {
    Node* p = tx_inputs_ext[i];
    if (p == nullptr) continue;
    if (static_cast<int>(i) < n_reads) {
      const int o = tx->tx_inputs_ext(static_cast<int>(i)).ref_offset();
      if (o >= 0 && static_cast<size_t>(o) < p->tx_outputs_ext.size() &&
          p->tx_outputs_ext[o] == this) {
        p->tx_outputs_ext[o] = nullptr;
      }
      auto it = p->bucket_key_to_node.find(input_keys[i]);
      if (it != p->bucket_key_to_node.end() && it->second == this) p->bucket_key_to_node.erase(it);
    }
    tx_inputs_ext[i] = nullptr;
  }
  if (parents_broken) return;  // read-only parents were left before; never follow them again
  for (size_t i = 0; i < readonly_inputs.size(); ++i) {
    Node* p = readonly_inputs[i];
    if (p == nullptr) continue;
    // A slot past the read set is the extra one of an evidence transaction. With no reads, slot 0
    // holds the stone node, and offset 0 leads to the stone's first reader set, from which this
    // node is erased.
    const int o = (n_reads == 0 || static_cast<int>(i) >= n_reads)
                      ? 0
                      : tx->tx_inputs_ext(static_cast<int>(i)).ref_offset();
    if (o >= 0 && static_cast<size_t>(o) < p->readonly_outputs.size() &&
        p->readonly_outputs[o] != nullptr) {
      p->readonly_outputs[o]->erase(this);
    }
    if (p->txid.empty()) {
      // The keys of the whole read set are tried, not just that of slot i; repeats find nothing
      // left to erase. A set that becomes empty is removed with its key, so the map does not keep
      // a key whose last reader left.
      for (const auto& bk : input_keys) {
        auto it = p->bucket_key_to_readonly_node.find(bk);
        if (it == p->bucket_key_to_readonly_node.end()) continue;
        if (it->second.erase(this) > 0 && it->second.empty()) {
          p->bucket_key_to_readonly_node.erase(it);
        }
      }
    }
    if (clear_readonly) readonly_inputs[i] = nullptr;
  }
}

int Node::GetInputSum() const {
  auto filled = [](const std::vector<Node*>& v) {
    return static_cast<int>(std::count_if(v.begin(), v.end(), [](Node* n) { return n; }));
  };
  return filled(tx_inputs) + filled(tx_inputs_ext) + filled(readonly_inputs);
}

std::vector<Node*> Node::GetAllParent() const {
  std::vector<Node*> out;
  AppendAllParents(out);
  return out;
}

void Node::AppendAllParents(std::vector<Node*>& out) const {
  DistinctAppender add(out);
  for (Node* p : tx_inputs) add.Add(p);
  for (Node* p : tx_inputs_ext) add.Add(p);
  // After a break these slots may point to nodes that no longer exist.
  if (!parents_broken) {
    for (Node* p : readonly_inputs) add.Add(p);
  }
}

// Reads the slot lists only; children recorded in the two bucket-key maps alone are not returned.
std::vector<Node*> Node::GetAllChildren() const {
  std::vector<Node*> out;
  DistinctAppender add(out);
  for (Node* c : tx_outputs) add.Add(c);
  for (Node* c : tx_outputs_ext) add.Add(c);
  for (const auto& set : readonly_outputs) {
    if (set == nullptr) continue;
    for (Node* c : *set) add.Add(c);
  }
  return out;
}

// Goes up to the producer of an overwritten version and down to its readers. Example: this node
// overwrites write-set entry 0 of A, which R1 and R2 read, and R1 is confirmed; the result is
// {R2}.
NodeSet Node::GetReadonlyBrotherNodes(const NodeSet& confirmed) const {
  NodeSet out;
  if (tx == nullptr) return out;
  const int n_reads = tx->tx_inputs_ext_size();
  for (int i = 0; i < n_reads && static_cast<size_t>(i) < tx_inputs_ext.size(); ++i) {
    Node* v = tx_inputs_ext[i];
    if (v == nullptr) continue;
    const auto& in = tx->tx_inputs_ext(i);
    const NodeSet* readers = nullptr;
    if (!v->txid.empty()) {
      const int o = in.ref_offset();
      if (o >= 0 && static_cast<size_t>(o) < v->readonly_outputs.size()) {
        readers = v->readonly_outputs[o].get();
      }
    } else {
      auto it = v->bucket_key_to_readonly_node.find(BucketKey(in.bucket(), in.key()));
      if (it != v->bucket_key_to_readonly_node.end()) readers = &it->second;
    }
    if (readers == nullptr) continue;
    for (Node* r : *readers) {
      if (!confirmed.contains(r)) out.insert(r);
    }
  }
  return out;
}

// The mirror of GetReadonlyBrotherNodes, starting from readonly_inputs. A version has one write
// slot, so a read adds at most one writer.
NodeSet Node::GetWriteBrotherNodes(const NodeSet& confirmed) const {
  NodeSet out;
  if (tx == nullptr) return out;
  const int n_reads = tx->tx_inputs_ext_size();
  for (int i = 0; i < n_reads && static_cast<size_t>(i) < readonly_inputs.size(); ++i) {
    Node* v = readonly_inputs[i];
    if (v == nullptr) continue;
    const auto& in = tx->tx_inputs_ext(i);
    Node* w = nullptr;
    if (!v->txid.empty()) {
      const int o = in.ref_offset();
      if (o >= 0 && static_cast<size_t>(o) < v->tx_outputs_ext.size()) w = v->tx_outputs_ext[o];
    } else {
      auto it = v->bucket_key_to_node.find(BucketKey(in.bucket(), in.key()));
      if (it != v->bucket_key_to_node.end()) w = it->second;
    }
    if (w != nullptr && !confirmed.contains(w)) out.insert(w);
  }
  return out;
}

}  // namespace qchain::tx
