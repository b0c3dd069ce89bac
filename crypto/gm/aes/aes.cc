/*
 * Encrypts through the shared AES code but decrypts here, to apply a stricter padding rule.
 * Decrypt checks the key size, then the length, then deciphers and finally judges the padding, so
 * a wrong password normally shows up only in the last step.
 */
#include "crypto/gm/aes/aes.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/core/aes/aes.h"
#include "crypto/common/utils/utils.h"
#include "crypto/core/common/errors.h"

namespace qchain::gm::aes {

Result<std::string> Encrypt(std::string_view original_data, std::string_view key) {
  return crypto::aes::Encrypt(original_data, key);
}

Result<std::string> Decrypt(std::string_view cipher_info, std::string_view key) {
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_cbc()
                        : key.size() == 24 ? EVP_aes_192_cbc()
                        : key.size() == 32 ? EVP_aes_256_cbc()
                                           : nullptr;
  if (c == nullptr) return Status::Error("crypto/aes: invalid key size " + std::to_string(key.size()));
  // Lengths such as 16 and 32 pass; 0 and 20 are refused here.
  if (cipher_info.empty() || cipher_info.size() % 16 != 0) return Status(kErrCipherLength);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string plain(cipher_info.size(), '\0');
  int n = 0;
  // The key is passed twice, the second time as the IV, of which CBC reads 16 bytes. With
  // OpenSSL's padding off, the update releases every block, so n must equal the full size and no
  // final call is needed.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), c, nullptr, reinterpret_cast<const uint8_t*>(key.data()),
                         reinterpret_cast<const uint8_t*>(key.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &n,
                        reinterpret_cast<const uint8_t*>(cipher_info.data()),
                        static_cast<int>(cipher_info.size())) != 1 ||
      static_cast<size_t>(n) != plain.size())
    return Status::Error("aes: decryption failed");
  // A text of padding alone is refused, as is padding that Encrypt does not write: a wrong
  // password must not come back as garbage.
  if (!crypto::utils::TrimPKCS5Padding(plain, 16, /*whole_block_ok=*/false))
    return Status(crypto::kErrPwWrong);
  // Already trimmed in place: a 5-byte text arrives as 16 bytes ending in eleven bytes of 0x0b and
  // leaves as 5.
  return plain;
}

}  // namespace qchain::gm::aes
