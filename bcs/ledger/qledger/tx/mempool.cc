#include "bcs/ledger/qledger/tx/mempool.h"

#include <algorithm>
#include <deque>
#include <exception>

#include "bcs/ledger/qledger/tx/errors.h"
#include "lib/utils/hex.h"

namespace qchain::tx {

std::string HexID(std::string_view raw) { return utils::HexEncode(raw); }

void LogTo(logs::Logger* log, LogLevel level, const logs::Msg& msg, const LogFields& fields) {
  if (!LogEnabled(log, level)) return;
  logvane::ValueList kv;
  kv.reserve(fields.size() * 2);
  for (const auto& [k, v] : fields) {
    kv.emplace_back(k);
    kv.push_back(v);
  }
  log->Write(level, msg, std::move(kv));
}

namespace {

// Bits of Node::pool_maps.
constexpr uint8_t kConfirmedBit = 1;
constexpr uint8_t kUnconfirmedBit = 2;
constexpr uint8_t kOrphanBit = 4;
// Entries of the lists of retired nodes and of the confirmation queue kept allocated
// between operations.
constexpr size_t kKeptListCapacity = 1 << 16;
// Freed nodes kept for reuse, and the longest slot list a kept node may hold on to.
constexpr size_t kMaxSpareNodes = 1 << 15;
constexpr size_t kMaxSpareSlots = 64;
// Nodes kept for the next cleaning of confirmed nodes; beyond this many, it scans them all.
constexpr size_t kMaxCleanIds = 1 << 16;

template <typename T>
void ClearList(std::vector<T>& v) {
  if (v.capacity() > kKeptListCapacity) {
    std::vector<T>().swap(v);
  } else {
    v.clear();
  }
}

// Depth-first post-order walk over the children of `root` (UTXO spenders, overwriters,
// read-only readers), visiting each node after all its descendants. An explicit stack
// replaces recursion; children are taken before any visit so removals made by a visit do
// not disturb the walk. A node met again while it is on the current path (only possible
// in a corrupt, cyclic graph) is skipped instead of looping.
template <typename Visit>
void Dfs(Node* root, RangedSet& ranged, Visit&& visit) {
  if (root == nullptr || ranged.contains(root->txid)) return;
  struct Frame {
    Node* node;
    std::vector<Node*> children;
    size_t next = 0;
  };
  auto children_of = [](Node* n) {
    std::vector<Node*> c;
    for (Node* x : n->tx_outputs)
      if (x) c.push_back(x);
    for (Node* x : n->tx_outputs_ext)
      if (x) c.push_back(x);
    for (const auto& set : n->readonly_outputs) {
      if (set == nullptr) continue;
      for (Node* x : *set) c.push_back(x);
    }
    return c;
  };
  NodeSet on_path;
  std::vector<Frame> stack;
  stack.push_back(Frame{root, children_of(root)});
  on_path.insert(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      Node* c = top.children[top.next++];
      if (ranged.contains(c->txid) || on_path.contains(c)) continue;
      on_path.insert(c);
      stack.push_back(Frame{c, children_of(c)});  // `top` is not used past this point
      continue;
    }
    Node* n = top.node;
    stack.pop_back();
    on_path.erase(n);
    ranged.insert(n->txid);
    visit(n);
  }
}

}  // namespace

// Holds the pool's lock for one public operation and frees, at its end, the nodes that
// left the pool during it.
class QC_SCOPED_CAPABILITY Mempool::OpScope {
 public:
  explicit OpScope(Mempool* p) QC_ACQUIRE(p->m_) : pool_(p) { pool_->m_.Lock(); }
  // The analysis cannot tie pool_ to the constructor's argument, hence no check here.
  ~OpScope() QC_RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    pool_->Reap();
    pool_->m_.Unlock();
  }
  OpScope(const OpScope&) = delete;
  OpScope& operator=(const OpScope&) = delete;

 private:
  Mempool* const pool_;
};

// What one admission changed besides the admitted node's own slots, so that a failure
// part-way can be undone.
struct Mempool::AdmitJournal {
  std::vector<Node*> created;  // ledger parents and placeholders made for this admission
  struct Grown {
    Node* node;
    size_t outputs, outputs_ext, readonly_outputs;
  };
  std::vector<Grown> grown;        // existing placeholders before their lists grew
  bool empty_node_stored = false;  // the empty-version node was put back into `confirmed`

  void Touch(Node* p) {
    if (p->tx != nullptr) return;
    for (const auto& g : grown)
      if (g.node == p) return;
    grown.push_back(
        {p, p->tx_outputs.size(), p->tx_outputs_ext.size(), p->readonly_outputs.size()});
  }
};

Mempool::Mempool(LedgerReader* ledger, int64_t tx_limit, std::shared_ptr<logs::Logger> log)
    : ledger_(ledger),
      tx_limit_(tx_limit < 1 ? kDefaultMempoolTxLimit : tx_limit),
      log_(std::move(log)) {
  confirmed_.reserve(2500);
  unconfirmed_.reserve(5000);
  orphans_.reserve(1000);
  bucket_key_nodes_.reserve(5000);
}

Mempool::~Mempool() {
  utils::MutexLock lock(&m_);
  NodeSet all(retired_.begin(), retired_.end());
  all.insert(clean_list_.begin(), clean_list_.end());
  for (auto* map : {&confirmed_, &unconfirmed_, &orphans_})
    for (auto& [id, n] : *map) all.insert(n);
  all.erase(empty_node_.get());
  all.erase(stone_node_.get());
  // Nodes do not own each other, so freeing them is flat whatever the chain lengths.
  for (Node* n : all) delete n;
}

Node* Mempool::NewOwnedNode(const std::string& txid, TxPtr tx) {
  Node* n = nullptr;
  if (spare_.empty()) {
    n = new Node(txid, std::move(tx));
  } else {
    n = spare_.back().release();
    spare_.pop_back();
    n->Reset(txid, std::move(tx));
  }
  Retire(n);  // freed at the end of the operation unless a map takes it
  return n;
}

