#include "crypto/gm/hdwallet/key/key.h"

#include <sys/stat.h>

#include "crypto/common/utils/utils.h"
#include "crypto/core/account/account.h"
#include "crypto/core/common/errors.h"
#include "crypto/gm/account/account.h"
#include "crypto/gm/account/internal/files.h"
#include "crypto/gm/aes/aes.h"
#include "crypto/gm/hash/hash.h"
#include "lib/utils/base64.h"

namespace qchain::gm::key {
namespace {

namespace cutils = crypto::utils;
using account::internal::DirPrefix;

Result<ECDSAInfo> SaveEncrypted(const std::string& path, const ECDSAAccount& acc,
                                std::string_view password) {
  std::string dir = DirPrefix(path);
  Result<std::string> ct = EncryptByKey(acc.json_private_key, password);
  if (!ct.ok()) {
    cutils::LogLine("encrypt private key failed, the err is " + ct.status().message());
    return ct.status();
  }
  Status st = cutils::EnsurePrivateDir(dir);
  if (st.ok()) {
    st = crypto::account::WriteKeyFile(dir + account::kPrivateKeyFile, Base64Encode(*ct), true);
  }
  if (!st.ok()) {
    cutils::LogLine("Export private key file failed, the err is " + st.message());
    return st;
  }
  return ECDSAInfo{acc.entropy_byte, acc.mnemonic, acc.address};
}

}  // namespace

std::string PasswordKey(std::string_view password) { return hash::HashUsingSM3(password); }

Result<std::string> EncryptByKey(std::string_view text, std::string_view password) {
  return aes::Encrypt(text, PasswordKey(password));
}

Result<std::string> DecryptByKey(std::string_view cipher_text, std::string_view password) {
  return aes::Decrypt(cipher_text, PasswordKey(password));
}

Result<ECDSAAccountToCloud> EncryptAccount(const ECDSAAccount& acc, std::string_view password) {
  if (acc.json_private_key.empty()) return Status(crypto::kErrParam);
  std::string k = PasswordKey(password);
  ECDSAAccountToCloud out;
  QC_ASSIGN_OR_RETURN(out.json_encrypted_private_key, aes::Encrypt(acc.json_private_key, k));
  out.address = acc.address;
  if (!acc.mnemonic.empty()) {
    QC_ASSIGN_OR_RETURN(out.encrypted_mnemonic, aes::Encrypt(acc.mnemonic, k));
  }
  return out;
}

Status SaveAccountFile(const ECDSAAccountToCloud& acc, const std::string& path) {
  std::string dir = DirPrefix(path);
  QC_RETURN_IF_ERROR(cutils::EnsurePrivateDir(dir));
  QC_RETURN_IF_ERROR(
      crypto::account::WriteKeyFile(dir + account::kAddressFile, Base64Encode(acc.address), false));
  return crypto::account::WriteKeyFile(dir + account::kPrivateKeyFile,
                                       Base64Encode(acc.json_encrypted_private_key), true);
}

Result<ECDSAInfo> CreateAndSaveSecretKey(const std::string& path, int language, uint8_t strength,
                                         std::string_view password, uint8_t cryptography) {
  QC_ASSIGN_OR_RETURN(ECDSAAccount acc,
                      account::CreateNewAccountWithMnemonic(language, strength, cryptography));
  return SaveEncrypted(path, acc, password);
}

Result<ECDSAInfo> CreateAndSaveSecretKeyWithMnemonic(const std::string& path, int language,
                                                     std::string_view mnemonic,
                                                     std::string_view password) {
  QC_ASSIGN_OR_RETURN(ECDSAAccount acc, account::GenerateAccountByMnemonic(mnemonic, language));
  return SaveEncrypted(path, acc, password);
}

Result<std::string> GetBinaryEcdsaPrivateKeyFromFile(const std::string& path,
                                                     std::string_view password) {
  // The directory is completed with "/" so the file written by SaveEncrypted is the one read.
  std::string file = DirPrefix(path) + account::kPrivateKeyFile;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) cutils::LogLine("File[" + file + "] does not exist");
  Result<std::string> text = cutils::ReadFile(file);
  if (!text.ok()) {
    cutils::LogLine("readFileUsingFilename failed, the err is " + text.status().message());
    return text.status();
  }
  std::optional<std::string> ct = Base64Decode(*text);
  if (!ct) {
    Status err = Status::Error("illegal base64 data in " + file);
    cutils::LogLine("readFileUsingFilename failed, the err is " + err.message());
    return err;
  }
  Result<std::string> plain = DecryptByKey(*ct, password);
  if (!plain.ok()) {
    cutils::LogLine("Decrypt private key file failed, the err is " + plain.status().message());
  }
  return plain;
}

Result<crypto::math::EcPrivateKey> GetEcdsaPrivateKeyFromFile(const std::string& path,
                                                              std::string_view password) {
  Result<std::string> json = GetBinaryEcdsaPrivateKeyFromFile(path, password);
  if (!json.ok()) {
    cutils::LogLine("GetBinaryEcdsaPrivateKeyFromFile failed, the err is " +
                    json.status().message());
    return json.status();
  }
  return account::GetEcdsaPrivateKeyFromJson(*json);
}

Result<std::string> GetBinaryEcdsaPrivateKeyFromString(std::string_view cipher_text,
                                                       std::string_view password) {
  Result<std::string> plain = DecryptByKey(cipher_text, password);
  if (!plain.ok()) {
    cutils::LogLine("Decrypt private key string failed, the err is " + plain.status().message());
  }
  return plain;
}

Result<crypto::math::EcPrivateKey> GetEcdsaPrivateKeyFromString(std::string_view cipher_text,
                                                                std::string_view password) {
  Result<std::string> json = GetBinaryEcdsaPrivateKeyFromString(cipher_text, password);
  if (!json.ok()) {
    cutils::LogLine("Decrypt private key string failed, the err is " + json.status().message());
    return json.status();
  }
  return account::GetEcdsaPrivateKeyFromJson(*json);
}

}  // namespace qchain::gm::key
