/*
 * Serves the permission checks' reads from the versioned model, reducing each versioned record to
 * its value and its confirmation status.
 */
#include "bcs/ledger/qledger/state/verify/state_reader.h"

#include "bcs/ledger/qledger/state/qmodel/rwset.h"

namespace qchain::state {

Result<std::vector<protos::TxInput>> QModelPermissionReader::ParseContractUtxoInputs(
    const qldgpb::Transaction& tx) {
  // The namespace qualifier is needed: unqualified, the name would find this method instead of the
  // free function.
  return state::ParseContractUtxoInputs(&tx);
}

Result<PermissionStateReader::ValueStatus> QModelPermissionReader::GetWithTxStatus(
    std::string_view bucket, std::string_view key) {
  QC_ASSIGN_OR_RETURN(auto found, model_->GetWithTxStatus(bucket, key));
  ValueStatus out;
  // Without pure data the value stays unset, which differs from an empty one.
  if (found.first.pure_data) out.value = found.first.pure_data->value;
  out.confirmed = found.second;
  return out;
}

}  // namespace qchain::state
