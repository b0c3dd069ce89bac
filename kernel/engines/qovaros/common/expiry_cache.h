// A set of keys that each expire a fixed time after they were added, holding at most about
// `capacity` of them, for the transaction ids a chain admitted recently. Keys leave in the
// order they were added (a renewal adds again): expired ones as later writes to their shard
// pass them, and the oldest before their time once their shard holds its share of the
// capacity, so memory stays within the capacity however fast keys come. Safe for concurrent
// use; keys spread over shards with a lock each.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"
#include "logvane/clock.h"

namespace qchain::qovaros::common {

class ExpiryCache {
 public:
  // Each shard holds at most capacity / 16 keys (at least one).
  ExpiryCache(std::chrono::nanoseconds expiry, size_t capacity,
              std::shared_ptr<const logvane::Clock> clock = logvane::SystemClock())
      : expiry_(expiry),
        shard_capacity_(std::max<size_t>(1, capacity / kShards)),
        clock_(std::move(clock)) {}

  // Whether the key was added within the expiry time and not pushed out since.
  bool Contains(std::string_view key) {
    Shard& s = ShardOf(key);
    const logvane::TimePoint now = clock_->Now();
    utils::MutexLock l(&s.mu);
    auto it = s.entries.find(std::string(key));
    if (it == s.entries.end()) return false;
    if (it->second.expires <= now) {
      EraseLocked(s, it);
      return false;
    }
    return true;
  }

  // Adds the key, or renews it, with a fresh expiry.
  void Add(std::string_view key) {
    Shard& s = ShardOf(key);
    const logvane::TimePoint now = clock_->Now();
    utils::MutexLock l(&s.mu);
    // Keys expire in the order they were added: only the front needs looking at.
    while (!s.order.empty()) {
      auto oldest = s.entries.find(*s.order.front());
      if (oldest->second.expires > now) break;
      EraseLocked(s, oldest);
    }
    auto [it, fresh] = s.entries.try_emplace(std::string(key));
    if (fresh) {
      if (s.entries.size() > shard_capacity_) EraseLocked(s, s.entries.find(*s.order.front()));
      it->second.pos = s.order.insert(s.order.end(), &it->first);
    } else {
      s.order.splice(s.order.end(), s.order, it->second.pos);
    }
    it->second.expires = now + expiry_;
  }

  void Delete(std::string_view key) {
    Shard& s = ShardOf(key);
    utils::MutexLock l(&s.mu);
    auto it = s.entries.find(std::string(key));
    if (it != s.entries.end()) EraseLocked(s, it);
  }

  // Keys held, expired ones not yet swept included.
  size_t Size() {
    size_t n = 0;
    for (auto& s : shards_) {
      utils::MutexLock l(&s.mu);
      n += s.entries.size();
    }
    return n;
  }

 private:
  static constexpr size_t kShards = 16;
  // The order list points at the map's keys, which stay in place while the map rehashes.
  using Order = std::list<const std::string*>;
  struct Entry {
    logvane::TimePoint expires;
    Order::iterator pos;
  };
  using Entries = std::unordered_map<std::string, Entry>;
  struct Shard {
    utils::Mutex mu;
    Entries entries GUARDED_BY(mu);
    Order order GUARDED_BY(mu);  // oldest first
  };
  Shard& ShardOf(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }
  static void EraseLocked(Shard& s, Entries::iterator it) REQUIRES(s.mu) {
    s.order.erase(it->second.pos);
    s.entries.erase(it);
  }

  const std::chrono::nanoseconds expiry_;
  const size_t shard_capacity_;
  std::shared_ptr<const logvane::Clock> clock_;
  std::array<Shard, kShards> shards_;
};

}  // namespace qchain::qovaros::common
