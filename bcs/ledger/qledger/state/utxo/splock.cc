#include "bcs/ledger/qledger/state/utxo/splock.h"

#include <algorithm>
#include <functional>
#include <set>

namespace qchain::state {

std::string LockKey::String() const {
  if (lock_type == kLockShared) return key + ":S";
  if (lock_type == kLockExclusive) return key + ":X";
  return key;
}

std::vector<LockKey> ExtractLockKeys(const qldgpb::Transaction& tx) {
  std::vector<LockKey> keys;
  for (const auto& in : tx.tx_inputs()) {
    keys.push_back({kLockExclusive, in.ref_txid() + "_" + std::to_string(in.ref_offset())});
  }
  for (int i = 0; i < tx.tx_outputs_size(); ++i) {
    keys.push_back({kLockExclusive, tx.txid() + "_" + std::to_string(i)});
  }
  std::set<std::string> reads, writes;
  for (const auto& in : tx.tx_inputs_ext()) reads.insert(in.bucket() + "/" + in.key());
  for (const auto& out : tx.tx_outputs_ext()) {
    if (out.bucket() == "$transient") continue;
    std::string raw = out.bucket() + "/" + out.key();
    reads.erase(raw);
    writes.insert(std::move(raw));
  }
  for (const auto& r : reads) keys.push_back({kLockShared, r});
  for (const auto& w : writes) keys.push_back({kLockExclusive, w});
  // Stable, so that of equal keys the first added (an exclusive output key) is kept.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const LockKey& a, const LockKey& b) { return a.key < b.key; });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const LockKey& a, const LockKey& b) { return a.key == b.key; }),
             keys.end());
  return keys;
}

SpinLock::Shard& SpinLock::ShardOf(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % shards_.size()];
}

std::pair<std::vector<LockKey>, bool> SpinLock::TryLock(const std::vector<LockKey>& keys) {
  std::vector<LockKey> locked;
  for (const auto& k : keys) {
    Shard& s = ShardOf(k.key);
    utils::MutexLock l(&s.mu);
    auto [it, inserted] = s.m.try_emplace(k.key, Entry{k.lock_type, 0});
    if (!inserted && !(it->second.lock_type == kLockShared && k.lock_type == kLockShared)) {
      return {std::move(locked), false};
    }
    if (k.lock_type == kLockShared) ++it->second.holders;
    locked.push_back(k);
  }
  return {std::move(locked), true};
}

void SpinLock::Unlock(const std::vector<LockKey>& keys) {
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
    Shard& s = ShardOf(k->key);
    utils::MutexLock l(&s.mu);
    auto it = s.m.find(k->key);
    if (it == s.m.end()) continue;
    if (k->lock_type == kLockShared) {
      if (--it->second.holders > 0) continue;
    }
    s.m.erase(it);
  }
}

bool SpinLock::IsLocked(const std::string& key) {
  Shard& s = ShardOf(key);
  utils::MutexLock l(&s.mu);
  return s.m.count(key) > 0;
}

size_t SpinLock::Size() {
  size_t n = 0;
  for (auto& s : shards_) {
    utils::MutexLock l(&s.mu);
    n += s.m.size();
  }
  return n;
}

}  // namespace qchain::state
