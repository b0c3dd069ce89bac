// Reads of the versioned model as of a block: from the newest version of a key, walk back
// through each writer's read set until a writer lies in a block at or below the snapshot.
#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/qmodel/qmodel.h"

namespace qchain::state {

using ledger::PureData;
using ledger::VersionedData;

namespace {

// Compares heights to decide what is visible. It borrows the model through a raw pointer, so the
// model must outlive it.
class QModSnapshot final : public ledger::QMReader {
 public:
  QModSnapshot(QModel* qmod, int64_t height, std::string blkid)
      : qmod_(qmod), blk_height_(height), blk_id_(std::move(blkid)) {}

  // Example with a snapshot at height 10: if the newest version was written in block 12, that
  // writer's input for the key names the version it replaced; if that one was written in block 9,
  // its output is returned. A key first written after the snapshot gives the empty version, not an
  // error.
  Result<VersionedData> Get(std::string_view bucket, std::string_view key) override {
    if (!IsInit() || bucket.empty() || key.empty()) return kErrSnapshotParam;
    auto newest = qmod_->Get(bucket, key);
    if (!newest.ok()) {
      return Status::Coded(kErrGetNewestVersion,
                           "get newest version data fail.err:" + newest.status().message());
    }
    std::string txid = newest->ref_txid;
    int32_t offset = newest->ref_offset;
    // An empty transaction id means that the version before this point had no writer, so the key
    // did not exist yet at the snapshot.
    while (!txid.empty()) {
      auto found = qmod_->QueryTx(txid);
      if (!found.ok()) {
        return Status::Coded(kErrSnapshotQueryTx, "query tx fail.err:" + found.status().message());
      }
      const qldgpb::Transaction& tx = *found->first;
      const protos::TxInputExt* pre = nullptr;
      // The input for the same bucket and key is the link to the version that the writer replaced.
      // It is required even if the writer itself proves to be within the snapshot, so a write
      // without a matching read ends in an error.
      for (const auto& in : tx.tx_inputs_ext()) {
        if (in.bucket() == bucket && in.key() == key) {
          pre = &in;
          break;
        }
      }
      if (!pre) {
        return Status::Coded(kErrGetPreviousOutput,
                             "get previous output fail.err:bucket and key not exist.bucket:" +
                                 std::string(bucket) + " key:" + std::string(key));
      }
      // A writer without a block id is not in a block yet. It is passed over and the walk goes on
      // to the version it replaced.
      if (!tx.blockid().empty()) {
        auto blk = qmod_->QueryBlock(tx.blockid());
        if (!blk.ok()) {
          return Status::Coded(kErrQueryBlockHeight,
                               "query block height fail.err:query block info fail. block_id:" +
                                   def::Hex(tx.blockid()) + " err:" + blk.status().message());
        }
        // The comparison includes equality: writes made in the snapshot block itself are visible.
        if (blk_height_ >= (*blk)->height()) {
          // An offset outside the writer's outputs ends the walk, and the caller gets the empty
          // version.
          if (offset < 0 || offset >= tx.tx_outputs_ext_size()) break;
          const auto& out = tx.tx_outputs_ext(offset);
          VersionedData vd;
          vd.ref_txid = tx.txid();
          vd.ref_offset = offset;
          // Bucket, key and value are copied, so the result does not depend on the transaction
          // staying alive.
          vd.pure_data =
              std::make_shared<const PureData>(PureData{out.bucket(), out.key(), out.value()});
          return vd;
        }
      }
      // Step to the replaced version; both halves of the reference must move together, as the
      // offset has meaning only within its own transaction.
      txid = pre->ref_txid();
      offset = pre->ref_offset();
    }
    return MakeEmptyVersionedData(bucket, key);
  }
  Result<VersionedData> GetUncommited(std::string_view, std::string_view) override {
    return kErrNotSupport;
  }
  Result<std::unique_ptr<ledger::QMIterator>> Select(std::string_view, std::string_view,
                                                     std::string_view) override {
    return kErrSnapshotSelect;
  }

 private:
  // Height 0 is a valid snapshot, so only negative heights are refused.
  bool IsInit() const { return qmod_ && !blk_id_.empty() && blk_height_ >= 0; }

  QModel* qmod_;
  int64_t blk_height_;
  std::string blk_id_;
};

class QMSnapshotReaderImpl final : public ledger::QMSnapshotReader {
 public:
  explicit QMSnapshotReaderImpl(std::shared_ptr<ledger::QMReader> r) : reader_(std::move(r)) {}
  Result<std::string> Get(std::string_view bucket, std::string_view key) override {
    QC_ASSIGN_OR_RETURN(VersionedData vd, reader_->Get(bucket, key));
    return ledger::GetValue(vd.pure_data.get());
  }

 private:
  std::shared_ptr<ledger::QMReader> reader_;
};

}  // namespace

// The block id is resolved to a height once, here. Afterwards the reader compares heights, and the
// id it keeps serves only to show that it was set up. An unknown block fails now and not at the
// first read.
Result<std::shared_ptr<ledger::QMReader>> QModel::CreateSnapshot(std::string_view blkid) {
  auto blk = ledger_->QueryBlockHeader(blkid);
  if (!blk.ok()) {
    return Status::Coded(
        kErrQueryBlockHeader,
        "query block header fail.block_id:" + def::Hex(blkid) + ", err:" + blk.status().message());
  }
  return std::shared_ptr<ledger::QMReader>(
      std::make_shared<QModSnapshot>(this, (*blk)->height(), std::string(blkid)));
}

Result<std::shared_ptr<ledger::QMSnapshotReader>> QModel::CreateQMSnapshotReader(
    std::string_view blkid) {
  QC_ASSIGN_OR_RETURN(auto reader, CreateSnapshot(blkid));
  return std::shared_ptr<ledger::QMSnapshotReader>(
      std::make_shared<QMSnapshotReaderImpl>(std::move(reader)));
}

}  // namespace qchain::state
