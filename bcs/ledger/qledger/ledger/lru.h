// The ledger's caches of shared immutable records, keyed by raw ids taken as text.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/cache/lru_cache.h"
#include "lib/utils/mutex.h"

namespace qchain::ledger {

template <typename V>
class LruCache {
 public:
  using Ptr = std::shared_ptr<const V>;
  explicit LruCache(size_t capacity)
      : capacity_(capacity), cache_(static_cast<int64_t>(capacity)) {}

  void Add(const std::string& key, Ptr v) { cache_.Add(key, std::move(v)); }
  // Null on a miss.
  Ptr Get(const std::string& key) { return cache_.Get(key).value_or(nullptr); }
  void Del(const std::string& key) { cache_.Del(key); }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  cache::LRUCache<std::string, Ptr> cache_;
};

// Records by their own id (V::txid()), at most `capacity` of them, the oldest added leaving
// first. Lookups share the lock and change nothing, so concurrent readers do not queue; a
// block's records go in under one exclusive hold, their keys viewing the records' own ids.
template <typename V>
class RecentCache {
 public:
  using Ptr = std::shared_ptr<const V>;
  explicit RecentCache(size_t capacity) : capacity_(capacity) {}

  // Null on a miss.
  Ptr Get(std::string_view id) const EXCLUDES(mu_) {
    utils::ReaderLock l(&mu_);
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second;
  }
  // Adds or replaces the record under its id.
  void Add(Ptr v) EXCLUDES(mu_) {
    utils::WriterLock l(&mu_);
    Put(std::move(v));
    Trim();
  }
  // Adds `n` records, get(i) giving the i-th.
  template <typename Get>
  void AddAll(size_t n, Get&& get) EXCLUDES(mu_) {
    utils::WriterLock l(&mu_);
    index_.reserve(std::min(capacity_, index_.size() + n));
    for (size_t i = 0; i < n; ++i) Put(get(i));
    Trim();
  }
  void Del(std::string_view id) EXCLUDES(mu_) {
    utils::WriterLock l(&mu_);
    index_.erase(id);
  }
  size_t capacity() const { return capacity_; }

 private:
  void Put(Ptr v) REQUIRES(mu_) {
    if (v == nullptr) return;
    // The key views the stored record's id: a replaced entry takes its new record's key.
    const std::string_view key = v->txid();
    if (auto [it, added] = index_.try_emplace(key, v); !added) {
      index_.erase(it);
      index_.emplace(key, v);
    }
    order_.push_back(std::move(v));
  }
  // Drops the oldest entries beyond the capacity; `order_` may still name records replaced or
  // deleted since, which are skipped (and compacted away once they outnumber the live ones).
  void Trim() REQUIRES(mu_) {
    while (index_.size() > capacity_ && !order_.empty()) {
      const Ptr& oldest = order_.front();
      auto it = index_.find(std::string_view(oldest->txid()));
      if (it != index_.end() && it->second == oldest) index_.erase(it);
      order_.pop_front();
    }
    if (order_.size() > 2 * capacity_ + 1024) {
      std::deque<Ptr> live;
      for (auto& p : order_) {
        auto it = index_.find(std::string_view(p->txid()));
        if (it != index_.end() && it->second == p) live.push_back(std::move(p));
      }
      order_.swap(live);
    }
  }

  const size_t capacity_;
  mutable utils::SharedMutex mu_;
  std::unordered_map<std::string_view, Ptr> index_ GUARDED_BY(mu_);
  std::deque<Ptr> order_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace qchain::ledger
