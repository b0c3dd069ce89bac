/*
 * Reduces storage errors to the few that ledger readers need to tell apart.
 */
#include "bcs/ledger/qledger/def/errors.h"

namespace qchain::def {

bool IsInvalidStream(std::string_view text) {
  for (std::string_view s :
       {"stream reset", "connection reset by peer", "stream closed", "stream not valid"}) {
    if (text.ends_with(s)) return true;
  }
  return false;
}

Status NormalizedKVError(const Status& err) {
  if (err.ok()) return err;
  // The category is tested before the text, so a not-found error stays one whatever its message
  // ends with.
  if (err.Is(ErrorCategory::kNotFound)) return Status(kErrKVNotFound);
  if (IsInvalidStream(err.message())) return Status(kErrP2PError);
  return err;
}

}  // namespace qchain::def
