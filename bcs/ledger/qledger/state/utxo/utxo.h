// The UTXO store of one chain: unspent outputs under "U" keys of the state database, with the
// caches that make spending and selecting fast, temporary selection locks, the key lock table
// of posted transactions, balances and the total issued amount ("Mqtotal").
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "bcs/ledger/qledger/state/context/ledger_reader.h"
#include "bcs/ledger/qledger/state/context/tracked_batch.h"
#include "bcs/ledger/qledger/state/meta/meta.h"
#include "bcs/ledger/qledger/state/utxo/splock.h"
#include "bcs/ledger/qledger/state/utxo/tx_queue.h"
#include "bcs/ledger/qledger/state/utxo/utxo_cache.h"
#include "bcs/ledger/qledger/state/utxo/utxo_item.h"
#include "lib/bigint/bigint.h"
#include "lib/cache/lru_cache.h"
#include "lib/logs/logs.h"
#include "lib/storage/storage.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "logvane/clock.h"

namespace qchain::state {

// What one thread spends and makes in its part of a batch (a TrackedBatch made with it), kept
// apart so the threads filling the parts of one batch share no lock; the batch's own cache
// stays as it was until MergeBatchCachePart. Used by one thread at a time.
class BatchCachePart {
 private:
  friend class UtxoVM;
  // The state of each key the part changed last: in at most one of the two.
  std::unordered_map<std::string, UtxoItem> items;
  std::unordered_set<std::string> spent;
};

class UtxoVM;

// What the balance cache knows of one address while a change or a miss scan of it is under
// way. Kept beside the cache, not in it, so that a cache swap loses none of it.
struct BalanceFlight {
  uint64_t deltas = 0;   // applied to the cache, not yet stored or dropped
  uint64_t scans = 0;    // miss scans running
  uint64_t started = 0;  // deltas applied since the entry was made
};

// The balance deltas one writer (a post) applied to the cache ahead of its write; released
// once the write is done or dropped, by Release or the destructor. Until then no miss scan
// fills the cache for those addresses. Used by one thread at a time; the UtxoVM outlives it.
class PendingBalances {
 public:
  PendingBalances() = default;
  PendingBalances(PendingBalances&& o) noexcept
      : vm_(std::exchange(o.vm_, nullptr)), held_(std::move(o.held_)) {
    o.held_.clear();
  }
  PendingBalances& operator=(PendingBalances&& o) noexcept {
    if (this != &o) {
      Release();
      vm_ = std::exchange(o.vm_, nullptr);
      held_ = std::move(o.held_);
      o.held_.clear();
    }
    return *this;
  }
  ~PendingBalances() { Release(); }
  bool empty() const { return held_.empty(); }
  void Release();

 private:
  friend class UtxoVM;
  struct Held {
    size_t shard;
    std::pair<const std::string, BalanceFlight>* flight;  // stable while its deltas > 0
  };
  UtxoVM* vm_ = nullptr;
  std::vector<Held> held_;
};

inline constexpr ErrorCode kErrNoEnoughUTXO{"no enough money(UTXO) to start this transaction"};
inline constexpr ErrorCode kErrUTXONotFound{"this utxo can not be found"};
inline constexpr ErrorCode kErrInputOutputNotEqual{"input's amount is not equal to output's"};
inline constexpr ErrorCode kErrUnexpected{"this is a unexpected error"};
inline constexpr ErrorCode kErrNegativeAmount{"amount in transaction can not be negative number"};
inline constexpr ErrorCode kErrUTXOFrozen{"utxo is still frozen"};
inline constexpr ErrorCode kErrUTXODuplicated{"found duplicated utxo in same tx"};
inline constexpr ErrorCode kErrAccountNameNotValid{"account name is not valid"};
inline constexpr ErrorCode kErrAddressNotValid{"address is not valid"};
inline constexpr ErrorCode kErrBadHex{"encoding/hex: invalid byte"};
inline constexpr ErrorCode kErrBadIndex{"invalid syntax"};

inline constexpr char kTotalKey[] = "qtotal";  // under "M"

// A selection's result.
struct Selection {
  std::vector<protos::TxInput> inputs;
  std::vector<std::string> lock_keys;
  bigint::BigInt total;
};

// Hands out inputs that pay an amount; the contract sandbox reads transfers through it.
class UtxoReader {
 public:
  virtual ~UtxoReader() = default;
  virtual Result<Selection> SelectUtxo(const std::string& from, const bigint::BigInt& amount,
                                       bool need_lock, bool exclude_unconfirmed) = 0;
};

struct UtxoOptions {
  int64_t cache_size = 100000;
  int64_t tmp_lock_seconds = 60;
  std::shared_ptr<const logvane::Clock> clock;  // null: the system clock
  std::shared_ptr<logs::Logger> logger;         // null: no logging
  std::string bcname;
};

// Safe for concurrent use as described on each operation. Borrows the ledger, the meta store
// and the database.
class UtxoVM : public UtxoReader {
 public:
  static Result<std::unique_ptr<UtxoVM>> MakeUtxo(LedgerReader* ledger, Meta* meta,
                                                  storage::kvdb::Database* state_db,
                                                  UtxoOptions opts);

