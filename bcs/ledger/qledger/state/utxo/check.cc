// The input and output balance check of a transaction.
#include <unordered_set>

#include "bcs/ledger/qledger/def/errors.h"
#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/utxo/utxo.h"

namespace qchain::state {

Status UtxoVM::CheckInputEqualOutput(const qldgpb::Transaction& tx,
                                     const storage::kvdb::Batch* batch) {
  return CheckInputEqualOutput(tx, batch, *Cache());
}

Status UtxoVM::CheckInputEqualOutput(const qldgpb::Transaction& tx,
                                     const storage::kvdb::Batch* batch, const UtxoCache& cache) {
  bigint::BigInt output_sum;
  for (const auto& out : tx.tx_outputs()) output_sum += bigint::BigInt::FromBytes(out.amount());
  const int64_t h = TrunkHeightNow();
  bigint::BigInt input_sum;
  std::unordered_set<std::string> seen;
  // A lone input cannot repeat one.
  const bool several = tx.tx_inputs_size() > 1;
  for (const auto& in : tx.tx_inputs()) {
    const std::string& addr = in.from_addr();
    const std::string key = MakeUtxoKeyText(addr, in.ref_txid(), in.ref_offset());
    if (several && !seen.insert(key).second) {
      log_->Warn("found duplicated utxo in same tx", "utxoKey", key.substr(1), "txid",
                 def::Hex(tx.txid()));
      return kErrUTXODuplicated;
    }
    bigint::BigInt value;
    int64_t frozen_height = 0;
    bool found = false;
    UtxoItem batch_item;
    const BatchLookup in_batch = LookupBatch(batch, key, &batch_item);
    if (in_batch == BatchLookup::kSpent) {
      // Spent by an earlier transaction of the same batch; the database still has it.
      log_->Warn("utxo spent earlier in the same batch", "utxoKey", key, "txid",
                 def::Hex(tx.txid()));
      return kErrUTXONotFound;
    }
    if (UtxoItem cached; cache.Find(addr, key, &cached)) {
      value = std::move(cached.amount);
      frozen_height = cached.frozen_height;
      found = true;
    }
    if (!found && in_batch == BatchLookup::kFound) {
      value = std::move(batch_item.amount);
      frozen_height = batch_item.frozen_height;
      found = true;
    }
    if (!found) {
      auto raw = ldb_->Get(key);
      if (!raw.ok()) {
        if (def::NormalizedKVError(raw.status()).Is(def::kErrKVNotFound)) {
          log_->Error("not found utxo key:", "utxoKey", key);
          return kErrUTXONotFound;
        }
        log_->Warn("unexpected leveldb error when do checkInputEqualOutput", "findErr",
                   raw.status());
        return raw.status();
      }
      UtxoItem item;
      QC_RETURN_IF_ERROR(item.Loads(*raw));
      value = std::move(item.amount);
      frozen_height = item.frozen_height;
    }
    // The input states the stored amount in its minimal bytes.
    const std::string amount = value.ToBytes();
    if (in.amount() != amount) {
      // Amounts are logged as their bytes in hexadecimal: decimal text of a large amount costs
      // the square of its length.
      if (log_->Enabled(logs::Lvl::kWarn)) {
        log_->Warn("unexpected error, txInput amount missmatch utxo amount", "in_utxo",
                   def::Hex(amount), "txInputAmount", def::Hex(in.amount()), "txid",
                   def::Hex(tx.txid()), "reftxid", def::Hex(in.ref_txid()));
      }
      return kErrUnexpected;
    }
    if (IsFrozen(frozen_height, h)) {
      log_->Warn("this utxo still be frozen", "frozenHeight", frozen_height, "ledgerHeight", h);
      return kErrUTXOFrozen;
    }
    // The input must state the stored frozen height: a spend that misstates it is refused.
    if (in.frozen_height() != frozen_height) {
      log_->Warn("frozen height of txInput missmatch utxo", "in_utxo", frozen_height,
                 "txInputFrozenHeight", in.frozen_height(), "txid", def::Hex(tx.txid()));
      return kErrUnexpected;
    }
    // The amount counts as its bytes read: its absolute value.
    if (value.IsNegative()) {
      input_sum -= value;
    } else {
      input_sum += value;
    }
  }
  if (input_sum != output_sum) {
    if (!(input_sum.IsZero() && tx.coinbase())) {
      if (log_->Enabled(logs::Lvl::kWarn)) {
        log_->Warn("input != output", "inputSum", def::Hex(input_sum.ToBytes()), "outputSum",
                   def::Hex(output_sum.ToBytes()));
      }
      return kErrInputOutputNotEqual;
    }
  }
  return Status::OK();
}

}  // namespace qchain::state
