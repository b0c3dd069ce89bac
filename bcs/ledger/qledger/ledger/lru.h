// A small thread-safe LRU cache of shared immutable values.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/utils/thread_annotations.h"

namespace qchain::ledger {

template <typename V>
class LruCache {
 public:
  using Ptr = std::shared_ptr<const V>;
  explicit LruCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void Add(const std::string& key, Ptr v) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(v);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(v));
    index_[key] = order_.begin();
    if (order_.size() > capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  Ptr Get(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void Del(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::list<std::pair<std::string, Ptr>> order_ GUARDED_BY(mu_);
  std::unordered_map<std::string, typename std::list<std::pair<std::string, Ptr>>::iterator> index_
      GUARDED_BY(mu_);
};

}  // namespace qchain::ledger
