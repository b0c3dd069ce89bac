// Fees: the outputs a transaction addresses to "$" become unspent outputs of the proposer of
// the block that holds it, keyed by the paying transaction's id and the output's index.
#pragma once

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "bcs/ledger/qledger/state/utxo/utxo.h"
#include "lib/logs/logs.h"
#include "lib/storage/storage.h"
#include "lib/utils/status.h"

namespace qchain::state {

inline constexpr char kFeeAddr[] = "$";

// Whether an output pays the fee: its address is exactly the one byte "$".
bool IsFeeOutput(const protos::TxOutput& out);

// Puts the proposer's fee outputs (never frozen) into `batch` and records them in the UTXO
// cache and the balances. Runs under the state's write lock; the total stays unchanged.
Status PayFee(UtxoVM* vm, const qldgpb::Transaction& tx, storage::kvdb::Batch* batch,
              const qldgpb::InternalBlock& block, logs::Logger* log);
// Deletes what PayFee made for the same transaction and block; fails only when the batch
// refuses a deletion.
Status UndoPayFee(UtxoVM* vm, const qldgpb::Transaction& tx, storage::kvdb::Batch* batch,
                  const qldgpb::InternalBlock& block, logs::Logger* log);

}  // namespace qchain::state
