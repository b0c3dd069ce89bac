/*
 * Turns the "$" outputs of a transaction into unspent outputs of the block's proposer, and takes
 * them back. Both directions go through one helper that builds the key, so the undo deletes the
 * same keys the payment put. Store changes wait in the caller's batch while the cache and the
 * balance change at once, so a caller that gives up the batch must also drop the memory changes.
 */
#include "bcs/ledger/qledger/state/fee/fee.h"

namespace qchain::state {

bool IsFeeOutput(const protos::TxOutput& out) { return out.to_addr() == kFeeAddr; }

namespace {

// Calls `each(out, key)` for each fee output of `tx`, in order, with the key of the proposer's
// output it makes; stops at the first error.
template <class Each>
Status ForEachFeeOutput(const qldgpb::Transaction& tx, const std::string& proposer,
                        const Each& each) {
  for (int i = 0; i < tx.tx_outputs_size(); ++i) {
    const protos::TxOutput& out = tx.tx_outputs(i);
    if (!IsFeeOutput(out)) continue;
    // The index counts all outputs, not only fees: with an ordinary output at 0 and a fee at 1,
    // the fee's key ends in 1.
    QC_RETURN_IF_ERROR(each(out, MakeUtxoKeyText(proposer, tx.txid(), i)));
  }
  return Status::OK();
}

}  // namespace

Status PayFee(UtxoVM* vm, const qldgpb::Transaction& tx, storage::kvdb::Batch* batch,
              const qldgpb::InternalBlock& block, logs::Logger* log) {
  const std::string& proposer = block.proposer();
  return ForEachFeeOutput(tx, proposer, [&](const protos::TxOutput& out, const std::string& key) {
    // The 0 is the frozen height; one set on the output itself is not carried over.
    UtxoItem item{bigint::BigInt::FromBytes(out.amount()), 0};
    QC_RETURN_IF_ERROR(batch->Put(key, item.Dumps()));
    vm->AddBalance(proposer, item.amount);
    vm->Cache()->Insert(proposer, key, item);
    if (log && log->Enabled(logs::Lvl::kTrace)) {
      log->Trace("    insert fee utxo key", "utxoKey", key, "amount", item.amount.ToDecimal());
    }
    return Status::OK();
  });
}

Status UndoPayFee(UtxoVM* vm, const qldgpb::Transaction& tx, storage::kvdb::Batch* batch,
                  const qldgpb::InternalBlock& block, logs::Logger* log) {
  const std::string& proposer = block.proposer();
  return ForEachFeeOutput(tx, proposer, [&](const protos::TxOutput& out, const std::string& key) {
    QC_RETURN_IF_ERROR(batch->Delete(key));
    vm->Cache()->Remove(proposer, key);
    vm->SubBalance(proposer, bigint::BigInt::FromBytes(out.amount()));
    if (log) log->Info("undo delete fee utxo key", "utxoKey", key);
    return Status::OK();
  });
}

}  // namespace qchain::state
