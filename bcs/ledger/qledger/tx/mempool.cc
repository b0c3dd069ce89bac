#include "bcs/ledger/qledger/tx/mempool.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <exception>
#include <set>

#include "bcs/ledger/qledger/tx/errors.h"
#include "lib/utils/hex.h"

namespace qchain::tx {

std::string HexID(std::string_view raw) { return utils::HexEncode(raw); }

void LogTo(logs::Logger *log, LogLevel level, const logs::Msg &msg, const LogFields &fields) {
  if (!LogEnabled(log, level)) return;
  logvane::ValueList kv;
  kv.reserve(fields.size() * 2);
  for (const auto &[k, v] : fields) {
    kv.emplace_back(k);
    kv.push_back(v);
  }
  log->Write(level, msg, std::move(kv));
}

namespace {

// The confirmed map's bit of Node::pool_maps.
constexpr uint8_t kConfirmedBit = 1u << 0;
// Entries of the lists of retired nodes and of the confirmation queue kept
// allocated between operations.
constexpr size_t kKeptListCapacity = 1 << 16;
// Freed nodes kept for reuse, and the longest slot list a kept node may hold on
// to.
constexpr size_t kMaxSpareNodes = 1 << 15;
constexpr size_t kMaxSpareSlots = 64;
// Nodes kept for the next cleaning of confirmed nodes; beyond this many, it
// scans them all.
constexpr size_t kMaxCleanIds = 1 << 16;
// Transactions of a batch confirmed between two cleanings.
constexpr size_t kConfirmChunk = 256;
// The most allowance a stripe takes from the pool's reserve at once.
constexpr int64_t kAllowanceChunk = 64;
// A shared admission that must be undone and retried under the exclusive lock.
constexpr ErrorCode kErrNeedsExclusive{"pool admission needs the exclusive lock"};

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

}  // namespace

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

void Mempool::BeginExclusive() {
  // New shared admissions see the waiting writer and queue behind it.
  writers_waiting_.fetch_add(1, std::memory_order_acq_rel);
  graph_.Lock();
  writers_waiting_.fetch_sub(1, std::memory_order_acq_rel);
  exclusive_.store(true, std::memory_order_relaxed);
  shard_set_.Acquire();
}

void Mempool::EndExclusive() {
  Reap();
  ResetAllowances();
  exclusive_.store(false, std::memory_order_relaxed);
  shard_set_.Release();
  graph_.Unlock();
}

void Mempool::BeginReadAll() const {
  graph_.Lock();
  shard_set_.Acquire();
}

void Mempool::EndReadAll() const {
  shard_set_.Release();
  graph_.Unlock();
}

void Mempool::BeginShard(const Shard &s) const {
  graph_.LockShared();
  LockShard(s);
  shard_set_.Acquire();
}

void Mempool::EndShard(const Shard &s) const {
  shard_set_.Release();
  UnlockShard(s);
  graph_.UnlockShared();
}

void Mempool::BeginAdmission(const std::vector<uint32_t> &shards) {
  graph_.LockShared();
  LockShards(shards);
}

void Mempool::EndAdmission(const std::vector<uint32_t> &shards) {
  UnlockShards(shards);
  GrowTables();
  graph_.UnlockShared();
}

void Mempool::GrowTables() {
  for (const Growth &g : admission_growth) {
    // The allocation, and freeing the old array, run without the shard's lock.
    std::unique_ptr<Entry[]> slots = std::make_unique<Entry[]>(g.capacity);
    const Entry *const mine = slots.get();
    Shard &s = shards_[g.shard];
    LockShard(s);
    s.mu.AssertHeld();
    slots = s.maps[g.kind].Adopt(std::move(slots), g.capacity);
    if (slots != nullptr && slots.get() != mine) KeepOutgrown(s, g.kind, std::move(slots));
    UnlockShard(s);
  }
  ClearList(admission_growth);
}

namespace {
// Tells threads apart while they run.
const void *ThreadTag() {
  static thread_local const char tag = 0;
  return &tag;
}
}  // namespace

void Mempool::KeepOutgrown(Shard &s, MapKind kind, std::unique_ptr<Entry[]> slots) {
  const void *me = ThreadTag();
  const bool mine = s.array_maker[kind] == me;
  s.array_maker[kind] = me;
  if (mine) return;  // freed here
  if (s.outgrown.empty()) Mark(reap_marks_, IndexOf(s));
  s.outgrown.push_back(std::move(slots));
}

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

size_t Mempool::IdTable::Insert(Node *n, bool defer, std::unique_ptr<Entry[]> *old) {
  size_t grow = 0;
  if ((size_t{size_} + 1) * 2 > capacity_) {
    const size_t next = capacity_ == 0 ? 8 : size_t{capacity_} * 2;
    if (defer && next >= kDeferredGrowth && (size_t{size_} + 1) * 4 <= size_t{capacity_} * 3) {
      grow = next;
    } else {
      Resize(next, old);
    }
  }
  const size_t mask = capacity_ - 1;
  size_t i = n->id_hash & mask;
  while (slots_[i].node != nullptr) i = (i + 1) & mask;
  slots_[i] = EntryOf(n);
  ++size_;
  return grow;
}

std::unique_ptr<Mempool::Entry[]> Mempool::IdTable::Adopt(std::unique_ptr<Entry[]> slots,
                                                          size_t capacity) {
  // Grown meanwhile by another admission, or emptied below a quarter of the
  // new size: the table keeps its own array.
  if (capacity <= capacity_ || size_t{size_} * 4 < capacity) return slots;
  Rehash(slots, capacity);
  return slots;  // the old array
}

void Mempool::IdTable::EraseSlot(Entry *e) {
  const size_t mask = capacity_ - 1;
  size_t hole = static_cast<size_t>(e - slots_.get());
  // Moves back each later entry of the run whose home slot is not between the
  // hole and itself, so every entry stays reachable from its home.
  for (size_t j = (hole + 1) & mask; slots_[j].node != nullptr; j = (j + 1) & mask) {
    const size_t home = slots_[j].hash & mask;
    const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    slots_[hole] = slots_[j];
    hole = j;
  }
  slots_[hole] = Entry{nullptr, 0};
  --size_;
  if (capacity_ > 16 && size_t{size_} * 8 < capacity_) Resize(capacity_ / 2);
}

void Mempool::IdTable::Resize(size_t capacity, std::unique_ptr<Entry[]> *old) {
  std::unique_ptr<Entry[]> slots = std::make_unique<Entry[]>(capacity);  // all null
  Rehash(slots, capacity);
  if (old != nullptr) *old = std::move(slots);
}

void Mempool::IdTable::Rehash(std::unique_ptr<Entry[]> &slots, size_t capacity) {
  std::unique_ptr<Entry[]> &old = slots;
  old.swap(slots_);
  const size_t old_capacity = capacity_;
  capacity_ = static_cast<uint32_t>(capacity);
  const size_t mask = capacity - 1;
  for (size_t k = 0; k < old_capacity; ++k) {
    const Entry &e = old[k];
    if (e.node == nullptr) continue;
    size_t i = e.hash & mask;
    while (slots_[i].node != nullptr) i = (i + 1) & mask;
    slots_[i] = e;
  }
}

Mempool::Mempool(LedgerReader *ledger, int64_t tx_limit, std::shared_ptr<logs::Logger> log)
    : ledger_(ledger),
      tx_limit_(tx_limit < 1 ? kDefaultMempoolTxLimit : tx_limit),
      log_(std::move(log)),
      shards_(std::make_unique<Shard[]>(kShards)),
      key_shards_(std::make_unique<KeyShard[]>(kKeyShards)),
      reserve_(tx_limit_) {}

Mempool::~Mempool() {
  OpScope scope(this);
  NodeSet all;
  for (size_t i = 0; i < kShards; ++i) {
    Shard &s = shards_[i];
    utils::MutexLock l(&s.mu);
    all.insert(s.retired.begin(), s.retired.end());
    all.insert(s.clean_list.begin(), s.clean_list.end());
    for (const IdTable &map : s.maps) map.ForEach([&](const Entry &e) { all.insert(e.node); });
    s.retired.clear();
    s.clean_list.clear();
    for (IdTable &map : s.maps) map.Clear();
  }
  all.erase(empty_node_.get());
  all.erase(stone_node_.get());
  // Nodes do not own each other, so freeing them is flat whatever the chain
  // lengths.
  for (Node *n : all) delete n;
}

// No admission waits for a shard lock while it holds another: it takes the
// others only as they are free, and when one is held it lets go of all and
// waits for that one alone. A holder the machine's load holds back then stalls
// only the admissions that need its own shards, not every admission queued
// behind those.
void Mempool::LockShards(const std::vector<uint32_t> &shards) {
  const size_t n = shards.size();
  size_t first = 0;  // the shard to wait for, taken before the others are tried
  for (;;) {
    LockShard(shards_[shards[first]]);
    size_t busy = n;
    for (size_t k = 0; k < n && busy == n; ++k) {
      if (k != first && !TryLockShard(shards_[shards[k]])) busy = k;
    }
    if (busy == n) break;
    for (size_t k = 0; k < busy; ++k)
      if (k != first) UnlockShard(shards_[shards[k]]);
    UnlockShard(shards_[shards[first]]);
    first = busy;
  }
  shard_set_.Acquire();
}

void Mempool::UnlockShards(const std::vector<uint32_t> &shards) {
  ReapAdmission(shards);
  shard_set_.Release();
  for (uint32_t i : shards) UnlockShard(shards_[i]);
}

void Mempool::AssertExclusive() const {
  // Only an exclusive holder sets the flag, and a shared holder reads it while
  // none can exist.
  if (!exclusive_.load(std::memory_order_relaxed)) std::abort();
}

Mempool::KeyShard &Mempool::KeyShardOf(std::string_view bucket_key) const {
  return key_shards_[ShardIndex(HashID(bucket_key)) % kKeyShards];
}

void Mempool::PrefetchSlots(size_t hash) const {
  const Shard &s = ShardOf(hash);
  s.mu.AssertHeld();  // see Lookup's declaration
  s.maps[kConfirmedMap].PrefetchSlot(hash);
  s.maps[kUnconfirmedMap].PrefetchSlot(hash);
}

Node *Mempool::Lookup(MapKind kind, const Key &key) const {
  const Shard &s = ShardOf(key.hash);
  s.mu.AssertHeld();  // see the declaration
  return s.maps[kind].Find(key);
}

Node *Mempool::NewOwnedNode(const std::string &txid, TxPtr tx, std::unique_ptr<Node> *built) {
  Node *n = nullptr;
  Shard &s = ShardOf(built != nullptr && *built != nullptr ? (*built)->id_hash : HashID(txid));
  {
    s.mu.AssertHeld();
    if (!s.spare.empty()) {
      n = s.spare.back().release();
      s.spare.pop_back();
      n->Reset(txid, std::move(tx));
    } else if (built != nullptr && *built != nullptr) {
      n = built->release();
    } else {
      n = new Node(txid, std::move(tx));
    }
  }
  Retire(n);  // freed at the end of the operation unless a map takes it
  return n;
}

void Mempool::FreeNode(Node *n) {
  Shard &s = ShardOf(n->id_hash);
  s.mu.AssertHeld();
  const size_t widest = std::max({n->tx_inputs.capacity(), n->tx_inputs_ext.capacity(),
                                  n->readonly_inputs.capacity(), n->tx_outputs.capacity(),
                                  n->tx_outputs_ext.capacity(), n->readonly_outputs.capacity()});
  if (s.spare.size() >= kMaxSpareNodes / kShards || widest > kMaxSpareSlots) {
    delete n;
    return;
  }
  n->Clear();
  s.spare.emplace_back(n);
}

namespace {
// The nodes the running shared admission retired, and whether it noted nodes
// to clean: kept by the thread, away from the shards' lines.
thread_local std::vector<Node *> admission_retired;
thread_local bool admission_noted = false;
// The node a shared admission builds before it takes its locks, so that no
// allocation for it runs while other admissions wait for those locks; kept,
// cleared, for the thread's next admission when the pool took none.
thread_local std::unique_ptr<Node> admission_node;
}  // namespace

// The tables a shared admission left to grow once it lets go of their shards.
thread_local std::vector<Mempool::Growth> Mempool::admission_growth;

void Mempool::Retire(Node *n) {
  if (n->pool_retired) return;
  n->pool_retired = true;
  if (!exclusive_.load(std::memory_order_relaxed)) {
    // A shared admission reaps what it retired itself.
    admission_retired.push_back(n);
    return;
  }
  Shard &s = ShardOf(n->id_hash);
  s.mu.AssertHeld();
  if (s.retired.empty()) Mark(reap_marks_, IndexOf(s));
  s.retired.push_back(n);
}

// A map keys each node by its own txid, so its bit in pool_maps tells, without
// a lookup, whether the map holds it.
void Mempool::Store(MapKind kind, Node *n) {
  const uint8_t bit = static_cast<uint8_t>(1u << kind);
  Shard &s = ShardOf(n->id_hash);
  s.mu.AssertHeld();
  IdTable &map = s.maps[kind];
  if (Entry *e = map.FindSlot(KeyOf(n)); e == nullptr) {
    const bool shared = !exclusive_.load(std::memory_order_relaxed);
    std::unique_ptr<Entry[]> outgrown;
    if (size_t grow = map.Insert(n, shared, shared ? &outgrown : nullptr); grow != 0)
      admission_growth.push_back({static_cast<uint32_t>(IndexOf(s)), kind, grow});
    if (outgrown != nullptr) KeepOutgrown(s, kind, std::move(outgrown));
    AddCount(kind, 1);
  } else if (e->node != n) {
    Node *old = e->node;
    old->pool_maps &= ~bit;
    Retire(old);
    *e = EntryOf(n);
  }
  n->pool_maps |= bit;
}

void Mempool::NoteClean(Node *n) {
  if (n->pool_clean_noted) return;
  n->pool_clean_noted = true;
  Shard &s = ShardOf(n->id_hash);
  s.mu.AssertHeld();
  if (s.clean_list.empty()) Mark(clean_marks_, IndexOf(s));
  s.clean_list.push_back(n);
  if (!exclusive_.load(std::memory_order_relaxed)) admission_noted = true;
  // A long list is cut at the end of the operation (see ReapShard).
  if (s.clean_list.size() == kMaxCleanIds / kShards + 1 &&
      exclusive_.load(std::memory_order_relaxed))
    Mark(reap_marks_, IndexOf(s));
}

void Mempool::DropCleanList(Shard &s) {
  s.mu.AssertHeld();
  for (Node *n : s.clean_list) {
    n->pool_clean_noted = false;
    if (!n->pool_retired && !InAnyMap(n) && !IsRoot(n)) FreeNode(n);
  }
  ClearList(s.clean_list);
}

void Mempool::NoteConfirmedParents(const Node *n) {
  thread_local std::vector<Node *> parents;
  parents.clear();
  n->AppendAllParents(parents);
  for (Node *p : parents)
    if ((p->pool_maps & (1u << kConfirmedMap)) != 0) NoteClean(p);
  ClearList(parents);
}

void Mempool::EraseIf(MapKind kind, Node *n) {
  const uint8_t bit = static_cast<uint8_t>(1u << kind);
  if ((n->pool_maps & bit) == 0) return;
  n->pool_maps &= ~bit;
  Retire(n);
  Shard &s = ShardOf(n->id_hash);
  s.mu.AssertHeld();
  DropEntry(s, kind, n);
}

void Mempool::DropEntry(Shard &s, MapKind kind, Node *n) {
  IdTable &map = s.maps[kind];
  // The map's bit said it holds n itself, found without comparing ids; failing
  // that (a corrupt graph), the entry under its id goes.
  if (Entry *e = map.FindNode(n); e != nullptr) {
    map.EraseSlot(e);
    AddCount(kind, -1);
  } else if (map.Erase(KeyOf(n))) {
    AddCount(kind, -1);
  }
}

void Mempool::StoreConfirmed(Node *n) {
  constexpr uint8_t kC = 1u << kConfirmedMap, kU = 1u << kUnconfirmedMap;
  if ((n->pool_maps & (kC | kU)) == kU) {
    Shard &s = ShardOf(n->id_hash);
    s.mu.AssertHeld();
    DropEntry(s, kUnconfirmedMap, n);
    n->pool_maps &= ~kU;  // n stays held; leaving the confirmed map later retires it
    IdTable &confirmed = s.maps[kConfirmedMap];
    if (Entry *e = confirmed.FindSlot(KeyOf(n)); e == nullptr) {
      confirmed.Insert(n);
      AddCount(kConfirmedMap, 1);
    } else {
      Node *old = e->node;
      old->pool_maps &= ~kC;
      Retire(old);
      *e = EntryOf(n);
    }
    n->pool_maps |= kC;
    NoteClean(n);
  } else {
    Store(kConfirmedMap, n);
    NoteClean(n);
    EraseIf(kUnconfirmedMap, n);
  }
  EraseIf(kOrphanMap, n);
}

bool Mempool::HasID(MapKind kind, const Node *n) const {
  return (n->pool_maps & (1u << kind)) != 0 || Lookup(kind, KeyOf(n)) != nullptr;
}

void Mempool::ReapShard(Shard &s) {
  s.mu.AssertHeld();
  ClearList(s.outgrown);
  if (s.clean_list.size() > kMaxCleanIds / kShards) {
    // Too many waiting: the next cleaning scans the shard's confirmed map
    // instead.
    s.clean_all = true;
    Mark(clean_marks_, IndexOf(s));
    DropCleanList(s);  // the retired ones among them are freed below
  }
  if (s.retired.empty()) return;
  for (Node *n : s.retired) {
    n->pool_retired = false;
    if (IsRoot(n) || InAnyMap(n) || n->pool_clean_noted) continue;
    FreeNode(n);
  }
  ClearList(s.retired);
}

void Mempool::ReapAdmission(const std::vector<uint32_t> &shards) {
  if (admission_noted) {
    admission_noted = false;
    for (uint32_t i : shards) {
      Shard &s = shards_[i];
      s.mu.AssertHeld();
      if (s.clean_list.size() <= kMaxCleanIds / kShards) continue;
      s.clean_all = true;
      Mark(clean_marks_, i);
      DropCleanList(s);  // the retired ones among them are freed below
    }
  }
  for (Node *n : admission_retired) {
    n->pool_retired = false;
    if (IsRoot(n) || InAnyMap(n) || n->pool_clean_noted) continue;
    FreeNode(n);
  }
  ClearList(admission_retired);
}

void Mempool::Reap() {
  ForEachMarked(reap_marks_, [&](size_t i) {
    AssertExclusive();
    ReapShard(shards_[i]);
  });
}

size_t Mempool::MapSize(MapKind kind) const {
  int64_t n = 0;
  for (size_t i = 0; i < GraphLock::kStripes; ++i)
    n += graph_.At(i).counts[kind].load(std::memory_order_relaxed);
  return static_cast<size_t>(std::max<int64_t>(n, 0));
}

bool Mempool::TakeAllowance() {
  GraphLock::Tally &t = graph_.Mine();
  if (t.allowance.load(std::memory_order_relaxed) == 0) {
    // A chunk small beside what is left, so that near the limit the stripes
    // do not strand it among themselves.
    int64_t left = reserve_.load(std::memory_order_relaxed);
    int64_t take = 0;
    do {
      if (left <= 0) return false;
      take = std::clamp<int64_t>(left / (4 * GraphLock::kStripes), 1, kAllowanceChunk);
    } while (!reserve_.compare_exchange_weak(left, left - take, std::memory_order_relaxed));
    t.Add(t.allowance, take);
  }
  t.Add(t.allowance, -1);
  return true;
}

void Mempool::ResetAllowances() {
  for (size_t i = 0; i < GraphLock::kStripes; ++i)
    graph_.At(i).allowance.store(0, std::memory_order_relaxed);
  reserve_.store(tx_limit_ - static_cast<int64_t>(MapSize(kUnconfirmedMap)),
                 std::memory_order_relaxed);
}

// ---- Queries ----

bool Mempool::HasTx(std::string_view txid) const {
  const Key key = KeyOf(txid);
  ShardScope scope(this, ShardOf(key.hash));
  if (Lookup(kUnconfirmedMap, key) != nullptr || Lookup(kConfirmedMap, key) != nullptr) return true;
  const Node *o = Lookup(kOrphanMap, key);
  return o != nullptr && o->tx != nullptr;
}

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

namespace {

// The distinct bucket keys a transaction reads or writes, in a list kept per
// thread.
const std::vector<std::string> &DistinctKeys(const Transaction &tx) {
  thread_local std::vector<std::string> keys;
  keys.clear();
  auto add = [&](std::string_view bucket, std::string_view key) {
    std::string bk = BucketKey(bucket, key);
    if (std::find(keys.begin(), keys.end(), bk) == keys.end()) keys.push_back(std::move(bk));
  };
  for (const auto &in : tx.tx_inputs_ext()) add(in.bucket(), in.key());
  for (const auto &out : tx.tx_outputs_ext()) add(out.bucket(), out.key());
  if (keys.capacity() > kMaxSpareSlots) keys.shrink_to_fit();
  return keys;
}

}  // namespace

void Mempool::PutBucketKey(Node *node) {
  if (node->tx == nullptr || node->pool_keyed) return;
  node->pool_keyed = true;
  for (const std::string &bk : DistinctKeys(*node->tx)) {
    KeyShard &ks = KeyShardOf(bk);
    ks.mu.LockBriefly();
    ++ks.nodes[bk];
    ks.mu.Unlock();
  }
}

void Mempool::DeleteBucketKey(Node *node) {
  if (node->tx == nullptr || !node->pool_keyed) return;
  node->pool_keyed = false;
  for (const std::string &bk : DistinctKeys(*node->tx)) {
    KeyShard &ks = KeyShardOf(bk);
    utils::MutexLock l(&ks.mu);
    auto it = ks.nodes.find(bk);
    if (it == ks.nodes.end()) continue;
    if (--it->second <= 0) ks.nodes.erase(it);
  }
}

// ---- Confirmation, deletion, orphans ----

void Mempool::ConfirmCore(const Key &key) {
  if (Lookup(kConfirmedMap, key) != nullptr) return;
  if (Node *n = Lookup(kUnconfirmedMap, key); n != nullptr) {
    MoveToConfirmed(n);
  } else if (Node *o = Lookup(kOrphanMap, key); o != nullptr && o->tx != nullptr) {
    MoveToConfirmed(o);
  }
}

Status Mempool::ConfirmTx(TxPtr tx) {
  if (tx == nullptr) return kErrNilTx;
  OpScope scope(this);
  const std::string &id = tx->txid();
  if (LogOn(LogLevel::kDebug))
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool ConfirmTx", {{"txid", HexID(id)}});
  const Key key = KeyOf(id);
  if (Lookup(kConfirmedMap, key) != nullptr) return Status::OK();
  if (Node *n = Lookup(kUnconfirmedMap, key); n != nullptr) {
    MoveToConfirmed(n);
    CleanConfirmedTxs();
    return Status::OK();
  }
  if (Node *node = Lookup(kOrphanMap, key); node != nullptr) {
    if (node->tx == nullptr) {
      // The confirmed transaction takes over what it consumes; a refusal leaves
      // the placeholder as it was, and it is confirmed as such.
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
  if (Lookup(kConfirmedMap, id) != nullptr) return;
  ConfirmCore(KeyOf(id));
  CleanConfirmedTxs();
}

namespace {

// Starts loading the lines of an object.
template <typename T>
void PrefetchLines(const T *p) {
  const char *c = reinterpret_cast<const char *>(p);
  for (size_t off = 0; off < sizeof(T); off += 64) __builtin_prefetch(c + off);
}

}  // namespace

// A batch is confirmed and cleaned a chunk at a time, while the chunk's nodes
// are still in the cache: cleaning after each chunk drops what cleaning once at
// the end would (a node that a later chunk leaves unused is noted again then).
// Before a chunk is confirmed, passes over it that only read start loading
// what its confirmations will read, one level of pointers per pass (the
// transactions, their ids, the shards' slots, the nodes, their parents), so
// that the cache misses of the whole chunk overlap instead of following each
// other along every transaction's chain of pointers.
template <typename IdOf, typename PrefetchOf>
void Mempool::ConfirmBatch(size_t n, IdOf &&id_of, PrefetchOf &&prefetch_of) {
  thread_local std::vector<Key> keys;
  thread_local std::vector<Node *> nodes;
  size_t i = 0;
  do {
    const size_t end = std::min(n, i + kConfirmChunk);
    for (size_t k = i; k < end; ++k) prefetch_of(k);
    keys.clear();
    for (size_t k = i; k < end; ++k) {
      const std::string *id = id_of(k);
      keys.push_back(id == nullptr ? Key{std::string_view(), 0} : Key{*id, 0});
      if (id != nullptr) __builtin_prefetch(id->data());
    }
    for (Key &key : keys) {
      if (key.id.data() == nullptr) continue;
      key.hash = HashID(key.id);
      __builtin_prefetch(&ShardOf(key.hash).maps);
    }
    for (const Key &key : keys) {
      if (key.id.data() == nullptr) continue;
      const Shard &s = ShardOf(key.hash);
      s.mu.AssertHeld();  // the graph lock is held exclusively
      s.maps[kConfirmedMap].PrefetchSlot(key.hash);
      s.maps[kUnconfirmedMap].PrefetchSlot(key.hash);
    }
    nodes.clear();
    for (const Key &key : keys) {
      Node *c = nullptr;
      if (key.id.data() != nullptr) {
        const Shard &s = ShardOf(key.hash);
        s.mu.AssertHeld();
        c = s.maps[kUnconfirmedMap].Candidate(key.hash);
      }
      if (c != nullptr) PrefetchLines(c);
      nodes.push_back(c);
    }
    for (const Node *c : nodes) {
      if (c == nullptr) continue;
      __builtin_prefetch(c->txid.data());
      __builtin_prefetch(c->tx_inputs.data());
      __builtin_prefetch(c->tx_inputs_ext.data());
      __builtin_prefetch(c->tx_outputs.data());
    }
    for (const Node *c : nodes) {
      if (c == nullptr) continue;
      for (const Node *p : c->tx_inputs)
        if (p != nullptr) PrefetchLines(p);
      for (const Node *p : c->tx_inputs_ext)
        if (p != nullptr) PrefetchLines(p);
    }
    for (const Node *c : nodes) {
      if (c == nullptr) continue;
      for (const Node *p : c->tx_inputs)
        if (p != nullptr) __builtin_prefetch(p->tx_outputs.data());
    }
    for (const Key &key : keys)
      if (key.id.data() != nullptr) ConfirmCore(key);
    i = end;
    CleanConfirmedTxs();
  } while (i < n);
  ClearList(keys);
  ClearList(nodes);
}

void Mempool::BatchConfirmTx(const std::vector<TxPtr> &txs) {
  OpScope scope(this);
  ConfirmBatch(
      txs.size(),
      [&](size_t k) -> const std::string * {
        return txs[k] == nullptr ? nullptr : &txs[k]->txid();
      },
      [&](size_t k) { __builtin_prefetch(txs[k].get()); });
}

void Mempool::BatchConfirmTxID(const std::vector<std::string> &txids) {
  OpScope scope(this);
  ConfirmBatch(
      txids.size(), [&](size_t k) -> const std::string * { return &txids[k]; },
      [&](size_t k) { __builtin_prefetch(txids[k].data()); });
}

void Mempool::MoveToConfirmed(Node *node) {
  // A queue taken from the front by index; it holds parents waiting to be
  // confirmed.
  std::vector<Node *> &queue = confirm_queue_;
  queue.clear();
  size_t next = 0;
  for (Node *n = node; n != nullptr; n = next < queue.size() ? queue[next++] : nullptr) {
    const size_t first = queue.size();
    n->AppendAllParents(queue);
    queue.erase(std::remove_if(queue.begin() + static_cast<std::ptrdiff_t>(first), queue.end(),
                               [&](const Node *p) {
                                 AssertExclusive();
                                 return HasID(kConfirmedMap, p);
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

// Only nodes that entered the confirmed map, or lost a child link, since the
// last cleaning can have become unused, so the work follows the batch rather
// than the pool's size.
void Mempool::CleanConfirmedTxs() {
  auto unused = [&](const Node *n) {
    const bool root = n->txid.empty() || n->txid == kStoneNodeID;
    bool free = !root && n->bucket_key_to_node.empty() && n->bucket_key_to_readonly_node.empty();
    for (size_t k = 0; free && k < n->tx_outputs.size(); ++k) free = n->tx_outputs[k] == nullptr;
    for (size_t k = 0; free && k < n->tx_outputs_ext.size(); ++k)
      free = n->tx_outputs_ext[k] == nullptr;
    for (size_t k = 0; free && k < n->readonly_outputs.size(); ++k)
      free = n->readonly_outputs[k] == nullptr || n->readonly_outputs[k]->empty();
    return free;
  };
  ForEachMarked(clean_marks_, [&](size_t i) {
    AssertExclusive();
    Shard &s = shards_[i];
    s.mu.AssertHeld();  // the graph lock is held exclusively
    IdTable &confirmed = s.maps[kConfirmedMap];
    auto drop = [&](Entry *e) {
      AssertExclusive();
      s.mu.AssertHeld();
      Node *n = e->node;
      n->pool_maps &= ~kConfirmedBit;
      confirmed.EraseSlot(e);
      AddCount(kConfirmedMap, -1);
      // Nothing links to an unused confirmed node (its parents' links went at
      // confirmation, its children's are gone), and cleaning ends the
      // operation: unless the list of retired nodes holds it, it is freed now,
      // while it is still in the cache (a listed one by DropCleanList).
      if (!n->pool_retired && !n->pool_clean_noted && !InAnyMap(n) && !IsRoot(n)) FreeNode(n);
    };
    // A list near the map's size is cheaper scanned as the map itself.
    if (s.clean_all || s.clean_list.size() * 2 >= confirmed.size()) {
      thread_local std::vector<Node *> doomed;
      doomed.clear();
      confirmed.ForEach([&](const Entry &e) {
        if (unused(e.node)) doomed.push_back(e.node);
      });
      for (Node *n : doomed) drop(confirmed.FindNode(n));
      ClearList(doomed);
    } else {
      for (Node *n : s.clean_list) {
        if ((n->pool_maps & kConfirmedBit) == 0 || !unused(n)) continue;
        if (Entry *e = confirmed.FindNode(n); e != nullptr) drop(e);
      }
    }
    s.clean_all = false;
    DropCleanList(s);
  });
}

void Mempool::ProcessConflict(const Transaction &tx) {
  for (const auto &in : tx.tx_inputs()) UpdateNodeTxInput(in.ref_txid(), in.ref_offset(), false);
  Node probe(tx.txid(), TxPtr(TxPtr(), &tx));  // non-owning view for the read-only test
  for (int i = 0; i < tx.tx_inputs_ext_size(); ++i) {
    if (probe.IsReadonlyKey(i)) continue;
    UpdateNodeTxInput(tx.tx_inputs_ext(i).ref_txid(), tx.tx_inputs_ext(i).ref_offset(), true);
  }
}

void Mempool::UpdateNodeTxInput(const std::string &ref_txid, int offset, bool ext) {
  const Key key = KeyOf(ref_txid);
  Node *n = Lookup(kUnconfirmedMap, key);
  if (n == nullptr) n = Lookup(kOrphanMap, key);
  if (n == nullptr) return;
  const auto &slots = ext ? n->tx_outputs_ext : n->tx_outputs;
  if (offset < 0 || static_cast<size_t>(offset) >= slots.size()) return;
  if (Node *conflict = slots[offset]; conflict != nullptr) DeleteTx(conflict->txid);
}

std::vector<TxPtr> Mempool::DeleteTxAndChildren(std::string_view txid) {
  OpScope scope(this);
  const std::string id(txid);
  if (LogOn(LogLevel::kDebug))
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool DeleteTxAndChildren", {{"txid", HexID(id)}});
  return DeleteTx(id);
}

void Mempool::BatchDeleteTx(const std::vector<TxPtr> &txs) {
  OpScope scope(this);
  if (LogOn(LogLevel::kDebug))
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool BatchDeletx",
              {{"txsLen", static_cast<int64_t>(txs.size())}});
  for (const auto &tx : txs)
    if (tx != nullptr) DeleteTx(tx->txid());
}

std::vector<TxPtr> Mempool::DeleteTx(const std::string &txid) {
  Node *n = nullptr;
  const Key key = KeyOf(txid);
  for (MapKind kind : {kUnconfirmedMap, kOrphanMap, kConfirmedMap}) {
    if (Node *found = Lookup(kind, key); found != nullptr) {
      n = found;
      EraseIf(kind, n);
      break;
    }
  }
  if (n == nullptr) return {};
  DeleteBucketKey(n);
  NoteConfirmedParents(n);
  n->BreakOutputs();
  std::vector<TxPtr> deleted;
  RangedSet ranged;
  Dfs(n, ranged, [&](Node *x) {
    AssertExclusive();
    if (x->tx != nullptr) deleted.push_back(x->tx);
    DoDelNode(x);
  });
  return deleted;
}

void Mempool::DoDelNode(Node *n) {
  NoteConfirmedParents(n);
  n->BreakOutputs();
  DeleteBucketKey(n);
  EraseIf(kConfirmedMap, n);
  EraseIf(kUnconfirmedMap, n);
  EraseIf(kOrphanMap, n);
}

void Mempool::CheckAndMoveOrphan(Node *node) {
  // The distinct children in slot order, of which the orphans.
  std::vector<Node *> found = node->GetAllChildren();
  size_t kept = 0;
  for (Node *c : found)
    if (HasID(kOrphanMap, c)) found[kept++] = c;
  found.resize(kept);
  if (found.empty()) return;
  [&] {
    AssertExclusive();  // a new node has no children
    ProcessOrphansToUnconfirmed(found);
  }();
}

void Mempool::ProcessOrphansToUnconfirmed(const std::vector<Node *> &list) {
  if (list.empty()) return;
  std::deque<Node *> q(list.begin(), list.end());
  NodeSet om(list.begin(), list.end());
  auto known = [&](const Node *p) {
    AssertExclusive();
    return HasID(kConfirmedMap, p) || HasID(kUnconfirmedMap, p);
  };
  while (!q.empty()) {
    Node *n = q.front();
    q.pop_front();
    om.erase(n);
    bool all_found = true;
    NodeSet seen;
    for (const auto *slots : {&n->tx_inputs, &n->tx_inputs_ext, &n->readonly_inputs}) {
      for (Node *p : *slots) {
        if (p == nullptr || !seen.insert(p).second) continue;
        if (!known(p)) {
          all_found = false;
          break;
        }
      }
      if (!all_found) break;
    }
    if (!all_found) continue;
    EraseIf(kOrphanMap, n);
    Store(kUnconfirmedMap, n);
    for (Node *cn : n->GetAllChildren()) {
      if (!HasID(kOrphanMap, cn)) continue;
      bool should_push = true;
      for (Node *pn : cn->GetAllParent()) {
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

void Mempool::Range(const std::function<bool(const TxPtr &)> &f) {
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

Status Mempool::RangeLocked(const std::function<bool(const TxPtr &)> &f) {
  if (LogOn(LogLevel::kDebug)) {
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Mempool Range",
              {{"confirmed", static_cast<int64_t>(MapSize(kConfirmedMap))},
               {"unconfirmed", static_cast<int64_t>(MapSize(kUnconfirmedMap))},
               {"orphans", static_cast<int64_t>(MapSize(kOrphanMap))},
               {"bucketKeyNodes", static_cast<int64_t>(BucketKeyCount())}});
  }
  std::deque<Node *> q;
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
  std::unordered_map<Node *, NodeSet> write_to_ranged_read;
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
    bool handed_out;
    std::vector<Node *> writers;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](Node *n) -> bool {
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
          const std::vector<Node *> snapshot(readers->begin(), readers->end());
          for (Node *r : snapshot) {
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

// ---- Consistency check ----

Status Mempool::CheckGraph() const {
  ReadAllScope scope(this);
  std::vector<Node *> nodes[kMapKinds];
  for (size_t i = 0; i < kShards; ++i) {
    shards_[i].mu.AssertHeld();  // the graph lock is held exclusively
    for (int kind = 0; kind < kMapKinds; ++kind) {
      const Node *misplaced = nullptr;
      shards_[i].maps[kind].ForEach([&](const Entry &e) {
        Node *n = e.node;
        if (e.hash != n->id_hash || n->id_hash != HashID(n->txid) || ShardIndex(n->id_hash) != i)
          misplaced = n;
        nodes[kind].push_back(n);
      });
      if (misplaced != nullptr)
        return Status::Error("node stored under another id: " + HexID(misplaced->txid));
    }
  }
  NodeSet live;
  std::unordered_map<std::string, int> where;
  for (const auto &list : nodes) {
    for (Node *n : list) {
      if (++where[n->txid] > 1) return Status::Error("id in two maps: " + HexID(n->txid));
      live.insert(n);
    }
  }
  if (empty_node_) live.insert(empty_node_.get());
  if (stone_node_) live.insert(stone_node_.get());
  auto fail = [](const std::string &what, const Node *n) {
    return Status::Error(what + ": " + HexID(n->txid));
  };
  for (const Node *n : live) {
    uint8_t held = 0;
    for (MapKind kind : {kConfirmedMap, kUnconfirmedMap, kOrphanMap})
      if (Lookup(kind, KeyOf(n)) == n) held |= static_cast<uint8_t>(1u << kind);
    if (held != n->pool_maps) return fail("map marks out of step with the maps", n);
  }
  for (MapKind kind : {kUnconfirmedMap, kOrphanMap}) {
    for (Node *n : nodes[kind]) {
      const Transaction *tx = n->tx.get();
      if (tx == nullptr) {
        if (kind != kOrphanMap) return fail("placeholder outside orphans", n);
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
          Node *p = n->tx_inputs[i];
          if (p == nullptr) return fail("unlinked input", n);
          if (!live.contains(p)) return fail("input linked to a node outside the pool", n);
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
          if ((w == nullptr) == (r == nullptr))
            return fail("read entry linked zero or two ways", n);
          if (n->IsReadonlyKey(i) != (r != nullptr)) return fail("read entry of the wrong kind", n);
          Node *p = w != nullptr ? w : r;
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
    for (const auto &set : p->readonly_outputs) {
      if (!set) continue;
      for (Node *c : *set) {
        if (!live.contains(c)) return fail("reader set holds a node outside the pool", p);
        bool back = false;
        for (Node *x : c->readonly_inputs) back = back || x == p;
        if (!back) return fail("reader does not link back", p);
      }
    }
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
      std::set<std::string> keys;
      for (const auto &in : n->tx->tx_inputs_ext()) keys.insert(BucketKey(in.bucket(), in.key()));
      for (const auto &o : n->tx->tx_outputs_ext()) keys.insert(BucketKey(o.bucket(), o.key()));
      for (const auto &bk : keys) ++expect[bk];
    }
  }
  for (size_t i = 0; i < kKeyShards; ++i) {
    utils::MutexLock l(&key_shards_[i].mu);
    for (const auto &[bk, ids] : key_shards_[i].nodes) {
      if (&KeyShardOf(bk) != &key_shards_[i]) return Status::Error("key in the wrong shard");
      index.emplace(bk, ids);
    }
  }
  if (expect != index) return Status::Error("key index out of step with the pool");
  return Status::OK();
}

}  // namespace qchain::tx
