/*
 * Keeps versioned key-value state whose values live in transaction outputs; the tables map a key
 * only to a version, the writing transaction's id and output offset. Get looks the version up
 * among live keys ("ZU"), then deleted ones ("ZD"), and FetchVersionedData turns it into data
 * through a cache, the unconfirmed table or the ledger. DoTx verifies a transaction and puts its
 * new versions into a batch, and UndoTx puts back the versions its inputs name. Until that batch
 * is written the tables show the old state, so a batch cache carries the new versions from one
 * transaction to the next.
 */
#include "bcs/ledger/qledger/state/qmodel/qmodel.h"

#include <charconv>
#include <unordered_set>

#include "bcs/ledger/qledger/def/errors.h"
#include "bcs/ledger/qledger/def/hex.h"

namespace qchain::state {

using ledger::PureData;
using ledger::VersionedData;
namespace kvdb = storage::kvdb;

// Builds the row key shared by "ZU", "ZD", the batch cache and the range bounds in Select, so they
// must all change together.
std::string MakeRawKey(std::string_view bucket, std::string_view key) {
  std::string raw;
  raw.reserve(bucket.size() + 1 + key.size());
  raw.append(bucket).push_back('/');
  raw.append(key);
  return raw;
}

// The two bytes 01 23 with offset 2 give "0123_2"; ParseVersion reverses this.
std::string MakeVersion(std::string_view txid, int32_t offset) {
  return def::Hex(txid) + "_" + std::to_string(offset);
}

// An empty version stands for a key that has never been written; VerifyInputs compares it like any
// other version.
std::string GetVersion(const VersionedData& vd) {
  if (vd.ref_txid.empty()) return "";
  return MakeVersion(vd.ref_txid, vd.ref_offset);
}

// Accepts an even, non-zero number of hex digits, an underscore and a decimal offset: "0123_2"
// gives the bytes 01 23 and 2, while "012_2" fails. A negative offset gets through here and is
// refused by the range check in FetchVersionedData.
Result<std::pair<std::string, int32_t>> ParseVersion(std::string_view version) {
  auto fail = [&] {
    return Status::Coded(kErrParseVersion,
                         "parseVersion failed, invalid version: " + std::string(version));
  };
  size_t n = 0;
  while (n < version.size() && std::isxdigit(static_cast<unsigned char>(version[n]))) ++n;
  if (n == 0 || n % 2 != 0 || n >= version.size() || version[n] != '_') return fail();
  std::string txid = def::UnhexPrefix(version.substr(0, n));
  std::string_view rest = version.substr(n + 1);
  int32_t offset = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), offset);
  // `ec` covers both a missing number and one that does not fit into int32_t.
  if (ec != std::errc() || ptr == rest.data()) return fail();
  return std::make_pair(std::move(txid), offset);
}

// Leaves ref_txid empty, which makes GetVersion return "", but still fills in bucket and key so
// that callers can read them.
VersionedData MakeEmptyVersionedData(std::string_view bucket, std::string_view key) {
  VersionedData vd;
  vd.pure_data =
      std::make_shared<const PureData>(PureData{std::string(bucket), std::string(key), ""});
  return vd;
}

QModel::QModel(LedgerReader* ledger, kvdb::Database* state_db, std::shared_ptr<logs::Logger> logger)
    : ledger_(ledger),
      state_db_(state_db),
      unconfirm_table_(kvdb::NewTable(state_db, "N")),
      ext_utxo_table_(kvdb::NewTable(state_db, "ZU")),
      ext_utxo_del_table_(kvdb::NewTable(state_db, "ZD")),
      logger_(logger ? std::move(logger) : std::make_shared<logs::LogFitter>()),
      batch_cache_(std::make_shared<BatchCache>()) {}

// Creates the cache of a bucket on first use. The shared pointer lets callers work with it after
// cache_mu_ is released.
std::shared_ptr<QModel::VersionCache> QModel::BucketCache(std::string_view bucket) {
  utils::MutexLock l(&cache_mu_);
  auto& c = ext_utxo_cache_[std::string(bucket)];
  if (!c) c = std::make_shared<VersionCache>(kBucketCacheSize);
  return c;
}

// A caller keeps the cache it got, even if StartBatch or CleanCache installs another one
// meanwhile.
std::shared_ptr<QModel::BatchCache> QModel::CurrentBatchCache() {
  utils::MutexLock l(&batch_mu_);
  return batch_cache_;
}

// Starts an empty cache when the batch differs from the last one. Calls with the same batch share
// a cache, which is how a transaction sees the writes of earlier ones in its block.
std::shared_ptr<QModel::BatchCache> QModel::StartBatch(kvdb::Batch* batch) {
  utils::MutexLock l(&batch_mu_);
  BatchIdentity id = BatchIdentity::Of(batch);
  if (!(id == last_batch_)) {
    batch_cache_ = std::make_shared<BatchCache>();
    last_batch_ = id;
  }
  return batch_cache_;
}

