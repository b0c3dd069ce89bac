// The ledger's caches of shared immutable records, keyed by raw ids taken as text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/utils/mutex.h"

namespace qchain::ledger {

// Records by key, least recently used leaving first: at most `capacity` of them, and at most
// `max_bytes` (0: no such bound) of their sizes as the caller states them, beyond the most
// recent one, which stays whatever its size. Records leaving are released outside the lock.
template <typename V>
class LruCache {
 public:
  using Ptr = std::shared_ptr<const V>;
  explicit LruCache(size_t capacity, size_t max_bytes = 0)
      : capacity_(capacity), max_bytes_(max_bytes) {}

  // The records leaving go to `out` when given (for the caller to release where it suits),
  // else are released after the lock.
  void Add(const std::string& key, Ptr v, size_t bytes = 0, std::vector<Ptr>* out = nullptr)
      EXCLUDES(mu_) {
    std::vector<Ptr> local;
    std::vector<Ptr>& gone = out != nullptr ? *out : local;
    {
      utils::MutexLock l(&mu_);
      if (auto it = index_.find(key); it != index_.end()) {
        gone.push_back(std::move(it->second->v));
        Drop(it->second);
      }
      lru_.push_front(Entry{key, std::move(v), bytes});
      index_.emplace(lru_.front().key, lru_.begin());
      bytes_ += bytes;
      while (!lru_.empty() &&
             (lru_.size() > capacity_ || (max_bytes_ > 0 && bytes_ > max_bytes_ && lru_.size() > 1))) {
        gone.push_back(std::move(lru_.back().v));
        Drop(std::prev(lru_.end()));
      }
    }
  }
  // Null on a miss; a hit becomes the most recent.
  Ptr Get(const std::string& key) EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->v;
  }
  void Del(const std::string& key) EXCLUDES(mu_) {
    Ptr gone;  // released after the lock
    utils::MutexLock l(&mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      gone = std::move(it->second->v);
      Drop(it->second);
    }
  }
  size_t capacity() const { return capacity_; }
  size_t max_bytes() const { return max_bytes_; }
  // The entries and their stated bytes.
  std::pair<size_t, size_t> Usage() const EXCLUDES(mu_) {
    utils::MutexLock l(&mu_);
    return {lru_.size(), bytes_};
  }

 private:
  struct Entry {
    std::string key;
    Ptr v;
    size_t bytes;
  };
  using List = std::list<Entry>;
  void Drop(typename List::iterator it) REQUIRES(mu_) {
    bytes_ -= it->bytes;
    index_.erase(std::string_view(it->key));
    lru_.erase(it);
  }

  const size_t capacity_;
  const size_t max_bytes_;
  mutable utils::Mutex mu_;
  List lru_ GUARDED_BY(mu_);  // most recent first
  std::unordered_map<std::string_view, typename List::iterator> index_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
};

// Records by their own id (V::txid()), at most `capacity` of them and at most `max_bytes`
// (0: no such bound) of their sizes by `size_of` (beyond the newest one), the oldest added
// leaving first. Lookups share the lock and change nothing, so concurrent readers do not queue; a
// block's records go in under one exclusive hold, their keys viewing the records' own ids.
// A block's records may be staged while its batch is written: lookups do not see them until
// Publish(), and Unstage() drops them should the write fail.
template <typename V>
class RecentCache {
 public:
  using Ptr = std::shared_ptr<const V>;
  using SizeOf = std::function<size_t(const V&)>;
  explicit RecentCache(size_t capacity, size_t max_bytes = 0, SizeOf size_of = nullptr)
      : capacity_(capacity), max_bytes_(max_bytes), size_of_(std::move(size_of)) {}

