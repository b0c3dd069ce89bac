/*
 * Routes the suite's digest calls: SM3 goes to this suite's one-shot hash, while RIPEMD-160 and
 * HMAC-SHA512 are forwarded to the core helpers.
 */
#include "crypto/gm/hash/hash.h"

#include "crypto/core/hash/hash.h"
#include "crypto/gm/gmsm/sm3/sm3.h"

namespace qchain::gm::hash {

std::string HashUsingSM3(std::string_view data) { return sm3::Sm3Sum(data); }
std::string HashUsingRipemd160(std::string_view data) {
  return crypto::hash::HashUsingRipemd160(data);
}
std::string HashUsingHmac512(std::string_view seed, std::string_view key) {
  return crypto::hash::HashUsingHmac512(seed, key);
}

}  // namespace qchain::gm::hash
