/*
 * Wraps OpenSSL's digests, HMAC and PBKDF2, plus the library's MiMC, as functions from byte
 * strings to raw byte strings. Algorithms are looked up once on first use and kept for the life of
 * the process. The functions have no error result: if OpenSSL reports a failure, the process
 * aborts, so callers never receive a partial or empty digest in its place.
 */
#include "crypto/core/hash/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <memory>

#include "crypto/common/math/snark/mimc.h"

namespace qchain::crypto::hash {
namespace {

// The fetched object is never released, since the static variables in the functions below hold on
// to it until the process ends.
const EVP_MD* FetchOnce(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) {
    // Older OpenSSL 3 builds keep RIPEMD-160 only in the legacy provider; loading a provider
    // explicitly stops the default one from loading by itself, so load both.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    md = EVP_MD_fetch(nullptr, name, nullptr);
  }
  if (md == nullptr) std::abort();
  return md;
}

// A local static is initialised once even when threads race for it. With one function per
// algorithm, a process that never uses RIPEMD-160 never runs its lookup.
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = FetchOnce("SHA256");
  return md;
}
const EVP_MD* Sha512Md() {
  static const EVP_MD* md = FetchOnce("SHA512");
  return md;
}
const EVP_MD* Ripemd160Md() {
  static const EVP_MD* md = FetchOnce("RIPEMD160");
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One digest context per thread, set up again for each digest, so a digest allocates nothing
// but its result.
std::string Digest(const EVP_MD* md, std::string_view data) {
  // Contexts are not shared between threads, so no lock is needed. A failed allocation leaves this
  // null, which the condition below catches.
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Init resets the context, so nothing from the thread's previous digest carries over. The order
  // init, update, final is required, and the || chain stops at the first failure.
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &n) != 1) {
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Hmac(const EVP_MD* md, std::string_view data, std::string_view key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  static const unsigned char kEmpty = 0;
  // An empty view may hold a null pointer, which OpenSSL's HMAC interface can take as "no key
  // given" and not as a key of length zero. Pointing at a static byte with length 0 avoids that.
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &n) == nullptr) {
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string HashUsingSha256(std::string_view data) { return Digest(Sha256Md(), data); }

std::string DoubleSha256(std::string_view data) {
  // The second pass hashes the 32 raw bytes of the first, not their hex text.
  return Digest(Sha256Md(), Digest(Sha256Md(), data));
}

std::string HashUsingRipemd160(std::string_view data) { return Digest(Ripemd160Md(), data); }

std::string HashUsingDefaultMiMC(std::string_view data) {
  return snark::DefaultMiMC().Sum(data);
}

// Data comes first and the key second, the reverse of OpenSSL's HMAC. Both are string views, so
// swapped arguments still compile and give a different result.
std::string HashUsingHmac512(std::string_view data, std::string_view key) {
  return Hmac(Sha512Md(), data, key);
}

std::string HmacSha256(std::string_view data, std::string_view key) {
  return Hmac(Sha256Md(), data, key);
}

std::string Pbkdf2Sha512(std::string_view password, std::string_view salt, int iterations,
                         size_t key_len) {
  // The buffer gets its full length first because OpenSSL writes straight into it. PBKDF2 produces
  // 64-byte blocks here, each costing all the iterations: 40 bytes need one block, 100 bytes need
  // two.
  std::string out(key_len, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, Sha512Md(),
                        static_cast<int>(key_len),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    std::abort();
  }
  return out;
}

}  // namespace qchain::crypto::hash
