/*
 * Keeps the in-memory state around a chain's unspent outputs in step with the batches that write
 * them. For each batch CleanBatchCache must run first; InsertBatchCache and RemoveBatchCache then
 * record what it makes and spends, and LookupBatch answers from that record. UpdateUtxoTotal
 * stages the issued amount beside the batch, and CommitTotal publishes it after the write. Apart
 * from batches stand the swappable caches and the temporary key locks, which expire in the order
 * they were taken.
 */
#include "bcs/ledger/qledger/state/utxo/utxo.h"

#include <charconv>

#include "bcs/ledger/qledger/def/errors.h"
#include "bcs/ledger/qledger/def/hex.h"

namespace qchain::state {

namespace kvdb = storage::kvdb;

// Members initialise in declaration order, so the shard count must stay declared ahead of the
// shard size and the array, which use it.
UtxoVM::UtxoVM(LedgerReader* ledger, Meta* meta, kvdb::Database* state_db, UtxoOptions opts)
    : meta_handle_(meta),
      ldb_(state_db),
      ledger_(ledger),
      log_(opts.logger ? std::move(opts.logger) : std::make_shared<logs::LogFitter>()),
      clock_(opts.clock ? std::move(opts.clock) : logvane::SystemClock()),
      lock_expire_time_(opts.tmp_lock_seconds),
      cache_size_(opts.cache_size),
      bcname_(std::move(opts.bcname)),
      utxo_table_(kvdb::NewTable(state_db, "U")),
      utxo_cache_(std::make_shared<UtxoCache>(opts.cache_size)),
      prev_found_(std::make_shared<cache::LRUCache<std::string, std::string>>(opts.cache_size)),
      balance_shard_count_(UtxoCache::ShardsFor(opts.cache_size)),
      balance_shard_size_(UtxoCache::ShareOf(opts.cache_size, balance_shard_count_)),
      balance_shards_(new BalanceShard[balance_shard_count_]),
      batch_cache_(std::make_shared<BatchCache>()) {
  for (size_t i = 0; i < balance_shard_count_; ++i) {
    utils::MutexLock l(&balance_shards_[i].mu);
    balance_shards_[i].balances = std::make_unique<Balances>(balance_shard_size_);
  }
}

Result<std::unique_ptr<UtxoVM>> UtxoVM::MakeUtxo(LedgerReader* ledger, Meta* meta,
                                                 kvdb::Database* state_db, UtxoOptions opts) {
  std::unique_ptr<UtxoVM> vm(new UtxoVM(ledger, meta, state_db, std::move(opts)));
  auto raw = state_db->Get(std::string("M") + kTotalKey);
  if (raw.ok()) {
    utils::MutexLock l(&vm->total_mu_);
    vm->utxo_total_ = bigint::BigInt::FromBytes(*raw);
  } else if (!def::NormalizedKVError(raw.status()).Is(def::kErrKVNotFound)) {
    return raw.status();
  }
  return vm;
}

int64_t UtxoVM::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

int64_t UtxoVM::TrunkHeightNow() const { return TrunkHeight(*ledger_); }

void UtxoVM::UpdateUtxoTotal(const bigint::BigInt& delta, kvdb::Batch* batch, bool inc) {
  std::string enc;
  {
    utils::MutexLock l(&total_mu_);
    const BatchIdentity id = BatchIdentity::Of(batch);
    if (!(id == pending_batch_)) {
      // The first change for a batch starts from the committed total and drops what another batch
      // had staged; later ones add up. With 100 committed, +5 then -2 puts 105, then 103 under the
      // same key, while GetTotal still returns 100.
      pending_total_ = utxo_total_;
      pending_batch_ = id;
    }
    if (inc) {
      pending_total_ += delta;
    } else {
      pending_total_ -= delta;
    }
    enc = pending_total_.ToBytes();
  }
  (void)batch->Put(std::string("M") + kTotalKey, enc);
}

bigint::BigInt UtxoVM::GetTotal() const {
  utils::MutexLock l(&total_mu_);
  return utxo_total_.IsNegative() ? -utxo_total_ : utxo_total_;
}

void UtxoVM::CommitTotal(const kvdb::Batch* batch) {
  utils::MutexLock l(&total_mu_);
  // Only the batch that staged the total may publish it. Clearing pending_batch_ below makes a
  // second call for the same batch do nothing.
  if (pending_batch_.empty() || !(BatchIdentity::Of(batch) == pending_batch_)) return;
  utxo_total_ = pending_total_;
  pending_batch_ = {};
}

Status UtxoVM::ReloadTotal() {
  bigint::BigInt stored;
  // Read before anything changes, so a failed read leaves both the current and the staged total as
  // they were.
  auto raw = ldb_->Get(std::string("M") + kTotalKey);
  if (raw.ok()) {
    stored = bigint::BigInt::FromBytes(*raw);
  } else if (!def::NormalizedKVError(raw.status()).Is(def::kErrKVNotFound)) {
    return raw.status();
  }
  utils::MutexLock l(&total_mu_);
  utxo_total_ = stored;
  pending_batch_ = {};
  return Status::OK();
}

std::unique_ptr<kvdb::Iterator> UtxoVM::ScanWithPrefix(std::string_view prefix) {
  return ldb_->NewIteratorWithPrefix(prefix);
}

std::unique_ptr<kvdb::Batch> UtxoVM::NewBatch() { return NewTrackedBatch(ldb_); }

void UtxoVM::SetModifyBlockAddr(const std::string& addr) {
  {
    utils::MutexLock l(&addr_mu_);
    modify_block_addr_ = addr;
  }
  log_->Info("set modified block addr", "addr", addr);
}

std::string UtxoVM::ModifyBlockAddr() const {
  utils::MutexLock l(&addr_mu_);
  return modify_block_addr_;
}

std::shared_ptr<UtxoCache> UtxoVM::Cache() const {
  // The lock covers copying the pointer, not using the cache: a caller that got it before
  // ClearCaches goes on with the old cache, kept alive by that pointer.
  utils::ReaderLock l(&caches_mu_);
  return utxo_cache_;
}

std::shared_ptr<cache::LRUCache<std::string, std::string>> UtxoVM::PrevFoundKeys() const {
  utils::ReaderLock l(&caches_mu_);
  return prev_found_;
}

void UtxoVM::RemoveUtxoCache(const std::string& address, const std::string& utxo_key) {
  log_->Trace("RemoveUtxoCache", "address", address, "utxoKey", utxo_key);
  Cache()->Remove(address, utxo_key);
}

namespace {
BatchCachePart* PartOf(const kvdb::Batch* batch) {
  const auto* t = dynamic_cast<const TrackedBatch*>(batch);
  return t != nullptr ? t->cache_part() : nullptr;
}
}  // namespace

void UtxoVM::CleanBatchCache(const kvdb::Batch* new_batch) {
  const BatchIdentity id = BatchIdentity::Of(new_batch);
  {
    utils::ReaderLock l(&batch_mu_);
    if (id == last_batch_) return;
  }
  utils::WriterLock l(&batch_mu_);
  // Checked again because another thread may have switched to this batch between the two locks; a
  // second reset would drop entries inserted since.
  if (id == last_batch_) return;
  batch_cache_ = std::make_shared<BatchCache>();
  last_batch_ = id;
}

void UtxoVM::InsertBatchCache(const std::string& key, const UtxoItem& item,
                              const kvdb::Batch* batch) {
  if (BatchCachePart* part = PartOf(batch)) {
    part->items[key] = item;
    part->spent.erase(key);
    return;
  }
  // Holding batch_mu_ shared keeps batch_cache_ from being replaced while `bc` refers to it. The
  // batch's identity is not compared here, which is why CleanBatchCache must come first.
  utils::ReaderLock l(&batch_mu_);
  BatchCache& bc = *batch_cache_;
  utils::WriterLock w(&bc.mu);
  // LookupBatch reads merged parts before the tables, so a part left unfolded could hide the
  // change made here.
  bc.Fold();
  bc.items[key] = item;
  bc.spent.erase(key);
}

void UtxoVM::RemoveBatchCache(const std::string& key, const kvdb::Batch* batch) {
  if (BatchCachePart* part = PartOf(batch)) {
    part->items.erase(key);
    part->spent.insert(key);
    return;
  }
  utils::ReaderLock l(&batch_mu_);
  BatchCache& bc = *batch_cache_;
  utils::WriterLock w(&bc.mu);
  bc.Fold();
  bc.items.erase(key);
  bc.spent.insert(key);
}

void UtxoVM::MergeBatchCachePart(const kvdb::Batch* whole, BatchCachePart&& part) {
  utils::ReaderLock l(&batch_mu_);
  if (whole == nullptr || !(BatchIdentity::Of(whole) == last_batch_)) return;
  BatchCache& bc = *batch_cache_;
  utils::WriterLock w(&bc.mu);
  bc.parts.push_back(std::move(part));
}

// Applies the parts oldest first so that a key's newest state wins. If the tables hold K, one part
// spends it and the next makes it again, K moves to `spent` and then back to `items` with the new
// value.
void UtxoVM::BatchCache::Fold() {
  // The part's entries move over whole, without a copy or an allocation.
  for (BatchCachePart& part : parts) {
    for (const auto& key : part.spent) items.erase(key);
    spent.merge(part.spent);  // what stays behind was spent already
    while (!part.items.empty()) {
      auto node = part.items.extract(part.items.begin());
      spent.erase(node.key());
      // Inserting a node whose key exists would keep the old value, so the value is replaced
      // instead.
      if (auto it = items.find(node.key()); it != items.end()) {
        it->second = std::move(node.mapped());
      } else {
        items.insert(std::move(node));
      }
    }
  }
  parts.clear();
}

// Goes from the newest record to the oldest and stops at the first that mentions the key: the
// caller's own part, merged parts from the last back, then the tables. kAbsent means the batch
// says nothing about the key, kSpent that it is used up.
UtxoVM::BatchLookup UtxoVM::LookupBatch(const kvdb::Batch* batch, const std::string& key,
                                        UtxoItem* out) {
  // A post has no batch cache: it returns before the shared lock.
  if (batch == nullptr) return BatchLookup::kAbsent;
  if (const BatchCachePart* part = PartOf(batch)) {
    if (auto it = part->items.find(key); it != part->items.end()) {
      *out = it->second;
      return BatchLookup::kFound;
    }
    if (part->spent.contains(key)) return BatchLookup::kSpent;
  }
  utils::ReaderLock l(&batch_mu_);
  if (!(BatchIdentity::Of(batch) == last_batch_)) return BatchLookup::kAbsent;
  BatchCache& bc = *batch_cache_;
  utils::ReaderLock r(&bc.mu);
  for (auto part = bc.parts.rbegin(); part != bc.parts.rend(); ++part) {
    if (auto it = part->items.find(key); it != part->items.end()) {
      *out = it->second;
      return BatchLookup::kFound;
    }
    if (part->spent.contains(key)) return BatchLookup::kSpent;
  }
  if (auto it = bc.items.find(key); it != bc.items.end()) {
    *out = it->second;
    return BatchLookup::kFound;
  }
  return bc.spent.contains(key) ? BatchLookup::kSpent : BatchLookup::kAbsent;
}

void UtxoVM::ClearCaches() {
  {
    utils::WriterLock l(&caches_mu_);
    utxo_cache_ = std::make_shared<UtxoCache>(cache_size_);
    prev_found_ = std::make_shared<cache::LRUCache<std::string, std::string>>(cache_size_);
  }
  ClearBalanceCache();
}

void UtxoVM::ClearBalanceCache() {
  log_->Info("clear balance cache");
  for (size_t i = 0; i < balance_shard_count_; ++i) {
    // Allocated before the lock is taken. The lock is destroyed first, so the old balances, by
    // then in `fresh`, are freed after its release.
    auto fresh = std::make_unique<Balances>(balance_shard_size_);
    utils::MutexLock l(&balance_shards_[i].mu);
    balance_shards_[i].balances.swap(fresh);
  }
}

// Splits from the right, so an address may itself hold underscores. In "Ua_b_6162_3" the first
// byte is dropped, the index is 3, the hex is 6162 and "a_b" is ignored.
Result<std::pair<std::string, int64_t>> UtxoVM::ParseUtxoKeys(std::string_view ukey) {
  std::string_view rest = ukey.empty() ? ukey : ukey.substr(1);
  size_t last = rest.rfind('_');
  if (last == std::string_view::npos) {
    log_->Warn("unexpected utxo key", "uKey", std::string(ukey));
    return kErrUnexpected;
  }
  std::string_view head = rest.substr(0, last), idx = rest.substr(last + 1);
  size_t prev = head.rfind('_');
  std::string_view hex = prev == std::string_view::npos ? head : head.substr(prev + 1);
  if (hex.size() % 2 != 0) return Status::Error(kErrBadHex, "odd length hex string");
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return kErrBadHex;
  }
  int64_t index = 0;
  auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), index);
  // from_chars stops at the first character it cannot use, so the end check rejects "3x"; overflow
  // arrives in `ec`. A leading minus is accepted.
  if (idx.empty() || ec != std::errc() || p != idx.data() + idx.size()) {
    return Status::Error(kErrBadIndex, std::string(idx));
  }
  return std::make_pair(def::UnhexPrefix(hex), index);
}

