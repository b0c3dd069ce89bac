// Queries of single ids and counts, the ordered walk and the conflict searches.
#include "bcs/ledger/qledger/tx/mempool.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <exception>
#include <set>

#include "bcs/ledger/qledger/tx/errors.h"
#include "bcs/ledger/qledger/tx/mempool_internal.h"

namespace qchain::tx {

// ---- Queries ----

bool Mempool::HasTx(std::string_view txid) const {
  const Key key = KeyOf(txid);
  ShardScope scope(this, ShardOf(key.hash));
  if (Lookup(kUnconfirmedMap, key) != nullptr || Lookup(kConfirmedMap, key) != nullptr) return true;
  // An orphan entry may be a placeholder for a parent that a child names, with no transaction in
  // it, so finding the id is not enough.
  const Node *o = Lookup(kOrphanMap, key);
  return o != nullptr && o->tx != nullptr;
}

// Confirmed ids are not searched, so an id can satisfy HasTx and still give null here. A
// placeholder in the orphan map gives null too, because its tx is null.
TxPtr Mempool::GetTx(std::string_view txid) const {
  const Key key = KeyOf(txid);
  ShardScope scope(this, ShardOf(key.hash));
  if (const Node *n = Lookup(kUnconfirmedMap, key); n != nullptr) return n->tx;
  if (const Node *n = Lookup(kOrphanMap, key); n != nullptr) return n->tx;
  return nullptr;
}

int64_t Mempool::GetTxCounnt() const {
  GraphReader graph(this);
  return static_cast<int64_t>(MapSize(kUnconfirmedMap) + MapSize(kOrphanMap));
}

bool Mempool::Full() const {
  GraphReader graph(this);
  // Only unconfirmed nodes count toward the limit. With tx_limit_ 3, the third one already makes
  // the pool full.
  return static_cast<int64_t>(MapSize(kUnconfirmedMap)) >= tx_limit_;
}

size_t Mempool::BucketKeyCount() const {
  size_t n = 0;
  for (size_t i = 0; i < kKeyShards; ++i) {
    utils::MutexLock l(&key_shards_[i].mu);
    n += key_shards_[i].nodes.size();
  }
  return n;
}

Mempool::Sizes Mempool::GetSizes() const {
  ReadAllScope scope(this);
  return Sizes{MapSize(kConfirmedMap), MapSize(kUnconfirmedMap), MapSize(kOrphanMap),
               BucketKeyCount()};
}

char Mempool::WhereIs(std::string_view txid) const {
  const Key key = KeyOf(txid);
  ShardScope scope(this, ShardOf(key.hash));
  if (Lookup(kConfirmedMap, key) != nullptr) return 'c';
  if (Lookup(kUnconfirmedMap, key) != nullptr) return 'u';
  if (Lookup(kOrphanMap, key) != nullptr) return 'o';
  return 0;
}

void Mempool::Debug() const {
  ReadAllScope scope(this);
  DebugLocked();
}

void Mempool::DebugLocked() const {
  if (!LogOn(LogLevel::kError)) return;
  LogFields f = {{"confirmedLen", static_cast<int64_t>(MapSize(kConfirmedMap))},
                 {"unconfirmedLen", static_cast<int64_t>(MapSize(kUnconfirmedMap))},
                 {"orphanLen", static_cast<int64_t>(MapSize(kOrphanMap))},
                 {"bucketKeyNodesLen", static_cast<int64_t>(BucketKeyCount())}};
  if (empty_node_ != nullptr) {
    f.emplace_back("len(m.emptyTxIDNode.readonlyOutputs)",
                   static_cast<int64_t>(empty_node_->readonly_outputs.size()));
    f.emplace_back("len(m.emptyTxIDNode.bucketKeyToNode)",
                   static_cast<int64_t>(empty_node_->bucket_key_to_node.size()));
    f.emplace_back("len(m.emptyTxIDNode.bucketKeyToReadonlyNode)",
                   static_cast<int64_t>(empty_node_->bucket_key_to_readonly_node.size()));
    f.emplace_back("len(m.emptyTxIDNode.txOutputsExt)",
                   static_cast<int64_t>(empty_node_->tx_outputs_ext.size()));
  }
  QC_TX_LOG(log_.get(), LogLevel::kError, "Mempool Debug", f);
}


// ---- Ordered walk ----

void Mempool::Range(const std::function<bool(const TxPtr &)> &f) {
  // Calling an empty std::function throws, so it is turned away first. An exception from the
  // callback ends the walk and is logged, not passed on to the caller.
  if (!f) return;
  OpScope scope(this);
  Status st;
  try {
    st = RangeLocked(f);
  } catch (const std::exception &e) {
    st = Status::Error(e.what());
  } catch (...) {
    st = Status::Error("unknown failure in range callback");
  }
  if (!st.ok())
    QC_TX_LOG(log_.get(), LogLevel::kError, "Mempool Range panic", {{"error", st.message()}});
}

// Hands out transactions parents first, by counting down input links from the confirmed nodes. A
// writer is also held back until the readers of the version it overwrites have gone. The callback
// runs under the lock and in the middle of loops over node sets, so it must not change the pool.
Status Mempool::RangeLocked(const std::function<bool(const TxPtr &)> &f) {
  if (LogOn(LogLevel::kDebug)) {
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool Range",
              {{"confirmed", static_cast<int64_t>(MapSize(kConfirmedMap))},
               {"unconfirmed", static_cast<int64_t>(MapSize(kUnconfirmedMap))},
               {"orphans", static_cast<int64_t>(MapSize(kOrphanMap))},
               {"bucketKeyNodes", static_cast<int64_t>(BucketKeyCount())}});
  }
  std::deque<Node *> q;
  // Given to the brother queries so that confirmed readers and writers are left out. Those start
  // in the queue and are not waited for; a writer held for one might never be released.
  NodeSet confirmed;
  confirmed.reserve(MapSize(kConfirmedMap));
  for (size_t i = 0; i < kShards; ++i) {
    shards_[i].mu.AssertHeld();  // the graph lock is held exclusively
    shards_[i].maps[kConfirmedMap].ForEach([&](const Entry &e) {
      q.push_back(e.node);
      confirmed.insert(e.node);
    });
  }
  // Per node reached: its input links not reached yet; an entry also marks its
  // read/write relations as recorded.
  std::unordered_map<Node *, int> input_sum;
  input_sum.reserve(MapSize(kUnconfirmedMap) + MapSize(kConfirmedMap));
  std::unordered_map<Node *, NodeSet> read_to_write;      // reader -> writers that follow it
  std::unordered_map<Node *, NodeSet> write_to_readonly;  // writer -> readers that precede it
  // Writer -> readers already handed out. The writer may go once this set is as large as its set
  // in write_to_readonly.
  std::unordered_map<Node *, NodeSet> write_to_ranged_read;
  // Writers whose input links were all reached but whose readers are still pending. Release tests
  // membership here, since a writer may have all its readers done while some of its input links
  // are not reached yet.
  NodeSet wait_range;

