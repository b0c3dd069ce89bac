// The outputs of a transaction that become unspent outputs of the state: fee outputs ("$")
// go to the block's proposer instead, and outputs of amount zero are never stored.
#pragma once

#include <string>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "bcs/ledger/qledger/state/utxo/utxo_item.h"
#include "bcs/ledger/qledger/state/verify/reserved.h"
#include "lib/bigint/bigint.h"
#include "lib/utils/status.h"

namespace qchain::state {

// Calls f(output, amount, "U" key) for each stored output in order; stops at the first error.
template <typename F>
Status ForEachStoredOutput(const qldgpb::Transaction& tx, F&& f) {
  for (int i = 0; i < tx.tx_outputs_size(); ++i) {
    const auto& out = tx.tx_outputs(i);
    if (out.to_addr() == kFeeAddress) continue;
    bigint::BigInt amount = bigint::BigInt::FromBytes(out.amount());
    if (amount.IsZero()) continue;
    QC_RETURN_IF_ERROR(f(out, amount, MakeUtxoKeyText(out.to_addr(), tx.txid(), i)));
  }
  return Status::OK();
}

}  // namespace qchain::state