bool UtxoVM::TryLockKey(const std::string& key) {
  utils::MutexLock l(&mutex_mem_);
  // A held key is refused without renewing its time, and one past its time still counts as held
  // until ClearExpiredLocks removes it.
  if (lock_keys_.count(key)) return false;
  lock_key_list_.push_back(key);
  lock_keys_.emplace(key, LockItem{NowSeconds(), std::prev(lock_key_list_.end())});
  log_->Trace("  lock utxo key", "key", key);
  return true;
}

void UtxoVM::UnlockKey(const std::string& key) {
  utils::MutexLock l(&mutex_mem_);
  log_->Trace("    unlock utxo key", "key", key);
  auto it = lock_keys_.find(key);
  if (it == lock_keys_.end()) return;
  lock_key_list_.erase(it->second.holder);
  lock_keys_.erase(it);
}

bool UtxoVM::IsLockedKey(const std::string& key) {
  utils::MutexLock l(&mutex_mem_);
  return lock_keys_.count(key) > 0;
}

void UtxoVM::ClearExpiredLocks() {
  utils::MutexLock l(&mutex_mem_);
  const int64_t now = NowSeconds();
  while (!lock_key_list_.empty()) {
    const std::string& key = lock_key_list_.front();
    auto it = lock_keys_.find(key);
    if (it == lock_keys_.end()) {
      lock_key_list_.pop_front();
      continue;
    }
    // Keys are appended as they are locked, so the front is the oldest and the first unexpired one
    // ends the sweep. With 60 seconds, a key locked at 100 stays at 159 and goes at 160.
    if (now < it->second.timestamp + lock_expire_time_) break;
    lock_keys_.erase(it);
    lock_key_list_.pop_front();
  }
}

}  // namespace qchain::state
