// A P-256 key made by our crypto client, its signature over a digest, and the same key as an
// OpenSSL key object: what a benchmark needs to set our signatures beside OpenSSL's.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <string_view>

#include "crypto/common/math/ec.h"
#include "crypto/core/hash/hash.h"
#include "lib/crypto/client/registry.h"

namespace qchain::bench {

// `key` as an OpenSSL key object: its public point, and its secret too when `with_secret`.
inline EVP_PKEY* OpensslP256Key(const crypto::base::PrivateKey& key, bool with_secret) {
  EVP_PKEY* pkey = nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::string pub;
  crypto::math::EncodePoint(crypto::math::P256(), {*key.pub.x, *key.pub.y}, &pub);
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  if (with_secret) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, key.d->bn());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, with_secret ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return pkey;
}

// The default client's key from `seed`, its signature over the SHA-256 of `message`, and the
// key as an OpenSSL key object (with its secret when `with_secret`, for OpenSSL to sign).
struct P256Fixture {
  std::shared_ptr<crypto::base::CryptoClient> client;
  crypto::base::PrivateKey key;
  std::string digest;
  std::string sig;
  EVP_PKEY* pkey;

  P256Fixture(std::string_view seed, std::string_view message, bool with_secret)
      : client(*crypto::client::CreateCryptoClient("default")),
        key(*client->GenerateKeyBySeed(seed)),
        digest(crypto::hash::HashUsingSha256(message)),
        sig(*client->SignECDSA(key, digest)),
        pkey(OpensslP256Key(key, with_secret)) {}
};

}  // namespace qchain::bench