void Mempool::FreeNode(Node* n) {
  const size_t widest = std::max({n->tx_inputs.capacity(), n->tx_inputs_ext.capacity(),
                                  n->readonly_inputs.capacity(), n->tx_outputs.capacity(),
                                  n->tx_outputs_ext.capacity(), n->readonly_outputs.capacity()});
  if (spare_.size() >= kMaxSpareNodes || widest > kMaxSpareSlots) {
    delete n;
    return;
  }
  n->Clear();
  spare_.emplace_back(n);
}

uint8_t Mempool::MapBit(const NodeMap& map) const {
  if (&map == &confirmed_) return kConfirmedBit;
  return &map == &unconfirmed_ ? kUnconfirmedBit : kOrphanBit;
}

void Mempool::Retire(Node* n) {
  if (n->pool_retired) return;
  n->pool_retired = true;
  retired_.push_back(n);
}

// A map keys each node by its own txid, so its bit in pool_maps tells, without a lookup,
// whether the map holds it.
void Mempool::Store(NodeMap& map, Node* n) {
  const uint8_t bit = MapBit(map);
  auto [it, inserted] = map.try_emplace(n->txid, n);
  if (!inserted && it->second != n) {
    it->second->pool_maps &= ~bit;
    Retire(it->second);
    it->second = n;
  }
  n->pool_maps |= bit;
  if (bit == kConfirmedBit) NoteClean(n);
}

void Mempool::NoteClean(Node* n) {
  if (n->pool_clean_noted) return;
  n->pool_clean_noted = true;
  clean_list_.push_back(n);
}

void Mempool::DropCleanList() {
  for (Node* n : clean_list_) {
    n->pool_clean_noted = false;
    if (!n->pool_retired && !InAnyMap(n) && n != empty_node_.get() && n != stone_node_.get())
      FreeNode(n);
  }
  ClearList(clean_list_);
}

void Mempool::NoteConfirmedParents(const Node* n) {
  std::vector<Node*>& parents = parents_scratch_;
  parents.clear();
  n->AppendAllParents(parents);
  for (Node* p : parents)
    if ((p->pool_maps & kConfirmedBit) != 0) NoteClean(p);
  ClearList(parents);
}

void Mempool::EraseIf(NodeMap& map, Node* n) {
  const uint8_t bit = MapBit(map);
  if ((n->pool_maps & bit) == 0) return;
  n->pool_maps &= ~bit;
  Retire(n);
  map.erase(n->txid);
}

void Mempool::StoreConfirmed(Node* n) {
  if ((n->pool_maps & (kConfirmedBit | kUnconfirmedBit)) == kUnconfirmedBit) {
    // Moves the map entry itself: no allocation and no copy of the id.
    auto entry = unconfirmed_.extract(n->txid);
    n->pool_maps &= ~kUnconfirmedBit;  // n stays held; leaving confirmed_ later retires it
    auto placed = confirmed_.insert(std::move(entry));
    if (!placed.inserted) {
      Node* old = placed.position->second;
      old->pool_maps &= ~kConfirmedBit;
      Retire(old);
      placed.position->second = n;
    }
    n->pool_maps |= kConfirmedBit;
    NoteClean(n);
  } else {
    Store(confirmed_, n);
    EraseIf(unconfirmed_, n);
  }
  EraseIf(orphans_, n);
}

bool Mempool::HasID(const NodeMap& map, const Node* n) const {
  return (n->pool_maps & MapBit(map)) != 0 || map.contains(n->txid);
}

void Mempool::Reap() {
  if (clean_list_.size() > kMaxCleanIds) {
    // Too many waiting: the next cleaning scans the confirmed map instead.
    clean_all_ = true;
    DropCleanList();  // the retired ones among them are freed below
  }
  if (retired_.empty()) return;
  for (Node* n : retired_) {
    n->pool_retired = false;
    if (n == empty_node_.get() || n == stone_node_.get() || InAnyMap(n) || n->pool_clean_noted)
      continue;
    FreeNode(n);
  }
  ClearList(retired_);
}

// ---- Queries ----

bool Mempool::HasTx(std::string_view txid) const {
  utils::MutexLock lock(&m_);
  const std::string id(txid);
  if (unconfirmed_.contains(id) || confirmed_.contains(id)) return true;
  auto it = orphans_.find(id);
  return it != orphans_.end() && it->second->tx != nullptr;
}

TxPtr Mempool::GetTx(std::string_view txid) const {
  utils::MutexLock lock(&m_);
  const std::string id(txid);
  if (auto it = unconfirmed_.find(id); it != unconfirmed_.end()) return it->second->tx;
  if (auto it = orphans_.find(id); it != orphans_.end()) return it->second->tx;
  return nullptr;
}

int64_t Mempool::GetTxCounnt() const {
  utils::MutexLock lock(&m_);
  return static_cast<int64_t>(unconfirmed_.size() + orphans_.size());
}

bool Mempool::Full() const {
  utils::MutexLock lock(&m_);
  return static_cast<int64_t>(unconfirmed_.size()) >= tx_limit_;
}

Mempool::Sizes Mempool::GetSizes() const {
  utils::MutexLock lock(&m_);
  return Sizes{confirmed_.size(), unconfirmed_.size(), orphans_.size(), bucket_key_nodes_.size()};
}

char Mempool::WhereIs(std::string_view txid) const {
  utils::MutexLock lock(&m_);
  const std::string id(txid);
  if (confirmed_.contains(id)) return 'c';
  if (unconfirmed_.contains(id)) return 'u';
  if (orphans_.contains(id)) return 'o';
  return 0;
}

void Mempool::Debug() const {
  utils::MutexLock lock(&m_);
  DebugLocked();
}

