/*
 * Draws 32 random bytes from OpenSSL and stretches them with PBKDF2 to the length asked for. A
 * failed draw or derivation returns an error and no partial seed. Since the entropy is new on each
 * call, two calls with the same length give unrelated seeds.
 */
#include "crypto/common/math/big_polynomial/fresh_seed.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string_view>

namespace qchain::crypto::big_polynomial {
namespace {

constexpr ErrorCode kErrEntropy{"failed to read random entropy"};
constexpr ErrorCode kErrDerive{"failed to derive a seed"};
constexpr std::string_view kSeedSalt = "violet crane drums.";
constexpr int kSeedIterations = 2048;
constexpr size_t kEntropyBytes = 32;

}  // namespace

Result<std::string> FreshSeed(size_t len) {
  unsigned char entropy[kEntropyBytes];
  if (RAND_bytes(entropy, sizeof entropy) != 1) return kErrEntropy;
  std::string out(len, '\0');
  int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(entropy), sizeof entropy,
                             reinterpret_cast<const unsigned char*>(kSeedSalt.data()),
                             static_cast<int>(kSeedSalt.size()), kSeedIterations, EVP_sha512(),
                             static_cast<int>(len), reinterpret_cast<unsigned char*>(out.data()));
  // Wiped before the result is tested, so the entropy leaves the stack whether or not the
  // derivation succeeded.
  OPENSSL_cleanse(entropy, sizeof entropy);
  if (ok != 1) return kErrDerive;
  return out;
}

}  // namespace qchain::crypto::big_polynomial
