// The graph's invariant check.
#include "bcs/ledger/qledger/tx/mempool.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <exception>
#include <set>

#include "bcs/ledger/qledger/tx/errors.h"
#include "bcs/ledger/qledger/tx/mempool_internal.h"

namespace qchain::tx {

// ---- Consistency check ----

Status Mempool::CheckGraph() const {
  // The scope lasts until return, because the raw node pointers gathered from the shards are still
  // followed in every later pass.
  ReadAllScope scope(this);
  std::vector<Node *> nodes[kMapKinds];
  for (size_t i = 0; i < kShards; ++i) {
    shards_[i].mu.AssertHeld();  // the graph lock is held exclusively
    for (int kind = 0; kind < kMapKinds; ++kind) {
      // The callback cannot return a Status from the enclosing function, so it notes a bad node
      // here and the test after the walk reports it.
      const Node *misplaced = nullptr;
      shards_[i].maps[kind].ForEach([&](const Entry &e) {
        Node *n = e.node;
        // The hash stored in the entry, the hash cached in the node and a fresh hash of the id
        // must agree and select this shard. Otherwise a lookup by id would search elsewhere and
        // miss the node.
        if (e.hash != n->id_hash || n->id_hash != HashID(n->txid) || ShardIndex(n->id_hash) != i)
          misplaced = n;
        nodes[kind].push_back(n);
      });
      if (misplaced != nullptr)
        return Status::Error("node stored under another id: " + HexID(misplaced->txid));
    }
  }
  // Links may lead only to nodes in this set; the later passes test every linked pointer against
  // it before following it.
  NodeSet live;
  std::unordered_map<std::string, int> where;
  for (const auto &list : nodes) {
    for (Node *n : list) {
      // Counting by id rather than by pointer also catches two different nodes that carry the same
      // id.
      if (++where[n->txid] > 1) return Status::Error("id in two maps: " + HexID(n->txid));
      live.insert(n);
    }
  }
  // These two nodes are owned by members of their own and can be parents too, so links to them
  // must count as live. Either may be unset.
  if (empty_node_) live.insert(empty_node_.get());
  if (stone_node_) live.insert(stone_node_.get());
  auto fail = [](const std::string &what, const Node *n) {
    return Status::Error(what + ": " + HexID(n->txid));
  };
  for (const Node *n : live) {
    // Rebuilds the mark from real lookups, one bit per map at position kind. Comparing pointers
    // means that another node stored under the same key does not set the bit.
    uint8_t held = 0;
    for (MapKind kind : {kConfirmedMap, kUnconfirmedMap, kOrphanMap})
      if (Lookup(kind, KeyOf(n)) == n) held |= static_cast<uint8_t>(1u << kind);
    if (held != n->pool_maps) return fail("map marks out of step with the maps", n);
  }
  // Confirmed nodes get no check of their own inputs, but they still serve as parents here and are
  // covered by the reverse pass below.
  for (MapKind kind : {kUnconfirmedMap, kOrphanMap}) {
    for (Node *n : nodes[kind]) {
      const Transaction *tx = n->tx.get();
      if (tx == nullptr) {
        if (kind != kOrphanMap) return fail("placeholder outside orphans", n);
        if (!n->tx_inputs.empty() || !n->tx_inputs_ext.empty() || !n->readonly_inputs.empty())
          return fail("placeholder with inputs", n);
      } else {
        if (n->parents_broken) return fail("pool node with broken links", n);
        // Each written version has two slots, one for its overwriter and one for its set of
        // readers, so both vectors follow tx_outputs_ext. Two written keys mean two entries in
        // each.
        if (n->tx_outputs.size() != static_cast<size_t>(tx->tx_outputs_size()) ||
            n->tx_outputs_ext.size() != static_cast<size_t>(tx->tx_outputs_ext_size()) ||
            n->readonly_outputs.size() != static_cast<size_t>(tx->tx_outputs_ext_size()))
          return fail("output slots do not match the transaction", n);
        // Counts links, not distinct parents: a transaction with two spends of one parent and one
        // read reaches 3, and GetInputSum must give the same number.
        int links = 0;
        for (int i = 0; i < tx->tx_inputs_size(); ++i) {
          Node *p = n->tx_inputs[i];
          if (p == nullptr) return fail("unlinked input", n);
          if (!live.contains(p)) return fail("input linked to a node outside the pool", n);
          // The range test comes before the slot access so that a bad offset is reported instead
          // of read out of bounds.
          const int o = tx->tx_inputs(i).ref_offset();
          if (o < 0 || static_cast<size_t>(o) >= p->tx_outputs.size() || p->tx_outputs[o] != n)
            return fail("input not recorded by its parent", n);
          ++links;
        }
        const bool evidence = tx->tx_inputs_size() == 0 && tx->tx_inputs_ext_size() == 0;
        for (int i = 0; i < tx->tx_inputs_ext_size(); ++i) {
          const auto &in = tx->tx_inputs_ext(i);
          Node *w = n->tx_inputs_ext[i];
          Node *r = n->readonly_inputs[i];
          // Equal answers mean both pointers are null or both are set; exactly one of them must
          // hold the parent.
          if ((w == nullptr) == (r == nullptr))
            return fail("read entry linked zero or two ways", n);
          if (n->IsReadonlyKey(i) != (r != nullptr)) return fail("read entry of the wrong kind", n);
          Node *p = w != nullptr ? w : r;
          if (!live.contains(p)) return fail("read linked to a node outside the pool", n);
          if (p->txid != in.ref_txid()) return fail("read linked to the wrong version", n);
          const std::string bk = BucketKey(in.bucket(), in.key());
          // A negative offset becomes a huge size_t, so the bounds tests below reject it too.
          const size_t o = static_cast<size_t>(in.ref_offset());
          // A version has at most one overwriter, hence a single pointer per slot. The empty node
          // has no offsets to index by, so its children are found by bucket key.
          if (w != nullptr) {
            const bool ok =
                p == empty_node_.get()
                    ? (p->bucket_key_to_node.contains(bk) && p->bucket_key_to_node.at(bk) == n)
                    : (o < p->tx_outputs_ext.size() && p->tx_outputs_ext[o] == n);
            if (!ok) return fail("write not recorded by its parent", n);
          } else {
            // Many transactions may read one version, so membership in a set is tested. The set
            // pointer may be null and is checked before use.
            const bool ok = p == empty_node_.get()
                                ? (p->bucket_key_to_readonly_node.contains(bk) &&
                                   p->bucket_key_to_readonly_node.at(bk).contains(n))
                                : (o < p->readonly_outputs.size() && p->readonly_outputs[o] &&
                                   p->readonly_outputs[o]->contains(n));
            if (!ok) return fail("read not recorded by its parent", n);
          }
          ++links;
        }
        if (evidence) {
          if (n->readonly_inputs.size() != 1 || n->readonly_inputs[0] != stone_node_.get() ||
              !stone_node_->readonly_outputs[0]->contains(n))
            return fail("evidence transaction not under the stone node", n);
          ++links;
        }
        if (n->GetInputSum() != links) return fail("input count differs from the links", n);
        // Orphan status: some parent is a placeholder or an orphan.
        bool orphan = false;
        // The rule carries down a chain: if A waits for a placeholder P and B spends A, then P in
        // the orphan map makes A an orphan, and A makes B one.
        for (Node *p : n->GetAllParent())
          orphan = orphan || Lookup(kOrphanMap, KeyOf(p)) != nullptr;
        if (orphan != (kind == kOrphanMap)) return fail("orphan status does not match parents", n);
      }
    }
  }
  // Every child recorded by a parent links back, and every linked node is live.
  for (Node *p : live) {
    for (size_t k = 0; k < p->tx_outputs.size(); ++k) {
      Node *c = p->tx_outputs[k];
      if (c == nullptr) continue;
      if (!live.contains(c)) return fail("output slot holds a node outside the pool", p);
      bool back = false;
      // Parent and offset must both match, so a child that spends output 0 but sits in slot 1 is
      // caught. A child without a transaction has no inputs and fails.
      for (int i = 0; c->tx && i < c->tx->tx_inputs_size(); ++i)
        back = back ||
               (c->tx_inputs[i] == p && static_cast<size_t>(c->tx->tx_inputs(i).ref_offset()) == k);
      if (!back) return fail("spender does not link back", p);
    }
    for (size_t k = 0; k < p->tx_outputs_ext.size(); ++k) {
      Node *c = p->tx_outputs_ext[k];
      if (c == nullptr) continue;
      if (!live.contains(c)) return fail("write slot holds a node outside the pool", p);
      bool back = false;
      for (int i = 0; c->tx && i < c->tx->tx_inputs_ext_size(); ++i)
        back = back || (c->tx_inputs_ext[i] == p &&
                        static_cast<size_t>(c->tx->tx_inputs_ext(i).ref_offset()) == k);
      if (!back) return fail("overwriter does not link back", p);
    }
    // Readers are matched by parent alone, since an evidence transaction under the stone node has
    // no read entry whose offset could be compared with a slot.
    for (const auto &set : p->readonly_outputs) {
      if (!set) continue;
      for (Node *c : *set) {
        if (!live.contains(c)) return fail("reader set holds a node outside the pool", p);
        bool back = false;
        for (Node *x : c->readonly_inputs) back = back || x == p;
        if (!back) return fail("reader does not link back", p);
      }
    }
    // Only liveness is tested for the empty version; the forward pass has already matched each
    // child's entries against these maps.
    for (const auto &[bk, c] : p->bucket_key_to_node)
      if (!live.contains(c)) return fail("empty-version writer outside the pool", p);
    for (const auto &[bk, set] : p->bucket_key_to_readonly_node)
      for (Node *c : set)
        if (!live.contains(c)) return fail("empty-version reader outside the pool", p);
  }
  // The key index counts exactly the live transactions naming each key.
  KeyIndex expect, index;
  for (MapKind kind : {kUnconfirmedMap, kOrphanMap}) {
    for (const Node *n : nodes[kind]) {
      if (!n->tx) continue;
      if (!n->pool_keyed) return fail("transaction missing from the key index", n);
      // The set makes a transaction count once per key: one that reads and overwrites the same key
      // adds 1, not 2.
      std::set<std::string> keys;
      for (const auto &in : n->tx->tx_inputs_ext()) keys.insert(BucketKey(in.bucket(), in.key()));
      for (const auto &o : n->tx->tx_outputs_ext()) keys.insert(BucketKey(o.bucket(), o.key()));
      for (const auto &bk : keys) ++expect[bk];
    }
  }
  for (size_t i = 0; i < kKeyShards; ++i) {
    utils::MutexLock l(&key_shards_[i].mu);
    for (const auto &[bk, ids] : key_shards_[i].nodes) {
      // Compares addresses, because a key filed in another shard would not be found by a lookup
      // that goes through KeyShardOf.
      if (&KeyShardOf(bk) != &key_shards_[i]) return Status::Error("key in the wrong shard");
      index.emplace(bk, ids);
    }
  }
  // Map equality works both ways: it finds a missing key or wrong count, and also a leftover entry
  // with count 0, which expect never contains.
  if (expect != index) return Status::Error("key index out of step with the pool");
  return Status::OK();
}

}  // namespace qchain::tx
