// Balances and the UTXO, account and contract queries.
#include "bcs/ledger/qledger/state/utxo/utxo.h"
#include "kernel/permission/acl/utils/utils.h"

namespace qchain::state {

// Balance changes adjust a cached sum under the lock of the address's shard, and a change made
// with a PendingBalances also stays registered in that shard's flights until released. On a cache
// miss GetBalance sums the stored outputs without holding the lock, then uses the flights entry
// and the bulk epoch to decide whether the sum may be cached. This works only because an address
// maps to the same shard in every call. The remaining queries bypass the balance cache and walk
// key prefixes in the database.
size_t UtxoVM::BalanceShardIndex(const std::string& addr) const {
  if (balance_shard_count_ == 1) return 0;
  return std::hash<std::string>{}(addr) % balance_shard_count_;
}

void UtxoVM::ApplyBalance(const std::string& addr, const bigint::BigInt& delta, bool add,
                          PendingBalances* pending) {
  const size_t i = BalanceShardIndex(addr);
  BalanceShard& s = balance_shards_[i];
  utils::MutexLock l(&s.mu, utils::kBrief);
  // A miss stays a miss, because the delta alone is not a balance; a cached 100 with a delta of 30
  // becomes 130, or 70 when subtracting.
  if (auto v = s.balances->cache.Get(addr)) {
    s.balances->cache.Add(addr, add ? *v + delta : *v - delta);
  }
  if (pending == nullptr) {
    // A bulk writer's BulkBalances stops the fills; a scan running now learns of it anyway.
    if (auto it = s.flights.find(addr); it != s.flights.end()) ++it->second.started;
    return;
  }
  auto& flight = *s.flights.try_emplace(addr).first;
  // Counts of operations in memory, one step each: they cannot reach 2^64.
  ++flight.second.started;
  ++flight.second.deltas;
  pending->vm_ = this;
  // Keeps a pointer into flights, so the entry must outlive this record; its nonzero deltas count
  // prevents erasure until ReleaseBalances.
  pending->held_.push_back({i, &flight});
}

void UtxoVM::AddBalance(const std::string& addr, const bigint::BigInt& delta,
                        PendingBalances* pending) {
  ApplyBalance(addr, delta, true, pending);
}

void UtxoVM::SubBalance(const std::string& addr, const bigint::BigInt& delta,
                        PendingBalances* pending) {
  ApplyBalance(addr, delta, false, pending);
}

void PendingBalances::Release() {
  if (vm_ != nullptr && !held_.empty()) vm_->ReleaseBalances(&held_);
  held_.clear();
}

// Locks one shard at a time. An address held twice has deltas 2, so the first pass leaves the
// entry in place and the second may erase it, unless a scan still counts on it.
void UtxoVM::ReleaseBalances(std::vector<PendingBalances::Held>* held) {
  for (const PendingBalances::Held& h : *held) {
    BalanceShard& s = balance_shards_[h.shard];
    utils::MutexLock l(&s.mu, utils::kBrief);
    BalanceFlight& f = h.flight->second;
    if (f.deltas > 0) --f.deltas;
    if (f.deltas == 0 && f.scans == 0) s.flights.erase(s.flights.find(h.flight->first));
  }
  held->clear();
}

// Sums every output under the address, locked and frozen ones included. One undecodable record
// fails the whole sum.
Result<bigint::BigInt> UtxoVM::ScanBalance(const std::string& addr) {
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
  Status st = iter->Error();
  iter->Release();
  if (!st.ok()) return st;
  return sum;
}

Result<bigint::BigInt> UtxoVM::GetBalance(const std::string& addr) {
  BalanceShard& s = balance_shards_[BalanceShardIndex(addr)];
  // The scan fills the cache only when the database held still for the address throughout:
  // no delta in flight when it began, none begun since, no bulk writer in between.
  bool may_fill = false;
  uint64_t started = 0, epoch = 0;
  const Balances* scanned_for = nullptr;
  {
    utils::MutexLock l(&s.mu, utils::kBrief);
    if (auto v = s.balances->cache.Get(addr)) {
      log_->Debug("hit getbalance cache", "addr", addr);
      return *v;
    }
    auto it = s.flights.find(addr);
    if ((it == s.flights.end() || it->second.deltas == 0) && bulk_writers_.load() == 0) {
      if (it == s.flights.end()) it = s.flights.try_emplace(addr).first;
      // Keeps the entry alive during the scan, so that even a change without a PendingBalances
      // finds it and raises started.
      ++it->second.scans;
      started = it->second.started;
      epoch = bulk_epoch_.load();
      scanned_for = s.balances.get();
      may_fill = true;
    }
  }
  Result<bigint::BigInt> sum = ScanBalance(addr);
  if (!may_fill) return sum;
  utils::MutexLock l(&s.mu, utils::kBrief);
  auto it = s.flights.find(addr);  // kept by this scan
  BalanceFlight& f = it->second;
  // Must also run after a failed scan, or the entry would never be erased.
  --f.scans;
  // A delta begun and released during the scan leaves deltas at 0 but moves started from, say, 5
  // to 6, so the sum is returned uncached. The last test keeps a value that another scan cached
  // first.
  if (sum.ok() && f.deltas == 0 && f.started == started && bulk_epoch_.load() == epoch &&
      s.balances.get() == scanned_for && !s.balances->cache.Get(addr)) {
    s.balances->cache.Add(addr, *sum);
  }
  if (f.deltas == 0 && f.scans == 0) s.flights.erase(it);
  return sum;
}

// Counts and amounts cover all decodable outputs; display_count limits only the listed items,
// shared by the three kinds in iteration order. With 2 and five outputs, the first two are listed;
// zero or less lists none.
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
    if (!item.Loads(iter->Value()).ok()) continue;
    // Locked is tested first, so an output that is both locked and frozen counts once, as locked.
    Kind* k = IsLockedKey(key) ? &locked : IsFrozen(item.frozen_height, h) ? &frozen : &open;
    ++k->count;
    k->amount += item.amount;
    if (display_count > 0) {
      // Drop the "U", split at "_": the last two fields are the id text and the index.
      std::string_view rest = std::string_view(key).substr(1);
      // Searching from the right tolerates "_" inside the address: "addr_ab_0" has last 7 and prev
      // 4, giving id "ab" and index "0".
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
    // A key ending in 0x01 followed by "c1" yields "c1". Without a separator, npos + 1 wraps to 0
    // and the whole key is taken, but both callers' prefixes end in 0x01.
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
  // Only a result of 0 passes here and only 1 in GetAccountContracts, so any other result is
  // refused by both.
  if (acl::IsAccount(address) != 0) return kErrAddressNotValid;
  // The separator after the address keeps out addresses that merely begin with this one.
  return NamesAfterSeparator(ldb_, "ZUQVAK2Account/" + address + "\x01");
}

// Walks every live key of the bucket, so the cost grows with its size. The "/" keeps out buckets
// whose names merely begin with this one.
Result<int64_t> UtxoVM::CountKeys(const std::string& bucket) {
  int64_t n = 0;
  auto iter = ldb_->NewIteratorWithPrefix("ZU" + bucket + "/");
  while (iter->Next()) ++n;
  Status st = iter->Error();
  iter->Release();
  if (!st.ok()) return st;
  return n;
}

// The two counts come from separate walks, so a write in between may show in only one of them.
Result<protos::ContractStatData> UtxoVM::QueryContractStatData() {
  QC_ASSIGN_OR_RETURN(int64_t accounts, CountKeys("QVAccount"));
  QC_ASSIGN_OR_RETURN(int64_t contracts, CountKeys("QVContract2Account"));
  protos::ContractStatData d;
  d.set_accountcount(accounts);
  d.set_contractcount(contracts);
  return d;
}

}  // namespace qchain::state