  auto ranged_reads = [&](Node *w) -> size_t {
    auto it = write_to_ranged_read.find(w);
    return it == write_to_ranged_read.end() ? 0 : it->second.size();
  };

  // Hands out n once all its input links were reached, unless readers of the
  // versions it overwrites are still pending; then releases the held writers
  // that n was the last pending reader of, cascading through an explicit stack.
  // False: the callback stopped.
  struct Frame {
    Node *node;
    // False when the node itself was held back; its writers then get no credit for it. Once
    // released it is entered again and pushes a second frame, this time with true.
    bool handed_out;
    std::vector<Node *> writers;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](Node *n) -> bool {
    bool handed_out = false;
    auto rs = write_to_readonly.find(n);
    // Example: W overwrites a version read by R1 and R2. When first entered it has 0 of 2 readers
    // and waits. R1 going out makes it 1, R2 makes it 2, and 2 < 2 is false when W is entered
    // again, so W goes out.
    if (rs != write_to_readonly.end() && ranged_reads(n) < rs->second.size()) {
      wait_range.insert(n);
    } else {
      if (n->tx != nullptr && !f(n->tx)) return false;
      // Held writers are not queued, which keeps their children back as well.
      q.push_back(n);
      wait_range.erase(n);
      handed_out = true;
    }
    auto rw = read_to_write.find(n);
    if (rw != read_to_write.end()) {
      stack.push_back(
          Frame{n, handed_out, std::vector<Node *>(rw->second.begin(), rw->second.end())});
    }
    return true;
  };
  auto process_read_and_write = [&](Node *start) -> bool {
    if (!enter(start)) return false;
    while (!stack.empty()) {
      Frame &top = stack.back();
      if (top.next == top.writers.size()) {
        stack.pop_back();
        continue;
      }
      // enter may push a frame and move the stack's storage, which would leave top dangling. So
      // the frame's values are copied and next is advanced before that call, and top is not used
      // after it.
      Node *reader = top.node;
      const bool handed_out = top.handed_out;
      Node *w = top.writers[top.next++];
      if (handed_out) write_to_ranged_read[w].insert(reader);
      auto rs = write_to_readonly.find(w);
      if (rs != write_to_readonly.end() && wait_range.contains(w) &&
          ranged_reads(w) >= rs->second.size()) {
        if (!enter(w)) {
          stack.clear();
          return false;
        }
      }
    }
    return true;
  };

