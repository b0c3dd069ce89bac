// The permission checks' reads served by the state's versioned model.
#pragma once

#include "bcs/ledger/qledger/state/qmodel/qmodel.h"
#include "bcs/ledger/qledger/state/verify/permission.h"

namespace qchain::state {

// Borrows the model, which must outlive it.
class QModelPermissionReader : public PermissionStateReader {
 public:
  explicit QModelPermissionReader(QModel* model) : model_(model) {}
  Result<std::vector<protos::TxInput>> ParseContractUtxoInputs(
      const qldgpb::Transaction& tx) override;
  Result<ValueStatus> GetWithTxStatus(std::string_view bucket, std::string_view key) override;

 private:
  QModel* model_;
};

}  // namespace qchain::state
