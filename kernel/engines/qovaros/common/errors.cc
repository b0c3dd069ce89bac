#include "kernel/engines/qovaros/common/errors.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace qchain::qovaros::common {
namespace {

constexpr std::array<const ErrorCode*, 33> kAll = {
    &kErrSuccess,
    &kErrForbidden,
    &kErrParameter,
    &kErrUnauthorized,
    &kErrInternal,
    &kErrUnknown,
    &kErrNewEngineCtxFailed,
    &kErrNotEngineType,
    &kErrLoadEngConfFailed,
    &kErrNewLogFailed,
    &kErrNewChainCtxFailed,
    &kErrLoadChainFailed,
    &kErrRootChainNotExist,
    &kErrChainStatus,
    &kErrChainExist,
    &kErrChainNotExist,
    &kErrChainAlreadyExist,
    &kErrBlockNotExist,
    &kErrProcBlockFailed,
    &kErrTxVerifyFailed,
    &kErrTxAlreadyExist,
    &kErrTxNotExist,
    &kErrTxNotEnough,
    &kErrSubmitTxFailed,
    &kErrGenerateTimerTxFailed,
    &kErrContractNewCtxFailed,
    &kErrContractInvokeFailed,
    &kErrContractNewSandboxFailed,
    &kErrNewNetEventFailed,
    &kErrNewNetworkFailed,
    &kErrSendMessageFailed,
    &kErrNetworkNoResponse,
    &kErrConsensusStatus,
};

bool IsEngineCode(const ErrorCode* c) {
  for (const ErrorCode* e : kAll) {
    if (e == c) return true;
  }
  return false;
}

}  // namespace

std::optional<ErrorInfo> EngineError(const Status& err) {
  if (err.ok() || !IsEngineCode(err.code())) return std::nullopt;
  // The prefix "Err:<status>-<code>-" is that of the fixed text; the message follows it.
  const char* text = err.code()->text;
  long long status = 0, code = 0;
  int used = 0;
  if (std::sscanf(text, "Err:%lld-%lld-%n", &status, &code, &used) != 2) return std::nullopt;
  ErrorInfo info;
  info.status = status;
  info.code = code;
  info.msg = err.message().substr(static_cast<size_t>(used));
  return info;
}

Status More(const ErrorCode& e, std::string_view detail) {
  std::string text = e.text;
  text += '+';
  text += detail;
  return Status::Coded(e, std::move(text));
}

Status More(const Status& e, std::string_view detail) {
  if (e.ok() || !IsEngineCode(e.code())) return e;
  std::string text = e.message();
  text += '+';
  text += detail;
  return Status::Coded(*e.code(), std::move(text));
}

bool Equal(const Status& a, const Status& b) {
  return !a.ok() && !b.ok() && a.code() == b.code() && IsEngineCode(a.code());
}

Status CastErrorDefault(const Status& err, const ErrorCode& def) {
  if (err.ok() || IsEngineCode(err.code())) return err;
  return More(def, err.message());
}

}  // namespace qchain::qovaros::common
