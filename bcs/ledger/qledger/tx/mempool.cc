// The pool's core: construction, its locks and shards, the life of its nodes, the bucket-key
// index, and confirmation and deletion.
#include "bcs/ledger/qledger/tx/mempool.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <exception>
#include <set>

#include "bcs/ledger/qledger/tx/errors.h"
#include "bcs/ledger/qledger/tx/mempool_internal.h"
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
// Each chunk takes the graph lock of its own, so that admissions go on between
// the chunks of a block's tens of thousands of transactions instead of waiting
// for all of them: each chunk leaves the pool as confirming it alone would.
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
    OpScope scope(this);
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
  ConfirmBatch(
      txs.size(),
      [&](size_t k) -> const std::string * {
        return txs[k] == nullptr ? nullptr : &txs[k]->txid();
      },
      [&](size_t k) { __builtin_prefetch(txs[k].get()); });
}

void Mempool::BatchConfirmTxID(const std::vector<std::string> &txids) {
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

}  // namespace qchain::tx
