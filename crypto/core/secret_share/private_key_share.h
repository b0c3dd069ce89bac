// Splitting a JSON private key text into printable share texts and rebuilding it.
#pragma once

#include <functional>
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

// The share texts and the rebuilding of every suite, with the suite's sharing of one chunk,
// rebuilding of one chunk and hexadecimal decoding passed in.
Result<std::vector<std::string>> SplitText(
    std::string_view text, const std::function<Result<Shares>(std::string_view)>& split_chunk);
Result<std::string> RetrieveText(
    const std::vector<std::string>& share_texts,
    Result<std::string> (*hex_decode)(std::string_view),
    const std::function<Result<std::string>(const Shares&)>& retrieve_chunk);

}  // namespace qchain::crypto::secret_share
