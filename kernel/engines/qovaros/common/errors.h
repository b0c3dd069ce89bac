// The engine's errors: each fixed value carries its reply status and number as fields and
// prints as "Err:<status>-<number>-<message>"; More appends "+<detail>" while keeping the
// value's identity, so callers compare with Is (or Equal) and the node service maps the number
// onto its reply header.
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

// Declares an engine error once: the fields and the printed text come from the same line.
#define QC_ENGINE_ERROR(name, status, number, category, message)                    \
  inline constexpr ErrorCode name {                                                 \
    "Err:" #status "-" #number "-" message, ErrorCategory::category, status, number \
  }

QC_ENGINE_ERROR(kErrSuccess, 200, 0, kUnspecified, "success");
QC_ENGINE_ERROR(kErrForbidden, 400, 40000, kPermissionDenied, "forbidden");
QC_ENGINE_ERROR(kErrParameter, 400, 40001, kInvalidArgument, "param error");
QC_ENGINE_ERROR(kErrUnauthorized, 400, 40002, kPermissionDenied, "unauthorized");
QC_ENGINE_ERROR(kErrInternal, 500, 50000, kInternal, "internal error");
QC_ENGINE_ERROR(kErrUnknown, 500, 50001, kUnspecified, "unknown error");
QC_ENGINE_ERROR(kErrNewEngineCtxFailed, 500, 50100, kInternal, "create engine context failed");
QC_ENGINE_ERROR(kErrNotEngineType, 500, 50101, kInternal, "transfer engine type failed");
QC_ENGINE_ERROR(kErrLoadEngConfFailed, 500, 50102, kInternal, "load engine config failed");
QC_ENGINE_ERROR(kErrNewLogFailed, 500, 50103, kInternal, "new logger failed");
QC_ENGINE_ERROR(kErrNewChainCtxFailed, 500, 50200, kInternal, "new chain context failed");
QC_ENGINE_ERROR(kErrLoadChainFailed, 500, 50201, kInternal, "load chain failed");
QC_ENGINE_ERROR(kErrRootChainNotExist, 500, 50202, kNotFound, "root chain not exist");
QC_ENGINE_ERROR(kErrChainStatus, 500, 50203, kUnavailable, "chain status error");
QC_ENGINE_ERROR(kErrChainExist, 500, 50204, kAlreadyExists, "chain already exists");
QC_ENGINE_ERROR(kErrChainNotExist, 500, 50205, kNotFound, "chain not exist");
QC_ENGINE_ERROR(kErrChainAlreadyExist, 500, 50206, kAlreadyExists, "chain already exist");
QC_ENGINE_ERROR(kErrBlockNotExist, 500, 50300, kNotFound, "block not exist");
QC_ENGINE_ERROR(kErrProcBlockFailed, 500, 50301, kInternal, "process block failed");
QC_ENGINE_ERROR(kErrTxVerifyFailed, 500, 50400, kInvalidArgument, "verify tx failed");
QC_ENGINE_ERROR(kErrTxAlreadyExist, 500, 50401, kAlreadyExists, "tx already exist");
QC_ENGINE_ERROR(kErrTxNotExist, 500, 50402, kNotFound, "tx not exist");
QC_ENGINE_ERROR(kErrTxNotEnough, 500, 50403, kInternal, "tx not enough");
QC_ENGINE_ERROR(kErrSubmitTxFailed, 500, 50404, kInternal, "submit tx failed");
QC_ENGINE_ERROR(kErrGenerateTimerTxFailed, 500, 50405, kInternal, "generate timer tx failed");
QC_ENGINE_ERROR(kErrContractNewCtxFailed, 500, 50500, kInternal, "contract new context failed");
QC_ENGINE_ERROR(kErrContractInvokeFailed, 500, 50501, kInternal, "contract invoke failed");
QC_ENGINE_ERROR(kErrContractNewSandboxFailed, 500, 50502, kInternal, "contract new sandbox failed");
QC_ENGINE_ERROR(kErrNewNetEventFailed, 500, 50600, kInternal, "new net event failed");
QC_ENGINE_ERROR(kErrNewNetworkFailed, 500, 50601, kInternal, "new network failed");
QC_ENGINE_ERROR(kErrSendMessageFailed, 500, 50602, kIO, "send message failed");
QC_ENGINE_ERROR(kErrNetworkNoResponse, 500, 50603, kIO, "network no response");
QC_ENGINE_ERROR(kErrConsensusStatus, 500, 50701, kUnavailable, "consensus status error");

#undef QC_ENGINE_ERROR

// Whether `c` is one of the values above.
constexpr bool IsEngineCode(const ErrorCode* c) { return c != nullptr && c->http_status != 0; }

// The three fields of an engine error.
struct ErrorInfo {
  int64_t status = 0;  // 200, 400 or 500
  int64_t code = 0;
  std::string msg;  // the message with every detail appended
};

// The fields when `err` carries one of the values above (the message without the fixed
// "Err:<status>-<number>-" prefix, when it has one); nullopt for success and for errors of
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
