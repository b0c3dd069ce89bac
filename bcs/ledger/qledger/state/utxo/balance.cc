// Balances and the UTXO, account and contract queries.
#include "bcs/ledger/qledger/state/utxo/utxo.h"

#include "kernel/permission/acl/utils/utils.h"

namespace qchain::state {

// An address maps to the same shard on each call, so that shard's mutex covers both its cached
// balance and its count of changes. With a single shard the hash is skipped.
UtxoVM::BalanceShard& UtxoVM::BalanceShardOf(const std::string& addr) const {
  if (balance_shard_count_ == 1) return balance_shards_[0];
  return balance_shards_[std::hash<std::string>{}(addr) % balance_shard_count_];
}

// Adjusts a cached balance in place. For an uncached address no balance is computed; the change is
// merely counted in `dirty`, which tells a scan running in GetBalance that its sum may be out of
// date.
void UtxoVM::AddBalance(const std::string& addr, const bigint::BigInt& delta) {
  BalanceShard& s = BalanceShardOf(addr);
  utils::MutexLock l(&s.mu, utils::kBrief);
  if (auto v = s.balances->cache.Get(addr)) {
    s.balances->cache.Add(addr, *v + delta);
  } else {
    ++s.balances->dirty[addr];
  }
}

void UtxoVM::SubBalance(const std::string& addr, const bigint::BigInt& delta) {
  BalanceShard& s = BalanceShardOf(addr);
  utils::MutexLock l(&s.mu, utils::kBrief);
  if (auto v = s.balances->cache.Get(addr)) {
    s.balances->cache.Add(addr, *v - delta);
  } else {
    // Counted up here as well: `dirty` is a number of changes, not an amount, so an addition and a
    // subtraction during one scan must not cancel out.
    ++s.balances->dirty[addr];
  }
}

// On a cache miss, sums the stored outputs without holding the lock, then caches the sum if no
// change was counted meanwhile. Example: `dirty` is 0 at the start and an AddBalance during the
// scan makes it 1; the sum is still returned but not cached, and a later call scans again.
Result<bigint::BigInt> UtxoVM::GetBalance(const std::string& addr) {
  BalanceShard& s = BalanceShardOf(addr);
  // Kept only to be compared after the scan, not dereferenced, since the caches may have been
  // replaced by then.
  Balances* scanned_for = nullptr;
  int64_t dirty = 0;
  {
    utils::MutexLock l(&s.mu, utils::kBrief);
    if (auto v = s.balances->cache.Get(addr)) {
      log_->Debug("hit getbalance cache", "addr", addr);
      return *v;
    }
    auto it = s.balances->dirty.find(addr);
    dirty = it == s.balances->dirty.end() ? 0 : it->second;
    scanned_for = s.balances.get();
  }
  bigint::BigInt sum;
  auto iter = ldb_->NewIteratorWithPrefix(AddressPrefix(addr));
  while (iter->Next()) {
    UtxoItem item;
    Status st = item.Loads(iter->Value());
    if (!st.ok()) {
      iter->Release();
      return st;
    }
    sum += item.amount;
  }
  // The loop also ends when the iterator fails, so the error is checked before the partial sum can
  // be returned or cached.
  Status st = iter->Error();
  iter->Release();
  if (!st.ok()) return st;
  utils::MutexLock l(&s.mu, utils::kBrief);
  // A cache swapped during the scan is not filled from it.
  if (s.balances.get() != scanned_for) return sum;
  auto it = s.balances->dirty.find(addr);
  int64_t now = it == s.balances->dirty.end() ? 0 : it->second;
  if (now == dirty) {
    // Another reader may have cached the balance during this scan, and later changes then went
    // straight into that entry without raising `dirty`. Overwriting it with this older sum would
    // lose them.
    if (!s.balances->cache.Get(addr)) {
      s.balances->cache.Add(addr, sum);
      s.balances->dirty.erase(addr);
    }
  }
  return sum;
}

// Sorts each readable output of the account into one of three kinds and totals them.
// `display_count` limits the listed items over all kinds together, while counts and amounts cover
// the rest too: with a limit of 2 and three outputs, the third is counted but not listed.
Result<qldgpb::UtxoRecordDetail> UtxoVM::QueryUtxoRecord(const std::string& account,
                                                         int64_t display_count) {
  struct Kind {
    int64_t count = 0;
    bigint::BigInt amount;
    std::vector<qldgpb::UtxoKey> items;
  } locked, frozen, open;
  const int64_t h = TrunkHeightNow();
  auto iter = ldb_->NewIteratorWithPrefix(AddressPrefix(account));
  while (iter->Next()) {
    std::string key(iter->Key());
    UtxoItem item;
    // An entry that cannot be decoded is left out of the report, whereas GetBalance fails on it.
    if (!item.Loads(iter->Value()).ok()) continue;
    // The lock is tested first, so an output both locked and frozen counts as locked.
    Kind* k = IsLockedKey(key) ? &locked : IsFrozen(item.frozen_height, h) ? &frozen : &open;
    ++k->count;
    k->amount += item.amount;
    if (display_count > 0) {
      // Drop the "U", split at "_": the last two fields are the id text and the index.
      std::string_view rest = std::string_view(key).substr(1);
      // For "Ua_01_0" the rest is "a_01_0": the index is "0" and the id text "01". Searching from
      // the right keeps an underscore within the account name from shifting the fields.
      size_t last = rest.rfind('_');
      size_t prev = last == std::string_view::npos ? last : rest.rfind('_', last - 1);
      qldgpb::UtxoKey uk;
      if (last != std::string_view::npos) {
        uk.set_offset(std::string(rest.substr(last + 1)));
        std::string_view head = rest.substr(0, last);
        uk.set_reftxid(std::string(prev == std::string_view::npos ? head : head.substr(prev + 1)));
      }
      uk.set_amount(item.amount.ToDecimal());
      k->items.push_back(std::move(uk));
      --display_count;
    }
  }
  Status st = iter->Error();
  iter->Release();
  if (!st.ok()) return st;
  qldgpb::UtxoRecordDetail detail;
  // Moves the items out, so each kind can be filled in only once.
  auto fill = [](qldgpb::UtxoRecord* r, Kind& k) {
    r->set_utxocount(std::to_string(k.count));
    r->set_utxoamount(k.amount.ToDecimal());
    for (auto& i : k.items) *r->add_item() = std::move(i);
  };
  fill(detail.mutable_openutxo(), open);
  fill(detail.mutable_lockedutxo(), locked);
  fill(detail.mutable_frozenutxo(), frozen);
  return detail;
}

namespace {

// The name after the last 0x01 of each key under `prefix`, in key order.
Result<std::vector<std::string>> NamesAfterSeparator(storage::kvdb::Database* db,
                                                     const std::string& prefix) {
  std::vector<std::string> names;
  auto iter = db->NewIteratorWithPrefix(prefix);
  while (iter->Next()) {
    std::string_view k = iter->Key();
    // Both callers end their prefix with 0x01, so a separator is found in each key.
    names.emplace_back(k.substr(k.rfind('\x01') + 1));
  }
  Status st = iter->Error();
  iter->Release();
  if (!st.ok()) return st;
  return names;
}

}  // namespace

Result<std::vector<std::string>> UtxoVM::GetAccountContracts(const std::string& account) {
  if (acl::IsAccount(account) != 1) {
    log_->Warn("GetAccountContracts valid account name error", "error",
               "account name is not valid");
    return kErrAccountNameNotValid;
  }
  return NamesAfterSeparator(ldb_, "ZUQVAccount2Contract/" + account + "\x01");
}

Result<std::vector<std::string>> UtxoVM::QueryAccountContainAK(const std::string& address) {
  // The reverse of the test in GetAccountContracts: the name must be classed as 0 here, as 1
  // there.
  if (acl::IsAccount(address) != 0) return kErrAddressNotValid;
  // The separator after the address keeps out addresses that merely begin with this one.
  return NamesAfterSeparator(ldb_, "ZUQVAK2Account/" + address + "\x01");
}

// Walks the whole bucket, so the cost grows with its size. The slash ends the bucket name: without
// it "QVAccount" would also count the keys of "QVAccount2Contract".
Result<int64_t> UtxoVM::CountKeys(const std::string& bucket) {
  int64_t n = 0;
  auto iter = ldb_->NewIteratorWithPrefix("ZU" + bucket + "/");
  while (iter->Next()) ++n;
  Status st = iter->Error();
  iter->Release();
  if (!st.ok()) return st;
  return n;
}

Result<protos::ContractStatData> UtxoVM::QueryContractStatData() {
  QC_ASSIGN_OR_RETURN(int64_t accounts, CountKeys("QVAccount"));
  QC_ASSIGN_OR_RETURN(int64_t contracts, CountKeys("QVContract2Account"));
  protos::ContractStatData d;
  d.set_accountcount(accounts);
  d.set_contractcount(contracts);
  return d;
}

}  // namespace qchain::state
