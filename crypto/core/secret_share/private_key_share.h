// Splitting a JSON private key text into printable share texts and rebuilding it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/core/secret_share/complex_secret_share.h"
#include "lib/utils/status.h"

namespace qchain::crypto::secret_share {

// One share of every 32-byte chunk of a key text, for one x.
struct PrivateKeyShare {
  int64_t Index = 0;
  std::vector<BigInt> ComplexShares;  // one value per chunk, in chunk order

  // {"Index":x,"ComplexShares":[...]} written compactly.
  std::string ToJson() const;
};

// The share texts (lower-case hexadecimal of each share's JSON), in no particular order. The
// key text must be a P-256 private key; it is split exactly as passed.
Result<std::vector<std::string>> SplitPrivateKey(std::string_view key_json, int total, int minimum);

// The key text rebuilt from share texts; a later text with the same Index replaces an earlier
// one. The result is not parsed again.
Result<std::string> RetrievePrivateKeyByShares(const std::vector<std::string>& share_texts);

}  // namespace qchain::crypto::secret_share
