// A set of keys that each expire a fixed time after they were added, for the transaction ids a
// chain admitted recently. Expired keys are dropped when looked up and swept out of a shard
// whenever that shard is written after the purge interval has passed, so memory follows the
// rate of admissions rather than their total. Safe for concurrent use; keys spread over
// shards with a lock each.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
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
  ExpiryCache(std::chrono::nanoseconds expiry, std::chrono::nanoseconds purge_interval,
              std::shared_ptr<const logvane::Clock> clock = logvane::SystemClock())
      : expiry_(expiry), purge_interval_(purge_interval), clock_(std::move(clock)) {
    for (auto& s : shards_) s.next_purge = clock_->Now() + purge_interval_;
  }

  // Whether the key was added within the expiry time.
  bool Contains(std::string_view key) {
    Shard& s = ShardOf(key);
    const logvane::TimePoint now = clock_->Now();
    utils::MutexLock l(&s.mu);
    auto it = s.entries.find(std::string(key));
    if (it == s.entries.end()) return false;
    if (it->second <= now) {
      s.entries.erase(it);
      return false;
    }
    return true;
  }

  // Adds the key, or renews it, with a fresh expiry.
  void Add(std::string_view key) {
    Shard& s = ShardOf(key);
    const logvane::TimePoint now = clock_->Now();
    utils::MutexLock l(&s.mu);
    if (now >= s.next_purge) {
      for (auto it = s.entries.begin(); it != s.entries.end();) {
        it = it->second <= now ? s.entries.erase(it) : std::next(it);
      }
      s.next_purge = now + purge_interval_;
    }
    s.entries[std::string(key)] = now + expiry_;
  }

  void Delete(std::string_view key) {
    Shard& s = ShardOf(key);
    utils::MutexLock l(&s.mu);
    s.entries.erase(std::string(key));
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
  struct Shard {
    utils::Mutex mu;
    std::unordered_map<std::string, logvane::TimePoint> entries GUARDED_BY(mu);
    logvane::TimePoint next_purge GUARDED_BY(mu);
  };
  Shard& ShardOf(std::string_view key) {
    return shards_[std::hash<std::string_view>{}(key) % kShards];
  }

  const std::chrono::nanoseconds expiry_;
  const std::chrono::nanoseconds purge_interval_;
  std::shared_ptr<const logvane::Clock> clock_;
  std::array<Shard, kShards> shards_;
};

}  // namespace qchain::qovaros::common
