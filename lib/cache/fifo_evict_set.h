// A set of text keys that holds at most `kBound` of them: a new key in a full set takes the
// place of the oldest one put. Suits keys that are looked up within a bounded number of puts
// after their own (a pass remembered ahead of its use): each stays for exactly `kBound` puts,
// where a random eviction would drop some of them after a few.
//
//   FifoEvictSet<1024> seen;                 // takes no lock
//   seen.Put(digest);
//   if (seen.Contains(digest)) ...           // looks up a string_view without a copy
//
// Nothing here throws but allocation.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "lib/cache/text_hash.h"

namespace qchain::cache {

template <size_t kBound>
class FifoEvictSet {
  static_assert(kBound > 0, "a first-in eviction set holds at least one key");

 public:
  FifoEvictSet() = default;
  FifoEvictSet(const FifoEvictSet&) = delete;
  FifoEvictSet& operator=(const FifoEvictSet&) = delete;

  bool Contains(std::string_view key) const { return set_.find(key) != set_.end(); }

  // Holds `key`. A key already held keeps its place and evicts nothing; a new key in a full
  // set evicts the oldest.
  void Put(std::string_view key) {
    auto [it, added] = set_.emplace(key);
    if (!added) return;
    if (order_.size() < kBound) {
      order_.push_back(&*it);
      return;
    }
    set_.erase(set_.find(*order_[next_]));
    order_[next_] = &*it;
    next_ = (next_ + 1) % kBound;
  }

  size_t size() const { return set_.size(); }
  // Removes every key.
  void Clear() {
    order_.clear();
    set_.clear();
    next_ = 0;
  }

 private:
  std::unordered_set<std::string, TextHash, std::equal_to<>> set_;
  // The held keys (the set's own strings, which stay put) in the order put, as a ring once
  // full: `next_` is the oldest.
  std::vector<const std::string*> order_;
  size_t next_ = 0;
};

}  // namespace qchain::cache
