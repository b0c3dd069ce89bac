// Splitting a private key text of the national suite into printable share texts and
// rebuilding it, group of 32 bytes by group.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/core/secret_share/private_key_share.h"
#include "crypto/gm/secret_share/complex_secret_share.h"
#include "lib/utils/status.h"

namespace qchain::gm::secret_share {

// {"Index":x,"ComplexShares":[...]}: one share of every 32-byte group, for one x.
using crypto::secret_share::PrivateKeyShare;

// The share texts (lower-case hexadecimal of each share's JSON), one per x. The text is
// split exactly as passed, without being parsed.
Result<std::vector<std::string>> SplitPrivateKey(std::string_view key_json, int total, int minimum);

// The text rebuilt from share texts (hexadecimal in either case); a later text with the same
// Index replaces an earlier one. The result is not parsed again.
Result<std::string> RetrievePrivateKeyByShares(const std::vector<std::string>& share_texts);

}  // namespace qchain::gm::secret_share
