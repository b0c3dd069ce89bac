// The key lock table of transactions being posted: spent and created outputs and written keys
// exclusively, read-only keys shared, all taken in one non-blocking attempt.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/utils/mutex.h"

namespace qchain::state {

inline constexpr int kLockShared = 1;
inline constexpr int kLockExclusive = 2;

struct LockKey {
  int lock_type = 0;
  std::string key;
  // The key and ":S" or ":X"; the key alone for another type.
  std::string String() const;
  friend bool operator==(const LockKey&, const LockKey&) = default;
};

// Spent output: ref_txid + "_" + ref_offset; created output: txid + "_" + index (raw ids);
// versioned key: bucket + "/" + key, exclusive when written, shared when only read; writes to
// "$transient" take no lock. Sorted by key, one entry per key.
std::vector<LockKey> ExtractLockKeys(const qldgpb::Transaction& tx);

// Safe for concurrent use. A key's holder count and its entry change in one step under the
// key's shard mutex, so releasing the last shared holder never races with a new one.
class SpinLock {
 public:
  // Takes the keys in order; stops at the first conflict. The caller releases `locked` with
  // Unlock on every way out.
  std::pair<std::vector<LockKey>, bool> TryLock(std::vector<LockKey> keys);
  void Unlock(const std::vector<LockKey>& keys);
  bool IsLocked(const std::string& key);
  // Keys currently held (for tests and status).
  size_t Size();

 private:
  struct Entry {
    int lock_type = 0;
    int64_t holders = 0;  // shared holders
  };
  // One cache line each: posting threads take keys of different shards at once.
  struct alignas(64) Shard {
    utils::Mutex mu;
    std::unordered_map<std::string, Entry> m GUARDED_BY(mu);
  };
  Shard& ShardOf(const std::string& key);

  std::array<Shard, 64> shards_;
};

}  // namespace qchain::state
