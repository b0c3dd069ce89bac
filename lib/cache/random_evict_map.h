// A map from text keys to values that holds at most `kBound` entries: a new key in a full map
// takes the place of an entry drawn at random, so however many keys come by in turn, the
// others keep their hits (a least-recently-used or first-in order would lose every one of them
// to a ring a little larger than the bound).
//
//   RandomEvictMap<Decoded, 256> keys;           // one per thread: it takes no lock
//   if (Decoded* d = keys.Find(text)) return d;  // looks up a string_view without a copy
//   return &keys.Put(text, Decode(text));
//
// A pointer or reference to a value stays valid until that entry is replaced or evicted. The
// draw is a fixed-seed xorshift64, so the same calls evict the same entries. Nothing here
// throws but allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/cache/text_hash.h"

namespace qchain::cache {

template <typename V, size_t kBound>
class RandomEvictMap {
  static_assert(kBound > 0, "a random-eviction map holds at least one entry");

 public:
  RandomEvictMap() = default;
  RandomEvictMap(const RandomEvictMap&) = delete;
  RandomEvictMap& operator=(const RandomEvictMap&) = delete;

  // The value held under `key`, or null.
  V* Find(std::string_view key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  // Holds `value` under `key` and returns it there. A key already held has its value replaced
  // and evicts nothing; a new key in a full map evicts one other entry drawn at random.
  V& Put(std::string_view key, V value) {
    auto [it, added] = map_.try_emplace(std::string(key), std::move(value));
    if (!added) {
      it->second = std::move(value);
      return it->second;
    }
    if (held_.size() >= kBound) EvictOne();
    held_.push_back(&it->first);
    return it->second;
  }

  size_t size() const { return map_.size(); }
  // Removes every entry.
  void Clear() {
    held_.clear();
    map_.clear();
  }

 private:
  // Removes one entry of `held_` drawn uniformly (xorshift64), in constant time.
  void EvictOne() {
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 7;
    seed_ ^= seed_ << 17;
    const size_t victim = static_cast<size_t>(seed_ % held_.size());
    auto it = map_.find(*held_[victim]);
    held_[victim] = held_.back();
    held_.pop_back();
    map_.erase(it);
  }

  std::unordered_map<std::string, V, TextHash, std::equal_to<>> map_;
  // Every held key once (the map's own strings, which stay put), so a victim is drawn by index.
  std::vector<const std::string*> held_;
  uint64_t seed_ = 0x9e3779b97f4a7c15ULL;
};

}  // namespace qchain::cache
