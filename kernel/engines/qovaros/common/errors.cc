/*
 * Turns statuses that carry an engine value into fields and builds new ones with longer texts.
 * Identity rests on the ErrorCode pointer inside the Status, not on the text: both More overloads
 * pass the same value to Status::Coded, so Equal and EngineError still recognise an error after
 * details were added.
 */
#include "kernel/engines/qovaros/common/errors.h"

namespace qchain::qovaros::common {

std::optional<ErrorInfo> EngineError(const Status& err) {
  if (err.ok() || !IsEngineCode(err.code())) return std::nullopt;
  const ErrorCode& code = *err.code();
  ErrorInfo info;
  info.status = code.http_status;
  info.code = code.number;
  // For kErrTxVerifyFailed this is "Err:500-50400-". A message worded by the caller through
  // Status::Coded may lack it, and then stays whole.
  const std::string prefix =
      "Err:" + std::to_string(code.http_status) + "-" + std::to_string(code.number) + "-";
  std::string_view msg = err.message();
  if (msg.starts_with(prefix)) msg.remove_prefix(prefix.size());
  info.msg = msg;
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
  // Compares addresses, which works because the values are inline constexpr and so have one
  // address across the program.
  return !a.ok() && !b.ok() && a.code() == b.code() && IsEngineCode(a.code());
}

Status CastErrorDefault(const Status& err, const ErrorCode& def) {
  if (err.ok() || IsEngineCode(err.code())) return err;
  return More(def, err.message());
}

}  // namespace qchain::qovaros::common
