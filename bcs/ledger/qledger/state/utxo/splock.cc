/*
 * Turns a transaction into a sorted list of distinct keys and holds such keys in a sharded
 * in-memory table. The list from ExtractLockKeys goes to TryLock, which takes keys until one
 * conflicts and returns those it took; exactly that returned list goes to Unlock, after a failure
 * too. A key is free when it has no entry; an exclusive entry keeps its holder count at zero, a
 * shared one counts its holders.
 */
#include "bcs/ledger/qledger/state/utxo/splock.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <functional>
#include <set>

namespace qchain::state {

std::string LockKey::String() const {
  if (lock_type == kLockShared) return key + ":S";
  if (lock_type == kLockExclusive) return key + ":X";
  return key;
}

namespace {

// id + "_" + index, in one allocation.
std::string OutputLockKey(std::string_view id, int64_t index) {
  char idx[24];
  const auto [end, ec] = std::to_chars(idx, idx + sizeof idx, index);
  (void)ec;  // 24 bytes hold any int64_t
  std::string k;
  k.reserve(id.size() + 1 + static_cast<size_t>(end - idx));
  k.append(id).push_back('_');
  k.append(idx, end);
  return k;
}

}  // namespace

std::vector<LockKey> ExtractLockKeys(const qldgpb::Transaction& tx) {
  std::vector<LockKey> keys;
  keys.reserve(static_cast<size_t>(tx.tx_inputs_size()) + static_cast<size_t>(tx.tx_outputs_size()) +
               static_cast<size_t>(tx.tx_inputs_ext_size()) +
               static_cast<size_t>(tx.tx_outputs_ext_size()));
  for (const auto& in : tx.tx_inputs()) {
    keys.push_back({kLockExclusive, OutputLockKey(in.ref_txid(), in.ref_offset())});
  }
  for (int i = 0; i < tx.tx_outputs_size(); ++i) {
    keys.push_back({kLockExclusive, OutputLockKey(tx.txid(), i)});
  }
  // Reads are gathered before writes are looked at, so a key in both can leave the shared set:
  // reads b/r and b/w with a write of b/w give b/r shared and b/w exclusive.
  std::set<std::string> reads, writes;
  for (const auto& in : tx.tx_inputs_ext()) reads.insert(in.bucket() + "/" + in.key());
  for (const auto& out : tx.tx_outputs_ext()) {
    // Skipped before the erase, so a read of the same key keeps its shared lock.
    if (out.bucket() == "$transient") continue;
    std::string raw = out.bucket() + "/" + out.key();
    reads.erase(raw);
    writes.insert(std::move(raw));
  }
  for (const auto& r : reads) keys.push_back({kLockShared, r});
  for (const auto& w : writes) keys.push_back({kLockExclusive, w});
  // Stable, so that of equal keys the first added (an exclusive output key) is kept. A few
  // keys are sorted by insertion, without stable_sort's buffer.
  const auto by_key = [](const LockKey& a, const LockKey& b) { return a.key < b.key; };
  if (keys.size() <= 16) {
    for (auto i = keys.begin(); i != keys.end(); ++i) {
      // Moves *i behind the sorted keys that are not greater: p_3, a_1 becomes a_1, p_3.
      std::rotate(std::upper_bound(keys.begin(), i, *i, by_key), i, i + 1);
    }
  } else {
    std::stable_sort(keys.begin(), keys.end(), by_key);
  }
  // A repeated exclusive key would make TryLock conflict with the entry it had just added itself.
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const LockKey& a, const LockKey& b) { return a.key == b.key; }),
             keys.end());
  return keys;
}

SpinLock::Shard& SpinLock::ShardOf(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % shards_.size()];
}

std::pair<std::vector<LockKey>, bool> SpinLock::TryLock(std::vector<LockKey> keys) {
  std::vector<LockKey> locked;
  locked.reserve(keys.size());
  for (auto& k : keys) {
    Shard& s = ShardOf(k.key);
    utils::MutexLock l(&s.mu, utils::kBrief);
    auto [it, inserted] = s.m.try_emplace(k.key, Entry{k.lock_type, 0});
    // An existing entry is passable only when both sides are shared; keys taken so far stay locked
    // and go back to the caller.
    if (!inserted && !(it->second.lock_type == kLockShared && k.lock_type == kLockShared)) {
      return {std::move(locked), false};
    }
    if (k.lock_type == kLockShared) ++it->second.holders;
    locked.push_back(std::move(k));
  }
  return {std::move(locked), true};
}

void SpinLock::Unlock(const std::vector<LockKey>& keys) {
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
    Shard& s = ShardOf(k->key);
    utils::MutexLock l(&s.mu, utils::kBrief);
    auto it = s.m.find(k->key);
    if (it == s.m.end()) continue;
    if (k->lock_type == kLockShared) {
      // With two holders the first release leaves 1 and keeps the entry; the second reaches 0 and
      // erases it.
      if (--it->second.holders > 0) continue;
    }
    s.m.erase(it);
  }
}

bool SpinLock::IsLocked(const std::string& key) {
  Shard& s = ShardOf(key);
  utils::MutexLock l(&s.mu, utils::kBrief);
  return s.m.count(key) > 0;
}

size_t SpinLock::Size() {
  size_t n = 0;
  // Shards are locked one after another, so under concurrent use the sum is not a snapshot of one
  // moment.
  for (auto& s : shards_) {
    utils::MutexLock l(&s.mu, utils::kBrief);
    n += s.m.size();
  }
  return n;
}

}  // namespace qchain::state
