// Shamir sharing of one secret modulo the national suite's prime.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "crypto/core/secret_share/complex_secret_share.h"
#include "crypto/gm/secret_share/big_polynomial.h"
#include "lib/utils/status.h"

namespace qchain::gm::secret_share {

using big_polynomial::BigInt;
// The fixed errors are the default suite's.
using crypto::secret_share::kErrMinimumShareNumberTooSmall;
using crypto::secret_share::kErrNoShares;
using crypto::secret_share::kInvaildShareNumberError;
using crypto::secret_share::kInvaildTotalShareNumberError;

// Shares by the x they were evaluated at.
using Shares = std::map<int64_t, BigInt>;

// f(1) .. f(total) mod the prime, f random of degree minimum - 1 with f(0) the secret.
// 2 <= minimum <= total; the secret read big-endian must be below the prime (46 bytes always
// are).
Result<Shares> ComplexSecretSplit(int total, int minimum, std::string_view secret);

// The minimal big-endian bytes of f(0) mod the prime. Shares of any size are accepted, so
// shares made before they were reduced still rebuild their secret. Fewer than the minimum
// give some other value, undetected.
Result<std::string> ComplexSecretRetrieve(const Shares& shares);

}  // namespace qchain::gm::secret_share
