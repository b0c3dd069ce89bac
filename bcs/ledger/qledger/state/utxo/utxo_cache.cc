#include "bcs/ledger/qledger/state/utxo/utxo_cache.h"

#include <algorithm>

namespace qchain::state {

size_t UtxoCache::ShardsFor(int64_t limit) {
  if (limit < 2 * kMinShardItems) return 1;
  return static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(kMaxShards), limit / kMinShardItems));
}

int64_t UtxoCache::ShareOf(int64_t limit, size_t shards) {
  const int64_t n = static_cast<int64_t>(shards);
  return limit <= 0 ? limit : limit / n + (limit % n != 0 ? 1 : 0);
}

UtxoCache::UtxoCache(int64_t limit)
    : limit_(limit), shard_count_(ShardsFor(limit)), shards_(new Shard[shard_count_]) {
  // Rounded up: the whole never holds fewer than `limit` items.
  for (size_t i = 0; i < shard_count_; ++i) shards_[i].limit = ShareOf(limit, shard_count_);
}

void UtxoCache::Insert(const std::string& addr, const std::string& utxo_key, const UtxoItem& item) {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu);
  AddrEntry& e = s.by_addr.try_emplace(addr).first->second;
  auto [it, fresh] = e.all.try_emplace(utxo_key);
  if (!fresh) s.list.erase(it->second.ele);
  s.list.emplace_front(addr, utxo_key);
  CacheItem& ci = it->second;
  ci.amount = item.amount;
  ci.frozen_height = item.frozen_height;
  ci.ele = s.list.begin();
  e.available.insert_or_assign(utxo_key, ci);
  if (static_cast<int64_t>(s.list.size()) > s.limit) {
    // Moved out first: removing the entry erases its list node.
    std::pair<std::string, std::string> back = std::move(s.list.back());
    RemoveLocked(s, back.first, back.second);
  }
}

void UtxoCache::Remove(const std::string& addr, const std::string& utxo_key) {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu);
  RemoveLocked(s, addr, utxo_key);
}

void UtxoCache::RemoveLocked(Shard& s, const std::string& addr, const std::string& utxo_key) {
  auto a = s.by_addr.find(addr);
  if (a == s.by_addr.end()) return;
  AddrEntry& e = a->second;
  if (auto it = e.all.find(utxo_key); it != e.all.end()) {
    s.list.erase(it->second.ele);
    e.all.erase(it);
  }
  if (e.all.empty()) {
    s.by_addr.erase(a);
    return;
  }
  e.available.erase(utxo_key);
}

void UtxoCache::Use(const std::string& addr, const std::string& utxo_key) {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu);
  if (auto a = s.by_addr.find(addr); a != s.by_addr.end()) a->second.available.erase(utxo_key);
}

bool UtxoCache::Find(const std::string& addr, const std::string& utxo_key, UtxoItem* out) const {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu);
  auto a = s.by_addr.find(addr);
  if (a == s.by_addr.end()) return false;
  auto it = a->second.all.find(utxo_key);
  if (it == a->second.all.end()) return false;
  out->amount = it->second.amount;
  out->frozen_height = it->second.frozen_height;
  return true;
}

bool UtxoCache::IsAvailable(const std::string& addr, const std::string& utxo_key) const {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu);
  auto a = s.by_addr.find(addr);
  return a != s.by_addr.end() && a->second.available.count(utxo_key) > 0;
}

size_t UtxoCache::CountAll(const std::string& addr) const {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu);
  auto a = s.by_addr.find(addr);
  return a == s.by_addr.end() ? 0 : a->second.all.size();
}

size_t UtxoCache::ListSize() const {
  size_t n = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    utils::MutexLock l(&shards_[i].mu);
    n += shards_[i].list.size();
  }
  return n;
}

}  // namespace qchain::state