  SpinLock& SpLock() { return splock_; }
  // Lists of unconfirmed transactions taken out of the state, to be posted again.
  TxListQueue& OfflineTxChan() { return offline_tx_chan_; }

  // Total issued amount. Changes are staged per batch: GetTotal sees them only once the
  // batch's writer calls CommitTotal after the write; ReloadTotal drops them and rereads the
  // stored value.
  void UpdateUtxoTotal(const bigint::BigInt& delta, storage::kvdb::Batch* batch, bool inc);
  bigint::BigInt GetTotal() const;
  void CommitTotal(const storage::kvdb::Batch* batch);
  Status ReloadTotal();

  std::unique_ptr<storage::kvdb::Iterator> ScanWithPrefix(std::string_view prefix);
  // A tracked batch of the state database: the batch caches never take a later batch for it.
  std::unique_ptr<storage::kvdb::Batch> NewBatch();
  void SetModifyBlockAddr(const std::string& addr);
  std::string ModifyBlockAddr() const;

  // The UTXO cache (swapped whole by ClearCaches; callers keep the pointer they got).
  std::shared_ptr<UtxoCache> Cache() const;
  void RemoveUtxoCache(const std::string& address, const std::string& utxo_key);

  // Batch cache: the outputs created in the batch being built, and those it spends (an
  // output spent once in a batch cannot be spent again in it, though the database still
  // holds it until the write). With `batch` a part made with a BatchCachePart, inserts and
  // removals go to the part, and lookups read it before the batch's own cache.
  void CleanBatchCache(const storage::kvdb::Batch* new_batch);
  void InsertBatchCache(const std::string& key, const UtxoItem& item,
                        const storage::kvdb::Batch* batch = nullptr);
  void RemoveBatchCache(const std::string& key, const storage::kvdb::Batch* batch = nullptr);
  // Adds what a part of `whole` spent and made to the batch cache, as if it had gone there;
  // nothing when the cache has moved on to another batch.
  void MergeBatchCachePart(const storage::kvdb::Batch* whole, BatchCachePart&& part);

  // Fresh UTXO, start-key and balance caches (temporary locks, total and batch cache stay).
  void ClearCaches();
  void ClearBalanceCache();

  // Coin selection. Outputs are taken whole: the total may exceed the need.
  Result<Selection> SelectUtxos(const std::string& from, const bigint::BigInt& total_need,
                                bool need_lock, bool exclude_unconfirmed);
  Result<Selection> SelectUtxo(const std::string& from, const bigint::BigInt& amount,
                               bool need_lock, bool exclude_unconfirmed) override {
    return SelectUtxos(from, amount, need_lock, exclude_unconfirmed);
  }
  // Free outputs whose encoded inputs fit half of the transaction size budget.
  Result<Selection> SelectUtxosBySize(const std::string& from, bool need_lock,
                                      bool exclude_unconfirmed);
  // (transaction id, index) of a UTXO key.
  Result<std::pair<std::string, int64_t>> ParseUtxoKeys(std::string_view ukey);
  bool TryLockKey(const std::string& key) EXCLUDES(mutex_mem_);
  void UnlockKey(const std::string& key) EXCLUDES(mutex_mem_);
  bool IsLockedKey(const std::string& key) EXCLUDES(mutex_mem_);
  void ClearExpiredLocks() EXCLUDES(mutex_mem_);

  // Every input names an unspent, unfrozen output of its own address with its exact amount,
  // none twice, and the inputs add up to the outputs. Changes nothing.
  Status CheckInputEqualOutput(const qldgpb::Transaction& tx, const storage::kvdb::Batch* batch);
  // The same, reading the outputs cached in `cache` (the caller's Cache()).
  Status CheckInputEqualOutput(const qldgpb::Transaction& tx, const storage::kvdb::Batch* batch,
                               const UtxoCache& cache);

  // Balances. A change is applied to the cached balance before the database holds it; a miss
  // (GetBalance) scans the database and fills the cache only when no change of the address
  // is in flight, so once every writer is done the cache equals a scan. A poster passes
  // `pending` and releases it after its write; a writer without one holds a BulkBalances
  // for as long as its changes are unstored (the state's write lock), or runs alone.
  void AddBalance(const std::string& addr, const bigint::BigInt& delta,
                  PendingBalances* pending = nullptr);
  void SubBalance(const std::string& addr, const bigint::BigInt& delta,
                  PendingBalances* pending = nullptr);
  Result<bigint::BigInt> GetBalance(const std::string& addr);
  // While one lives, no miss fills the balance cache.
  class BulkBalances {
   public:
    explicit BulkBalances(UtxoVM* vm) : vm_(vm) {
      vm_->bulk_writers_.fetch_add(1);
      vm_->bulk_epoch_.fetch_add(1);
    }
    ~BulkBalances() { vm_->bulk_writers_.fetch_sub(1); }
    BulkBalances(const BulkBalances&) = delete;
    BulkBalances& operator=(const BulkBalances&) = delete;

