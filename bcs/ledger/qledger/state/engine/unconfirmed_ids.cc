/*
 * Spreads the ids by hash over shards, each an open-addressing table behind its own mutex, so work
 * on ids in different shards does not contend. Load fills the tables from a scan of the prefix and
 * has to finish before other use. After that each call hashes its id once and finds its slot under
 * the shard's lock. Posted and Deleted erase a slot in the same critical section that ends its
 * last reason to be in use.
 */
#include "bcs/ledger/qledger/state/engine/unconfirmed_ids.h"

#include <utility>

namespace qchain::state {

UnconfirmedIds::Slot* UnconfirmedIds::Table::Find(size_t hash, std::string_view id) {
  if (capacity_ == 0) return nullptr;
  const size_t mask = capacity_ - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.used()) return nullptr;
    if (s.hash == hash && s.id == id) return &s;
  }
}

UnconfirmedIds::Slot* UnconfirmedIds::Table::Insert(size_t hash, std::string_view id) {
  // Sixteen slots take eight ids; the ninth gives 18 > 16 and doubles the array first. A free slot
  // therefore remains, which is what ends every probe loop.
  if ((size_ + 1) * 2 > capacity_) Resize(capacity_ == 0 ? kMinCapacity : capacity_ * 2);
  const size_t mask = capacity_ - 1;
  size_t i = hash & mask;
  while (slots_[i].used()) i = (i + 1) & mask;
  Slot& s = slots_[i];
  s.hash = hash;
  s.id.assign(id);
  ++size_;
  return &s;
}

void UnconfirmedIds::Table::Erase(Slot* s) {
  const size_t mask = capacity_ - 1;
  size_t hole = static_cast<size_t>(s - slots_.get());
  // Each later slot of the run moves into the hole unless its home lies cyclically within
  // (hole, i]: then it would move before its home, where no lookup finds it.
  for (size_t i = (hole + 1) & mask; slots_[i].used(); i = (i + 1) & mask) {
    const size_t home = slots_[i].hash & mask;
    // With 16 slots, hole 14 and i = 1 after the wrap, an entry with home 15 stays, while one with
    // home 14 moves into the hole.
    const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
    if (stays) continue;
    slots_[hole] = std::move(slots_[i]);
    hole = i;
  }
  // A moved-from slot keeps its posting and stored values, so without this reset it would still
  // count as used.
  Slot& last = slots_[hole];
  last.posting = 0;
  last.stored = false;
  last.id.clear();
  --size_;
  // At 32 slots, four ids stay put (32 < 32 is false) and three halve the array.
  if (capacity_ > kMinCapacity && size_ * 8 < capacity_) Resize(capacity_ / 2);
}

void UnconfirmedIds::Table::Resize(size_t capacity) {
  std::unique_ptr<Slot[]> old = std::exchange(slots_, std::make_unique<Slot[]>(capacity));
  const size_t old_capacity = std::exchange(capacity_, capacity);
  const size_t mask = capacity - 1;
  for (size_t k = 0; k < old_capacity; ++k) {
    Slot& o = old[k];
    if (!o.used()) continue;
    size_t i = o.hash & mask;
    while (slots_[i].used()) i = (i + 1) & mask;
    slots_[i] = std::move(o);
  }
}

UnconfirmedIds::Shard& UnconfirmedIds::ShardOf(size_t hash) const {
  // The high bits pick the shard; the tables' slots take the low ones.
  return shards_[(hash >> 26) % kShards];
}

void UnconfirmedIds::Load(storage::kvdb::Database* db, std::string_view prefix) {
  std::unique_ptr<storage::kvdb::Iterator> it = db->NewIteratorWithPrefix(prefix);
  while (it->Next()) {
    const std::string_view id = it->Key().substr(prefix.size());
    const size_t h = HashOf(id);
    Shard& s = ShardOf(h);
    utils::MutexLock l(&s.mu);
    Slot* e = s.ids.Find(h, id);
    if (e == nullptr) e = s.ids.Insert(h, id);
    e->stored = true;
  }
  // After a failed scan this stays false, and MayHold answers true for every id.
  whole_ = it->Error().ok();
}

bool UnconfirmedIds::MayHold(std::string_view txid) const {
  if (!whole_) return true;
  const size_t h = HashOf(txid);
  Shard& s = ShardOf(h);
  utils::MutexLock l(&s.mu, utils::kBrief);
  return s.ids.Find(h, txid) != nullptr;
}

void UnconfirmedIds::Posting(std::string_view txid) {
  const size_t h = HashOf(txid);
  Shard& s = ShardOf(h);
  utils::MutexLock l(&s.mu, utils::kBrief);
  Slot* e = s.ids.Find(h, txid);
  if (e == nullptr) e = s.ids.Insert(h, txid);
  // Counts of posts under way, one step each: they cannot reach 2^32.
  ++e->posting;
}

void UnconfirmedIds::Posted(std::string_view txid, bool stored) {
  const size_t h = HashOf(txid);
  Shard& s = ShardOf(h);
  utils::MutexLock l(&s.mu, utils::kBrief);
  Slot* e = s.ids.Find(h, txid);
  if (e == nullptr) return;
  if (e->posting > 0) --e->posting;
  // A failed post does not undo what an earlier post or Load recorded.
  e->stored = e->stored || stored;
  if (!e->used()) s.ids.Erase(e);
}

void UnconfirmedIds::Deleted(std::string_view txid) {
  const size_t h = HashOf(txid);
  Shard& s = ShardOf(h);
  utils::MutexLock l(&s.mu, utils::kBrief);
  Slot* e = s.ids.Find(h, txid);
  if (e == nullptr) return;
  e->stored = false;
  if (!e->used()) s.ids.Erase(e);
}

}  // namespace qchain::state
