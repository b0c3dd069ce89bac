// Storage errors to which every reader of the chain databases maps the engine's failures.
#pragma once

#include <string_view>

#include "lib/utils/status.h"

namespace qchain::def {

inline constexpr ErrorCode kErrKVNotFound{"Key not found"};
inline constexpr ErrorCode kErrP2PError{"invalid stream"};

// True when the text ends with one of the broken-stream phrases.
bool IsInvalidStream(std::string_view text);

// Success stays success; a text ending in "not found" becomes kErrKVNotFound, a broken
// stream kErrP2PError; anything else is returned unchanged. Suffixes compare byte for byte.
Status NormalizedKVError(const Status& err);

}  // namespace qchain::def
