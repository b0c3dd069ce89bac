#include "service/common/errors.h"

#include <array>

namespace qchain::service {

namespace {

namespace ec = engine_code;

constexpr std::array<StdErrToQchainErrRow, 31> kMap = {{
    {ec::kSuccess, pb::SUCCESS},
    {ec::kInternal, pb::UNKNOW_ERROR},
    {ec::kUnknown, pb::UNKNOW_ERROR},
    {ec::kForbidden, pb::CONNECT_REFUSE},
    {ec::kUnauthorized, pb::CONNECT_REFUSE},
    {ec::kParameter, pb::CONNECT_REFUSE},
    {ec::kNewEngineCtxFailed, pb::UNKNOW_ERROR},
    {ec::kNotEngineType, pb::CONNECT_REFUSE},
    {ec::kLoadEngConfFailed, pb::UNKNOW_ERROR},
    {ec::kNewLogFailed, pb::UNKNOW_ERROR},
    {ec::kNewChainCtxFailed, pb::UNKNOW_ERROR},
    {ec::kChainExist, pb::CONNECT_REFUSE},
    {ec::kChainNotExist, pb::BLOCKCHAIN_NOTEXIST},
    {ec::kChainAlreadyExist, pb::CONNECT_REFUSE},
    {ec::kChainStatus, pb::NOT_READY_ERROR},
    {ec::kRootChainNotExist, pb::CONNECT_REFUSE},
    {ec::kLoadChainFailed, pb::UNKNOW_ERROR},
    {ec::kContractNewCtxFailed, pb::UNKNOW_ERROR},
    {ec::kContractInvokeFailed, pb::UNKNOW_ERROR},
    {ec::kContractNewSandboxFailed, pb::UNKNOW_ERROR},
    {ec::kTxVerifyFailed, pb::TX_VERIFICATION_ERROR},
    {ec::kTxAlreadyExist, pb::TX_DUPLICATE_ERROR},
    {ec::kTxNotExist, pb::TX_NOT_FOUND_ERROR},
    {ec::kTxNotEnough, pb::NOT_ENOUGH_UTXO_ERROR},
    {ec::kSubmitTxFailed, pb::UNKNOW_ERROR},
    // A missing block is reported as a block error: the enumeration has no code for it.
    {ec::kBlockNotExist, pb::BLOCK_EXIST_ERROR},
    {ec::kProcBlockFailed, pb::UNKNOW_ERROR},
    {ec::kNewNetEventFailed, pb::UNKNOW_ERROR},
    {ec::kNewNetworkFailed, pb::UNKNOW_ERROR},
    {ec::kSendMessageFailed, pb::UNKNOW_ERROR},
    {ec::kNetworkNoResponse, pb::UNKNOW_ERROR},
}};

}  // namespace

std::span<const StdErrToQchainErrRow> StdErrToQchainErrMap() { return kMap; }

pb::QChainErrorEnum StdErrToQchainErr(int64_t code) {
  for (const StdErrToQchainErrRow& row : kMap) {
    if (row.code == code) return row.error;
  }
  return pb::UNKNOW_ERROR;
}

}  // namespace qchain::service
