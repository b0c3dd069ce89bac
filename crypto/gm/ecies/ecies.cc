/*
 * Encrypts and decrypts with SM2 after turning the platform's key record into an SM2 key, so a
 * record that fails its check returns that error before sm2 is called.
 */
#include "crypto/gm/ecies/ecies.h"

#include "crypto/core/common/errors.h"
#include "crypto/gm/gmsm/sm2/sm2.h"
#include "crypto/gm/sign/keys.h"

namespace qchain::gm::ecies {

Result<std::string> Encrypt(const crypto::math::EcPublicKey& key, std::string_view msg) {
  QC_ASSIGN_OR_RETURN(auto pub, keys::CheckPublicKey(key));
  return sm2::Encrypt(pub, msg);
}

Result<std::string> Decrypt(const crypto::math::EcPrivateKey& key, std::string_view cipher_text) {
  QC_ASSIGN_OR_RETURN(auto priv, keys::CheckPrivateKey(key));
  return sm2::Decrypt(priv, cipher_text);
}

}  // namespace qchain::gm::ecies
