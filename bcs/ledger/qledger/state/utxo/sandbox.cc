/*
 * Builds up the inputs and outputs of a contract's transfers, adding to the same sets with each
 * call.
 */
#include "bcs/ledger/qledger/state/utxo/sandbox.h"

namespace qchain::state {

// Paying 70 from outputs of 30 and 50 selects 80, then writes 70 to the payee and 10 back.
Status UTXOSandbox::Transfer(const std::string& from, const std::string& to,
                             const bigint::BigInt& amount) {
  if (amount.Sign() <= 0) return kErrTransferNotPositive;
  QC_ASSIGN_OR_RETURN(Selection sel, utxo_reader_->SelectUtxo(from, amount, true, false));
  for (auto& in : sel.inputs) sets_.rset.push_back(std::move(in));
  protos::TxOutput pay;
  pay.set_amount(amount.ToBytes());
  pay.set_to_addr(to);
  sets_.wset.push_back(std::move(pay));
  // An exact match writes no change, which avoids an output of zero.
  if (sel.total > amount) {
    protos::TxOutput change;
    change.set_amount((sel.total - amount).ToBytes());
    change.set_to_addr(from);
    sets_.wset.push_back(std::move(change));
  }
  return Status::OK();
}

}  // namespace qchain::state
