// Fixed errors of the core schemas.
#pragma once

#include "lib/utils/status.h"

namespace qchain {

// Bytes that are not a valid encoding of the record asked for; the detail names the record.
inline constexpr ErrorCode kErrRecordDecode{"cannot decode record"};
// A record whose string field holds invalid UTF-8, which no decoder would accept back.
inline constexpr ErrorCode kErrRecordEncode{"cannot encode record"};
// A JSON text that does not read as a quorum certificate.
inline constexpr ErrorCode kErrQuorumCertJson{"invalid QuorumCert JSON"};

}  // namespace qchain
