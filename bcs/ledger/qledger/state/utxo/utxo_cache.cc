/*
 * Keeps cached outputs in per-address hash maps whose nodes carry the links of two lists: the
 * shard's eviction list and the address's available list. Insert puts a node at the head of both
 * and evicts the shard's oldest when the shard exceeds its share. Use and the view's erase take a
 * node off the available list only, while Remove and eviction both end in EraseLocked, which takes
 * it off both lists before freeing it. Lookups leave the order alone, so eviction goes by
 * insertion, not by use.
 */
#include "bcs/ledger/qledger/state/utxo/utxo_cache.h"

#include <algorithm>

namespace qchain::state {

size_t UtxoCache::ShardsFor(int64_t limit) {
  if (limit < 2 * kMinShardItems) return 1;
  // Examples: 8191 items stay in one shard, 8192 make two, and from 65536 on the count is capped
  // at 16.
  return static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(kMaxShards), limit / kMinShardItems));
}

int64_t UtxoCache::ShareOf(int64_t limit, size_t shards) {
  const int64_t n = static_cast<int64_t>(shards);
  // Example: 10001 items over 2 shards give 5001 each, 10002 in all. A limit of zero or less
  // passes through unchanged.
  return limit <= 0 ? limit : limit / n + (limit % n != 0 ? 1 : 0);
}

UtxoCache::UtxoCache(int64_t limit)
    : limit_(limit), shard_count_(ShardsFor(limit)), shards_(new Shard[shard_count_]) {
  // Rounded up: the whole never holds fewer than `limit` items.
  for (size_t i = 0; i < shard_count_; ++i) shards_[i].limit = ShareOf(limit, shard_count_);
}

// The node must not be in the list yet: its old links are overwritten and `size` grows by one.
void UtxoCache::Shard::Link(Node* n) {
  n->older = newest;
  n->newer = nullptr;
  if (newest != nullptr) newest->newer = n;
  newest = n;
  if (oldest == nullptr) oldest = n;
  ++size;
}

// A node at either end has no neighbour there, so the shard's own `newest` or `oldest` takes the
// new value instead.
void UtxoCache::Shard::Unlink(Node* n) {
  (n->newer != nullptr ? n->newer->older : newest) = n->older;
  (n->older != nullptr ? n->older->newer : oldest) = n->newer;
  n->newer = n->older = nullptr;
  --size;
}

void UtxoCache::AddrEntry::MakeAvailable(Node* n) {
  // A node already listed leaves first, otherwise it would be linked and counted twice.
  // Re-inserting thus moves it to the head.
  if (n->available) HandOut(n);
  n->available = true;
  n->prev_available = nullptr;
  n->next_available = available;
  if (available != nullptr) available->prev_available = n;
  available = n;
  ++available_count;
}

void UtxoCache::AddrEntry::HandOut(Node* n) {
  // Makes a repeated hand-out harmless, so Use and EraseLocked need not check the flag first.
  if (!n->available) return;
  (n->prev_available != nullptr ? n->prev_available->next_available : available) =
      n->next_available;
  if (n->next_available != nullptr) n->next_available->prev_available = n->prev_available;
  n->available = false;
  n->next_available = n->prev_available = nullptr;
  --available_count;
}

std::string_view UtxoCache::AddrMap::iterator::key() const { return *n_->key; }

const CacheItem& UtxoCache::AddrMap::iterator::item() const { return n_->item; }

UtxoCache::AddrMap::iterator& UtxoCache::AddrMap::iterator::operator++() {
  n_ = n_->next_available;
  return *this;
}

UtxoCache::AddrMap::iterator UtxoCache::AddrMap::begin() const { return iterator(e_->available); }

UtxoCache::AddrMap::iterator UtxoCache::AddrMap::erase(iterator it) {
  // Read before HandOut, which clears the node's links.
  Node* next = it.n_->next_available;
  e_->HandOut(it.n_);
  return iterator(next);
}

size_t UtxoCache::AddrMap::size() const { return e_->available_count; }

