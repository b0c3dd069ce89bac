// Undoing transactions and moving the state tip.
#include <cstdlib>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/engine/outputs.h"
#include "bcs/ledger/qledger/state/engine/state.h"

namespace qchain::state {
namespace {
constexpr char kTipKey[] = "Mpointer";
constexpr char kUnconfirmedPrefix[] = "N";
}  // namespace

// Queues the reversal of one unconfirmed transaction in `batch`; the caller still has to write it.
// Either tracker may be null. The txid enters `undo_done` only once the undo has succeeded, so a
// failed attempt is not taken for finished and a repeat with the same set changes nothing.
Status State::UndoUnconfirmedTx(const TxPtr& tx, storage::kvdb::Batch* batch,
                                std::unordered_set<std::string>* undo_done,
                                std::vector<TxPtr>* undo_list) {
  if (undo_done != nullptr && undo_done->contains(tx->txid())) return Status::OK();
  log_->Info("start to undo transaction", "txid", def::Hex(tx->txid()));
  QC_RETURN_IF_ERROR(UndoTxInternal(*tx, batch));
  (void)batch->Delete(std::string(kUnconfirmedPrefix) + tx->txid());
  if (undo_done != nullptr) undo_done->insert(tx->txid());
  if (undo_list != nullptr) undo_list->push_back(tx);
  return Status::OK();
}

// Database changes wait in `batch`, but caches and balances change at once, so a failed write
// leaves memory ahead of the database until DropMemoryChanges runs.
Status State::UndoTxInternal(const qldgpb::Transaction& tx, storage::kvdb::Batch* batch) {
  if (Status st = qmodel_->UndoTx(tx, batch); !st.ok()) {
    log_->Warn("qmodel.UndoTx failed", "err", st.ToString());
    return kErrRWSetInvalid;
  }
  // The batch cache learns what this batch restores and deletes, so a later transaction of
  // the same batch cannot spend an output deleted here while the database still holds it.
  utxo_->CleanBatchCache(batch);
  // Spent outputs come back first, then created ones go. If the transaction took 100 from A and
  // paid 70 to B and 30 back to A, this loop adds 100 to A, and the output loop takes 70 from B
  // and 30 from A.
  for (const auto& in : tx.tx_inputs()) {
    std::string key = MakeUtxoKeyText(in.from_addr(), in.ref_txid(), in.ref_offset());
    UtxoItem item{bigint::BigInt::FromBytes(in.amount()), in.frozen_height()};
    utxo_->Cache()->Insert(in.from_addr(), key, item);
    QC_RETURN_IF_ERROR(batch->Put(key, item.Dumps()));
    utxo_->InsertBatchCache(key, item);
    utxo_->UnlockKey(key);
    utxo_->AddBalance(in.from_addr(), item.amount);
    log_->Trace("undo insert utxo key", "utxoKey", key);
  }
  return ForEachStoredOutput(
      tx, [&](const protos::TxOutput& out, const bigint::BigInt& amount, const std::string& key) {
        QC_RETURN_IF_ERROR(batch->Delete(key));
        utxo_->RemoveUtxoCache(out.to_addr(), key);
        utxo_->RemoveBatchCache(key);
        utxo_->SubBalance(out.to_addr(), amount);
        log_->Trace("undo delete utxo key", "utxoKey", key);
        if (tx.coinbase()) utxo_->UpdateUtxoTotal(amount, batch, false);
        return Status::OK();
      });
}

Status State::UpdateLatestBlockid(std::string_view new_blockid, storage::kvdb::Batch* batch,
                                  std::string_view reason) {
  // The header is looked up first, so an unknown block id fails before the batch is written.
  QC_ASSIGN_OR_RETURN(BlockPtr header, sctx_.ledger->QueryBlockHeader(new_blockid));
  QC_RETURN_IF_ERROR(batch->Put(kTipKey, new_blockid));
  // The tip pointer shares one write with the changes it describes. The total, the pending meta
  // values and the in-memory tip move only after that write succeeds.
  if (Status st = batch->Write(); !st.ok()) {
    DropMemoryChanges();
    log_->Warn(std::string(reason), "writeErr", st.ToString());
    return st;
  }
  utxo_->CommitTotal(batch);
  meta_->CommitPending();
  SetTip(new_blockid, header->height());
  return Status::OK();
}

void State::SetTip(std::string_view blockid, int64_t height) {
  {
    // The lock covers only the assignment, so the notifier and the callback run without tip_mu_
    // held.
    utils::MutexLock l(&tip_mu_);
    latest_blockid_ = std::string(blockid);
  }
  height_notifier_.UpdateHeight(height);
  if (on_tip_) on_tip_(blockid, height);
}

void State::AssertWriteHeld(const WriteHeld& held) const {
  // A proof of another state's lock is a bug in the caller: going on would apply unlocked.
  if (held.s_ != this) std::abort();
}

void State::DropMemoryChanges() {
  ClearCache();
  meta_->ResetPending();
  // The total is read back because the failed batch may have adjusted it; a failure here can only
  // be logged, as the method returns nothing.
  if (Status st = utxo_->ReloadTotal(); !st.ok()) {
    log_->Error("reload utxo total failed", "err", st.ToString());
  }
}

}  // namespace qchain::state
