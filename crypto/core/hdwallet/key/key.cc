#include "crypto/core/hdwallet/key/key.h"

#include <sys/stat.h>

#include "crypto/common/utils/utils.h"
#include "crypto/core/account/account.h"
#include "crypto/core/aes/aes.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/hash/hash.h"
#include "lib/utils/base64.h"

namespace qchain::crypto::key {

std::string PasswordKey(std::string_view password) { return hash::DoubleSha256(password); }

Result<std::string> EncryptByKey(std::string_view text, std::string_view password) {
  return aes::Encrypt(text, PasswordKey(password));
}

Result<std::string> DecryptByKey(std::string_view cipher_text, std::string_view password) {
  return aes::Decrypt(cipher_text, PasswordKey(password));
}

Result<account::ECDSAAccountToCloud> EncryptAccount(const account::ECDSAAccount& acc,
                                                    std::string_view password) {
  if (acc.json_private_key.empty()) return Status(kErrParam);
  std::string k = PasswordKey(password);
  account::ECDSAAccountToCloud out;
  QC_ASSIGN_OR_RETURN(out.json_encrypted_private_key, aes::Encrypt(acc.json_private_key, k));
  out.address = acc.address;
  if (!acc.mnemonic.empty()) {
    QC_ASSIGN_OR_RETURN(out.encrypted_mnemonic, aes::Encrypt(acc.mnemonic, k));
  }
  return out;
}

Status SaveAccountFile(const account::ECDSAAccountToCloud& acc, const std::string& path) {
  std::string dir = utils::DirWithSlash(path);
  QC_RETURN_IF_ERROR(utils::EnsurePrivateDir(dir));
  QC_RETURN_IF_ERROR(
      account::WriteKeyFile(dir + account::kAddressFile, Base64Encode(acc.address), false));
  return account::WriteKeyFile(dir + account::kPrivateKeyFile,
                               Base64Encode(acc.json_encrypted_private_key), true);
}

namespace {

Result<account::ECDSAInfo> SaveEncrypted(const std::string& path, const account::ECDSAAccount& acc,
                                         std::string_view password) {
  std::string dir = utils::DirWithSlash(path);
  Result<std::string> ct = EncryptByKey(acc.json_private_key, password);
  if (!ct.ok()) {
    utils::LogLine("encrypt private key failed, the err is " + ct.status().message());
    return ct.status();
  }
  Status st = utils::EnsurePrivateDir(dir);
  if (st.ok()) st = account::WriteKeyFile(dir + account::kPrivateKeyFile, Base64Encode(*ct), true);
  if (!st.ok()) {
    utils::LogLine("Export private key file failed, the err is " + st.message());
    return st;
  }
  return account::ECDSAInfo{acc.entropy_byte, acc.mnemonic, acc.address};
}

}  // namespace

Result<account::ECDSAInfo> CreateAndSaveSecretKey(const std::string& path, int language,
                                                  uint8_t strength, std::string_view password,
                                                  uint8_t cryptography) {
  QC_ASSIGN_OR_RETURN(account::ECDSAAccount acc,
                      account::CreateNewAccountWithMnemonic(language, strength, cryptography));
  return SaveEncrypted(path, acc, password);
}

Result<account::ECDSAInfo> CreateAndSaveSecretKeyWithMnemonic(const std::string& path, int language,
                                                              std::string_view mnemonic,
                                                              std::string_view password) {
  QC_ASSIGN_OR_RETURN(account::ECDSAAccount acc,
                      account::GenerateAccountByMnemonic(mnemonic, language));
  return SaveEncrypted(path, acc, password);
}

Result<std::string> GetBinaryEcdsaPrivateKeyFromFile(const std::string& path,
                                                     std::string_view password) {
  std::string file = utils::DirWithSlash(path) + account::kPrivateKeyFile;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) utils::LogLine("File[" + file + "] does not exist");
  Result<std::string> text = utils::ReadFile(file);
  if (!text.ok()) {
    utils::LogLine("readFileUsingFilename failed, the err is " + text.status().message());
    return text.status();
  }
  std::optional<std::string> ct = Base64Decode(*text);
  if (!ct) {
    Status err = Status::Error("illegal base64 data in " + file);
    utils::LogLine("readFileUsingFilename failed, the err is " + err.message());
    return err;
  }
  Result<std::string> plain = DecryptByKey(*ct, password);
  if (!plain.ok()) {
    utils::LogLine("Decrypt private key file failed, the err is " + plain.status().message());
  }
  return plain;
}

Result<math::EcPrivateKey> GetEcdsaPrivateKeyFromFile(const std::string& path,
                                                      std::string_view password) {
  Result<std::string> json = GetBinaryEcdsaPrivateKeyFromFile(path, password);
  if (!json.ok()) {
    utils::LogLine("GetBinaryEcdsaPrivateKeyFromFile failed, the err is " +
                   json.status().message());
    return json.status();
  }
  return account::GetEcdsaPrivateKeyFromJson(*json);
}

Result<std::string> GetBinaryEcdsaPrivateKeyFromString(std::string_view cipher_text,
                                                       std::string_view password) {
  Result<std::string> plain = DecryptByKey(cipher_text, password);
  if (!plain.ok()) {
    utils::LogLine("Decrypt private key string failed, the err is " + plain.status().message());
  }
  return plain;
}

Result<math::EcPrivateKey> GetEcdsaPrivateKeyFromString(std::string_view cipher_text,
                                                        std::string_view password) {
  Result<std::string> json = GetBinaryEcdsaPrivateKeyFromString(cipher_text, password);
  if (!json.ok()) {
    utils::LogLine("Decrypt private key string failed, the err is " + json.status().message());
    return json.status();
  }
  return account::GetEcdsaPrivateKeyFromJson(*json);
}

}  // namespace qchain::crypto::key
