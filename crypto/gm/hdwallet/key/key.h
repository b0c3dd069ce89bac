// Password-protected keys of the national suite: AES-256-CBC under the SM3 digest of the
// password (vector: the key's first 16 bytes), the cipher text of the private key JSON stored
// in "private.key" as standard Base64. Secret files are written 0600 and directories 0700;
// neither passwords nor keys nor mnemonics go into a log line or an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/common/account/account.h"
#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::gm::key {

using crypto::account::ECDSAAccount;
using crypto::account::ECDSAAccountToCloud;
using crypto::account::ECDSAInfo;

// The AES-256 key of a password: SM3(password).
std::string PasswordKey(std::string_view password);

// Raw cipher text of `text`; DecryptByKey fails with "password is wrong" when the padding
// does not fit.
Result<std::string> EncryptByKey(std::string_view text, std::string_view password);
Result<std::string> DecryptByKey(std::string_view cipher_text, std::string_view password);
// The account with its private key and mnemonic enciphered (raw cipher texts); "param is
// illegal" for an account without a private key.
Result<ECDSAAccountToCloud> EncryptAccount(const ECDSAAccount& acc, std::string_view password);
// Writes "address" (Base64 of the address text, 0644) and "private.key" (Base64 of the
// enciphered key, 0600) into the directory `path`.
Status SaveAccountFile(const ECDSAAccountToCloud& acc, const std::string& path);
// A new SM2 mnemonic account (see gm::account::CreateNewAccountWithMnemonic) whose key is
// saved enciphered in path/"private.key"; the caller receives the seed, mnemonic and address.
Result<ECDSAInfo> CreateAndSaveSecretKey(const std::string& path, int language, uint8_t strength,
                                         std::string_view password, uint8_t cryptography);
// As above for the account of an existing mnemonic.
Result<ECDSAInfo> CreateAndSaveSecretKeyWithMnemonic(const std::string& path, int language,
                                                     std::string_view mnemonic,
                                                     std::string_view password);
// The private key JSON of "private.key" inside the directory `path` (with or without a
// trailing "/").
Result<std::string> GetBinaryEcdsaPrivateKeyFromFile(const std::string& path,
                                                     std::string_view password);
Result<crypto::math::EcPrivateKey> GetEcdsaPrivateKeyFromFile(const std::string& path,
                                                              std::string_view password);
// The same from a raw cipher text (no Base64).
Result<std::string> GetBinaryEcdsaPrivateKeyFromString(std::string_view cipher_text,
                                                       std::string_view password);
Result<crypto::math::EcPrivateKey> GetEcdsaPrivateKeyFromString(std::string_view cipher_text,
                                                                std::string_view password);

}  // namespace qchain::gm::key