void UtxoCache::Insert(const std::string& addr, std::string utxo_key, UtxoItem item) {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu, utils::kBrief);
  auto a = s.by_addr.try_emplace(addr).first;
  AddrEntry& e = a->second;
  // For a cached key the existing node comes back, with its key pointers already set.
  auto [it, fresh] = e.all.try_emplace(std::move(utxo_key));
  Node& n = it->second;
  if (fresh) {
    n.addr = &a->first;
    n.key = &it->first;
  } else {
    // Leaves its old place so that Link can make it the newest; `size` ends unchanged.
    s.Unlink(&n);
  }
  s.Link(&n);
  n.item.amount = std::move(item.amount);
  n.item.frozen_height = item.frozen_height;
  e.MakeAvailable(&n);
  // One insert adds at most one node, so one eviction is enough. With a limit of 0 the evicted
  // node is the one just inserted, so `e` and `n` must not be used after this.
  if (static_cast<int64_t>(s.size) > s.limit) {
    Node* old = s.oldest;
    auto oa = s.by_addr.find(*old->addr);
    EraseLocked(s, oa, oa->second.all.find(*old->key));
  }
}

void UtxoCache::Remove(const std::string& addr, const std::string& utxo_key) {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu, utils::kBrief);
  RemoveLocked(s, addr, utxo_key);
}

void UtxoCache::RemoveLocked(Shard& s, const std::string& addr, const std::string& utxo_key) {
  auto a = s.by_addr.find(addr);
  if (a == s.by_addr.end()) return;
  // `available` holds only keys of `all`.
  if (auto it = a->second.all.find(utxo_key); it != a->second.all.end()) EraseLocked(s, a, it);
}

void UtxoCache::EraseLocked(Shard& s, std::unordered_map<std::string, AddrEntry>::iterator a,
                            std::unordered_map<std::string, Node>::iterator it) {
  AddrEntry& e = a->second;
  // Both lists must let go of the node before the map frees it, or their neighbours would point at
  // freed memory.
  e.HandOut(&it->second);
  s.Unlink(&it->second);
  e.all.erase(it);
  if (e.all.empty()) s.by_addr.erase(a);
}

void UtxoCache::Use(const std::string& addr, const std::string& utxo_key) {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu, utils::kBrief);
  auto a = s.by_addr.find(addr);
  if (a == s.by_addr.end()) return;
  if (auto it = a->second.all.find(utxo_key); it != a->second.all.end()) {
    // The node keeps its place in the eviction list and still counts towards the limit.
    a->second.HandOut(&it->second);
  }
}

bool UtxoCache::Find(const std::string& addr, const std::string& utxo_key, UtxoItem* out) const {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu, utils::kBrief);
  auto a = s.by_addr.find(addr);
  if (a == s.by_addr.end()) return false;
  auto it = a->second.all.find(utxo_key);
  if (it == a->second.all.end()) return false;
  // `out` is written only on a hit; a miss leaves it as it was.
  out->amount = it->second.item.amount;
  out->frozen_height = it->second.item.frozen_height;
  return true;
}

bool UtxoCache::IsAvailable(const std::string& addr, const std::string& utxo_key) const {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu, utils::kBrief);
  auto a = s.by_addr.find(addr);
  if (a == s.by_addr.end()) return false;
  auto it = a->second.all.find(utxo_key);
  return it != a->second.all.end() && it->second.available;
}

size_t UtxoCache::CountAll(const std::string& addr) const {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu, utils::kBrief);
  auto a = s.by_addr.find(addr);
  return a == s.by_addr.end() ? 0 : a->second.all.size();
}

size_t UtxoCache::ListSize() const {
  size_t n = 0;
  // Locks one shard at a time, so the sum may mix moments while other threads insert or remove.
  for (size_t i = 0; i < shard_count_; ++i) {
    utils::MutexLock l(&shards_[i].mu);
    n += shards_[i].size;
  }
  return n;
}

}  // namespace qchain::state
