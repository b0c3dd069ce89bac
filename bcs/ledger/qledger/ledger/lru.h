// The ledger's caches of shared immutable records, keyed by raw ids taken as text.
#pragma once

#include <memory>
#include <string>

#include "lib/cache/lru_cache.h"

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

}  // namespace qchain::ledger
