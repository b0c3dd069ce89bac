#include "service/common/errors.h"

#include <array>

#include "kernel/engines/qovaros/common/errors.h"

namespace qchain::service {

namespace {

namespace e = qovaros::common;

constexpr std::array<StdErrToQchainErrRow, 31> kMap = {{
    {&e::kErrSuccess, 0, pb::SUCCESS},
    {&e::kErrInternal, 50000, pb::UNKNOW_ERROR},
    {&e::kErrUnknown, 50001, pb::UNKNOW_ERROR},
    {&e::kErrForbidden, 40000, pb::CONNECT_REFUSE},
    {&e::kErrUnauthorized, 40002, pb::CONNECT_REFUSE},
    {&e::kErrParameter, 40001, pb::CONNECT_REFUSE},
    {&e::kErrNewEngineCtxFailed, 50100, pb::UNKNOW_ERROR},
    {&e::kErrNotEngineType, 50101, pb::CONNECT_REFUSE},
    {&e::kErrLoadEngConfFailed, 50102, pb::UNKNOW_ERROR},
    {&e::kErrNewLogFailed, 50103, pb::UNKNOW_ERROR},
    {&e::kErrNewChainCtxFailed, 50200, pb::UNKNOW_ERROR},
    {&e::kErrChainExist, 50204, pb::CONNECT_REFUSE},
    {&e::kErrChainNotExist, 50205, pb::BLOCKCHAIN_NOTEXIST},
    {&e::kErrChainAlreadyExist, 50206, pb::CONNECT_REFUSE},
    {&e::kErrChainStatus, 50203, pb::NOT_READY_ERROR},
    {&e::kErrRootChainNotExist, 50202, pb::CONNECT_REFUSE},
    {&e::kErrLoadChainFailed, 50201, pb::UNKNOW_ERROR},
    {&e::kErrContractNewCtxFailed, 50500, pb::UNKNOW_ERROR},
    {&e::kErrContractInvokeFailed, 50501, pb::UNKNOW_ERROR},
    {&e::kErrContractNewSandboxFailed, 50502, pb::UNKNOW_ERROR},
    {&e::kErrTxVerifyFailed, 50400, pb::TX_VERIFICATION_ERROR},
    {&e::kErrTxAlreadyExist, 50401, pb::TX_DUPLICATE_ERROR},
    {&e::kErrTxNotExist, 50402, pb::TX_NOT_FOUND_ERROR},
    {&e::kErrTxNotEnough, 50403, pb::NOT_ENOUGH_UTXO_ERROR},
    {&e::kErrSubmitTxFailed, 50404, pb::UNKNOW_ERROR},
    // A missing block is reported as a block error: the enumeration has no code for it.
    {&e::kErrBlockNotExist, 50300, pb::BLOCK_EXIST_ERROR},
    {&e::kErrProcBlockFailed, 50301, pb::UNKNOW_ERROR},
    {&e::kErrNewNetEventFailed, 50600, pb::UNKNOW_ERROR},
    {&e::kErrNewNetworkFailed, 50601, pb::UNKNOW_ERROR},
    {&e::kErrSendMessageFailed, 50602, pb::UNKNOW_ERROR},
    {&e::kErrNetworkNoResponse, 50603, pb::UNKNOW_ERROR},
}};

}  // namespace

std::span<const StdErrToQchainErrRow> StdErrToQchainErrMap() { return kMap; }

pb::QChainErrorEnum StdErrToQchainErr(int64_t code) {
  for (const StdErrToQchainErrRow& row : kMap) {
    if (row.code == code) return row.error;
  }
  return pb::UNKNOW_ERROR;
}

pb::QChainErrorEnum StdErrToQchainErr(const Status& err) {
  if (err.ok()) return pb::SUCCESS;
  for (const StdErrToQchainErrRow& row : kMap) {
    if (err.Is(*row.err)) return row.error;
  }
  return pb::UNKNOW_ERROR;
}

}  // namespace qchain::service
