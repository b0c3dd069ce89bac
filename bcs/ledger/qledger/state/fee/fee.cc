#include "bcs/ledger/qledger/state/fee/fee.h"

namespace qchain::state {

bool IsFeeOutput(const protos::TxOutput& out) { return out.to_addr() == kFeeAddr; }

Status PayFee(UtxoVM* vm, const qldgpb::Transaction& tx, storage::kvdb::Batch* batch,
              const qldgpb::InternalBlock& block, logs::Logger* log) {
  const std::string& proposer = block.proposer();
  for (int i = 0; i < tx.tx_outputs_size(); ++i) {
    const protos::TxOutput& out = tx.tx_outputs(i);
    if (!IsFeeOutput(out)) continue;
    const std::string key = MakeUtxoKeyText(proposer, tx.txid(), i);
    UtxoItem item{bigint::BigInt::FromBytes(out.amount()), 0};
    QC_RETURN_IF_ERROR(batch->Put(key, item.Dumps()));
    vm->AddBalance(proposer, item.amount);
    vm->Cache()->Insert(proposer, key, item);
    if (log && log->Enabled(logs::Lvl::kTrace)) {
      log->Trace("    insert fee utxo key", "utxoKey", key, "amount", item.amount.ToDecimal());
    }
  }
  return Status::OK();
}

Status UndoPayFee(UtxoVM* vm, const qldgpb::Transaction& tx, storage::kvdb::Batch* batch,
                  const qldgpb::InternalBlock& block, logs::Logger* log) {
  const std::string& proposer = block.proposer();
  for (int i = 0; i < tx.tx_outputs_size(); ++i) {
    const protos::TxOutput& out = tx.tx_outputs(i);
    if (!IsFeeOutput(out)) continue;
    const std::string key = MakeUtxoKeyText(proposer, tx.txid(), i);
    QC_RETURN_IF_ERROR(batch->Delete(key));
    vm->Cache()->Remove(proposer, key);
    vm->SubBalance(proposer, bigint::BigInt::FromBytes(out.amount()));
    if (log) log->Info("undo delete fee utxo key", "utxoKey", key);
  }
  return Status::OK();
}

}  // namespace qchain::state
