#include "bcs/ledger/qledger/state/utxo/utxo_cache.h"

namespace qchain::state {

void UtxoCache::Insert(const std::string& addr, const std::string& utxo_key, const UtxoItem& item) {
  utils::MutexLock l(&mutex_);
  auto& all = all_[addr];
  auto& avail = available_[addr];
  if (auto old = all.find(utxo_key); old != all.end()) list_.erase(old->second.ele);
  list_.emplace_front(addr, utxo_key);
  CacheItem ci{item.amount, item.frozen_height, list_.begin()};
  avail[utxo_key] = ci;
  all[utxo_key] = std::move(ci);
  if (static_cast<int64_t>(list_.size()) > limit_) {
    auto back = list_.back();
    RemoveLocked(back.first, back.second);
  }
}

void UtxoCache::Remove(const std::string& addr, const std::string& utxo_key) {
  utils::MutexLock l(&mutex_);
  RemoveLocked(addr, utxo_key);
}

void UtxoCache::RemoveLocked(const std::string& addr, const std::string& utxo_key) {
  auto a = all_.find(addr);
  if (a != all_.end()) {
    auto it = a->second.find(utxo_key);
    if (it != a->second.end()) {
      list_.erase(it->second.ele);
      a->second.erase(it);
    }
    if (a->second.empty()) {
      all_.erase(a);
      available_.erase(addr);
      return;
    }
  }
  if (auto av = available_.find(addr); av != available_.end()) av->second.erase(utxo_key);
}

void UtxoCache::Use(const std::string& addr, const std::string& utxo_key) {
  if (auto av = available_.find(addr); av != available_.end()) av->second.erase(utxo_key);
}

}  // namespace qchain::state
