#pragma once

#include "lib/utils/status.h"

namespace qchain::storage::kvdb {

inline constexpr ErrorCode kErrGetKVInstance{"get kvInstance fail"};

}  // namespace qchain::storage::kvdb