  // Returns false to stop the walk; sets `err` on a broken count.
  Status err;
  auto reach = [&](Node *n) -> bool {
    if (n == nullptr) return true;
    // The first reach also records n's read/write relations; empty ones are not
    // stored.
    auto [it, fresh] = input_sum.try_emplace(n, 0);
    if (fresh) {
      // Filled slots are counted, not distinct parents, to match the loops below, which visit one
      // output slot at a time. A transaction that spends outputs 0 and 1 of one parent starts at 2
      // and is complete on the second reach.
      it->second = n->GetInputSum();
      NodeSet writers = n->GetWriteBrotherNodes(confirmed);
      if (!writers.empty()) read_to_write[n].merge(writers);
      NodeSet readers = n->GetReadonlyBrotherNodes(confirmed);
      if (!readers.empty()) write_to_readonly[n].merge(readers);
    }
    const int left = --it->second;
    if (left < 0) {
      err = kErrCircularDependence;
      return false;
    }
    if (left != 0) return true;
    return process_read_and_write(n);
  };

  while (!q.empty()) {
    Node *node = q.front();
    q.pop_front();
    // Readers come before overwriters here. A reader that is free to go is thus handed out first,
    // and the writer of that version finds it already counted in write_to_ranged_read.
    for (const auto &set : node->readonly_outputs) {
      if (set == nullptr) continue;
      for (Node *n : *set)
        if (!reach(n)) return err;
    }
    for (const auto &[bk, set] : node->bucket_key_to_readonly_node) {
      for (Node *n : set)
        if (!reach(n)) return err;
    }
    for (Node *n : node->tx_outputs)
      if (!reach(n)) return err;
    for (Node *n : node->tx_outputs_ext)
      if (!reach(n)) return err;
    for (const auto &[bk, n] : node->bucket_key_to_node)
      if (!reach(n)) return err;
  }
  // Nodes with an input link that was not reached, and writers still held, are left out without an
  // error.
  return Status::OK();
}

// ---- Conflict search ----

void Mempool::FindByUtxo(const std::string &txid, int offset, RangedSet &ranged,
                         std::vector<TxPtr> &out) {
  Node *node = nullptr;
  const Key key = KeyOf(txid);
  for (MapKind kind : {kConfirmedMap, kUnconfirmedMap, kOrphanMap}) {
    if ((node = Lookup(kind, key)) != nullptr) break;
  }
  if (node == nullptr || offset < 0 || static_cast<size_t>(offset) >= node->tx_outputs.size())
    return;
  Dfs(node->tx_outputs[offset], ranged, [&](Node *x) {
    if (x->tx != nullptr) out.push_back(x->tx);
  });
}

// A confirmed id or a bare placeholder gives an empty list. ranged must not be null here, while
// FindConflictByTx accepts null.
std::vector<TxPtr> Mempool::FindTxAndDescendants(std::string_view txid, RangedSet *ranged) {
  OpScope scope(this);
  const Key key = KeyOf(txid);
  Node *n = Lookup(kUnconfirmedMap, key);
  if (n == nullptr) n = Lookup(kOrphanMap, key);
  std::vector<TxPtr> out;
  if (n == nullptr || n->tx == nullptr) return out;
  Dfs(n, *ranged, [&](Node *x) {
    if (x->tx != nullptr) out.push_back(x->tx);
  });
  return out;
}

