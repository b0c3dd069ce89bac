// A bounded, thread-safe key/value cache with least-recently-used eviction.
//
//   cache::LRUCache<std::string, std::shared_ptr<Block>> blocks(1000);
//   blocks.Add(id, block);                       // true when an older entry was evicted
//   if (auto b = blocks.Get(id)) use(**b);       // a hit makes the entry the most recent
//
// Every operation holds one mutex for its whole duration, Get included (it reorders the list).
// Get returns a copy of the stored value: store a shared_ptr for values that callers change
// and share. An optional callback sees each evicted entry; it runs after the mutex is released,
// so it may use the cache itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/utils/status.h"
#include "lib/utils/mutex.h"

namespace qchain::cache {

// Text: "newCapacity[<new>] must be larger than current[<current>]".
inline constexpr ErrorCode kErrCapacityShrink{"newCapacity must be larger than current"};

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class LRUCache {
 public:
  using OnEvict = std::function<void(const K& key, const V& value)>;

  // `capacity` is the most entries kept after an insertion; 0 (or less) keeps none.
  explicit LRUCache(int64_t capacity, OnEvict on_evict = nullptr)
      : capacity_(capacity), on_evict_(std::move(on_evict)) {}

  LRUCache(const LRUCache&) = delete;
  LRUCache& operator=(const LRUCache&) = delete;

  // The value on a hit, which becomes the most recently used entry; nullopt on a miss.
  std::optional<V> Get(const K& key) EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }

  // Inserts or replaces `key` as the most recently used entry. Returns true when the cache then
  // held more than its capacity and its least recently used entry was removed (which is the new
  // entry itself at capacity 0). Replacing an existing key never evicts.
  bool Add(const K& key, V value) EXCLUDES(mu_) {
    std::optional<std::pair<K, V>> evicted;
    {
      utils::MutexLock l(&mu_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        it->second->second = std::move(value);
        lru_.splice(lru_.begin(), lru_, it->second);
        return false;
      }
      lru_.emplace_front(key, std::move(value));
      index_.emplace(key, lru_.begin());
      if (static_cast<int64_t>(lru_.size()) <= capacity_) return false;
      auto last = std::prev(lru_.end());
      index_.erase(last->first);
      if (on_evict_) evicted.emplace(std::move(*last));
      lru_.erase(last);
    }
    if (evicted) on_evict_(evicted->first, evicted->second);
    return true;
  }

  // Removes `key` if present (the eviction callback does not run).
  void Del(const K& key) EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    lru_.erase(it->second);
    index_.erase(it);
  }

  size_t Len() const EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    return lru_.size();
  }

  // All keys, in no defined order.
  std::vector<K> Keys() const EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    std::vector<K> keys;
    keys.reserve(index_.size());
    for (const auto& kv : index_) keys.push_back(kv.first);
    return keys;
  }

  // Raises the capacity; a smaller value fails and changes nothing. Nothing is evicted here.
  Status EnlargeCapacity(int64_t new_capacity) EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    if (new_capacity < capacity_) {
      return Status::Coded(kErrCapacityShrink, "newCapacity[" + std::to_string(new_capacity) +
                                                   "] must be larger than current[" +
                                                   std::to_string(capacity_) + "]");
    }
    capacity_ = new_capacity;
    return Status::OK();
  }

  int64_t Capacity() const EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    return capacity_;
  }

 private:
  using List = std::list<std::pair<K, V>>;

  mutable utils::Mutex mu_;
  int64_t capacity_ GUARDED_BY(mu_);
  List lru_ GUARDED_BY(mu_);  // most recently used first
  std::unordered_map<K, typename List::iterator, Hash, Eq> index_ GUARDED_BY(mu_);
  const OnEvict on_evict_;
};

}  // namespace qchain::cache