void Mempool::DebugLocked() const {
  if (!LogOn(LogLevel::kError)) return;
  LogFields f = {{"confirmedLen", static_cast<int64_t>(confirmed_.size())},
                 {"unconfirmedLen", static_cast<int64_t>(unconfirmed_.size())},
                 {"orphanLen", static_cast<int64_t>(orphans_.size())},
                 {"bucketKeyNodesLen", static_cast<int64_t>(bucket_key_nodes_.size())}};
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

// ---- Admission ----

Status Mempool::PutTx(TxPtr tx) {
  if (tx == nullptr) return kErrNilTx;
  OpScope scope(this);
  if (static_cast<int64_t>(unconfirmed_.size()) >= tx_limit_) return kErrMempoolFull;
  const std::string& id = tx->txid();
  if (LogOn(LogLevel::kDebug))
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool PutTx", {{"txid", HexID(id)}});
  const char* where = nullptr;
  if (confirmed_.contains(id)) {
    where = "tx already in mempool confirmd";
  } else if (unconfirmed_.contains(id)) {
    where = "tx already in mempool unconfirmd";
  } else if (auto it = orphans_.find(id); it != orphans_.end() && it->second->tx != nullptr) {
    where = "tx already in mempool orphans";
  }
  if (where != nullptr) {
    QC_TX_LOG(log_.get(), LogLevel::kWarn, where, {{"txid:", HexID(id)}});
    return kErrTxExist;
  }
  return PutTxLocked(tx, /*retrieve=*/false);
}

Status Mempool::PutTxLocked(const TxPtr& tx, bool retrieve) {
  const std::string& id = tx->txid();
  // The two roots are kept under these ids; a transaction under one would share its entry.
  if (id.empty() || id == kStoneNodeID) return kErrInvalidTx;
  Node* node = nullptr;
  bool filled_placeholder = false;
  if (auto it = orphans_.find(id); it != orphans_.end()) {
    node = it->second;
    if (node->tx == nullptr) {
      node->tx = tx;
      node->readonly_inputs.assign(tx->tx_inputs_ext_size(), nullptr);
      node->tx_inputs_ext.assign(tx->tx_inputs_ext_size(), nullptr);
      node->tx_inputs.assign(tx->tx_inputs_size(), nullptr);
      filled_placeholder = true;
    }
  } else {
    node = NewOwnedNode(id, tx);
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
    Store(orphans_, node);
  } else {
    Store(unconfirmed_, node);
    EraseIf(orphans_, node);
  }
  ProcessNodeOutputs(node, is_orphan);
  // A corrupt graph can make pruning remove the node itself; index only what stays.
  if (InAnyMap(node)) PutBucketKey(node);
  return Status::OK();
}

void Mempool::UndoAdmission(Node* node, bool filled_placeholder, AdmitJournal& j) {
  NoteConfirmedParents(node);
  node->UnlinkParents();
  for (Node* p : j.created) {
    for (NodeMap* map : {&confirmed_, &orphans_}) EraseIf(*map, p);
  }
  for (const auto& g : j.grown) {
    // Only this admission used the slots beyond the old lengths, and they are empty now.
    if (g.node->tx != nullptr) continue;
    g.node->tx_outputs.resize(g.outputs);
    g.node->tx_outputs_ext.resize(g.outputs_ext);
    g.node->readonly_outputs.resize(g.readonly_outputs);
  }
  if (j.empty_node_stored && empty_node_ != nullptr) EraseIf(confirmed_, empty_node_.get());
  if (filled_placeholder) {
    node->tx = nullptr;
    node->tx_inputs.clear();
    node->tx_inputs_ext.clear();
    node->readonly_inputs.clear();
  } else {
    EraseIf(unconfirmed_, node);
  }
}

Node* Mempool::FindParent(const std::string& ref, bool* orphan) {
  *orphan = false;
  if (auto it = confirmed_.find(ref); it != confirmed_.end()) return it->second;
  if (auto it = unconfirmed_.find(ref); it != unconfirmed_.end()) return it->second;
  if (auto it = orphans_.find(ref); it != orphans_.end()) {
    *orphan = true;
    return it->second;
  }
  return nullptr;
}

Result<bool> Mempool::LinkInput(Node* node, bool ext, int index, int offset, const std::string& ref,
                                bool retrieve, AdmitJournal& j) {
  auto link = [&](Node* parent) {
    return ext ? node->UpdateInputExt(index, offset, parent, retrieve)
               : node->UpdateInput(index, offset, parent, retrieve);
  };
  bool parent_orphan = false;
  if (Node* parent = FindParent(ref, &parent_orphan); parent != nullptr) {
    j.Touch(parent);
    auto held = link(parent);
    if (!held.ok()) return held.status();
    if (*held != nullptr) DeleteTx((*held)->txid);
    return parent_orphan;
  }
  TxPtr db_tx;
  if (ledger_ != nullptr) {
    auto r = ledger_->QueryTransaction(ref);
    if (r.ok()) db_tx = *r;  // a lookup failure counts as not found
  }
  // A confirmed parent from the ledger, or else a placeholder that makes the node an orphan.
  Node* p = db_tx != nullptr ? NewOwnedNode(db_tx->txid(), db_tx) : NewOwnedNode(ref, nullptr);
  auto held = link(p);
  if (!held.ok()) return held.status();
  Store(db_tx != nullptr ? confirmed_ : orphans_, p);
  j.created.push_back(p);
  return db_tx == nullptr;
}

Result<bool> Mempool::ProcessTxInputs(Node* node, bool retrieve, AdmitJournal& j) {
  bool is_orphan = false;
  const Transaction& tx = *node->tx;
  for (int i = 0; i < tx.tx_inputs_size(); ++i) {
    const std::string& ref = tx.tx_inputs(i).ref_txid();
    // A node never links to itself, and the roots' ids are no transactions to spend.
    if (ref == node->txid || ref.empty() || ref == kStoneNodeID) return kErrInvalidTx;
    QC_ASSIGN_OR_RETURN(bool orphan,
                        LinkInput(node, false, i, tx.tx_inputs(i).ref_offset(), ref, retrieve, j));
    is_orphan = is_orphan || orphan;
  }
  return is_orphan;
}

Result<bool> Mempool::ProcessTxInputsExt(Node* node, bool retrieve, AdmitJournal& j) {
  bool is_orphan = false;
  const Transaction& tx = *node->tx;
  for (int i = 0; i < tx.tx_inputs_ext_size(); ++i) {
    const std::string& ref = tx.tx_inputs_ext(i).ref_txid();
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

Status Mempool::ProcessEmptyRefTxID(Node* node, int index, AdmitJournal& j) {
  const auto& in = node->tx->tx_inputs_ext(index);
  std::string bk = BucketKey(in.bucket(), in.key());
  if (empty_node_ == nullptr) {
    empty_node_ = std::make_unique<Node>(std::string(), nullptr);
    const int offset = in.ref_offset();
    // The slots hold nothing; their count is bounded so a bogus offset allocates nothing.
    if (offset >= 0 && offset < 1024) empty_node_->readonly_outputs.resize(offset + 1);
  }
  Node* empty = empty_node_.get();
  if (auto it = confirmed_.find(std::string()); it == confirmed_.end() || it->second != empty) {
    j.empty_node_stored = true;
  }
  Store(confirmed_, empty);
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

void Mempool::ProcessEvidenceNode(Node* node) {
  if (stone_node_ == nullptr) {
    stone_node_ = std::make_unique<Node>(std::string(kStoneNodeID), nullptr);
    stone_node_->readonly_outputs.push_back(std::make_unique<NodeSet>());
  }
  Node* stone = stone_node_.get();
  Store(confirmed_, stone);
  if (stone->readonly_outputs.empty()) stone->readonly_outputs.push_back(nullptr);
  if (stone->readonly_outputs[0] == nullptr)
    stone->readonly_outputs[0] = std::make_unique<NodeSet>();
  stone->readonly_outputs[0]->insert(node);
  node->PrepareToLink();
  node->readonly_inputs.push_back(stone);
  Store(unconfirmed_, node);
}

void Mempool::ProcessNodeOutputs(Node* node, bool is_orphan) {
  PruneSlice(node->tx_outputs, node->tx->tx_outputs_size());
  PruneSlice(node->tx_outputs_ext, node->tx->tx_outputs_ext_size());
  PruneReadonlyOutputs(node);
  if (!is_orphan) CheckAndMoveOrphan(node);
}

void Mempool::PruneSlice(std::vector<Node*>& slots, size_t max_len) {
  if (slots.size() > max_len) {
    std::vector<std::string> doomed;
    for (size_t k = max_len; k < slots.size(); ++k)
      if (slots[k] != nullptr) doomed.push_back(slots[k]->txid);
    for (const auto& id : doomed) DeleteTx(id);
  }
  slots.resize(max_len);
}

void Mempool::PruneReadonlyOutputs(Node* node) {
  const size_t max_len = node->tx->tx_outputs_ext_size();
  auto& slots = node->readonly_outputs;
  if (slots.size() > max_len) {
    std::vector<std::string> doomed;
    for (size_t k = max_len; k < slots.size(); ++k) {
      if (slots[k] == nullptr) continue;
      for (Node* r : *slots[k]) doomed.push_back(r->txid);
    }
    for (const auto& id : doomed) DeleteTx(id);
  }
  slots.resize(max_len);
}

void Mempool::PutBucketKey(const Node* node) {
  if (node->tx == nullptr) return;
  for (const auto& in : node->tx->tx_inputs_ext())
    bucket_key_nodes_[BucketKey(in.bucket(), in.key())].insert(node->txid);
  for (const auto& out : node->tx->tx_outputs_ext())
    bucket_key_nodes_[BucketKey(out.bucket(), out.key())].insert(node->txid);
}

void Mempool::DeleteBucketKey(const Node* node) {
  if (node->tx == nullptr) return;
  auto drop = [&](const std::string& bk) {
    m_.AssertHeld();
    auto it = bucket_key_nodes_.find(bk);
    if (it == bucket_key_nodes_.end()) return;
    it->second.erase(node->txid);
    if (it->second.empty()) bucket_key_nodes_.erase(it);
  };
  for (const auto& in : node->tx->tx_inputs_ext()) drop(BucketKey(in.bucket(), in.key()));
  for (const auto& out : node->tx->tx_outputs_ext()) drop(BucketKey(out.bucket(), out.key()));
}

// ---- Confirmation, deletion, orphans ----

void Mempool::ConfirmCore(const std::string& id) {
  if (confirmed_.contains(id)) return;
  if (auto it = unconfirmed_.find(id); it != unconfirmed_.end()) {
    MoveToConfirmed(it->second);
  } else if (auto it2 = orphans_.find(id); it2 != orphans_.end() && it2->second->tx != nullptr) {
    MoveToConfirmed(it2->second);
  }
}

Status Mempool::ConfirmTx(TxPtr tx) {
  if (tx == nullptr) return kErrNilTx;
  OpScope scope(this);
  const std::string& id = tx->txid();
  if (LogOn(LogLevel::kDebug))
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool ConfirmTx", {{"txid", HexID(id)}});
  if (confirmed_.contains(id)) return Status::OK();
  if (auto it = unconfirmed_.find(id); it != unconfirmed_.end()) {
    MoveToConfirmed(it->second);
    CleanConfirmedTxs();
    return Status::OK();
  }
  if (auto it = orphans_.find(id); it != orphans_.end()) {
    Node* node = it->second;
    if (node->tx == nullptr) {
      // The confirmed transaction takes over what it consumes; a refusal leaves the
      // placeholder as it was, and it is confirmed as such.
      (void)PutTxLocked(tx, /*retrieve=*/true);
    }
    MoveToConfirmed(node);
    CleanConfirmedTxs();
    return Status::OK();
  }
  ProcessConflict(*tx);
  return Status::OK();
}

void Mempool::ConfirmTxID(std::string_view txid) {
  OpScope scope(this);
  const std::string id(txid);
  if (LogOn(LogLevel::kDebug))
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool ConfirmTxID", {{"txid", HexID(id)}});
  if (confirmed_.contains(id)) return;
  ConfirmCore(id);
  CleanConfirmedTxs();
}

void Mempool::BatchConfirmTx(const std::vector<TxPtr>& txs) {
  OpScope scope(this);
  for (const auto& tx : txs)
    if (tx != nullptr) ConfirmCore(tx->txid());
  CleanConfirmedTxs();
}

void Mempool::BatchConfirmTxID(const std::vector<std::string>& txids) {
  OpScope scope(this);
  for (const auto& id : txids) ConfirmCore(id);
  CleanConfirmedTxs();
}

void Mempool::MoveToConfirmed(Node* node) {
  // A queue taken from the front by index; it holds parents waiting to be confirmed.
  std::vector<Node*>& queue = confirm_queue_;
  queue.clear();
  size_t next = 0;
  for (Node* n = node; n != nullptr; n = next < queue.size() ? queue[next++] : nullptr) {
    const size_t first = queue.size();
    n->AppendAllParents(queue);
    queue.erase(std::remove_if(queue.begin() + static_cast<std::ptrdiff_t>(first), queue.end(),
                               [&](const Node* p) {
                                 m_.AssertHeld();
                                 return HasID(confirmed_, p);
                               }),
                queue.end());
    NoteConfirmedParents(n);
    n->BreakOutputs();
    StoreConfirmed(n);
    CheckAndMoveOrphan(n);
    DeleteBucketKey(n);
  }
  ClearList(queue);
}

// Only nodes that entered the confirmed map, or lost a child link, since the last cleaning
// can have become unused, so the work follows the batch rather than the pool's size.
void Mempool::CleanConfirmedTxs() {
  auto unused = [&](const std::string& id, const Node* n) {
    m_.AssertHeld();
    const bool root = id.empty() || id == kStoneNodeID;
    bool free = !root && n->bucket_key_to_node.empty() && n->bucket_key_to_readonly_node.empty();
    for (size_t k = 0; free && k < n->tx_outputs.size(); ++k) free = n->tx_outputs[k] == nullptr;
    for (size_t k = 0; free && k < n->tx_outputs_ext.size(); ++k)
      free = n->tx_outputs_ext[k] == nullptr;
    for (size_t k = 0; free && k < n->readonly_outputs.size(); ++k)
      free = n->readonly_outputs[k] == nullptr || n->readonly_outputs[k]->empty();
    return free;
  };
  auto drop = [&](NodeMap::iterator it) {
    m_.AssertHeld();
    Node* n = it->second;
    n->pool_maps &= ~kConfirmedBit;
    auto next = confirmed_.erase(it);
    // Nothing links to an unused confirmed node (its parents' links went at confirmation,
    // its children's are gone), and cleaning ends the operation: unless the list of
    // retired nodes holds it, it is freed now, while it is still in the cache (a listed one
    // by DropCleanList).
    if (!n->pool_retired && !n->pool_clean_noted && !InAnyMap(n) && n != empty_node_.get() &&
        n != stone_node_.get())
      FreeNode(n);
    return next;
  };
  // A list near the map's size is cheaper scanned as the map itself.
  if (clean_all_ || clean_list_.size() * 2 >= confirmed_.size()) {
    for (auto it = confirmed_.begin(); it != confirmed_.end();)
      it = unused(it->first, it->second) ? drop(it) : std::next(it);
  } else {
    for (Node* n : clean_list_) {
      if ((n->pool_maps & kConfirmedBit) == 0) continue;
      auto it = confirmed_.find(n->txid);
      if (it != confirmed_.end() && it->second == n && unused(it->first, n)) drop(it);
    }
  }
  clean_all_ = false;
  DropCleanList();
}

void Mempool::ProcessConflict(const Transaction& tx) {
  for (const auto& in : tx.tx_inputs()) UpdateNodeTxInput(in.ref_txid(), in.ref_offset(), false);
  Node probe(tx.txid(), TxPtr(TxPtr(), &tx));  // non-owning view for the read-only test
  for (int i = 0; i < tx.tx_inputs_ext_size(); ++i) {
    if (probe.IsReadonlyKey(i)) continue;
    UpdateNodeTxInput(tx.tx_inputs_ext(i).ref_txid(), tx.tx_inputs_ext(i).ref_offset(), true);
  }
}

void Mempool::UpdateNodeTxInput(const std::string& ref_txid, int offset, bool ext) {
  Node* n = nullptr;
  if (auto it = unconfirmed_.find(ref_txid); it != unconfirmed_.end()) {
    n = it->second;
  } else if (auto it2 = orphans_.find(ref_txid); it2 != orphans_.end()) {
    n = it2->second;
  }
  if (n == nullptr) return;
  const auto& slots = ext ? n->tx_outputs_ext : n->tx_outputs;
  if (offset < 0 || static_cast<size_t>(offset) >= slots.size()) return;
  if (Node* conflict = slots[offset]; conflict != nullptr) DeleteTx(conflict->txid);
}

std::vector<TxPtr> Mempool::DeleteTxAndChildren(std::string_view txid) {
  OpScope scope(this);
  const std::string id(txid);
  if (LogOn(LogLevel::kDebug))
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool DeleteTxAndChildren", {{"txid", HexID(id)}});
  return DeleteTx(id);
}

void Mempool::BatchDeleteTx(const std::vector<TxPtr>& txs) {
  OpScope scope(this);
  if (LogOn(LogLevel::kDebug))
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool BatchDeletx",
              {{"txsLen", static_cast<int64_t>(txs.size())}});
  for (const auto& tx : txs)
    if (tx != nullptr) DeleteTx(tx->txid());
}

std::vector<TxPtr> Mempool::DeleteTx(const std::string& txid) {
  Node* n = nullptr;
  for (NodeMap* map : {&unconfirmed_, &orphans_, &confirmed_}) {
    if (auto it = map->find(txid); it != map->end()) {
      n = it->second;
      n->pool_maps &= ~MapBit(*map);
      Retire(n);
      map->erase(it);
      break;
    }
  }
  if (n == nullptr) return {};
  DeleteBucketKey(n);
  NoteConfirmedParents(n);
  n->BreakOutputs();
  std::vector<TxPtr> deleted;
  RangedSet ranged;
  Dfs(n, ranged, [&](Node* x) {
    m_.AssertHeld();
    if (x->tx != nullptr) deleted.push_back(x->tx);
    DoDelNode(x);
  });
  return deleted;
}

void Mempool::DoDelNode(Node* n) {
  NoteConfirmedParents(n);
  n->BreakOutputs();
  DeleteBucketKey(n);
  EraseIf(confirmed_, n);
  EraseIf(unconfirmed_, n);
  EraseIf(orphans_, n);
}

void Mempool::CheckAndMoveOrphan(Node* node) {
  // The distinct children in slot order, of which the orphans.
  std::vector<Node*> found = node->GetAllChildren();
  std::erase_if(found, [&](const Node* c) {
    m_.AssertHeld();
    return !HasID(orphans_, c);
  });
  ProcessOrphansToUnconfirmed(found);
}

void Mempool::ProcessOrphansToUnconfirmed(const std::vector<Node*>& list) {
  if (list.empty()) return;
  std::deque<Node*> q(list.begin(), list.end());
  NodeSet om(list.begin(), list.end());
  auto known = [&](const Node* p) {
    m_.AssertHeld();
    return HasID(confirmed_, p) || HasID(unconfirmed_, p);
  };
  while (!q.empty()) {
    Node* n = q.front();
    q.pop_front();
    om.erase(n);
    bool all_found = true;
    NodeSet seen;
    for (const auto* slots : {&n->tx_inputs, &n->tx_inputs_ext, &n->readonly_inputs}) {
      for (Node* p : *slots) {
        if (p == nullptr || !seen.insert(p).second) continue;
        if (!known(p)) {
          all_found = false;
          break;
        }
      }
      if (!all_found) break;
    }
    if (!all_found) continue;
    EraseIf(orphans_, n);
    Store(unconfirmed_, n);
    for (Node* cn : n->GetAllChildren()) {
      if (!HasID(orphans_, cn)) continue;
      bool should_push = true;
      for (Node* pn : cn->GetAllParent()) {
        if (!om.contains(pn) && !known(pn)) {
          should_push = false;
          break;
        }
      }
      if (!should_push) continue;
      if (om.contains(cn)) {
        if (LogOn(LogLevel::kInfo))
          QC_TX_LOG(log_.get(), LogLevel::kInfo, "Mempool processOrphansToUnconfirmed push back",
                    {{"in om txid donot push", HexID(cn->txid)}});
        continue;
      }
      if (LogOn(LogLevel::kInfo))
        QC_TX_LOG(log_.get(), LogLevel::kInfo, "Mempool processOrphansToUnconfirmed push back",
                  {{"txid", HexID(cn->txid)}});
      om.insert(cn);
      q.push_back(cn);
    }
  }
}

// ---- Ordered walk ----

void Mempool::Range(const std::function<bool(const TxPtr&)>& f) {
  if (!f) return;
  OpScope scope(this);
  Status st;
  try {
    st = RangeLocked(f);
  } catch (const std::exception& e) {
    st = Status::Error(e.what());
  } catch (...) {
    st = Status::Error("unknown failure in range callback");
  }
  if (!st.ok())
    QC_TX_LOG(log_.get(), LogLevel::kError, "Mempool Range panic", {{"error", st.message()}});
}

Status Mempool::RangeLocked(const std::function<bool(const TxPtr&)>& f) {
  if (LogOn(LogLevel::kDebug)) {
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool Range",
              {{"confirmed", static_cast<int64_t>(confirmed_.size())},
               {"unconfirmed", static_cast<int64_t>(unconfirmed_.size())},
               {"orphans", static_cast<int64_t>(orphans_.size())},
               {"bucketKeyNodes", static_cast<int64_t>(bucket_key_nodes_.size())}});
  }
  std::deque<Node*> q;
  NodeSet confirmed;
  confirmed.reserve(confirmed_.size());
  for (const auto& [id, n] : confirmed_) {
    q.push_back(n);
    confirmed.insert(n);
  }
  // Per node reached: its input links not reached yet; an entry also marks its read/write
  // relations as recorded.
  std::unordered_map<Node*, int> input_sum;
  input_sum.reserve(unconfirmed_.size() + confirmed_.size());
  std::unordered_map<Node*, NodeSet> read_to_write;      // reader -> writers that follow it
  std::unordered_map<Node*, NodeSet> write_to_readonly;  // writer -> readers that precede it
  std::unordered_map<Node*, NodeSet> write_to_ranged_read;
  NodeSet wait_range;

  auto ranged_reads = [&](Node* w) -> size_t {
    auto it = write_to_ranged_read.find(w);
    return it == write_to_ranged_read.end() ? 0 : it->second.size();
  };

  // Hands out n once all its input links were reached, unless readers of the versions
  // it overwrites are still pending; then releases the held writers that n was the last
  // pending reader of, cascading through an explicit stack. False: the callback stopped.
  struct Frame {
    Node* node;
    bool handed_out;
    std::vector<Node*> writers;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](Node* n) -> bool {
    bool handed_out = false;
    auto rs = write_to_readonly.find(n);
    if (rs != write_to_readonly.end() && ranged_reads(n) < rs->second.size()) {
      wait_range.insert(n);
    } else {
      if (n->tx != nullptr && !f(n->tx)) return false;
      q.push_back(n);
      wait_range.erase(n);
      handed_out = true;
    }
    auto rw = read_to_write.find(n);
    if (rw != read_to_write.end()) {
      stack.push_back(
          Frame{n, handed_out, std::vector<Node*>(rw->second.begin(), rw->second.end())});
    }
    return true;
  };
  auto process_read_and_write = [&](Node* start) -> bool {
    if (!enter(start)) return false;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.writers.size()) {
        stack.pop_back();
        continue;
      }
      Node* reader = top.node;
      const bool handed_out = top.handed_out;
      Node* w = top.writers[top.next++];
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
  auto reach = [&](Node* n) -> bool {
    if (n == nullptr) return true;
    // The first reach also records n's read/write relations; empty ones are not stored.
    auto [it, fresh] = input_sum.try_emplace(n, 0);
    if (fresh) {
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
    Node* node = q.front();
    q.pop_front();
    for (const auto& set : node->readonly_outputs) {
      if (set == nullptr) continue;
      for (Node* n : *set)
        if (!reach(n)) return err;
    }
    for (const auto& [bk, set] : node->bucket_key_to_readonly_node) {
      for (Node* n : set)
        if (!reach(n)) return err;
    }
    for (Node* n : node->tx_outputs)
      if (!reach(n)) return err;
    for (Node* n : node->tx_outputs_ext)
      if (!reach(n)) return err;
    for (const auto& [bk, n] : node->bucket_key_to_node)
      if (!reach(n)) return err;
  }
  return Status::OK();
}

// ---- Conflict search ----

void Mempool::FindByUtxo(const std::string& txid, int offset, RangedSet& ranged,
                         std::vector<TxPtr>& out) {
  Node* node = nullptr;
  for (NodeMap* map : {&confirmed_, &unconfirmed_, &orphans_}) {
    if (auto it = map->find(txid); it != map->end()) {
      node = it->second;
      break;
    }
  }
  if (node == nullptr || offset < 0 || static_cast<size_t>(offset) >= node->tx_outputs.size())
    return;
  Dfs(node->tx_outputs[offset], ranged, [&](Node* x) {
    if (x->tx != nullptr) out.push_back(x->tx);
  });
}

std::vector<TxPtr> Mempool::FindTxAndDescendants(std::string_view txid, RangedSet* ranged) {
  OpScope scope(this);
  Node* n = nullptr;
  for (NodeMap* map : {&unconfirmed_, &orphans_}) {
    if (auto it = map->find(std::string(txid)); it != map->end()) {
      n = it->second;
      break;
    }
  }
  std::vector<TxPtr> out;
  if (n == nullptr || n->tx == nullptr) return out;
  Dfs(n, *ranged, [&](Node* x) {
    if (x->tx != nullptr) out.push_back(x->tx);
  });
  return out;
}

std::vector<TxPtr> Mempool::FindConflictByTx(const Transaction& tx, const TxidSet& txid_in_block,
                                             RangedSet* ranged) {
  OpScope scope(this);
  if (LogOn(LogLevel::kDebug))
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool FindConflictByTx",
              {{"txid", HexID(tx.txid())}});
  RangedSet local;
  RangedSet& seen = ranged != nullptr ? *ranged : local;
  std::vector<TxPtr> out;
  auto collect = [&](Node* from) {
    Dfs(from, seen, [&](Node* x) {
      if (x->tx != nullptr) out.push_back(x->tx);
    });
  };
  const bool in_pool = unconfirmed_.contains(tx.txid());
  if (in_pool) seen.insert(tx.txid());
  for (const auto& in : tx.tx_inputs()) FindByUtxo(in.ref_txid(), in.ref_offset(), seen, out);

  // Versions the transaction uses: (ref txid, ref offset) -> bucket keys. A key counts as
  // written whenever the write set names it. Never-written keys share the empty ref txid
  // and usually one offset, so every bucket key is kept, not only the last.
  std::map<std::string, std::map<int, std::vector<std::string>>> readonly_kv, write_kv;
  {
    std::unordered_set<std::string> out_keys;
    for (const auto& o : tx.tx_outputs_ext()) out_keys.insert(BucketKey(o.bucket(), o.key()));
    for (const auto& in : tx.tx_inputs_ext()) {
      std::string bk = BucketKey(in.bucket(), in.key());
      auto& table = out_keys.contains(bk) ? write_kv : readonly_kv;
      auto& keys = table[in.ref_txid()][in.ref_offset()];
      if (!in.ref_txid().empty()) keys.clear();  // one version, one key
      keys.push_back(std::move(bk));
    }
  }
  auto find_ref = [&](const std::string& ref) -> Node* {
    m_.AssertHeld();
    if (auto it = unconfirmed_.find(ref); it != unconfirmed_.end()) return it->second;
    if (auto it = confirmed_.find(ref); it != confirmed_.end()) return it->second;
    return nullptr;
  };
  auto writer_of = [](Node* ref_node, const std::string& ref, int offset,
                      const std::string& bk) -> Node* {
    if (!ref.empty()) {
      if (offset < 0 || static_cast<size_t>(offset) >= ref_node->tx_outputs_ext.size())
        return nullptr;
      return ref_node->tx_outputs_ext[offset];
    }
    auto it = ref_node->bucket_key_to_node.find(bk);
    return it == ref_node->bucket_key_to_node.end() ? nullptr : it->second;
  };

  if (!in_pool) {
    for (const auto& [ref, by_offset] : readonly_kv) {
      Node* ref_node = find_ref(ref);
      if (ref_node == nullptr) continue;
      for (const auto& [offset, keys] : by_offset) {
        for (const auto& bk : keys) {
          Node* wn = writer_of(ref_node, ref, offset, bk);
          if (wn != nullptr && !seen.contains(wn->txid)) collect(wn);
        }
      }
    }
  }
  for (const auto& [ref, by_offset] : write_kv) {
    Node* ref_node = find_ref(ref);
    if (ref_node == nullptr) continue;
    for (const auto& [offset, keys] : by_offset) {
      for (const auto& bk : keys) {
        const NodeSet* readers = nullptr;
        if (!ref.empty()) {
          if (offset >= 0 && static_cast<size_t>(offset) < ref_node->readonly_outputs.size())
            readers = ref_node->readonly_outputs[offset].get();
        } else if (auto it = ref_node->bucket_key_to_readonly_node.find(bk);
                   it != ref_node->bucket_key_to_readonly_node.end()) {
          readers = &it->second;
        }
        if (readers != nullptr) {
          const std::vector<Node*> snapshot(readers->begin(), readers->end());
          for (Node* r : snapshot) {
            if (!txid_in_block.contains(r->txid) && !seen.contains(r->txid)) collect(r);
          }
        }
        Node* wn = writer_of(ref_node, ref, offset, bk);
        if (wn != nullptr && wn->txid != tx.txid() && !seen.contains(wn->txid)) collect(wn);
      }
    }
  }
  return out;
}

// ---- Consistency check ----

Status Mempool::CheckGraph() const {
  utils::MutexLock lock(&m_);
  NodeSet live;
  std::unordered_map<std::string, int> where;
  for (const NodeMap* map : {&confirmed_, &unconfirmed_, &orphans_}) {
    for (const auto& [id, n] : *map) {
      if (n->txid != id) return Status::Error("node stored under another id: " + HexID(id));
      if (++where[id] > 1) return Status::Error("id in two maps: " + HexID(id));
      live.insert(n);
    }
  }
  if (empty_node_) live.insert(empty_node_.get());
  if (stone_node_) live.insert(stone_node_.get());
  auto fail = [](const std::string& what, const Node* n) {
    return Status::Error(what + ": " + HexID(n->txid));
  };
  for (const Node* n : live) {
    uint8_t held = 0;
    for (const NodeMap* map : {&confirmed_, &unconfirmed_, &orphans_}) {
      auto it = map->find(n->txid);
      if (it != map->end() && it->second == n) held |= MapBit(*map);
    }
    if (held != n->pool_maps) return fail("map marks out of step with the maps", n);
  }
  for (const NodeMap* map : {&unconfirmed_, &orphans_}) {
    for (const auto& [id, n] : *map) {
      const Transaction* tx = n->tx.get();
      if (tx == nullptr) {
        if (map != &orphans_) return fail("placeholder outside orphans", n);
        if (!n->tx_inputs.empty() || !n->tx_inputs_ext.empty() || !n->readonly_inputs.empty())
          return fail("placeholder with inputs", n);
      } else {
        if (n->parents_broken) return fail("pool node with broken links", n);
        if (n->tx_outputs.size() != static_cast<size_t>(tx->tx_outputs_size()) ||
            n->tx_outputs_ext.size() != static_cast<size_t>(tx->tx_outputs_ext_size()) ||
            n->readonly_outputs.size() != static_cast<size_t>(tx->tx_outputs_ext_size()))
          return fail("output slots do not match the transaction", n);
        int links = 0;
        for (int i = 0; i < tx->tx_inputs_size(); ++i) {
          Node* p = n->tx_inputs[i];
          if (p == nullptr) return fail("unlinked input", n);
          if (!live.contains(p)) return fail("input linked to a node outside the pool", n);
          const int o = tx->tx_inputs(i).ref_offset();
          if (o < 0 || static_cast<size_t>(o) >= p->tx_outputs.size() || p->tx_outputs[o] != n)
            return fail("input not recorded by its parent", n);
          ++links;
        }
        const bool evidence = tx->tx_inputs_size() == 0 && tx->tx_inputs_ext_size() == 0;
        for (int i = 0; i < tx->tx_inputs_ext_size(); ++i) {
          const auto& in = tx->tx_inputs_ext(i);
          Node* w = n->tx_inputs_ext[i];
          Node* r = n->readonly_inputs[i];
          if ((w == nullptr) == (r == nullptr))
            return fail("read entry linked zero or two ways", n);
          if (n->IsReadonlyKey(i) != (r != nullptr)) return fail("read entry of the wrong kind", n);
          Node* p = w != nullptr ? w : r;
          if (!live.contains(p)) return fail("read linked to a node outside the pool", n);
          if (p->txid != in.ref_txid()) return fail("read linked to the wrong version", n);
          const std::string bk = BucketKey(in.bucket(), in.key());
          const size_t o = static_cast<size_t>(in.ref_offset());
          if (w != nullptr) {
            const bool ok =
                p == empty_node_.get()
                    ? (p->bucket_key_to_node.contains(bk) && p->bucket_key_to_node.at(bk) == n)
                    : (o < p->tx_outputs_ext.size() && p->tx_outputs_ext[o] == n);
            if (!ok) return fail("write not recorded by its parent", n);
          } else {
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
        for (Node* p : n->GetAllParent()) orphan = orphan || orphans_.contains(p->txid);
        if (orphan != (map == &orphans_)) return fail("orphan status does not match parents", n);
      }
    }
  }
  // Every child recorded by a parent links back, and every linked node is live.
  for (Node* p : live) {
    for (size_t k = 0; k < p->tx_outputs.size(); ++k) {
      Node* c = p->tx_outputs[k];
      if (c == nullptr) continue;
      if (!live.contains(c)) return fail("output slot holds a node outside the pool", p);
      bool back = false;
      for (int i = 0; c->tx && i < c->tx->tx_inputs_size(); ++i)
        back = back ||
               (c->tx_inputs[i] == p && static_cast<size_t>(c->tx->tx_inputs(i).ref_offset()) == k);
      if (!back) return fail("spender does not link back", p);
    }
    for (size_t k = 0; k < p->tx_outputs_ext.size(); ++k) {
      Node* c = p->tx_outputs_ext[k];
      if (c == nullptr) continue;
      if (!live.contains(c)) return fail("write slot holds a node outside the pool", p);
      bool back = false;
      for (int i = 0; c->tx && i < c->tx->tx_inputs_ext_size(); ++i)
        back = back || (c->tx_inputs_ext[i] == p &&
                        static_cast<size_t>(c->tx->tx_inputs_ext(i).ref_offset()) == k);
      if (!back) return fail("overwriter does not link back", p);
    }
    for (const auto& set : p->readonly_outputs) {
      if (!set) continue;
      for (Node* c : *set) {
        if (!live.contains(c)) return fail("reader set holds a node outside the pool", p);
        bool back = false;
        for (Node* x : c->readonly_inputs) back = back || x == p;
        if (!back) return fail("reader does not link back", p);
      }
    }
    for (const auto& [bk, c] : p->bucket_key_to_node)
      if (!live.contains(c)) return fail("empty-version writer outside the pool", p);
    for (const auto& [bk, set] : p->bucket_key_to_readonly_node)
      for (Node* c : set)
        if (!live.contains(c)) return fail("empty-version reader outside the pool", p);
  }
  // The key index names exactly the live transactions' keys.
  std::unordered_map<std::string, std::unordered_set<std::string>> expect;
  for (const NodeMap* map : {&unconfirmed_, &orphans_}) {
    for (const auto& [id, n] : *map) {
      if (!n->tx) continue;
      for (const auto& in : n->tx->tx_inputs_ext())
        expect[BucketKey(in.bucket(), in.key())].insert(id);
      for (const auto& o : n->tx->tx_outputs_ext())
        expect[BucketKey(o.bucket(), o.key())].insert(id);
    }
  }
  if (expect != bucket_key_nodes_) return Status::Error("key index out of step with the pool");
  return Status::OK();
}

}  // namespace qchain::tx