// Forgets the batch along with its versions, so GetUncommited reads the tables again.
void QModel::CleanCache() {
  utils::MutexLock l(&batch_mu_);
  if (last_batch_.empty()) return;
  batch_cache_ = std::make_shared<BatchCache>();
  last_batch_ = BatchIdentity();
}

void QModel::BucketCacheDelete(std::string_view bucket, std::string_view version) {
  BucketCache(bucket)->Del(std::string(version));
}

// The flag is true when the transaction came from the ledger and false when it is still
// unconfirmed. Only "not found" leads on to the ledger; other read errors are returned.
Result<std::pair<TxPtr, bool>> QModel::QueryTx(std::string_view txid) {
  auto raw = unconfirm_table_->Get(txid);
  if (raw.ok()) {
    auto tx = std::make_shared<qldgpb::Transaction>();
    if (!tx->ParseFromString(*raw)) {
      return Status::Error("decode unconfirmed transaction failed");
    }
    return std::make_pair(TxPtr(std::move(tx)), false);
  }
  if (!kvdb::ErrNotFound(raw.status())) return raw.status();
  QC_ASSIGN_OR_RETURN(TxPtr tx, ledger_->QueryTransaction(txid));
  return std::make_pair(std::move(tx), true);
}

Result<BlockPtr> QModel::QueryBlock(std::string_view blockid) {
  return ledger_->QueryBlock(blockid);
}

// A version names one fixed output, so a cached entry does not go stale when the key gets a newer
// version. Failed lookups are not cached.
Result<VersionedData> QModel::FetchVersionedData(std::string_view bucket,
                                                 std::string_view version) {
  auto cache = BucketCache(bucket);
  if (auto hit = cache->Get(std::string(version))) return *hit;
  QC_ASSIGN_OR_RETURN(auto parsed, ParseVersion(version));
  QC_ASSIGN_OR_RETURN(auto found, QueryTx(parsed.first));
  const qldgpb::Transaction& tx = *found.first;
  int32_t offset = parsed.second;
  // The offset comes from a parsed string, and protobuf's indexed access does not report a bad
  // index as an error, so the range is checked first.
  if (offset < 0 || offset >= tx.tx_outputs_ext_size()) {
    return Status::Coded(kErrOffsetOverflow,
                         "qmodel.Get failed, offset overflow: " + std::to_string(offset) + ", " +
                             std::to_string(tx.tx_outputs_ext_size()));
  }
  const auto& out = tx.tx_outputs_ext(offset);
  VersionedData vd;
  vd.ref_txid = std::move(parsed.first);
  vd.ref_offset = offset;
  vd.pure_data = std::make_shared<const PureData>(PureData{out.bucket(), out.key(), out.value()});
  cache->Add(std::string(version), vd);
  return vd;
}

// The order of the lookups matters: writing a deleted key again adds a "ZU" row but leaves the old
// "ZD" row in place, so "ZU" has to win. A deleted key still yields a version, the one that
// carries the delete flag, which a later transaction can name in its input.
Result<VersionedData> QModel::Get(std::string_view bucket, std::string_view key) {
  std::string raw = MakeRawKey(bucket, key);
  auto ver = ext_utxo_table_->Get(raw);
  if (ver.ok()) return FetchVersionedData(bucket, *ver);
  if (!kvdb::ErrNotFound(ver.status())) return ver.status();
  auto del = ext_utxo_del_table_->Get(raw);
  if (del.ok()) return FetchVersionedData(bucket, *del);
  if (!kvdb::ErrNotFound(del.status())) return del.status();
  return MakeEmptyVersionedData(bucket, key);
}

Result<VersionedData> QModel::GetUncommited(std::string_view bucket, std::string_view key) {
  auto bc = CurrentBatchCache();
  std::string version;
  {
    utils::MutexLock l(&bc->mu);
    auto it = bc->versions.find(MakeRawKey(bucket, key));
    if (it == bc->versions.end()) return Get(bucket, key);
    version = it->second;
  }
  // UndoTx records an empty version for a key that did not exist before. The tables may still hold
  // the undone version at this point, so they must not be asked.
  if (version.empty()) return MakeEmptyVersionedData(bucket, key);
  return FetchVersionedData(bucket, version);
}

// Returns the exact version the input names, whatever the current version of the key is.
Result<VersionedData> QModel::GetFromLedger(const protos::TxInputExt& txin) {
  if (txin.ref_txid().empty()) return MakeEmptyVersionedData(txin.bucket(), txin.key());
  return FetchVersionedData(txin.bucket(), MakeVersion(txin.ref_txid(), txin.ref_offset()));
}

