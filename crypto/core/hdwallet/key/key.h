// Password-protected keys: AES-CBC under the double SHA-256 of the password, the cipher text of
// the private key JSON stored in "private.key" as standard Base64.
#pragma once

#include <string>
#include <string_view>

#include "crypto/common/account/account.h"
#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::key {

// The AES-256 key of a password.
std::string PasswordKey(std::string_view password);

Result<std::string> EncryptByKey(std::string_view text, std::string_view password);
Result<std::string> DecryptByKey(std::string_view cipher_text, std::string_view password);
Result<account::ECDSAAccountToCloud> EncryptAccount(const account::ECDSAAccount& acc,
                                                    std::string_view password);
// Writes "address" (Base64 of the address text) and "private.key".
Status SaveAccountFile(const account::ECDSAAccountToCloud& acc, const std::string& path);
Result<account::ECDSAInfo> CreateAndSaveSecretKey(const std::string& path, int language,
                                                  uint8_t strength, std::string_view password,
                                                  uint8_t cryptography);
Result<account::ECDSAInfo> CreateAndSaveSecretKeyWithMnemonic(const std::string& path, int language,
                                                              std::string_view mnemonic,
                                                              std::string_view password);
// Reads "private.key" inside the directory `path` (with or without a trailing "/").
Result<std::string> GetBinaryEcdsaPrivateKeyFromFile(const std::string& path,
                                                     std::string_view password);
Result<math::EcPrivateKey> GetEcdsaPrivateKeyFromFile(const std::string& path,
                                                      std::string_view password);
Result<std::string> GetBinaryEcdsaPrivateKeyFromString(std::string_view cipher_text,
                                                       std::string_view password);
Result<math::EcPrivateKey> GetEcdsaPrivateKeyFromString(std::string_view cipher_text,
                                                        std::string_view password);

}  // namespace qchain::crypto::key
