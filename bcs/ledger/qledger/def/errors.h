// Storage errors to which every reader of the chain databases maps the engine's failures.
#pragma once

#include <string_view>

#include "lib/utils/status.h"

namespace qchain::def {

inline constexpr ErrorCode kErrKVNotFound{"Key not found", ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrP2PError{"invalid stream"};
// A transaction absent from the ledger or from the unconfirmed table.
inline constexpr ErrorCode kErrTxNotFound{"transaction not found", ErrorCategory::kNotFound};

// True when the text ends with one of the broken-stream phrases.
bool IsInvalidStream(std::string_view text);

// Success stays success; an error of the category kNotFound (the store's kvdb::kErrNotFound,
// wrapped or not) becomes kErrKVNotFound, a broken stream kErrP2PError; anything else is
// returned unchanged.
Status NormalizedKVError(const Status& err);

}  // namespace qchain::def
