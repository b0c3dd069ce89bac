/*
 * Binds the shared password-key code to the national algorithms. kSuite holds the function
 * pointers for the password digest, the cipher and the account operations, and the public
 * functions pass it with their arguments to the shared suite, returning its result unchanged.
 * Changing an entry of kSuite therefore changes how keys are written and how existing ones are
 * read.
 */
#include "crypto/gm/hdwallet/key/key.h"

#include "crypto/core/hdwallet/key/suite.h"
#include "crypto/gm/account/account.h"
#include "crypto/gm/aes/aes.h"
#include "crypto/gm/hash/hash.h"

namespace qchain::gm::key {
namespace {

namespace suite = crypto::key::suite;

// Encrypt, decrypt and password_key must stay a matching set: text enciphered under one digest or
// cipher cannot be opened under another.
constexpr suite::KeySuite kSuite{
    .password_key = PasswordKey,
    .encrypt = aes::Encrypt,
    .decrypt = aes::Decrypt,
    .new_account = account::CreateNewAccountWithMnemonic,
    .account_of_mnemonic = account::GenerateAccountByMnemonic,
    .private_key_of_json = account::GetEcdsaPrivateKeyFromJson,
};

}  // namespace

// The 32-byte digest is exactly an AES-256 key, and it depends on the password alone, so a stored
// key can be reopened with nothing else at hand.
std::string PasswordKey(std::string_view password) { return hash::HashUsingSM3(password); }

Result<std::string> EncryptByKey(std::string_view text, std::string_view password) {
  return suite::EncryptByKey(kSuite, text, password);
}

Result<std::string> DecryptByKey(std::string_view cipher_text, std::string_view password) {
  return suite::DecryptByKey(kSuite, cipher_text, password);
}

Result<ECDSAAccountToCloud> EncryptAccount(const ECDSAAccount& acc, std::string_view password) {
  return suite::EncryptAccount(kSuite, acc, password);
}

// No suite is passed, because the record already holds cipher texts and writing them needs no
// algorithm.
Status SaveAccountFile(const ECDSAAccountToCloud& acc, const std::string& path) {
  return suite::SaveAccountFile(acc, path);
}

Result<ECDSAInfo> CreateAndSaveSecretKey(const std::string& path, int language, uint8_t strength,
                                         std::string_view password, uint8_t cryptography) {
  return suite::CreateAndSaveSecretKey(kSuite, path, language, strength, password, cryptography);
}

Result<ECDSAInfo> CreateAndSaveSecretKeyWithMnemonic(const std::string& path, int language,
                                                     std::string_view mnemonic,
                                                     std::string_view password) {
  return suite::CreateAndSaveSecretKeyWithMnemonic(kSuite, path, language, mnemonic, password);
}

// Despite the name, the result is the deciphered JSON text; GetEcdsaPrivateKeyFromFile goes one
// step further and yields a key object.
Result<std::string> GetBinaryEcdsaPrivateKeyFromFile(const std::string& path,
                                                     std::string_view password) {
  return suite::GetBinaryEcdsaPrivateKeyFromFile(kSuite, path, password);
}

Result<crypto::math::EcPrivateKey> GetEcdsaPrivateKeyFromFile(const std::string& path,
                                                              std::string_view password) {
  return suite::GetEcdsaPrivateKeyFromFile(kSuite, path, password);
}

Result<std::string> GetBinaryEcdsaPrivateKeyFromString(std::string_view cipher_text,
                                                       std::string_view password) {
  return suite::GetBinaryEcdsaPrivateKeyFromString(kSuite, cipher_text, password);
}

Result<crypto::math::EcPrivateKey> GetEcdsaPrivateKeyFromString(std::string_view cipher_text,
                                                                std::string_view password) {
  return suite::GetEcdsaPrivateKeyFromString(kSuite, cipher_text, password);
}

}  // namespace qchain::gm::key
