// The node's digest helpers for block ids, transaction ids, digests and message keys; the same
// values as the cryptography library's.
#pragma once

#include <string>
#include <string_view>

namespace qchain::hash {

// SHA-256 (32 bytes).
std::string UsingSha256(std::string_view data);
// SHA-256 of the SHA-256 digest (32 bytes).
std::string DoubleSha256(std::string_view data);

}  // namespace qchain::hash