Result<std::pair<VersionedData, bool>> QModel::GetWithTxStatus(std::string_view bucket,
                                                               std::string_view key) {
  QC_ASSIGN_OR_RETURN(VersionedData vd, Get(bucket, key));
  QC_ASSIGN_OR_RETURN(bool exists, ledger_->HasTransaction(vd.ref_txid));
  return std::make_pair(std::move(vd), exists);
}

// A transaction with a block id needs StartBatch before VerifyInputs, which then reads through the
// batch cache. Both checks run before UpdateExtUtxo, so a rejected transaction puts nothing into
// the batch.
Status QModel::DoTx(const qldgpb::Transaction& tx, kvdb::Batch* batch) {
  if (!tx.blockid().empty()) StartBatch(batch);
  QC_RETURN_IF_ERROR(VerifyInputs(tx));
  QC_RETURN_IF_ERROR(VerifyOutputs(tx));
  UpdateExtUtxo(tx, batch);
  return Status::OK();
}

// Each input must name the version that is current now. If it names "0123_0" and the key has moved
// on to "4567_1", the transaction was built on old data and fails. An input without ref_txid
// expects a key that was never written.
Status QModel::VerifyInputs(const qldgpb::Transaction& tx) {
  const bool in_block = !tx.blockid().empty();
  for (const auto& in : tx.tx_inputs_ext()) {
    auto vd = in_block ? GetUncommited(in.bucket(), in.key()) : Get(in.bucket(), in.key());
    if (!vd.ok()) return vd.status();
    std::string local = GetVersion(*vd);
    std::string remote = in.ref_txid().empty() ? "" : MakeVersion(in.ref_txid(), in.ref_offset());
    if (local != remote) {
      return Status::Coded(kErrVersionMismatch,
                           "verifyInputs failed, version missmatch: " + in.bucket() + " / " +
                               in.key() + ", local: " + local + ", remote:" + remote);
    }
  }
  return Status::OK();
}

// Requires a written key to be among the inputs, so that VerifyInputs has checked its version and
// UndoTx can find the previous one. The transient bucket is exempt because it is not stored. An
// empty value is refused; a deletion is written as the delete flag.
Status QModel::VerifyOutputs(const qldgpb::Transaction& tx) {
  std::unordered_set<std::string> reads;
  for (const auto& in : tx.tx_inputs_ext()) reads.insert(MakeRawKey(in.bucket(), in.key()));
  for (const auto& out : tx.tx_outputs_ext()) {
    if (out.bucket() == kTransientBucket) continue;
    std::string raw = MakeRawKey(out.bucket(), out.key());
    if (!reads.count(raw)) {
      return Status::Coded(kErrNoSuchKeyInInputs,
                           "verifyOutputs failed, not such key in txInputsExt: " + raw);
    }
    if (out.value().empty()) return kErrNullValue;
  }
  return Status::OK();
}

void QModel::UpdateExtUtxo(const qldgpb::Transaction& tx, kvdb::Batch* batch) {
  const bool in_block = !tx.blockid().empty();
  std::shared_ptr<BatchCache> bc = in_block ? CurrentBatchCache() : nullptr;
  // The offset counts skipped transient outputs too, because FetchVersionedData uses it as an
  // index into tx_outputs_ext: if output 0 is transient, the next one gets offset 1.
  for (int i = 0; i < tx.tx_outputs_ext_size(); ++i) {
    const auto& out = tx.tx_outputs_ext(i);
    if (out.bucket() == kTransientBucket) continue;
    std::string raw = MakeRawKey(out.bucket(), out.key());
    std::string version = MakeVersion(tx.txid(), i);
    // A deletion moves the key from "ZU" to "ZD", which hides it from Select while Get can still
    // find its last version.
    if (IsDelFlag(out.value())) {
      (void)batch->Delete("ZU" + raw);
      (void)batch->Put("ZD" + raw, version);
      logger_->Trace("    qmodel put gc", "putkey", raw, "version", version);
      logger_->Trace("    qmodel del", "delkey", raw, "version", version);
    } else {
      (void)batch->Put("ZU" + raw, version);
      logger_->Trace("    qmodel put", "putkey", raw, "version", version);
    }
    // Outside a block there is no batch cache, and VerifyInputs reads the tables directly.
    if (bc) {
      utils::MutexLock l(&bc->mu);
      bc->versions[raw] = version;
    }
    // Caching the output now spares later reads of this version a transaction lookup for as long
    // as the entry stays in the cache.
    VersionedData vd;
    vd.ref_txid = tx.txid();
    vd.ref_offset = i;
    vd.pure_data = std::make_shared<const PureData>(PureData{out.bucket(), out.key(), out.value()});
    BucketCache(out.bucket())->Add(version, std::move(vd));
  }
}

