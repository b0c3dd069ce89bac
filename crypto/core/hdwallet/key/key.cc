/*
 * Binds the shared password-key rules of the suite namespace to one concrete set of primitives:
 * double SHA-256 for the password, AES for the cipher and the account package for keys and
 * mnemonics. A constant table holds those function pointers, and the functions below pass it on
 * with their arguments unchanged. Saving an account needs no table, because its fields arrive
 * already encrypted. Results and errors come back just as the shared code returns them.
 */
#include "crypto/core/hdwallet/key/key.h"

#include "crypto/core/account/account.h"
#include "crypto/core/aes/aes.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/hdwallet/key/suite.h"

namespace qchain::crypto::key {
namespace {

// PasswordKey can be named here ahead of its definition because key.h declares it. The table is
// constexpr, so it is ready before any code in the program runs.
constexpr suite::KeySuite kSuite{
    .password_key = PasswordKey,
    .encrypt = aes::Encrypt,
    .decrypt = aes::Decrypt,
    .new_account = account::CreateNewAccountWithMnemonic,
    .account_of_mnemonic = account::GenerateAccountByMnemonic,
    .private_key_of_json = account::GetEcdsaPrivateKeyFromJson,
};

}  // namespace

// Two SHA-256 rounds leave 32 bytes, the size AES-256 takes, whatever the password's length. The
// result depends on the password alone, so a stored file can be opened later without any other
// saved value.
std::string PasswordKey(std::string_view password) { return hash::DoubleSha256(password); }

// The result is raw cipher bytes; Base64 is added when a file is written.
Result<std::string> EncryptByKey(std::string_view text, std::string_view password) {
  return suite::EncryptByKey(kSuite, text, password);
}

Result<std::string> DecryptByKey(std::string_view cipher_text, std::string_view password) {
  return suite::DecryptByKey(kSuite, cipher_text, password);
}

Result<account::ECDSAAccountToCloud> EncryptAccount(const account::ECDSAAccount& acc,
                                                    std::string_view password) {
  return suite::EncryptAccount(kSuite, acc, password);
}

// Expects the output of EncryptAccount: the private key field is Base64-encoded and written as it
// stands, with no encryption here.
Status SaveAccountFile(const account::ECDSAAccountToCloud& acc, const std::string& path) {
  return suite::SaveAccountFile(acc, path);
}

Result<account::ECDSAInfo> CreateAndSaveSecretKey(const std::string& path, int language,
                                                  uint8_t strength, std::string_view password,
                                                  uint8_t cryptography) {
  return suite::CreateAndSaveSecretKey(kSuite, path, language, strength, password, cryptography);
}

Result<account::ECDSAInfo> CreateAndSaveSecretKeyWithMnemonic(const std::string& path, int language,
                                                              std::string_view mnemonic,
                                                              std::string_view password) {
  return suite::CreateAndSaveSecretKeyWithMnemonic(kSuite, path, language, mnemonic, password);
}

// Returns the decrypted private key as its JSON text, not as a bare scalar.
// GetEcdsaPrivateKeyFromFile goes one step further and parses that text.
Result<std::string> GetBinaryEcdsaPrivateKeyFromFile(const std::string& path,
                                                     std::string_view password) {
  return suite::GetBinaryEcdsaPrivateKeyFromFile(kSuite, path, password);
}

Result<math::EcPrivateKey> GetEcdsaPrivateKeyFromFile(const std::string& path,
                                                      std::string_view password) {
  return suite::GetEcdsaPrivateKeyFromFile(kSuite, path, password);
}

// Takes raw cipher bytes, such as json_encrypted_private_key, and not the Base64 text found in
// "private.key".
Result<std::string> GetBinaryEcdsaPrivateKeyFromString(std::string_view cipher_text,
                                                       std::string_view password) {
  return suite::GetBinaryEcdsaPrivateKeyFromString(kSuite, cipher_text, password);
}

Result<math::EcPrivateKey> GetEcdsaPrivateKeyFromString(std::string_view cipher_text,
                                                        std::string_view password) {
  return suite::GetEcdsaPrivateKeyFromString(kSuite, cipher_text, password);
}

}  // namespace qchain::crypto::key