  // Null on a miss.
  Ptr Get(std::string_view id) const EXCLUDES(mu_) {
    utils::ReaderLock l(&mu_);
    auto it = index_.find(id);
    return it == index_.end() || it->second.gen > published_ ? nullptr : it->second.v;
  }
  // Adds or replaces the record under its id.
  void Add(Ptr v) EXCLUDES(mu_) {
    std::vector<Ptr> gone;  // released after the lock
    utils::WriterLock l(&mu_);
    Put(std::move(v));
    Trim(&gone);
  }
  // Stages `n` records, get(i) giving the i-th, unseen until Publish(). Room for them is made
  // at once (the oldest leaving into `gone`, for the caller to release where it suits: the
  // last holder of a block frees all its transactions); one that replaces a record under the
  // same id takes its place only when published. One staging at a time.
  template <typename Get>
  void Stage(size_t n, Get&& get, std::vector<Ptr>* gone) EXCLUDES(mu_) {
    Stage(n, std::forward<Get>(get), [this](size_t, const V& v) { return SizeOfRecord(v); }, gone);
  }
  // The same with the i-th record's size, by this cache's measure, given as
  // size(i, record): a caller that measured the records already need not measure them again.
  template <typename Get, typename Size>
  void Stage(size_t n, Get&& get, Size&& size, std::vector<Ptr>* gone) EXCLUDES(mu_) {
    // Sized before the lock: lookups wait only for the insertions.
    std::vector<std::pair<Ptr, size_t>> records;
    records.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (Ptr v = get(i)) {
        const size_t b = size(i, *v);
        records.emplace_back(std::move(v), b);
      }
    }
    utils::WriterLock l(&mu_);
    Reserve(records.size());
    const uint64_t gen = published_ + 1;
    for (auto& [v, b] : records) {
      if (index_.try_emplace(v->txid(), Entry{v, gen, b}).second) {
        bytes_ += b;
        staged_.push_back(v->txid());
        order_.push_back(std::move(v));
      } else {
        replacing_.push_back(std::move(v));
      }
    }
    Trim(gone);
  }
  // Makes the staged records seen; the records leaving go to `gone`.
  void Publish(std::vector<Ptr>* gone) EXCLUDES(mu_) {
    utils::WriterLock l(&mu_);
    ++published_;
    for (Ptr& v : replacing_) Put(std::move(v));
    replacing_.clear();
    staged_.clear();
    Trim(gone);
  }
  // Drops the staged records.
  void Unstage() EXCLUDES(mu_) {
    std::vector<Ptr> gone;  // released after the lock
    utils::WriterLock l(&mu_);
    const uint64_t gen = published_ + 1;
    for (std::string_view id : staged_) {
      auto it = index_.find(id);
      if (it != index_.end() && it->second.gen == gen) Erase(it);
    }
    staged_.clear();
    replacing_.swap(gone);
    // Their entries in `order_` are skipped as deleted ones are.
  }
  void Del(std::string_view id) EXCLUDES(mu_) {
    utils::WriterLock l(&mu_);
    auto it = index_.find(id);
    if (it != index_.end()) Erase(it);
  }
  size_t capacity() const { return capacity_; }
  size_t max_bytes() const { return max_bytes_; }
  // The sizes of the records held (staged ones included).
  size_t bytes() const EXCLUDES(mu_) {
    utils::ReaderLock l(&mu_);
    return bytes_;
  }

 private:
  struct Entry {
    Ptr v;
    uint64_t gen;  // seen once published_ reaches it
    size_t bytes;
  };
  using Index = std::unordered_map<std::string_view, Entry>;
  size_t SizeOfRecord(const V& v) const { return size_of_ ? size_of_(v) : 0; }
  void Erase(typename Index::iterator it) REQUIRES(mu_) {
    bytes_ -= it->second.bytes;
    index_.erase(it);
  }
  // Sized at once for a full cache and the block, so filling it never rehashes (each growth
  // would move every entry), and never asked for fewer buckets than it has.
  void Reserve(size_t n) REQUIRES(mu_) {
    const size_t want = index_.size() + n;
    if (static_cast<double>(want) > index_.bucket_count() * index_.max_load_factor()) {
      index_.reserve(std::max(want, capacity_ + n));
    }
  }
  void Put(Ptr v) REQUIRES(mu_) {
    if (v == nullptr) return;
    // The key views the stored record's id: a replaced entry takes its new record's key.
    const std::string_view key = v->txid();
    const size_t b = SizeOfRecord(*v);
    if (auto [it, added] = index_.try_emplace(key, Entry{v, published_, b}); !added) {
      Erase(it);
      index_.emplace(key, Entry{v, published_, b});
    }
    bytes_ += b;
    order_.push_back(std::move(v));
  }
  // Drops the oldest entries beyond the capacity; `order_` may still name records replaced or
  // deleted since, which are skipped (and compacted away once they outnumber the live ones).
  void Trim(std::vector<Ptr>* gone) REQUIRES(mu_) {
    while ((index_.size() > capacity_ ||
            (max_bytes_ > 0 && bytes_ > max_bytes_ && index_.size() > 1)) &&
           !order_.empty()) {
      const Ptr& oldest = order_.front();
      auto it = index_.find(std::string_view(oldest->txid()));
      if (it != index_.end() && it->second.v == oldest) Erase(it);
      gone->push_back(std::move(order_.front()));
      order_.pop_front();
    }
    if (order_.size() > 2 * capacity_ + 1024) {
      std::deque<Ptr> live;
      for (auto& p : order_) {
        auto it = index_.find(std::string_view(p->txid()));
        if (it != index_.end() && it->second.v == p) {
          live.push_back(std::move(p));
        } else {
          gone->push_back(std::move(p));
        }
      }
      order_.swap(live);
    }
  }

  const size_t capacity_;
  const size_t max_bytes_;
  const SizeOf size_of_;
  mutable utils::SharedMutex mu_;
  Index index_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  std::deque<Ptr> order_ GUARDED_BY(mu_);  // oldest first
  uint64_t published_ GUARDED_BY(mu_) = 0;
  std::vector<std::string_view> staged_ GUARDED_BY(mu_);  // ids added by the staging
  std::vector<Ptr> replacing_ GUARDED_BY(mu_);            // staged over an id already held
};

}  // namespace qchain::ledger
