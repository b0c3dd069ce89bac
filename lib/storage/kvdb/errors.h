#pragma once

#include "lib/utils/status.h"

namespace qchain::storage::kvdb {

inline constexpr ErrorCode kErrGetKVInstance{"get kvInstance fail"};
// The one error every engine's Get gives for an absent key (see ErrNotFound).
inline constexpr ErrorCode kErrNotFound{"leveldb: not found", ErrorCategory::kNotFound};

}  // namespace qchain::storage::kvdb
