#include "bcs/ledger/qledger/tx/tx.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bcs/ledger/qledger/def/errors.h"
#include "bcs/ledger/qledger/tx/errors.h"
#include "lib/storage/kvdb/table.h"
#include "protos/codec.h"

namespace qchain::tx {

std::unique_ptr<Tx> Tx::NewTx(TxContext ctx, storage::kvdb::Database* state_db) {
  return std::unique_ptr<Tx>(new Tx(std::move(ctx), state_db));
}

// Members are initialized in the order the class declares them, so log_ must be declared before
// mempool_, which is given log_ because ctx.log has been moved from by then.
Tx::Tx(TxContext ctx, storage::kvdb::Database* state_db)
    : log_(std::move(ctx.log)),
      ldb_(state_db),
      unconfirmed_table_(storage::kvdb::NewTable(state_db, std::string(kUnconfirmedTablePrefix))),
      ledger_(ctx.ledger),
      now_ns_(std::move(ctx.now_ns)),
      mempool_(std::make_unique<Mempool>(ctx.ledger, ctx.mempool_tx_limit, log_)) {}

int64_t Tx::Now() const {
  if (now_ns_) return now_ns_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Looks only in the table, not in the pool. An absent key becomes kErrTxNotFound, so callers can
// tell it from a database or decoding failure.
Result<TxPtr> Tx::QueryTx(std::string_view txid) {
  auto raw = unconfirmed_table_->Get(txid);
  if (!raw.ok()) {
    Status err = def::NormalizedKVError(raw.status());
    if (err.Is(def::kErrKVNotFound)) return kErrTxNotFound;
    QC_TX_LOG(log_.get(), LogLevel::kWarn,
              "unexpected leveldb error, when do QueryTx, it may corrupted.", {{"findErr", err}});
    return err;
  }
  auto tx = DecodeRecord<Transaction>(*raw);
  if (!tx.ok()) {
    QC_TX_LOG(log_.get(), LogLevel::kWarn, "failed to unmarshal tx", {{"pbErr", tx.status()}});
    return tx.status();
  }
  return std::make_shared<const Transaction>(std::move(tx).value());
}

std::vector<TxPtr> Tx::GetUnconfirmedTx(bool dedup, int64_t size_limit) {
  // The walk holds the pool's exclusive lock, and admissions wait for it: it only takes the
  // transactions in order, and their sizes and the ledger are looked at once it is over. The
  // outcome is the walk's that stopped at the limit itself.
  std::vector<TxPtr> result;
  result.reserve(static_cast<size_t>(std::max<int64_t>(0, mempool_->GetTxCounnt())));
  mempool_->Range([&](const TxPtr& tx) {
    result.push_back(tx);
    return true;
  });
  int64_t sum = 0;
  size_t kept = 0;
  for (size_t i = 0; i < result.size(); ++i) {
    const TxPtr& tx = result[i];
    if (dedup && ledger_ != nullptr && ledger_->IsTxInTrunk(tx->txid())) continue;
    if (size_limit > 0) {
      sum += static_cast<int64_t>(tx->ByteSizeLong());
      if (sum > size_limit) break;
    }
    if (kept != i) result[kept] = std::move(result[i]);
    ++kept;
  }
  result.resize(kept);
  const int64_t count = mempool_->GetTxCounnt();
  unconfirm_tx_amount_.store(count, std::memory_order_relaxed);
  if (LogEnabled(log_.get(), LogLevel::kDebug)) {
    LogFields f = {{"UnconfirmTxCount", count}};
    if (!result.empty()) f.emplace_back("packTxs", static_cast<int64_t>(result.size()));
    QC_TX_LOG(log_.get(), LogLevel::kDebug, "Tx GetUnconfirmedTx", f);
  }
  return result;
}

Tx::Sorted Tx::SortUnconfirmedTx(int64_t size_limit) {
  const int64_t now = Now();
  const uint32_t max_delay = MaxConfirmedDelay();
  // Wide sums: waits of transactions with absurd timestamps cannot overflow them.
  __int128 total = 0;
  int64_t sum = 0;
  Sorted out;
  out.to_pack.reserve(100);
  mempool_->Range([&](const TxPtr& tx) {
    const __int128 wait = static_cast<__int128>(now) - tx->received_timestamp();
    total += wait;
    // Whole seconds toward zero, taken as an unsigned 32-bit count: a time in the future
    // wraps to a large count and so counts as delayed.
    const auto seconds = static_cast<uint32_t>(static_cast<uint64_t>(wait / 1000000000));
    // A wait of 10.9 s counts as 10 and does not exceed a limit of 10; a time 5 s ahead gives
    // 4294967291 and does. The test comes before the size check, so a transaction can be in both
    // lists, and the one that ends the walk can still be in this one.
    if (seconds > max_delay) out.delayed.push_back(tx);
    if (size_limit > 0) {
      sum += static_cast<int64_t>(tx->ByteSizeLong());
      if (sum > size_limit) return false;
    }
    out.to_pack.push_back(tx);
    return true;
  });
  if (!out.to_pack.empty()) {
    // The guard above prevents a division by zero and leaves the previous average in place when
    // nothing is packed. The result is clamped before it is narrowed to 64 bits.
    __int128 average = total / static_cast<__int128>(out.to_pack.size());
    const __int128 kMax = INT64_MAX, kMin = INT64_MIN;
    const int64_t avg = static_cast<int64_t>(average > kMax   ? kMax
                                             : average < kMin ? kMin
                                                              : average);
    QC_TX_LOG(
        log_.get(), LogLevel::kInfo, "average unconfirm delay",
        {{"micro-senconds", avg / 1000000}, {"count", static_cast<int64_t>(out.to_pack.size())}});
    // Nanoseconds over a million: an average of 2500000000 is stored as 2500.
    avg_delay_.store(avg / 1000000, std::memory_order_relaxed);
  }
  unconfirm_tx_amount_.store(mempool_->GetTxCounnt(), std::memory_order_relaxed);
  return out;
}

std::vector<TxPtr> Tx::GetDelayedTxs() {
  const int64_t now = Now();
  const double max_delay = MaxConfirmedDelay();
  std::vector<TxPtr> delayed;
  mempool_->Range([&](const TxPtr& tx) {
    // Fractions count here, unlike in SortUnconfirmedTx: 10.9 s exceeds a limit of 10. A time in
    // the future gives a negative wait and is not delayed.
    const double waited =
        static_cast<double>(static_cast<__int128>(now) - tx->received_timestamp()) / 1e9;
    if (waited > max_delay) delayed.push_back(tx);
    return true;
  });
  std::vector<TxPtr> result;
  // Deleting after the walk keeps Range from running over a pool that changes under it. If a child
  // was found before its parent, the parent goes first and takes the child along, and the child's
  // own turn yields an empty list. That check also protects removed.end() - 1 below.
  for (auto it = delayed.rbegin(); it != delayed.rend(); ++it) {
    auto removed = mempool_->DeleteTxAndChildren((*it)->txid());
    if (removed.empty()) continue;  // left already with a delayed ancestor found later
    result.push_back(*it);
    // The removed list ends with the transaction itself.
    result.insert(result.end(), removed.begin(), removed.end() - 1);
  }
  QC_TX_LOG(log_.get(), LogLevel::kDebug, "Tx GetDelayedTxs",
            {{"delayedTxsCount", static_cast<int64_t>(delayed.size())},
             {"delayedTxsAndDeletedChildrenInMempool", static_cast<int64_t>(result.size())}});
  return result;
}

Status Tx::LoadUnconfirmedTxFromDisk() {
  std::unique_ptr<storage::kvdb::Iterator> it =
      ldb_->NewIteratorWithPrefix(kUnconfirmedTablePrefix);
  std::vector<TxPtr> stored;
  Status read_err;
  while (it->Next()) {
    const std::string_view key = it->Key();
    if (LogEnabled(log_.get(), LogLevel::kTrace)) {
      QC_TX_LOG(log_.get(), LogLevel::kTrace, "  load unconfirmed tx from db",
                {{"txid", HexID(key.substr(kUnconfirmedTablePrefix.size()))}});
    }
    auto tx = DecodeRecord<Transaction>(it->Value());
    if (!tx.ok()) {
      read_err = tx.status();
      break;
    }
    stored.push_back(std::make_shared<const Transaction>(std::move(tx).value()));
  }
  // A read failure must not pass for the end of the table.
  if (read_err.ok()) read_err = it->Error();

  // Entries come in id order. A child put before its parent would look the parent up in the
  // ledger, which can be ahead of the state (a block confirmed, the process stopped before
  // the state played it): the parent would enter the pool as confirmed and its own entry be
  // refused, and the state could not open. So each entry's parents among the entries go in
  // first; otherwise the key order stands.
  std::unordered_map<std::string_view, size_t> index;
  // The keys are views into the stored transactions, so stored must keep them alive while index is
  // in use.
  for (size_t i = 0; i < stored.size(); ++i) index.emplace(stored[i]->txid(), i);
  enum : uint8_t { kNew, kPending, kPut };
  std::vector<uint8_t> mark(stored.size(), kNew);
  int64_t count = 0;
  for (size_t first = 0; first < stored.size(); ++first) {
    // If entry 0 spends entry 2, the stack puts 2, then 0; the outer loop goes on with 1 and skips
    // 2, already marked kPut.
    if (mark[first] != kNew) continue;
    // Depth-first without recursion: (entry, next reference to look at).
    std::vector<std::pair<size_t, int>> stack = {{first, 0}};
    mark[first] = kPending;
    while (!stack.empty()) {
      // Both values are copied out because emplace_back below may reallocate the stack.
      const size_t i = stack.back().first;
      const int k = stack.back().second++;
      const Transaction& tx = *stored[i];
      // One counter covers both input lists: with two tx_inputs and one tx_inputs_ext, k = 2 reads
      // tx_inputs_ext(0) and k = 3 means that all references were examined.
      if (k < tx.tx_inputs_size() + tx.tx_inputs_ext_size()) {
        const std::string& ref = k < tx.tx_inputs_size()
                                     ? tx.tx_inputs(k).ref_txid()
                                     : tx.tx_inputs_ext(k - tx.tx_inputs_size()).ref_txid();
        // A pending parent means a cycle, possible only in a corrupt table: it is cut here.
        if (auto p = index.find(ref); p != index.end() && mark[p->second] == kNew) {
          mark[p->second] = kPending;
          stack.emplace_back(p->second, 0);
        }
        continue;
      }
      stack.pop_back();
      mark[i] = kPut;
      Status st = mempool_->PutTx(stored[i]);
      if (!st.ok()) {
        std::printf("mempool put tx failed: %s\n", st.message().c_str());
        std::fflush(stdout);
        return st;
      }
      ++count;
    }
  }
  // Reported only now, so the entries read before the failure are already in the pool when the
  // error is returned.
  QC_RETURN_IF_ERROR(read_err);
  unconfirm_tx_amount_.store(mempool_->GetTxCounnt(), std::memory_order_relaxed);
  QC_TX_LOG(log_.get(), LogLevel::kInfo, "LoadUnconfirmedTxFromDisk", {{"txCount", count}});
  if (LogEnabled(log_.get(), LogLevel::kDebug)) mempool_->Debug();
  return Status::OK();
}

void Tx::SetMaxConfirmedDelay(uint32_t seconds) {
  max_confirmed_delay_.store(seconds, std::memory_order_relaxed);
  QC_TX_LOG(log_.get(), LogLevel::kInfo, "set max confirmed delay of tx",
            {{"seconds", static_cast<uint64_t>(seconds)}});
}

// Cuts the block, in its own order, before each transaction that refers to no earlier one in it:
// with t2 spending t1 and t3 spending neither, the groups are {t1, t2} and {t3}. References to ids
// outside the block do not count. The result points into block, which must outlive it.
std::vector<std::vector<const Transaction*>> SplitToDags(const ::qldgpb::InternalBlock& block) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::vector<const Transaction*>> groups;
  std::vector<const Transaction*> current;
  for (int i = 0; i < block.transactions_size(); ++i) {
    const Transaction& tx = block.transactions(i);
    bool independent = true;
    for (const auto& in : tx.tx_inputs())
      independent = independent && !seen.contains(in.ref_txid());
    for (const auto& in : tx.tx_inputs_ext())
      independent = independent && !seen.contains(in.ref_txid());
    // The first transaction has no group before it to close, hence i > 0.
    if (independent && i > 0) {
      groups.push_back(std::move(current));
      current.clear();
    }
    current.push_back(&tx);
    seen.insert(tx.txid());
  }
  if (!current.empty()) groups.push_back(std::move(current));
  return groups;
}

}  // namespace qchain::tx
