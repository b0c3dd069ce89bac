// Fixed errors of the API record conversions, the engine's error codes, and the map from those
// codes onto the node API's QChainErrorEnum.
#pragma once

#include <cstdint>
#include <span>

#include "lib/utils/status.h"
#include "service/pb/qchain.pb.h"

namespace qchain::service {

inline constexpr ErrorCode kErrTxConvertFail{"tx convert fail"};
inline constexpr ErrorCode kErrConvertUtxo{"convert utxo failed"};
inline constexpr ErrorCode kErrConvertContractStatus{"convert contract status failed"};
inline constexpr ErrorCode kErrConvertBalanceDetail{"convert balance detail failed"};
inline constexpr ErrorCode kErrConvertInvokeRequest{"convert invoke request failed"};
inline constexpr ErrorCode kErrRecordJson{"record json"};

// Codes of the chain engine's errors (the `Code` of its error record).
namespace engine_code {
inline constexpr int64_t kSuccess = 0;
inline constexpr int64_t kInternal = 50000;
inline constexpr int64_t kUnknown = 50001;
inline constexpr int64_t kForbidden = 40000;
inline constexpr int64_t kParameter = 40001;
inline constexpr int64_t kUnauthorized = 40002;
inline constexpr int64_t kNewEngineCtxFailed = 50100;
inline constexpr int64_t kNotEngineType = 50101;
inline constexpr int64_t kLoadEngConfFailed = 50102;
inline constexpr int64_t kNewLogFailed = 50103;
inline constexpr int64_t kNewChainCtxFailed = 50200;
inline constexpr int64_t kLoadChainFailed = 50201;
inline constexpr int64_t kRootChainNotExist = 50202;
inline constexpr int64_t kChainStatus = 50203;
inline constexpr int64_t kChainExist = 50204;
inline constexpr int64_t kChainNotExist = 50205;
inline constexpr int64_t kChainAlreadyExist = 50206;
inline constexpr int64_t kBlockNotExist = 50300;
inline constexpr int64_t kProcBlockFailed = 50301;
inline constexpr int64_t kTxVerifyFailed = 50400;
inline constexpr int64_t kTxAlreadyExist = 50401;
inline constexpr int64_t kTxNotExist = 50402;
inline constexpr int64_t kTxNotEnough = 50403;
inline constexpr int64_t kSubmitTxFailed = 50404;
inline constexpr int64_t kGenerateTimerTxFailed = 50405;
inline constexpr int64_t kContractNewCtxFailed = 50500;
inline constexpr int64_t kContractInvokeFailed = 50501;
inline constexpr int64_t kContractNewSandboxFailed = 50502;
inline constexpr int64_t kNewNetEventFailed = 50600;
inline constexpr int64_t kNewNetworkFailed = 50601;
inline constexpr int64_t kSendMessageFailed = 50602;
inline constexpr int64_t kNetworkNoResponse = 50603;
inline constexpr int64_t kConsensusStatus = 50701;
}  // namespace engine_code

struct StdErrToQchainErrRow {
  int64_t code;
  pb::QChainErrorEnum error;
};

// The rows of the map, one per engine error that has one; a constant table, so it is complete
// before any call and never changes.
std::span<const StdErrToQchainErrRow> StdErrToQchainErrMap();

// The API code of an engine error code; UNKNOW_ERROR for a code without a row.
pb::QChainErrorEnum StdErrToQchainErr(int64_t code);

}  // namespace qchain::service
