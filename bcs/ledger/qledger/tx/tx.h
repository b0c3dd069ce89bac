// The unconfirmed transactions of one chain's state: durably in the state database's "N"
// table (key "N" + raw txid, value the encoded transaction) and in memory in the pool,
// which orders them by dependency. The state writes and removes table entries; this
// record only reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "bcs/ledger/qledger/tx/ledger_reader.h"
#include "bcs/ledger/qledger/tx/log.h"
#include "bcs/ledger/qledger/tx/mempool.h"
#include "lib/storage/kvdb/kvdb.h"
#include "lib/utils/status.h"

namespace qchain::tx {

// Prefix of the unconfirmed-transaction table in the state database.
inline constexpr std::string_view kUnconfirmedTablePrefix = "N";
inline constexpr uint32_t kDefaultMaxConfirmedDelay = 300;  // seconds

// What the store needs of its chain; everything is borrowed except the logger.
struct TxContext {
  std::shared_ptr<logs::Logger> log;  // may be null
  LedgerReader* ledger = nullptr;     // trunk test and confirmed parents
  int64_t mempool_tx_limit = 0;       // below 1 means kDefaultMempoolTxLimit
  // Current time in nanoseconds since the Unix epoch; the system clock when empty.
  std::function<int64_t()> now_ns;
};

class Tx {
 public:
  // `state_db` (borrowed) is the state database holding the "N" table.
  static std::unique_ptr<Tx> NewTx(TxContext ctx, storage::kvdb::Database* state_db);

  // The unconfirmed transaction with this raw id from the table; kErrTxNotFound when absent.
  Result<TxPtr> QueryTx(std::string_view txid);
  // Pool transactions in dependency order, skipping those already on the trunk when
  // `dedup`, stopping before the first that would take the summed encoded sizes beyond
  // `size_limit` (no limit when it is 0 or less).
  std::vector<TxPtr> GetUnconfirmedTx(bool dedup, int64_t size_limit);
  struct Sorted {
    std::vector<TxPtr> to_pack;  // in dependency order, within the size limit
    std::vector<TxPtr> delayed;  // waiting more whole seconds than the delay limit
  };
  Sorted SortUnconfirmedTx(int64_t size_limit);
  // Removes the transactions waiting longer than the delay limit, each with its
  // descendants, and lists each removed transaction once: a delayed one, then its removed
  // descendants.
  std::vector<TxPtr> GetDelayedTxs();
  // Puts every stored transaction into the pool, in key order except that a transaction's
  // parents among the stored ones go first. A record that does not decode or a read failure
  // ends the reading (what was read is still put) and the load with that error; a refusal of
  // the pool ends the load with its error; what was put before stays.
  Status LoadUnconfirmedTxFromDisk();
  void SetMaxConfirmedDelay(uint32_t seconds);

  Mempool& mempool() { return *mempool_; }
  int64_t UnconfirmTxAmount() const { return unconfirm_tx_amount_.load(std::memory_order_relaxed); }
  int64_t AvgDelay() const { return avg_delay_.load(std::memory_order_relaxed); }
  uint32_t MaxConfirmedDelay() const {
    return max_confirmed_delay_.load(std::memory_order_relaxed);
  }

 private:
  Tx(TxContext ctx, storage::kvdb::Database* state_db);
  int64_t Now() const;

  std::shared_ptr<logs::Logger> log_;
  storage::kvdb::Database* ldb_;
  std::unique_ptr<storage::kvdb::Database> unconfirmed_table_;
  // Written by each query, read without a lock: a reader may see an earlier query's value.
  std::atomic<int64_t> unconfirm_tx_amount_{0};
  std::atomic<int64_t> avg_delay_{0};  // milliseconds
  LedgerReader* ledger_;
  std::atomic<uint32_t> max_confirmed_delay_{kDefaultMaxConfirmedDelay};
  std::function<int64_t()> now_ns_;
  std::unique_ptr<Mempool> mempool_;
};

// Cuts a block's transactions into groups that can be verified apart: a group begins at
// each transaction (after the first) that uses no output or version of a transaction
// earlier in the block. The pointers refer into `block`.
std::vector<std::vector<const Transaction*>> SplitToDags(const ::qldgpb::InternalBlock& block);

}  // namespace qchain::tx