   private:
    UtxoVM* const vm_;
  };
  Result<qldgpb::UtxoRecordDetail> QueryUtxoRecord(const std::string& account,
                                                   int64_t display_count);
  Result<std::vector<std::string>> GetAccountContracts(const std::string& account);
  Result<std::vector<std::string>> QueryAccountContainAK(const std::string& address);
  Result<protos::ContractStatData> QueryContractStatData();

  int64_t CacheSize() const { return cache_size_; }

 private:
  UtxoVM(LedgerReader* ledger, Meta* meta, storage::kvdb::Database* state_db, UtxoOptions opts);
  int64_t NowSeconds() const;
  int64_t TrunkHeightNow() const;
  Result<int64_t> CountKeys(const std::string& bucket);
  std::shared_ptr<cache::LRUCache<std::string, std::string>> PrevFoundKeys() const;

  struct LockItem {
    int64_t timestamp;
    std::list<std::string>::iterator holder;
  };
  struct BatchCache {
    utils::SharedMutex mu;
    std::unordered_map<std::string, UtxoItem> items GUARDED_BY(mu);
    std::unordered_set<std::string> spent GUARDED_BY(mu);
    // Merged parts, each over the tables and the parts before it; folded into the tables by
    // the next change that is not a part's, so merging a block's parts costs nothing.
    std::vector<BatchCachePart> parts GUARDED_BY(mu);
    void Fold() REQUIRES(mu);
  };
  enum class BatchLookup { kAbsent, kFound, kSpent };
  BatchLookup LookupBatch(const storage::kvdb::Batch* batch, const std::string& key, UtxoItem* out);
  // The balance cache is split into shards by address (as the UTXO cache is), each with its
  // own lock and share of the cache size; a swap replaces `balances`, never `flights`.
  struct Balances {
    explicit Balances(int64_t n) : cache(n) {}
    cache::LRUCache<std::string, bigint::BigInt> cache;
  };
  struct alignas(64) BalanceShard {
    utils::Mutex mu;
    std::unique_ptr<Balances> balances GUARDED_BY(mu);
    // Addresses with deltas in flight or scans running, nothing else.
    std::unordered_map<std::string, BalanceFlight> flights GUARDED_BY(mu);
  };
  size_t BalanceShardIndex(const std::string& addr) const;
  void ApplyBalance(const std::string& addr, const bigint::BigInt& delta, bool add,
                    PendingBalances* pending);
  friend class PendingBalances;
  void ReleaseBalances(std::vector<PendingBalances::Held>* held);
  Result<bigint::BigInt> ScanBalance(const std::string& addr);

  Meta* const meta_handle_;
  storage::kvdb::Database* const ldb_;
  LedgerReader* const ledger_;
  std::shared_ptr<logs::Logger> log_;
  std::shared_ptr<const logvane::Clock> clock_;
  const int64_t lock_expire_time_;
  const int64_t cache_size_;
  const std::string bcname_;
  std::unique_ptr<storage::kvdb::Database> utxo_table_;

  SpinLock splock_;
  TxListQueue offline_tx_chan_;

  utils::Mutex mutex_mem_;
  std::unordered_map<std::string, LockItem> lock_keys_ GUARDED_BY(mutex_mem_);
  std::list<std::string> lock_key_list_ GUARDED_BY(mutex_mem_);

  // Swapped caches: the pointers change under caches_mu_, the caches lock themselves.
  mutable utils::SharedMutex caches_mu_;
  std::shared_ptr<UtxoCache> utxo_cache_ GUARDED_BY(caches_mu_);
  std::shared_ptr<cache::LRUCache<std::string, std::string>> prev_found_ GUARDED_BY(caches_mu_);

  const size_t balance_shard_count_;
  const int64_t balance_shard_size_;
  const std::unique_ptr<BalanceShard[]> balance_shards_;
  // BulkBalances alive, and how many were ever made (a miss scan that sees either change
  // does not fill).
  std::atomic<int64_t> bulk_writers_{0};
  std::atomic<uint64_t> bulk_epoch_{0};

  mutable utils::Mutex total_mu_;
  bigint::BigInt utxo_total_ GUARDED_BY(total_mu_);
  bigint::BigInt pending_total_ GUARDED_BY(total_mu_);
  BatchIdentity pending_batch_ GUARDED_BY(total_mu_);

  mutable utils::Mutex addr_mu_;
  std::string modify_block_addr_ GUARDED_BY(addr_mu_);

  // Read by every spend of a block's parts at once; written once per batch.
  utils::SharedMutex batch_mu_;
  std::shared_ptr<BatchCache> batch_cache_ GUARDED_BY(batch_mu_);
  BatchIdentity last_batch_ GUARDED_BY(batch_mu_);  // tracked batches never repeat
};

}  // namespace qchain::state
