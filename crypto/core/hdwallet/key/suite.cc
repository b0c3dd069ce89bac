/*
 * Creates, stores and reopens password-protected accounts using whatever primitives the caller's
 * KeySuite supplies. On the way out, an account's private key JSON is encrypted under the key
 * derived from the password, then Base64-encoded into a file in a private directory. On the way
 * in, the steps run in reverse: read, decode, decrypt and, for the typed getters, parse the JSON.
 * No state is kept between calls, and failures are returned as a status, many of them logged
 * first.
 */
#include "crypto/core/hdwallet/key/suite.h"

#include <sys/stat.h>

#include "crypto/common/utils/utils.h"
#include "crypto/core/account/account.h"
#include "crypto/core/common/errors.h"
#include "lib/utils/base64.h"

namespace qchain::crypto::key::suite {
namespace {

// Common tail of both CreateAndSave functions. Encryption comes before the directory is touched,
// so a failed encryption leaves nothing on disk.
Result<ECDSAInfo> SaveEncrypted(const KeySuite& s, const std::string& path, const ECDSAAccount& acc,
                                std::string_view password) {
  std::string dir = utils::DirWithSlash(path);
  Result<std::string> ct = EncryptByKey(s, acc.json_private_key, password);
  if (!ct.ok()) {
    utils::LogLine("encrypt private key failed, the err is " + ct.status().message());
    return ct.status();
  }
  // The directory has to exist before the file can be written. The write is skipped when this step
  // fails, and both failures share the log and return below.
  Status st = utils::EnsurePrivateDir(dir);
  if (st.ok()) st = account::WriteKeyFile(dir + account::kPrivateKeyFile, Base64Encode(*ct), true);
  if (!st.ok()) {
    utils::LogLine("Export private key file failed, the err is " + st.message());
    return st;
  }
  // The caller gets the entropy, mnemonic and address back in plain form, but not the private key.
  // This is where a caller of CreateAndSaveSecretKey learns the new mnemonic, as the file holds
  // just the key.
  return ECDSAInfo{acc.entropy_byte, acc.mnemonic, acc.address};
}

}  // namespace

Result<std::string> EncryptByKey(const KeySuite& s, std::string_view text,
                                 std::string_view password) {
  // The password is never handed to the cipher itself; password_key first turns it into a key of
  // the cipher's size. DecryptByKey has to derive it the same way or the text will not open.
  return s.encrypt(text, s.password_key(password));
}

Result<std::string> DecryptByKey(const KeySuite& s, std::string_view cipher_text,
                                 std::string_view password) {
  return s.decrypt(cipher_text, s.password_key(password));
}

// Both secrets are encrypted under the same derived key, while the address stays readable. The
// output holds raw cipher bytes, so DecryptByKey can be applied to either field directly.
Result<ECDSAAccountToCloud> EncryptAccount(const KeySuite& s, const ECDSAAccount& acc,
                                           std::string_view password) {
  // An account without a private key is refused before any work is done, since there would be
  // nothing to protect.
  if (acc.json_private_key.empty()) return Status(kErrParam);
  std::string k = s.password_key(password);
  ECDSAAccountToCloud out;
  QC_ASSIGN_OR_RETURN(out.json_encrypted_private_key, s.encrypt(acc.json_private_key, k));
  out.address = acc.address;
  // An account may have no mnemonic. Its encrypted field then stays empty, which keeps "no
  // mnemonic" distinguishable: with AES, encrypting an empty text would still give a 16-byte
  // block.
  if (!acc.mnemonic.empty()) {
    QC_ASSIGN_OR_RETURN(out.encrypted_mnemonic, s.encrypt(acc.mnemonic, k));
  }
  return out;
}

// Writes the address before the private key and stops at the first failure, so an error from the
// second write means the address file has already been written.
Status SaveAccountFile(const ECDSAAccountToCloud& acc, const std::string& path) {
  std::string dir = utils::DirWithSlash(path);
  QC_RETURN_IF_ERROR(utils::EnsurePrivateDir(dir));
  QC_RETURN_IF_ERROR(
      account::WriteKeyFile(dir + account::kAddressFile, Base64Encode(acc.address), false));
  return account::WriteKeyFile(dir + account::kPrivateKeyFile,
                               Base64Encode(acc.json_encrypted_private_key), true);
}

Result<ECDSAInfo> CreateAndSaveSecretKey(const KeySuite& s, const std::string& path, int language,
                                         uint8_t strength, std::string_view password,
                                         uint8_t cryptography) {
  // A failure to create the account returns here, before any directory or file is made.
  QC_ASSIGN_OR_RETURN(ECDSAAccount acc, s.new_account(language, strength, cryptography));
  return SaveEncrypted(s, path, acc, password);
}

Result<ECDSAInfo> CreateAndSaveSecretKeyWithMnemonic(const KeySuite& s, const std::string& path,
                                                     int language, std::string_view mnemonic,
                                                     std::string_view password) {
  // The mnemonic comes first in this call, while the enclosing function takes the language first.
  QC_ASSIGN_OR_RETURN(ECDSAAccount acc, s.account_of_mnemonic(mnemonic, language));
  return SaveEncrypted(s, path, acc, password);
}

Result<std::string> GetBinaryEcdsaPrivateKeyFromFile(const KeySuite& s, const std::string& path,
                                                     std::string_view password) {
  // The directory is completed with "/" so the file written by SaveEncrypted is the one read.
  std::string file = utils::DirWithSlash(path) + account::kPrivateKeyFile;
  struct stat st;
  // This check just adds a clearer log line. The function carries on, and ReadFile decides whether
  // the call fails.
  if (::stat(file.c_str(), &st) != 0) utils::LogLine("File[" + file + "] does not exist");
  Result<std::string> text = utils::ReadFile(file);
  if (!text.ok()) {
    utils::LogLine("readFileUsingFilename failed, the err is " + text.status().message());
    return text.status();
  }
  // The file holds Base64 text, so it must be decoded before decryption; an empty optional means
  // the text was malformed.
  std::optional<std::string> ct = Base64Decode(*text);
  if (!ct) {
    Status err = Status::Error("illegal base64 data in " + file);
    utils::LogLine("readFileUsingFilename failed, the err is " + err.message());
    return err;
  }
  Result<std::string> plain = DecryptByKey(s, *ct, password);
  if (!plain.ok()) {
    utils::LogLine("Decrypt private key file failed, the err is " + plain.status().message());
  }
  // On failure this still carries the cipher's own status, so callers can tell a wrong password
  // from a bad length.
  return plain;
}

// Adds JSON parsing to the text getter. A parsing error is returned without a log line here,
// unlike a read or decrypt failure.
Result<math::EcPrivateKey> GetEcdsaPrivateKeyFromFile(const KeySuite& s, const std::string& path,
                                                      std::string_view password) {
  Result<std::string> json = GetBinaryEcdsaPrivateKeyFromFile(s, path, password);
  if (!json.ok()) {
    utils::LogLine("GetBinaryEcdsaPrivateKeyFromFile failed, the err is " +
                   json.status().message());
    return json.status();
  }
  return s.private_key_of_json(*json);
}

// Same as the file variant without the reading and decoding: the input must already be raw cipher
// bytes.
Result<std::string> GetBinaryEcdsaPrivateKeyFromString(const KeySuite& s,
                                                       std::string_view cipher_text,
                                                       std::string_view password) {
  Result<std::string> plain = DecryptByKey(s, cipher_text, password);
  if (!plain.ok()) {
    utils::LogLine("Decrypt private key string failed, the err is " + plain.status().message());
  }
  return plain;
}

Result<math::EcPrivateKey> GetEcdsaPrivateKeyFromString(const KeySuite& s,
                                                        std::string_view cipher_text,
                                                        std::string_view password) {
  Result<std::string> json = GetBinaryEcdsaPrivateKeyFromString(s, cipher_text, password);
  if (!json.ok()) {
    // A failed decryption is logged twice, once by the function called above and once here.
    utils::LogLine("Decrypt private key string failed, the err is " + json.status().message());
    return json.status();
  }
  return s.private_key_of_json(*json);
}

}  // namespace qchain::crypto::key::suite
