// The engine's errors: each fixed value prints as "Err:<status>-<code>-<message>", and More
// appends "+<detail>" while keeping the value's identity, so callers compare with Is (or
// Equal) and the node service maps the numeric code onto its reply header.
//
//   return More(kErrTxVerifyFailed, "err:" + st.message());
//   // Err:500-50400-verify tx failed+err:bad sign
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/utils/status.h"

namespace qchain::qovaros::common {

inline constexpr ErrorCode kErrSuccess{"Err:200-0-success"};
inline constexpr ErrorCode kErrForbidden{"Err:400-40000-forbidden"};
inline constexpr ErrorCode kErrParameter{"Err:400-40001-param error"};
inline constexpr ErrorCode kErrUnauthorized{"Err:400-40002-unauthorized"};
inline constexpr ErrorCode kErrInternal{"Err:500-50000-internal error"};
inline constexpr ErrorCode kErrUnknown{"Err:500-50001-unknown error"};
inline constexpr ErrorCode kErrNewEngineCtxFailed{"Err:500-50100-create engine context failed"};
inline constexpr ErrorCode kErrNotEngineType{"Err:500-50101-transfer engine type failed"};
inline constexpr ErrorCode kErrLoadEngConfFailed{"Err:500-50102-load engine config failed"};
inline constexpr ErrorCode kErrNewLogFailed{"Err:500-50103-new logger failed"};
inline constexpr ErrorCode kErrNewChainCtxFailed{"Err:500-50200-new chain context failed"};
inline constexpr ErrorCode kErrLoadChainFailed{"Err:500-50201-load chain failed"};
inline constexpr ErrorCode kErrRootChainNotExist{"Err:500-50202-root chain not exist"};
inline constexpr ErrorCode kErrChainStatus{"Err:500-50203-chain status error"};
inline constexpr ErrorCode kErrChainExist{"Err:500-50204-chain already exists"};
inline constexpr ErrorCode kErrChainNotExist{"Err:500-50205-chain not exist"};
inline constexpr ErrorCode kErrChainAlreadyExist{"Err:500-50206-chain already exist"};
inline constexpr ErrorCode kErrBlockNotExist{"Err:500-50300-block not exist"};
inline constexpr ErrorCode kErrProcBlockFailed{"Err:500-50301-process block failed"};
inline constexpr ErrorCode kErrTxVerifyFailed{"Err:500-50400-verify tx failed"};
inline constexpr ErrorCode kErrTxAlreadyExist{"Err:500-50401-tx already exist"};
inline constexpr ErrorCode kErrTxNotExist{"Err:500-50402-tx not exist"};
inline constexpr ErrorCode kErrTxNotEnough{"Err:500-50403-tx not enough"};
inline constexpr ErrorCode kErrSubmitTxFailed{"Err:500-50404-submit tx failed"};
inline constexpr ErrorCode kErrGenerateTimerTxFailed{"Err:500-50405-generate timer tx failed"};
inline constexpr ErrorCode kErrContractNewCtxFailed{"Err:500-50500-contract new context failed"};
inline constexpr ErrorCode kErrContractInvokeFailed{"Err:500-50501-contract invoke failed"};
inline constexpr ErrorCode kErrContractNewSandboxFailed{
    "Err:500-50502-contract new sandbox failed"};
inline constexpr ErrorCode kErrNewNetEventFailed{"Err:500-50600-new net event failed"};
inline constexpr ErrorCode kErrNewNetworkFailed{"Err:500-50601-new network failed"};
inline constexpr ErrorCode kErrSendMessageFailed{"Err:500-50602-send message failed"};
inline constexpr ErrorCode kErrNetworkNoResponse{"Err:500-50603-network no response"};
inline constexpr ErrorCode kErrConsensusStatus{"Err:500-50701-consensus status error"};

// The three fields of an engine error.
struct ErrorInfo {
  int64_t status = 0;  // 200, 400 or 500
  int64_t code = 0;
  std::string msg;  // the message with every detail appended
};

// The fields when `err` carries one of the values above; nullopt for success and for errors of
// other modules.
std::optional<ErrorInfo> EngineError(const Status& err);

// A new error of the same value whose message is the receiver's, "+", then `detail` (taken as
// it stands, never as a format). The receiver is unchanged.
Status More(const ErrorCode& e, std::string_view detail);
// The same on an engine error (so details accumulate); any other status is returned as is.
Status More(const Status& e, std::string_view detail);

// True when both carry the same engine value, whatever their details.
bool Equal(const Status& a, const Status& b);

// Success stays success, an engine error is returned unchanged, any other error becomes
// `def` with the error's text as detail.
Status CastErrorDefault(const Status& err, const ErrorCode& def);
inline Status CastError(const Status& err) { return CastErrorDefault(err, kErrUnknown); }

}  // namespace qchain::qovaros::common
