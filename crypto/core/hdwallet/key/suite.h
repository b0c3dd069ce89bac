// The password-protected key rules of every cryptography suite, with the suite's primitives
// passed in: the password's cipher key, the cipher, and the suite's accounts. Each suite's key
// package is a thin layer over these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/common/account/account.h"
#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::key::suite {

using account::ECDSAAccount;
using account::ECDSAAccountToCloud;
using account::ECDSAInfo;

// A table of plain function pointers, which lets one set of rules serve several suites. The
// functions in this namespace call the pointers without a null check, so a suite must fill in each
// one it will use.
struct KeySuite {
  // Must give the same key for the same password each time, and of a size that encrypt and decrypt
  // accept.
  std::string (*password_key)(std::string_view password);
  // Receives the derived key, not the password.
  Result<std::string> (*encrypt)(std::string_view text, std::string_view key);
  // Has to undo encrypt under the same key. An error status here is how a wrong password reaches
  // the caller.
  Result<std::string> (*decrypt)(std::string_view cipher_text, std::string_view key);
  // The suite's accounts.
  Result<ECDSAAccount> (*new_account)(int language, uint8_t strength, uint8_t cryptography);
  // Rebuilds an account from its words; the account must carry json_private_key, which is the part
  // that gets saved.
  Result<ECDSAAccount> (*account_of_mnemonic)(std::string_view mnemonic, int language);
  // Reads the same JSON that the account functions put in json_private_key, so that a saved key
  // can be loaded again.
  Result<math::EcPrivateKey> (*private_key_of_json)(std::string_view json);
};

Result<std::string> EncryptByKey(const KeySuite& s, std::string_view text,
                                 std::string_view password);
Result<std::string> DecryptByKey(const KeySuite& s, std::string_view cipher_text,
                                 std::string_view password);
// Fails with kErrParam when the private key JSON is empty; an empty mnemonic is allowed and stays
// empty.
Result<ECDSAAccountToCloud> EncryptAccount(const KeySuite& s, const ECDSAAccount& acc,
                                           std::string_view password);
// Takes no suite because nothing is encrypted here.
Status SaveAccountFile(const ECDSAAccountToCloud& acc, const std::string& path);
Result<ECDSAInfo> CreateAndSaveSecretKey(const KeySuite& s, const std::string& path, int language,
                                         uint8_t strength, std::string_view password,
                                         uint8_t cryptography);
Result<ECDSAInfo> CreateAndSaveSecretKeyWithMnemonic(const KeySuite& s, const std::string& path,
                                                     int language, std::string_view mnemonic,
                                                     std::string_view password);
// Yields the decrypted JSON text; the EcPrivateKey variant below parses it.
Result<std::string> GetBinaryEcdsaPrivateKeyFromFile(const KeySuite& s, const std::string& path,
                                                     std::string_view password);
Result<math::EcPrivateKey> GetEcdsaPrivateKeyFromFile(const KeySuite& s, const std::string& path,
                                                      std::string_view password);
// Expects cipher bytes without the Base64 layer that the file form has.
Result<std::string> GetBinaryEcdsaPrivateKeyFromString(const KeySuite& s,
                                                       std::string_view cipher_text,
                                                       std::string_view password);
Result<math::EcPrivateKey> GetEcdsaPrivateKeyFromString(const KeySuite& s,
                                                        std::string_view cipher_text,
                                                        std::string_view password);

}  // namespace qchain::crypto::key::suite
