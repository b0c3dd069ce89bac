// Fixed errors of the API record conversions, and the map from the engine's error codes onto
// the node API's QChainErrorEnum.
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
inline constexpr ErrorCode kErrBadAmount{"bad amount"};
inline constexpr ErrorCode kErrRecordJson{"record json"};
inline constexpr ErrorCode kErrGatewayJson{"gateway json"};

// One row of the map: an engine error value (its number is the engine's code) and the API
// code it becomes.
struct StdErrToQchainErrRow {
  const ErrorCode* err;
  pb::QChainErrorEnum error;
};

// The rows, one per engine error that has one; a constant table, so it is complete before any
// call and never changes.
std::span<const StdErrToQchainErrRow> StdErrToQchainErrMap();

// The API code of an engine error code; UNKNOW_ERROR for a code without a row.
pb::QChainErrorEnum StdErrToQchainErr(int64_t code);

// The API code of a method's outcome: SUCCESS for success, the row of the engine error it
// carries (with any detail), UNKNOW_ERROR for an engine error without a row or any other
// error.
pb::QChainErrorEnum StdErrToQchainErr(const Status& err);

}  // namespace qchain::service
