// Recently created outputs by address. `Available` holds the ones no selection has handed out;
// `All` every cached one. Eviction follows insertion order.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "bcs/ledger/qledger/state/utxo/utxo_item.h"
#include "lib/utils/mutex.h"

namespace qchain::state {

struct CacheItem {
  bigint::BigInt amount;
  int64_t frozen_height = 0;
  std::list<std::pair<std::string, std::string>>::iterator ele;
};

// Insert and Remove lock by themselves. Selection and the input check hold the mutex through
// Lock()/Unlock() while they read `available`/`all` and call Use().
class UtxoCache {
 public:
  using AddrMap = std::unordered_map<std::string, CacheItem>;

  explicit UtxoCache(int64_t limit) : limit_(limit) {}

  // Re-inserting a cached key replaces its item and moves it to the front: one pair per key,
  // so the list never keeps a pair whose item is gone.
  void Insert(const std::string& addr, const std::string& utxo_key, const UtxoItem& item)
      EXCLUDES(mutex_);
  void Remove(const std::string& addr, const std::string& utxo_key) EXCLUDES(mutex_);
  // Hands out a cached output: it leaves `available` and stays in `all`.
  void Use(const std::string& addr, const std::string& utxo_key) REQUIRES(mutex_);

  void Lock() QC_ACQUIRE(mutex_) { mutex_.Lock(); }
  void Unlock() QC_RELEASE(mutex_) { mutex_.Unlock(); }

  std::unordered_map<std::string, AddrMap>& available() REQUIRES(mutex_) { return available_; }
  std::unordered_map<std::string, AddrMap>& all() REQUIRES(mutex_) { return all_; }
  size_t ListSize() EXCLUDES(mutex_) {
    utils::MutexLock l(&mutex_);
    return list_.size();
  }
  int64_t limit() const { return limit_; }

 private:
  void RemoveLocked(const std::string& addr, const std::string& utxo_key) REQUIRES(mutex_);

  const int64_t limit_;
  utils::Mutex mutex_;
  std::unordered_map<std::string, AddrMap> available_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, AddrMap> all_ GUARDED_BY(mutex_);
  std::list<std::pair<std::string, std::string>> list_ GUARDED_BY(mutex_);  // newest first
};

}  // namespace qchain::state
