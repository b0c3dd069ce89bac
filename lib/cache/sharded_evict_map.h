// A RandomEvictMap split into shards by the hash of the key, each shard under its own lock: a
// cache shared by many threads (the hundreds serving posts), where one map per thread would
// miss until every thread had met every key. Each shard holds at most `kPerShard` entries.
//
//   ShardedEvictMap<KeyForm, 16, 256> forms;
//   auto hit = forms.With(text, [](KeyForm* f) { return f ? std::optional(*f) : std::nullopt; });
//   if (!hit) forms.Put(text, FormOf(text));
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

#include "lib/cache/random_evict_map.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::cache {

template <typename V, size_t kShards, size_t kPerShard>
class ShardedEvictMap {
  static_assert(kShards > 0, "a sharded map has at least one shard");

 public:
  // Runs `f` on the value held under `key` (null when absent) under its shard's lock and
  // returns what `f` returns; `f` must not keep the pointer.
  template <typename F>
  auto With(std::string_view key, F&& f) {
    Shard& s = ShardOf(key);
    utils::MutexLock l(&s.mu);
    return std::forward<F>(f)(s.map.Find(key));
  }
  // Holds `value` under `key`, replacing what was held.
  void Put(std::string_view key, V value) {
    Shard& s = ShardOf(key);
    utils::MutexLock l(&s.mu);
    s.map.Put(key, std::move(value));
  }
  // Holds `value` under `key` unless a value is held already; returns a copy of what is held.
  V PutIfAbsent(std::string_view key, V value) {
    Shard& s = ShardOf(key);
    utils::MutexLock l(&s.mu);
    if (V* held = s.map.Find(key)) return *held;
    return s.map.Put(key, std::move(value));
  }

 private:
  struct Shard {
    utils::Mutex mu;
    RandomEvictMap<V, kPerShard> map GUARDED_BY(mu);
  };
  Shard& ShardOf(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }
  Shard shards_[kShards];
};

}  // namespace qchain::cache
