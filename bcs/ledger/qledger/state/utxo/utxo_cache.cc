#include "bcs/ledger/qledger/state/utxo/utxo_cache.h"

#include <algorithm>

namespace qchain::state {
namespace {

size_t ShardsFor(int64_t limit) {
  if (limit < 2 * UtxoCache::kMinShardItems) return 1;
  return static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(UtxoCache::kMaxShards), limit / UtxoCache::kMinShardItems));
}

}  // namespace

UtxoCache::UtxoCache(int64_t limit)
    : limit_(limit), shard_count_(ShardsFor(limit)), shards_(new Shard[shard_count_]) {
  // Each shard keeps its share, rounded up: the whole never holds fewer than `limit` items.
  const int64_t n = static_cast<int64_t>(shard_count_);
  const int64_t share = limit <= 0 ? limit : limit / n + (limit % n != 0 ? 1 : 0);
  for (size_t i = 0; i < shard_count_; ++i) shards_[i].limit = share;
}

void UtxoCache::Insert(const std::string& addr, const std::string& utxo_key, const UtxoItem& item) {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu);
  auto& all = s.all[addr];
  auto& avail = s.available[addr];
  auto old = all.find(utxo_key);
  if (old != all.end()) {
    s.list.erase(old->second.ele);
  }
  s.list.emplace_front(addr, utxo_key);
  if (old != all.end()) {
    old->second.amount = item.amount;
    old->second.frozen_height = item.frozen_height;
    old->second.ele = s.list.begin();
    avail[utxo_key] = old->second;
  } else {
    CacheItem ci{item.amount, item.frozen_height, s.list.begin()};
    avail[utxo_key] = ci;
    all.emplace(utxo_key, std::move(ci));
  }
  if (static_cast<int64_t>(s.list.size()) > s.limit) {
    auto back = s.list.back();
    RemoveLocked(s, back.first, back.second);
  }
}

void UtxoCache::Remove(const std::string& addr, const std::string& utxo_key) {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu);
  RemoveLocked(s, addr, utxo_key);
}

void UtxoCache::RemoveLocked(Shard& s, const std::string& addr, const std::string& utxo_key) {
  auto a = s.all.find(addr);
  if (a != s.all.end()) {
    auto it = a->second.find(utxo_key);
    if (it != a->second.end()) {
      s.list.erase(it->second.ele);
      a->second.erase(it);
    }
    if (a->second.empty()) {
      s.all.erase(a);
      s.available.erase(addr);
      return;
    }
  }
  if (auto av = s.available.find(addr); av != s.available.end()) av->second.erase(utxo_key);
}

void UtxoCache::Use(const std::string& addr, const std::string& utxo_key) {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu);
  if (auto av = s.available.find(addr); av != s.available.end()) av->second.erase(utxo_key);
}

bool UtxoCache::Find(const std::string& addr, const std::string& utxo_key, UtxoItem* out) const {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu);
  auto a = s.all.find(addr);
  if (a == s.all.end()) return false;
  auto it = a->second.find(utxo_key);
  if (it == a->second.end()) return false;
  out->amount = it->second.amount;
  out->frozen_height = it->second.frozen_height;
  return true;
}

bool UtxoCache::IsAvailable(const std::string& addr, const std::string& utxo_key) const {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu);
  auto a = s.available.find(addr);
  return a != s.available.end() && a->second.count(utxo_key) > 0;
}

size_t UtxoCache::CountAll(const std::string& addr) const {
  Shard& s = ShardOf(addr);
  utils::MutexLock l(&s.mu);
  auto a = s.all.find(addr);
  return a == s.all.end() ? 0 : a->second.size();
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
