// Coin selection with temporary locks.
#include <unordered_set>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/utxo/utxo.h"

namespace qchain::state {

namespace kvdb = storage::kvdb;

namespace {

protos::TxInput MakeInput(const std::string& txid, int64_t index, const std::string& from,
                          const bigint::BigInt& amount, int64_t frozen_height) {
  protos::TxInput in;
  in.set_ref_txid(txid);
  in.set_ref_offset(static_cast<int32_t>(index));
  in.set_from_addr(from);
  // CheckInputEqualOutput compares these bytes and the frozen height with the stored output, so
  // both are copied exactly as stored; a changed value gets the spend refused.
  in.set_amount(amount.ToBytes());
  in.set_frozen_height(frozen_height);
  return in;
}

// Whether the selection may take `key`: with `need_lock` the key is locked for it (and added to
// `lock_keys`), else it must not be locked by another. A key passed over is logged under
// `field`, a locked one with `skip_locked`.
bool MayTake(UtxoVM& vm, logs::Logger& log, const std::string& key, bool need_lock,
             std::vector<std::string>* lock_keys, const char* field, const char* skip_locked) {
  if (need_lock) {
    // The lock attempt is itself the test. Asking IsLockedKey first would let another caller take
    // the key in between.
    if (!vm.TryLockKey(key)) {
      log.Debug("can not lock the utxo key, conflict", field, key);
      return false;
    }
    lock_keys->push_back(key);
  } else if (vm.IsLockedKey(key)) {
    log.Debug(skip_locked, field, key);
    return false;
  }
  return true;
}

}  // namespace

Result<Selection> UtxoVM::SelectUtxos(const std::string& from, const bigint::BigInt& total_need,
                                      bool need_lock, bool exclude_unconfirmed) {
  if (total_need.IsZero()) return Selection{};
  // Read once, so both phases judge frozen outputs against the same height.
  const int64_t h = TrunkHeightNow();
  Selection sel;
  // Keys taken from the cache. The database scan can meet the same outputs again, and without
  // locks only this set keeps them from being counted twice.
  std::unordered_set<std::string> taken;
  ClearExpiredLocks();
  bool reached = false;

  // Cache phase.
  {
    // Holding the shared pointer keeps this cache alive during the walk, even if ClearCaches swaps
    // in another.
    std::shared_ptr<UtxoCache> cache = Cache();
    Status st = cache->WithAvailable(from, [&](UtxoCache::AddrMap* items) -> Status {
      if (items == nullptr) return Status::OK();
      for (auto it = items->begin(); it != items->end();) {
        const std::string key(it.key());
        const CacheItem& ci = it.item();
        if (IsFrozen(ci.frozen_height, h)) {
          log_->Trace("utxo still frozen, skip it", "uKey", key, " fheight", ci.frozen_height);
          ++it;
          continue;
        }
        auto parsed = ParseUtxoKeys(key);
        if (!parsed.ok()) return parsed.status();
        if (!MayTake(*this, *log_, key, need_lock, &sel.lock_keys, "uKey",
                     "skip locked utxo key")) {
          ++it;
          continue;
        }
        if (exclude_unconfirmed && !ledger_->IsTxInTrunk(parsed->first)) {
          ++it;
          continue;
        }
        // The total and the input are built before the erase, since ci may refer into the entry
        // being removed.
        sel.total += ci.amount;
        sel.inputs.push_back(
            MakeInput(parsed->first, parsed->second, from, ci.amount, ci.frozen_height));
        taken.insert(key);
        it = items->erase(it);  // handed out: leaves Available, stays in All
        // The total may overshoot: with outputs of 30 and 50 and a need of 60, the walk stops at
        // 80.
        if (sel.total >= total_need) {
          reached = true;
          break;
        }
      }
      return Status::OK();
    });
    QC_RETURN_IF_ERROR(st);
  }

  // Database phase.
  if (!reached) {
    const std::string prefix = AddressPrefix(from);
    auto prev_found = PrevFoundKeys();
    // Resumes at the key where the last successful scan stopped, then wraps around. With six
    // outputs of 10, a need of 20 stops at output 2; if 4 to 6 are then locked and 1 is free
    // again, the next scan takes 3 first and 1 after the wrap.
    std::optional<std::string> start = prev_found->Get(from);
    auto iter = kvdb::NewQuickIterator(
        ldb_, prefix, start ? std::optional<std::string_view>(*start) : std::nullopt);
    // Releases the iterator on every way out, including the early returns hidden in the macros
    // below.
    struct Release {
      kvdb::QuickIterator* it;
      ~Release() { it->Release(); }
    } release{iter.get()};
    while (iter->Next()) {
      std::string key(iter->Key());
      UtxoItem item;
      QC_RETURN_IF_ERROR(item.Loads(iter->Value()));
      if (taken.count(key)) continue;
      if (IsFrozen(item.frozen_height, h)) {
        log_->Trace("utxo still frozen, skip it", "key", key, "fheight", item.frozen_height);
        continue;
      }
      QC_ASSIGN_OR_RETURN(auto parsed, ParseUtxoKeys(key));
      if (!MayTake(*this, *log_, key, need_lock, &sel.lock_keys, "key", "skip locked utxo key")) {
        continue;
      }
      if (exclude_unconfirmed && !ledger_->IsTxInTrunk(parsed.first)) continue;
      sel.inputs.push_back(
          MakeInput(parsed.first, parsed.second, from, item.amount, item.frozen_height));
      sel.total += item.amount;
      if (sel.total >= total_need) {
        prev_found->Add(from, key);
        reached = true;
        break;
      }
    }
    // Tells a failed read from a plain end of data, which would otherwise be reported as too few
    // outputs.
    if (!reached) QC_RETURN_IF_ERROR(iter->Error());
  }

  if (reached) return sel;
  for (const auto& k : sel.lock_keys) UnlockKey(k);
  return kErrNoEnoughUTXO;
}

Result<Selection> UtxoVM::SelectUtxosBySize(const std::string& from, bool need_lock,
                                            bool exclude_unconfirmed) {
  log_->Trace("start to merge utxos", "address", from);
  const int64_t max_block = meta_handle_ ? meta_handle_->GetMaxBlockSize() : 0;
  // With a block size of 1048576 and a share of 0.8, the limit is 419430 bytes. Without a meta
  // handle it is 0, so the first input already crosses it and nothing is selected.
  const int64_t limit = static_cast<int64_t>(static_cast<double>(max_block) * kTxSizePercent) / 2;
  Selection sel;
  int64_t size = 0;
  ClearExpiredLocks();
  const int64_t h = TrunkHeightNow();
  const std::string prefix = AddressPrefix(from);
  auto iter = ldb_->NewIteratorWithPrefix(prefix);
  while (iter->Next()) {
    std::string key(iter->Key());
    UtxoItem item;
    // An unreadable output is passed over here, whereas SelectUtxos returns the error.
    if (!item.Loads(iter->Value()).ok()) {
      log_->Warn("load utxo failed, skipped", "key", key);
      continue;
    }
    if (IsFrozen(item.frozen_height, h)) {
      log_->Debug("utxo still frozen, skipped", "key", key);
      continue;
    }
    if (!MayTake(*this, *log_, key, need_lock, &sel.lock_keys, "key", "utxo locked, skipped")) {
      continue;
    }
    auto parsed = ParseUtxoKeys(key);
    if (!parsed.ok()) {
      // The lock was taken before parsing, so each later rejection has to give it back.
      if (need_lock) UnlockKey(key);
      continue;
    }
    if (exclude_unconfirmed && !ledger_->IsTxInTrunk(parsed->first)) {
      if (need_lock) UnlockKey(key);
      continue;
    }
    protos::TxInput in =
        MakeInput(parsed->first, parsed->second, from, item.amount, item.frozen_height);
    size += static_cast<int64_t>(in.ByteSizeLong());
    // An input that lands exactly on the limit still fits. The one that crosses it is dropped, but
    // its key remains in lock_keys.
    if (size > limit) {
      if (need_lock) UnlockKey(key);
      break;
    }
    sel.inputs.push_back(std::move(in));
    sel.total += item.amount;
  }
  Status st = iter->Error();
  iter->Release();
  if (!st.ok()) return st;
  // There is no minimum to reach, so an address without usable outputs gives an empty selection
  // and no error.
  return sel;
}

}  // namespace qchain::state
