/*
 * Forwards both digests to the cryptography library, so the two sides cannot drift apart.
 */
#include "lib/crypto/hash/hash.h"

#include "crypto/core/hash/hash.h"

namespace qchain::hash {

std::string UsingSha256(std::string_view data) { return crypto::hash::HashUsingSha256(data); }

std::string DoubleSha256(std::string_view data) { return crypto::hash::DoubleSha256(data); }

}  // namespace qchain::hash
