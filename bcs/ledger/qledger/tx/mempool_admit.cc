// Admission: a transaction linked into the graph under the shared lock, or under the
// exclusive one when it needs more than its own shards.
#include "bcs/ledger/qledger/tx/mempool.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <exception>
#include <set>

#include "bcs/ledger/qledger/tx/errors.h"
#include "bcs/ledger/qledger/tx/mempool_internal.h"

namespace qchain::tx {

namespace {
// The node a shared admission builds before it takes its locks, so that no
// allocation for it runs while other admissions wait for those locks; kept,
// cleared, for the thread's next admission when the pool took none.
thread_local std::unique_ptr<Node> admission_node;
}  // namespace

// What one admission changed besides the admitted node's own slots, so that a
// failure part-way can be undone.
struct Mempool::AdmitJournal {
  std::vector<Node *> created;  // ledger parents and placeholders made for this admission
  struct Grown {
    Node *node;
    size_t outputs, outputs_ext, readonly_outputs;
  };
  std::vector<Grown> grown;        // existing placeholders before their lists grew
  bool empty_node_stored = false;  // the empty-version node was put back into `confirmed`

  void Touch(Node *p) {
    if (p->tx != nullptr) return;
    for (const auto &g : grown)
      if (g.node == p) return;
    grown.push_back(
        {p, p->tx_outputs.size(), p->tx_outputs_ext.size(), p->readonly_outputs.size()});
  }
};


// ---- Admission ----

Status Mempool::PutTx(TxPtr tx) {
  if (tx == nullptr) return kErrNilTx;
  bool logged = false;
  if (auto done = PutTxShared(tx, &logged); done.has_value()) return *std::move(done);
  OpScope scope(this);
  if (static_cast<int64_t>(MapSize(kUnconfirmedMap)) >= tx_limit_) return kErrMempoolFull;
  const std::string &id = tx->txid();
  if (!logged && LogOn(LogLevel::kDebug))
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool PutTx", {{"txid", HexID(id)}});
  const Key key = KeyOf(id);
  const char *where = nullptr;
  if (Lookup(kConfirmedMap, key) != nullptr) {
    where = "tx already in mempool confirmd";
  } else if (Lookup(kUnconfirmedMap, key) != nullptr) {
    where = "tx already in mempool unconfirmd";
  } else if (const Node *o = Lookup(kOrphanMap, key); o != nullptr && o->tx != nullptr) {
    where = "tx already in mempool orphans";
  }
  if (where != nullptr) {
    QC_TX_LOG(log_.get(), LogLevel::kWarn, where, {{"txid:", HexID(id)}});
    return kErrTxExist;
  }
  return PutTxLocked(tx, /*retrieve=*/false);
}

std::optional<Status> Mempool::PutTxShared(const TxPtr &tx, bool *logged) {
  const std::string &id = tx->txid();
  if (id.empty() || id == kStoneNodeID) return std::nullopt;
  if (writers_waiting_.load(std::memory_order_acquire) != 0) return std::nullopt;
  // The shards of the id, of every id it refers to, and of the root it may link
  // to.
  const bool evidence = tx->tx_inputs_size() == 0 && tx->tx_inputs_ext_size() == 0;
  bool empty_ref = false;
  // Built here, outside the locks; cleared after them when the pool kept a
  // spare node instead, or had no use for it.
  std::unique_ptr<Node> &built = admission_node;
  if (built == nullptr) {
    built = std::make_unique<Node>(id, tx);
  } else {
    built->Reset(id, tx);
  }
  struct ClearBuilt {
    std::unique_ptr<Node> &n;
    ~ClearBuilt() {
      if (n != nullptr) n->Clear();
    }
  } clear_built{built};
  // Kept per thread: the scope below holds on to it until the admission ends.
  thread_local std::vector<uint32_t> shards;
  ClearList(shards);
  shards.reserve(1 + tx->tx_inputs_size() + tx->tx_inputs_ext_size() + evidence);
  // The hashes of the id and of the ids it refers to, whose slots are loaded
  // once the shards are locked.
  thread_local std::vector<size_t> hashes;
  ClearList(hashes);
  auto add = [&](std::string_view ref) {
    hashes.push_back(HashID(ref));
    shards.push_back(static_cast<uint32_t>(ShardIndex(hashes.back())));
  };
  const Key key = KeyOf(built.get());
  hashes.push_back(key.hash);
  shards.push_back(static_cast<uint32_t>(ShardIndex(key.hash)));
  for (const auto &in : tx->tx_inputs()) add(in.ref_txid());
  for (const auto &in : tx->tx_inputs_ext()) {
    empty_ref = empty_ref || in.ref_txid().empty();
    add(in.ref_txid());
  }
  if (evidence) add(kStoneNodeID);
  std::sort(shards.begin(), shards.end());
  shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
  AdmitScope scope(this, shards);
  // The lookups below and the parents' read these lines one after another:
  // start loading them all now.
  for (size_t h : hashes) PrefetchSlots(h);
  // A unit of allowance for the unconfirmed transaction this may add, given
  // back unless it adds one; none left means the pool is near its limit, where
  // the exclusive path decides.
  if (!TakeAllowance()) return std::nullopt;
  GraphLock::Tally &tally = graph_.Mine();
  const int64_t unconfirmed_before = tally.counts[kUnconfirmedMap].load(std::memory_order_relaxed);
  struct Settle {
    GraphLock::Tally &t;
    int64_t before;
    ~Settle() {
      // Only this admission changes its stripe's count meanwhile, by at most
      // the one transaction it admits.
      const int64_t added = t.counts[kUnconfirmedMap].load(std::memory_order_relaxed) - before;
      t.Add(t.allowance, 1 - std::clamp<int64_t>(added, 0, 1));
    }
  } settle{tally, unconfirmed_before};
  if ((empty_ref && empty_node_ == nullptr) || (evidence && stone_node_ == nullptr))
    return std::nullopt;  // the exclusive path makes the root
  // Filling a placeholder may move its orphan descendants, in any shard.
  if (const Node *o = Lookup(kOrphanMap, key); o != nullptr && o->tx == nullptr)
    return std::nullopt;
  if (LogOn(LogLevel::kDebug)) {
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool PutTx", {{"txid", HexID(id)}});
    *logged = true;
  }
  const char *where = nullptr;
  if (Lookup(kConfirmedMap, key) != nullptr) {
    where = "tx already in mempool confirmd";
  } else if (Lookup(kUnconfirmedMap, key) != nullptr) {
    where = "tx already in mempool unconfirmd";
  } else if (Lookup(kOrphanMap, key) != nullptr) {
    where = "tx already in mempool orphans";
  }
  if (where != nullptr) {
    QC_TX_LOG(log_.get(), LogLevel::kWarn, where, {{"txid:", HexID(id)}});
    return Status(kErrTxExist);
  }
  Status st = PutTxLocked(tx, /*retrieve=*/false, &built);
  if (st.Is(kErrNeedsExclusive)) return std::nullopt;  // undone; the exclusive path retries
  return st;
}

Status Mempool::PutTxLocked(const TxPtr &tx, bool retrieve, std::unique_ptr<Node> *built) {
  const std::string &id = tx->txid();
  // The two roots are kept under these ids; a transaction under one would share
  // its entry.
  if (id.empty() || id == kStoneNodeID) return kErrInvalidTx;
  Node *node = nullptr;
  bool filled_placeholder = false;
  const Key key = built != nullptr && *built != nullptr ? KeyOf(built->get()) : KeyOf(id);
  if (Node *o = Lookup(kOrphanMap, key); o != nullptr) {
    node = o;
    if (node->tx == nullptr) {
      node->tx = tx;
      node->readonly_inputs.assign(tx->tx_inputs_ext_size(), nullptr);
      node->tx_inputs_ext.assign(tx->tx_inputs_ext_size(), nullptr);
      node->tx_inputs.assign(tx->tx_inputs_size(), nullptr);
      filled_placeholder = true;
    }
  } else {
    node = NewOwnedNode(id, tx, built);
  }
  if (tx->tx_inputs_size() == 0 && tx->tx_inputs_ext_size() == 0) ProcessEvidenceNode(node);

  AdmitJournal journal;
  bool is_orphan = false;
  auto utxo = ProcessTxInputs(node, retrieve, journal);
  Status failed = utxo.status();
  if (failed.ok()) {
    auto ext = ProcessTxInputsExt(node, retrieve, journal);
    failed = ext.status();
    if (failed.ok()) is_orphan = *utxo || *ext;
  }
  if (!failed.ok()) {
    UndoAdmission(node, filled_placeholder, journal);
    return failed;
  }

  if (is_orphan) {
    Store(kOrphanMap, node);
  } else {
    Store(kUnconfirmedMap, node);
    EraseIf(kOrphanMap, node);
  }
  ProcessNodeOutputs(node, is_orphan);
  // A corrupt graph can make pruning remove the node itself; index only what
  // stays.
  if (InAnyMap(node)) PutBucketKey(node);
  return Status::OK();
}

void Mempool::UndoAdmission(Node *node, bool filled_placeholder, AdmitJournal &j) {
  NoteConfirmedParents(node);
  node->UnlinkParents();
  for (Node *p : j.created) {
    for (MapKind kind : {kConfirmedMap, kOrphanMap}) EraseIf(kind, p);
  }
  for (const auto &g : j.grown) {
    // Only this admission used the slots beyond the old lengths, and they are
    // empty now.
    if (g.node->tx != nullptr) continue;
    g.node->tx_outputs.resize(g.outputs);
    g.node->tx_outputs_ext.resize(g.outputs_ext);
    g.node->readonly_outputs.resize(g.readonly_outputs);
  }
  if (j.empty_node_stored && empty_node_ != nullptr) EraseIf(kConfirmedMap, empty_node_.get());
  if (filled_placeholder) {
    node->tx = nullptr;
    node->tx_inputs.clear();
    node->tx_inputs_ext.clear();
    node->readonly_inputs.clear();
  } else {
    EraseIf(kUnconfirmedMap, node);
  }
}

Node *Mempool::FindParent(const std::string &ref, bool *orphan) {
  *orphan = false;
  const Key key = KeyOf(ref);
  if (Node *n = Lookup(kConfirmedMap, key); n != nullptr) return n;
  if (Node *n = Lookup(kUnconfirmedMap, key); n != nullptr) return n;
  if (Node *n = Lookup(kOrphanMap, key); n != nullptr) {
    *orphan = true;
    return n;
  }
  return nullptr;
}

Result<bool> Mempool::LinkInput(Node *node, bool ext, int index, int offset, const std::string &ref,
                                bool retrieve, AdmitJournal &j) {
  auto link = [&](Node *parent) {
    return ext ? node->UpdateInputExt(index, offset, parent, retrieve)
               : node->UpdateInput(index, offset, parent, retrieve);
  };
  bool parent_orphan = false;
  if (Node *parent = FindParent(ref, &parent_orphan); parent != nullptr) {
    j.Touch(parent);
    auto held = link(parent);
    if (!held.ok()) return held.status();
    if (*held != nullptr) {
      [&] {
        AssertExclusive();  // only a confirmation displaces a holder
        DeleteTx((*held)->txid);
      }();
    }
    return parent_orphan;
  }
  TxPtr db_tx;
  if (ledger_ != nullptr) {
    auto r = ledger_->QueryTransaction(ref);
    if (r.ok()) db_tx = *r;  // a lookup failure counts as not found
  }
  // A ledger record under another id would be stored in a shard a shared
  // admission does not hold: the exclusive path takes it.
  if (db_tx != nullptr && db_tx->txid() != ref && !exclusive_.load(std::memory_order_relaxed))
    return kErrNeedsExclusive;
  // A confirmed parent from the ledger, or else a placeholder that makes the
  // node an orphan.
  Node *p = db_tx != nullptr ? NewOwnedNode(db_tx->txid(), db_tx) : NewOwnedNode(ref, nullptr);
  auto held = link(p);
  if (!held.ok()) return held.status();
  Store(db_tx != nullptr ? kConfirmedMap : kOrphanMap, p);
  j.created.push_back(p);
  return db_tx == nullptr;
}

Result<bool> Mempool::ProcessTxInputs(Node *node, bool retrieve, AdmitJournal &j) {
  bool is_orphan = false;
  const Transaction &tx = *node->tx;
  for (int i = 0; i < tx.tx_inputs_size(); ++i) {
    const std::string &ref = tx.tx_inputs(i).ref_txid();
    // A node never links to itself, and the roots' ids are no transactions to
    // spend.
    if (ref == node->txid || ref.empty() || ref == kStoneNodeID) return kErrInvalidTx;
    QC_ASSIGN_OR_RETURN(bool orphan,
                        LinkInput(node, false, i, tx.tx_inputs(i).ref_offset(), ref, retrieve, j));
    is_orphan = is_orphan || orphan;
  }
  return is_orphan;
}

Result<bool> Mempool::ProcessTxInputsExt(Node *node, bool retrieve, AdmitJournal &j) {
  bool is_orphan = false;
  const Transaction &tx = *node->tx;
  for (int i = 0; i < tx.tx_inputs_ext_size(); ++i) {
    const std::string &ref = tx.tx_inputs_ext(i).ref_txid();
    if (ref.empty()) {
      QC_RETURN_IF_ERROR(ProcessEmptyRefTxID(node, i, j));
      continue;
    }
    if (ref == node->txid || ref == kStoneNodeID) return kErrInvalidTx;
    QC_ASSIGN_OR_RETURN(
        bool orphan, LinkInput(node, true, i, tx.tx_inputs_ext(i).ref_offset(), ref, retrieve, j));
    is_orphan = is_orphan || orphan;
  }
  return is_orphan;
}

Status Mempool::ProcessEmptyRefTxID(Node *node, int index, AdmitJournal &j) {
  const auto &in = node->tx->tx_inputs_ext(index);
  std::string bk = BucketKey(in.bucket(), in.key());
  if (empty_node_ == nullptr) {
    [&] {
      AssertExclusive();  // a shared admission needs the node made before
      empty_node_ = std::make_unique<Node>(std::string(), nullptr);
      const int offset = in.ref_offset();
      // The slots hold nothing; their count is bounded so a bogus offset
      // allocates nothing.
      if (offset >= 0 && offset < 1024) empty_node_->readonly_outputs.resize(offset + 1);
    }();
  }
  Node *empty = empty_node_.get();
  if (Lookup(kConfirmedMap, KeyOf(empty)) != empty) j.empty_node_stored = true;
  Store(kConfirmedMap, empty);
  node->PrepareToLink();
  if (node->IsReadonlyKey(index)) {
    node->readonly_inputs[index] = empty;
    empty->bucket_key_to_readonly_node[bk].insert(node);
    return Status::OK();
  }
  if (empty->bucket_key_to_node.contains(bk)) {
    return Status::Error(std::string(kErrBucketKeyInvalid.text) + in.bucket() + "_" + in.key());
  }
  empty->bucket_key_to_node.emplace(std::move(bk), node);
  node->tx_inputs_ext[index] = empty;
  return Status::OK();
}

void Mempool::ProcessEvidenceNode(Node *node) {
  if (stone_node_ == nullptr) {
    [&] {
      AssertExclusive();  // a shared admission needs the node made before
      stone_node_ = std::make_unique<Node>(std::string(kStoneNodeID), nullptr);
      stone_node_->readonly_outputs.push_back(std::make_unique<NodeSet>());
    }();
  }
  Node *stone = stone_node_.get();
  Store(kConfirmedMap, stone);
  if (stone->readonly_outputs.empty()) stone->readonly_outputs.push_back(nullptr);
  if (stone->readonly_outputs[0] == nullptr)
    stone->readonly_outputs[0] = std::make_unique<NodeSet>();
  stone->readonly_outputs[0]->insert(node);
  node->PrepareToLink();
  node->readonly_inputs.push_back(stone);
  Store(kUnconfirmedMap, node);
}

void Mempool::ProcessNodeOutputs(Node *node, bool is_orphan) {
  PruneSlice(node->tx_outputs, node->tx->tx_outputs_size());
  PruneSlice(node->tx_outputs_ext, node->tx->tx_outputs_ext_size());
  PruneReadonlyOutputs(node);
  if (!is_orphan) CheckAndMoveOrphan(node);
}

void Mempool::PruneSlice(std::vector<Node *> &slots, size_t max_len) {
  if (slots.size() > max_len) {
    std::vector<std::string> doomed;
    for (size_t k = max_len; k < slots.size(); ++k)
      if (slots[k] != nullptr) doomed.push_back(slots[k]->txid);
    if (!doomed.empty()) {
      [&] {
        AssertExclusive();  // a new node has no children to prune
        for (const auto &id : doomed) DeleteTx(id);
      }();
    }
  }
  slots.resize(max_len);
}

void Mempool::PruneReadonlyOutputs(Node *node) {
  const size_t max_len = node->tx->tx_outputs_ext_size();
  auto &slots = node->readonly_outputs;
  if (slots.size() > max_len) {
    std::vector<std::string> doomed;
    for (size_t k = max_len; k < slots.size(); ++k) {
      if (slots[k] == nullptr) continue;
      for (Node *r : *slots[k]) doomed.push_back(r->txid);
    }
    if (!doomed.empty()) {
      [&] {
        AssertExclusive();  // a new node has no children to prune
        for (const auto &id : doomed) DeleteTx(id);
      }();
    }
  }
  slots.resize(max_len);
}

}  // namespace qchain::tx
