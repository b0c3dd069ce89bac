// The read-only views of ledger records that contracts receive from the QueryTx and
// QueryBlock syscalls: ids as lower-case hexadecimal, input amounts in decimal, output
// amounts as the hexadecimal of their bytes; signatures, read and write sets, contract
// requests, consensus fields and Merkle data left out.
#pragma once

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/contract/bridge/pb/contract.pb.h"

namespace qchain::contract::sdk {

Transaction ContractTxView(const qldgpb::Transaction& tx);
// tx_count is the number of txids, whatever the ledger record's own tx_count says.
Block ContractBlockView(const qldgpb::InternalBlock& block);

}  // namespace qchain::contract::sdk
