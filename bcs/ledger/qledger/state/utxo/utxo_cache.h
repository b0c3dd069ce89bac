// Recently created outputs by address. `Available` holds the ones no selection has handed out,
// newest first; `All` every cached one. The cache is split into shards by address, each with its
// own lock, insertion-ordered eviction list and share of the limit; a small cache is one shard, so
// its eviction follows the insertion order of the whole cache.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "bcs/ledger/qledger/state/utxo/utxo_item.h"
#include "lib/utils/mutex.h"

namespace qchain::state {

struct CacheItem {
  bigint::BigInt amount;
  int64_t frozen_height = 0;
};

// Safe for concurrent use: every operation locks the one shard of its address.
class UtxoCache {
  struct Node;
  struct AddrEntry;

 public:
  // An address's outputs not handed out, newest first: a list threaded through the cached
  // outputs themselves, so that caching or handing one out costs no second map. Valid only
  // inside WithAvailable.
  class AddrMap {
   public:
    class iterator {
     public:
      // The output's key and item.
      std::string_view key() const;
      const CacheItem& item() const;
      iterator& operator++();
      bool operator==(const iterator& o) const { return n_ == o.n_; }

     private:
      friend class AddrMap;
      explicit iterator(Node* n) : n_(n) {}
      Node* n_;
    };
    iterator begin() const;
    iterator end() const { return iterator(nullptr); }
    // Hands the output out: it leaves this list and stays in `all`. Returns the next one.
    iterator erase(iterator it);
    size_t size() const;

   private:
    friend class UtxoCache;
    explicit AddrMap(AddrEntry* e) : e_(e) {}
    AddrEntry* e_;
  };

  // Shards are made only when each holds at least this many items.
  static constexpr int64_t kMinShardItems = 4096;
  static constexpr size_t kMaxShards = 16;

  explicit UtxoCache(int64_t limit);
  // Shards of a cache of `limit` items, and each shard's share (rounded up).
  static size_t ShardsFor(int64_t limit);
  static int64_t ShareOf(int64_t limit, size_t shards);

  // Re-inserting a cached key replaces its item and moves it to the front: one pair per key,
  // so the list never keeps a pair whose item is gone.
  void Insert(const std::string& addr, std::string utxo_key, UtxoItem item);
  void Remove(const std::string& addr, const std::string& utxo_key);
  // Hands out a cached output: it leaves `available` and stays in `all`.
  void Use(const std::string& addr, const std::string& utxo_key);

  // The cached output `utxo_key` of `addr`, handed out or not, copied into `out`.
  bool Find(const std::string& addr, const std::string& utxo_key, UtxoItem* out) const;
  // Whether `utxo_key` of `addr` is cached and not handed out.
  bool IsAvailable(const std::string& addr, const std::string& utxo_key) const;
  // Cached outputs of `addr` (handed out or not).
  size_t CountAll(const std::string& addr) const;

  // Calls f(AddrMap* available) under the lock of `addr`'s shard, with the outputs of `addr`
  // not handed out (null when none of its outputs is cached). `f` may erase from the list
  // (handing the output out) and must not call back into the cache.
  template <typename F>
  decltype(auto) WithAvailable(const std::string& addr, F&& f) {
    Shard& s = ShardOf(addr);
    utils::MutexLock l(&s.mu);
    auto it = s.by_addr.find(addr);
    if (it == s.by_addr.end()) return std::forward<F>(f)(static_cast<AddrMap*>(nullptr));
    AddrMap view(&it->second);
    return std::forward<F>(f)(&view);
  }

  size_t ListSize() const;
  int64_t limit() const { return limit_; }
  size_t shard_count() const { return shard_count_; }

 private:
  // A cached output, linked into its shard's eviction list (newest first) and, while not
  // handed out, into its address's available list (newest first). Map nodes do not move, so
  // the links and the key pointers stay valid until the node is erased.
  struct Node {
    CacheItem item;
    const std::string* addr = nullptr;  // key of the address's entry
    const std::string* key = nullptr;   // key of this node
    Node* newer = nullptr;
    Node* older = nullptr;
    bool available = false;
    Node* next_available = nullptr;
    Node* prev_available = nullptr;
  };
  // An address's cached outputs; present exactly while `all` is not empty.
  struct AddrEntry {
    std::unordered_map<std::string, Node> all;
    Node* available = nullptr;  // head of the part of `all` not handed out
    size_t available_count = 0;
    void MakeAvailable(Node* n);
    void HandOut(Node* n);
  };
  struct alignas(64) Shard {
    mutable utils::Mutex mu;
    int64_t limit = 0;
    std::unordered_map<std::string, AddrEntry> by_addr GUARDED_BY(mu);
    Node* newest GUARDED_BY(mu) = nullptr;
    Node* oldest GUARDED_BY(mu) = nullptr;
    size_t size GUARDED_BY(mu) = 0;  // nodes in the list
    void Link(Node* n) REQUIRES(mu);
    void Unlink(Node* n) REQUIRES(mu);
  };

  Shard& ShardOf(const std::string& addr) const {
    return shards_[shard_count_ == 1 ? 0 : std::hash<std::string>{}(addr) % shard_count_];
  }
  static void RemoveLocked(Shard& s, const std::string& addr, const std::string& utxo_key)
      REQUIRES(s.mu);
  // Removes the node `it` of the address entry `a`, and the entry once it holds none.
  static void EraseLocked(Shard& s, std::unordered_map<std::string, AddrEntry>::iterator a,
                          std::unordered_map<std::string, Node>::iterator it) REQUIRES(s.mu);

  const int64_t limit_;
  const size_t shard_count_;
  const std::unique_ptr<Shard[]> shards_;
};

}  // namespace qchain::state
