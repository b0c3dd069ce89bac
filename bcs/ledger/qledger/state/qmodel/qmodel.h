// The versioned key-value model: for every bucket/key the state database holds only the
// version (writing transaction id and write position) of its value; the value is read back
// from that transaction.
//
// Keys: "ZU" + bucket + "/" + key holds the live version, "ZD" + bucket + "/" + key the
// deletion that removed the key; a version is the text "%x_%d" of (txid, position).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "bcs/ledger/qledger/state/context/ledger_reader.h"
#include "bcs/ledger/qledger/state/context/tracked_batch.h"
#include "kernel/ledger/types.h"
#include "lib/cache/lru_cache.h"
#include "lib/logs/logs.h"
#include "lib/storage/storage.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::state {

inline constexpr ErrorCode kErrParseVersion{"parseVersion failed, invalid version"};
inline constexpr ErrorCode kErrOffsetOverflow{"qmodel.Get failed, offset overflow"};
inline constexpr ErrorCode kErrVersionMismatch{"verifyInputs failed, version missmatch"};
inline constexpr ErrorCode kErrNoSuchKeyInInputs{
    "verifyOutputs failed, not such key in txInputsExt"};
inline constexpr ErrorCode kErrNullValue{"verifyOutputs failed, value can't be null"};
inline constexpr ErrorCode kErrSnapshotParam{"qmod snapshot not init or param set error"};
inline constexpr ErrorCode kErrNotSupport{"not support"};
inline constexpr ErrorCode kErrSnapshotSelect{"qmodel snapshot temporarily not supported select"};
inline constexpr ErrorCode kErrQueryBlockHeader{"query block header fail."};
inline constexpr ErrorCode kErrGetNewestVersion{"get newest version data fail."};
inline constexpr ErrorCode kErrSnapshotQueryTx{"query tx fail."};
inline constexpr ErrorCode kErrGetPreviousOutput{"get previous output fail."};
inline constexpr ErrorCode kErrQueryBlockHeight{"query block height fail."};

inline constexpr char kTransientBucket[] = "$transient";
inline constexpr char kDelFlag = 0x00;
inline constexpr size_t kBucketCacheSize = 1024;

// bucket + "/" + key.
std::string MakeRawKey(std::string_view bucket, std::string_view key);
// "%x_%d" of (txid, offset).
std::string MakeVersion(std::string_view txid, int32_t offset);
// The version of a record, or "" when it has none.
std::string GetVersion(const ledger::VersionedData& vd);
// Hex digits into bytes, "_", a decimal position.
Result<std::pair<std::string, int32_t>> ParseVersion(std::string_view version);
// Whether a written value deletes its key.
inline bool IsDelFlag(std::string_view v) { return v.size() == 1 && v[0] == kDelFlag; }
// The empty result of a key without a version.
ledger::VersionedData MakeEmptyVersionedData(std::string_view bucket, std::string_view key);

// Has no lock of its own. DoTx of transactions with a block id, UndoTx and CleanCache must be
// serialised by the caller (the state's write lock); DoTx of posted transactions and every
// reader may run from many threads. Borrows the ledger, the database and the logger.
class QModel : public ledger::QMReader {
 public:
  QModel(LedgerReader* ledger, storage::kvdb::Database* state_db,
         std::shared_ptr<logs::Logger> logger = nullptr);

  // Checks the read set against the current versions and the write set against the read
  // set, then records the new versions in `batch`. Nothing is written when a check fails.
  Status DoTx(const qldgpb::Transaction& tx, storage::kvdb::Batch* batch);
  // Puts back, in `batch`, the versions the transaction's read set names.
  Status UndoTx(const qldgpb::Transaction& tx, storage::kvdb::Batch* batch);

  Result<ledger::VersionedData> Get(std::string_view bucket, std::string_view key) override;
  // A version written earlier into the current batch wins.
  Result<ledger::VersionedData> GetUncommited(std::string_view bucket,
                                              std::string_view key) override;
  Result<std::unique_ptr<ledger::QMIterator>> Select(std::string_view bucket,
                                                     std::string_view start,
                                                     std::string_view end) override;
  // The value at the version a read-set entry names.
  Result<ledger::VersionedData> GetFromLedger(const protos::TxInputExt& txin);
  // Get, plus whether the ledger holds the transaction that wrote the current version.
  Result<std::pair<ledger::VersionedData, bool>> GetWithTxStatus(std::string_view bucket,
                                                                 std::string_view key);
  // From the unconfirmed table (flag false) or else from the ledger (flag true).
  Result<std::pair<TxPtr, bool>> QueryTx(std::string_view txid);
  // Whether the unconfirmed table holds the transaction (nothing read or decoded).
  Result<bool> HasUnconfirmedTx(std::string_view txid) { return unconfirm_table_->Has(txid); }
  Result<BlockPtr> QueryBlock(std::string_view blockid);

  void CleanCache();
  void BucketCacheDelete(std::string_view bucket, std::string_view version);

  // Readers as of a block (the block must be known to the ledger).
  Result<std::shared_ptr<ledger::QMReader>> CreateSnapshot(std::string_view blkid);
  Result<std::shared_ptr<ledger::QMSnapshotReader>> CreateQMSnapshotReader(std::string_view blkid);

  Result<ledger::VersionedData> FetchVersionedData(std::string_view bucket,
                                                   std::string_view version);
  logs::Logger& logger() { return *logger_; }

 private:
  using VersionCache = cache::LRUCache<std::string, ledger::VersionedData>;
  // Versions written into one batch; the empty text marks a key without a version.
  struct BatchCache {
    utils::Mutex mu;
    std::unordered_map<std::string, std::string> versions GUARDED_BY(mu);
  };

  std::shared_ptr<VersionCache> BucketCache(std::string_view bucket) EXCLUDES(cache_mu_);
  std::shared_ptr<BatchCache> CurrentBatchCache() EXCLUDES(batch_mu_);
  // Starts a new batch cache unless `batch` is the remembered one.
  std::shared_ptr<BatchCache> StartBatch(storage::kvdb::Batch* batch) EXCLUDES(batch_mu_);
  Status VerifyInputs(const qldgpb::Transaction& tx);
  Status VerifyOutputs(const qldgpb::Transaction& tx);
  void UpdateExtUtxo(const qldgpb::Transaction& tx, storage::kvdb::Batch* batch);

  LedgerReader* const ledger_;
  storage::kvdb::Database* const state_db_;
  std::unique_ptr<storage::kvdb::Database> unconfirm_table_;
  std::unique_ptr<storage::kvdb::Database> ext_utxo_table_;
  std::unique_ptr<storage::kvdb::Database> ext_utxo_del_table_;
  std::shared_ptr<logs::Logger> logger_;

  // The batch cache is swapped whole under a small lock so readers always see one map.
  utils::Mutex batch_mu_;
  std::shared_ptr<BatchCache> batch_cache_ GUARDED_BY(batch_mu_);
  BatchIdentity last_batch_ GUARDED_BY(batch_mu_);  // tracked batches never repeat

  utils::Mutex cache_mu_;
  std::unordered_map<std::string, std::shared_ptr<VersionCache>> ext_utxo_cache_
      GUARDED_BY(cache_mu_);
};

}  // namespace qchain::state
