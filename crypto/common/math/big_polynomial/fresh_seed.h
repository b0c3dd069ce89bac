// The fresh-seed source the polynomial and signature schemes draw their random values from.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "crypto/common/math/big_polynomial/bigint.h"
#include "lib/utils/status.h"

namespace qchain::crypto::big_polynomial {

// Returns `len` bytes made from fresh random entropy.
using SeedSource = std::function<Result<std::string>(size_t len)>;

// A seed of `len` bytes derived from 256 bits of fresh entropy (the strength every scheme asks
// for): PBKDF2-HMAC-SHA512 over the entropy with the fixed salt of the seed format.
Result<std::string> FreshSeed(size_t len);

}  // namespace qchain::crypto::big_polynomial
