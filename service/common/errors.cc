/*
 * Maps engine errors onto the API's error enumeration through one constant table. Both lookups
 * scan it from the top and fall back to UNKNOW_ERROR: one compares the numeric code, the other
 * asks a Status whether it carries the row's error. The table is never written, so calls need no
 * locking.
 */
#include "service/common/errors.h"

#include <array>

#include "kernel/engines/qovaros/common/errors.h"

namespace qchain::service {

namespace {

namespace e = qovaros::common;

// The array size has to equal the number of rows. Extra rows do not compile, but a size too large
// would leave rows with a null err, which both lookups dereference.
constexpr std::array<StdErrToQchainErrRow, 31> kMap = {{
    {&e::kErrSuccess, pb::SUCCESS},
    {&e::kErrInternal, pb::UNKNOW_ERROR},
    {&e::kErrUnknown, pb::UNKNOW_ERROR},
    {&e::kErrForbidden, pb::CONNECT_REFUSE},
    {&e::kErrUnauthorized, pb::CONNECT_REFUSE},
    {&e::kErrParameter, pb::CONNECT_REFUSE},
    {&e::kErrNewEngineCtxFailed, pb::UNKNOW_ERROR},
    {&e::kErrNotEngineType, pb::CONNECT_REFUSE},
    {&e::kErrLoadEngConfFailed, pb::UNKNOW_ERROR},
    {&e::kErrNewLogFailed, pb::UNKNOW_ERROR},
    {&e::kErrNewChainCtxFailed, pb::UNKNOW_ERROR},
    {&e::kErrChainExist, pb::CONNECT_REFUSE},
    {&e::kErrChainNotExist, pb::BLOCKCHAIN_NOTEXIST},
    {&e::kErrChainAlreadyExist, pb::CONNECT_REFUSE},
    {&e::kErrChainStatus, pb::NOT_READY_ERROR},
    {&e::kErrRootChainNotExist, pb::CONNECT_REFUSE},
    {&e::kErrLoadChainFailed, pb::UNKNOW_ERROR},
    {&e::kErrContractNewCtxFailed, pb::UNKNOW_ERROR},
    {&e::kErrContractInvokeFailed, pb::UNKNOW_ERROR},
    {&e::kErrContractNewSandboxFailed, pb::UNKNOW_ERROR},
    {&e::kErrTxVerifyFailed, pb::TX_VERIFICATION_ERROR},
    {&e::kErrTxAlreadyExist, pb::TX_DUPLICATE_ERROR},
    {&e::kErrTxNotExist, pb::TX_NOT_FOUND_ERROR},
    {&e::kErrTxNotEnough, pb::NOT_ENOUGH_UTXO_ERROR},
    {&e::kErrSubmitTxFailed, pb::UNKNOW_ERROR},
    // A missing block is reported as a block error: the enumeration has no code for it.
    {&e::kErrBlockNotExist, pb::BLOCK_EXIST_ERROR},
    {&e::kErrProcBlockFailed, pb::UNKNOW_ERROR},
    {&e::kErrNewNetEventFailed, pb::UNKNOW_ERROR},
    {&e::kErrNewNetworkFailed, pb::UNKNOW_ERROR},
    {&e::kErrSendMessageFailed, pb::UNKNOW_ERROR},
    {&e::kErrNetworkNoResponse, pb::UNKNOW_ERROR},
}};

}  // namespace

// The span points into static storage, so it stays valid for as long as the program runs.
std::span<const StdErrToQchainErrRow> StdErrToQchainErrMap() { return kMap; }

pb::QChainErrorEnum StdErrToQchainErr(int64_t code) {
  for (const StdErrToQchainErrRow& row : kMap) {
    // The first match wins, so if two rows had the same number, the later one would never be
    // reached.
    if (row.err->number == code) return row.error;
  }
  return pb::UNKNOW_ERROR;
}

pb::QChainErrorEnum StdErrToQchainErr(const Status& err) {
  // Success is answered before the scan, so the loop deals only with failures.
  if (err.ok()) return pb::SUCCESS;
  for (const StdErrToQchainErrRow& row : kMap) {
    if (err.Is(*row.err)) return row.error;
  }
  return pb::UNKNOW_ERROR;
}

}  // namespace qchain::service