// Restores for each written key the version that the matching input named. Transactions must be
// undone newest first: if two of them wrote the same key, undoing the older one first would leave
// the key at the older one's version.
Status QModel::UndoTx(const qldgpb::Transaction& tx, kvdb::Batch* batch) {
  auto bc = StartBatch(batch);
  std::unordered_map<std::string, std::string> previous;
  for (const auto& in : tx.tx_inputs_ext()) {
    previous[MakeRawKey(in.bucket(), in.key())] =
        in.ref_txid().empty() ? "" : MakeVersion(in.ref_txid(), in.ref_offset());
  }
  for (const auto& out : tx.tx_outputs_ext()) {
    if (out.bucket() == kTransientBucket) continue;
    std::string raw = MakeRawKey(out.bucket(), out.key());
    auto it = previous.find(raw);
    std::string prev = it == previous.end() ? "" : it->second;
    const bool undone_was_delete = IsDelFlag(out.value());
    if (!prev.empty()) {
      QC_ASSIGN_OR_RETURN(VersionedData pv, FetchVersionedData(out.bucket(), prev));
      // The previous version was itself a deletion, so the key returns to "ZD". The row is put
      // again even though a plain write leaves it there, because undoing a later deletion may have
      // removed it.
      if (IsDelFlag(ledger::GetValue(pv.pure_data.get()))) {
        (void)batch->Put("ZD" + raw, prev);
        (void)batch->Delete("ZU" + raw);
        logger_->Trace("    undo qmodel put gc", "putkey", raw, "prever", prev);
        logger_->Trace("    undo qmodel del", "del key", raw, "prever", prev);
      } else {
        (void)batch->Put("ZU" + raw, prev);
        logger_->Trace("    undo qmodel put", "putkey", raw, "prever", prev);
        // This "ZD" row belongs to the deletion being undone.
        if (undone_was_delete) (void)batch->Delete("ZD" + raw);
      }
    } else {
      (void)batch->Delete("ZU" + raw);
      logger_->Trace("    undo qmodel del", "delkey", raw);
      if (undone_was_delete) (void)batch->Delete("ZD" + raw);
    }
    utils::MutexLock l(&bc->mu);
    // Lets the next undo in this batch see the restored version; "" marks the key as absent.
    bc->versions[raw] = prev;
  }
  return Status::OK();
}

namespace {

// Walks the version rows of a range and turns each into data through the model. It holds a plain
// pointer to the QModel, which must outlive it. Deleted keys do not appear, as only "ZU" is
// scanned, nor do changes in a batch that is not yet written.
class ModelIterator final : public ledger::QMIterator {
 public:
  ModelIterator(std::string bucket, std::unique_ptr<kvdb::Iterator> iter, QModel* model)
      : bucket_(std::move(bucket)), iter_(std::move(iter)), model_(model) {}
  ~ModelIterator() override { Close(); }

  // Clearing value_ makes Key() and Value() return empty results after closing.
  void Close() override {
    if (iter_) iter_->Release();
    value_.reset();
  }
  Status Error() const override {
    if (iter_) {
      Status st = iter_->Error();
      if (!st.ok()) return st;
    }
    return err_;
  }
  std::string Key() const override {
    return value_ ? ledger::GetKey(value_->pure_data.get()) : std::string();
  }
  // False means either the end of the range or a failure, and Error() tells which. value_ changes
  // only on success, so after false the last row can still be read.
  bool Next() override {
    if (!iter_ || !iter_->Next()) return false;
    auto vd = model_->FetchVersionedData(bucket_, iter_->Value());
    if (!vd.ok()) {
      err_ = vd.status();
      return false;
    }
    value_ = std::move(vd).value();
    return true;
  }
  VersionedData Value() const override { return value_ ? *value_ : VersionedData(); }

 private:
  std::string bucket_;
  std::unique_ptr<kvdb::Iterator> iter_;
  QModel* model_;
  std::optional<VersionedData> value_;
  Status err_;
};

}  // namespace

// Both bounds carry the bucket because the rows of all buckets share one table.
Result<std::unique_ptr<ledger::QMIterator>> QModel::Select(std::string_view bucket,
                                                           std::string_view start,
                                                           std::string_view end) {
  auto it =
      ext_utxo_table_->NewIteratorWithRange(MakeRawKey(bucket, start), MakeRawKey(bucket, end));
  return std::unique_ptr<ledger::QMIterator>(
      std::make_unique<ModelIterator>(std::string(bucket), std::move(it), this));
}

}  // namespace qchain::state