// Conflicts come from three places: spenders of the same outputs, writers of the versions tx only
// reads, and readers and writers of the versions tx overwrites. Descendants of a conflicting node
// are gathered with it, since they build on it. A set passed in ranged carries the ids already
// covered from one call to the next.
std::vector<TxPtr> Mempool::FindConflictByTx(const Transaction &tx, const TxidSet &txid_in_block,
                                             RangedSet *ranged) {
  OpScope scope(this);
  if (LogOn(LogLevel::kDebug))
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool FindConflictByTx",
              {{"txid", HexID(tx.txid())}});
  RangedSet local;
  RangedSet &seen = ranged != nullptr ? *ranged : local;
  std::vector<TxPtr> out;
  auto collect = [&](Node *from) {
    Dfs(from, seen, [&](Node *x) {
      if (x->tx != nullptr) out.push_back(x->tx);
    });
  };
  const bool in_pool = Lookup(kUnconfirmedMap, tx.txid()) != nullptr;
  // Only the unconfirmed map counts as in the pool here. Marking tx's own id as seen keeps tx from
  // being reported as its own conflict.
  if (in_pool) seen.insert(tx.txid());
  for (const auto &in : tx.tx_inputs()) FindByUtxo(in.ref_txid(), in.ref_offset(), seen, out);

  // Versions the transaction uses: (ref txid, ref offset) -> bucket keys. A key
  // counts as written whenever the write set names it. Never-written keys share
  // the empty ref txid and usually one offset, so every bucket key is kept, not
  // only the last.
  std::map<std::string, std::map<int, std::vector<std::string>>> readonly_kv, write_kv;
  {
    std::unordered_set<std::string> out_keys;
    for (const auto &o : tx.tx_outputs_ext()) out_keys.insert(BucketKey(o.bucket(), o.key()));
    for (const auto &in : tx.tx_inputs_ext()) {
      std::string bk = BucketKey(in.bucket(), in.key());
      auto &table = out_keys.contains(bk) ? write_kv : readonly_kv;
      auto &keys = table[in.ref_txid()][in.ref_offset()];
      if (!in.ref_txid().empty()) keys.clear();  // one version, one key
      keys.push_back(std::move(bk));
    }
  }
  auto find_ref = [&](const std::string &ref) -> Node * {
    AssertExclusive();
    const Key key = KeyOf(ref);
    if (Node *n = Lookup(kUnconfirmedMap, key); n != nullptr) return n;
    return Lookup(kConfirmedMap, key);
  };
  // ref_node must not be null. Offsets cannot tell never-written keys apart, so with an empty ref
  // the bucket key finds the writer.
  auto writer_of = [](Node *ref_node, const std::string &ref, int offset,
                      const std::string &bk) -> Node * {
    if (!ref.empty()) {
      if (offset < 0 || static_cast<size_t>(offset) >= ref_node->tx_outputs_ext.size())
        return nullptr;
      return ref_node->tx_outputs_ext[offset];
    }
    auto it = ref_node->bucket_key_to_node.find(bk);
    return it == ref_node->bucket_key_to_node.end() ? nullptr : it->second;
  };

  // A reader and a later writer of one version can share the pool, where RangeLocked puts the
  // reader first. So a writer of a version tx only reads is a conflict only when tx is not yet
  // among the unconfirmed.
  if (!in_pool) {
    for (const auto &[ref, by_offset] : readonly_kv) {
      Node *ref_node = find_ref(ref);
      if (ref_node == nullptr) continue;
      for (const auto &[offset, keys] : by_offset) {
        for (const auto &bk : keys) {
          Node *wn = writer_of(ref_node, ref, offset, bk);
          if (wn != nullptr && !seen.contains(wn->txid)) collect(wn);
        }
      }
    }
  }
  for (const auto &[ref, by_offset] : write_kv) {
    Node *ref_node = find_ref(ref);
    if (ref_node == nullptr) continue;
    for (const auto &[offset, keys] : by_offset) {
      for (const auto &bk : keys) {
        const NodeSet *readers = nullptr;
        if (!ref.empty()) {
          if (offset >= 0 && static_cast<size_t>(offset) < ref_node->readonly_outputs.size())
            readers = ref_node->readonly_outputs[offset].get();
        } else if (auto it = ref_node->bucket_key_to_readonly_node.find(bk);
                   it != ref_node->bucket_key_to_readonly_node.end()) {
          readers = &it->second;
        }
        if (readers != nullptr) {
          // A copy, so the loop does not depend on the set staying unchanged while collect runs.
          const std::vector<Node *> snapshot(readers->begin(), readers->end());
          for (Node *r : snapshot) {
            // Readers in the same block are spared. seen is tested again per reader because an
            // earlier collect may have covered this one.
            if (!txid_in_block.contains(r->txid) && !seen.contains(r->txid)) collect(r);
          }
        }
        Node *wn = writer_of(ref_node, ref, offset, bk);
        if (wn != nullptr && wn->txid != tx.txid() && !seen.contains(wn->txid)) collect(wn);
      }
    }
  }
  return out;
}

}  // namespace qchain::tx
