// The one interface through which the node signs, verifies, derives addresses and reads keys.
// Clients hold no state: any number of instances of one kind behave alike and may be shared
// between threads. Obtain one from the kind registry (lib/crypto/client/registry.h).
//
// Verification calls give Result<bool>: an error for bad input, false for a well-formed
// signature that does not verify.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/account/account.h"
#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::base {

using PrivateKey = math::EcPrivateKey;
using PublicKey = math::EcPublicKey;
using account::AddressCheck;
using account::ECDSAAccount;
using account::ECDSAAccountToCloud;
using account::ECDSAInfo;

class CryptoClient {
 public:
  virtual ~CryptoClient() = default;

  virtual AddressCheck CheckAddressFormat(std::string_view address) = 0;
  // language: 1 simplified Chinese, 2 English; strength 1, 2, 3: 12, 18, 24 words.
  virtual Result<ECDSAAccount> CreateNewAccountWithMnemonic(int language, uint8_t strength) = 0;
  virtual Result<std::string> DecryptByEcdsaKey(const PrivateKey& key,
                                                std::string_view cipher_text) = 0;
  virtual Result<ECDSAAccountToCloud> EncryptAccount(const ECDSAAccount& account,
                                                     std::string_view password) = 0;
  virtual Result<std::string> EncryptByEcdsaKey(const PublicKey& key, std::string_view message) = 0;
  virtual Status ExportNewAccount(const std::string& path) = 0;
  virtual Status ExportNewAccountWithMnemonic(const std::string& path, int language,
                                              uint8_t strength) = 0;
  virtual Result<std::string> GenerateEntropy(int bits) = 0;
  virtual Result<PrivateKey> GenerateKeyBySeed(std::string_view seed) = 0;
  virtual Result<std::string> GenerateMnemonic(std::string_view entropy, int language) = 0;
  // The "MultiSig" envelope of S and R.
  virtual Result<std::string> GenerateMultiSignSignature(std::string_view s,
                                                         std::string_view r) = 0;
  virtual Result<std::string> GenerateSeedWithErrorChecking(std::string_view mnemonic,
                                                            std::string_view password,
                                                            size_t key_len, int language) = 0;
  virtual Result<std::string> GetAddressFromPublicKey(const PublicKey& key) = 0;
  // The private key JSON of the password-protected "private.key" in directory `path`.
  virtual Result<std::string> GetBinaryEcdsaPrivateKeyFromFile(const std::string& path,
                                                               std::string_view password) = 0;
  virtual Result<PrivateKey> GetEcdsaPrivateKeyFromFile(const std::string& file_name) = 0;
  virtual Result<PrivateKey> GetEcdsaPrivateKeyFromFileByPassword(const std::string& path,
                                                                  std::string_view password) = 0;
  virtual Result<PrivateKey> GetEcdsaPrivateKeyFromJsonStr(std::string_view json) = 0;
  virtual Result<std::string> GetEcdsaPrivateKeyJsonFormatStr(const PrivateKey& key) = 0;
  virtual Result<PublicKey> GetEcdsaPublicKeyFromFile(const std::string& file_name) = 0;
  virtual Result<PublicKey> GetEcdsaPublicKeyFromJsonStr(std::string_view json) = 0;
  virtual Result<std::string> GetEcdsaPublicKeyJsonFormatStr(const PrivateKey& key) = 0;
  // Multi-signature steps. Each signer draws its own nonce k (GetRandom32Bytes), keeps it, and
  // shares only Ri = GetRiUsingRandomBytes(key, k).
  virtual Result<std::string> GetRUsingAllRi(const PublicKey& key,
                                             const std::vector<std::string>& ri) = 0;
  virtual Result<std::string> GetRandom32Bytes() = 0;
  virtual Result<std::string> GetRiUsingRandomBytes(const PublicKey& key, std::string_view k) = 0;
  virtual Result<std::string> GetSUsingAllSi(const std::vector<std::string>& si) = 0;
  // The shared key C of the listed keys (with key-aggregation coefficients).
  virtual Result<std::string> GetSharedPublicKeyForPublicKeys(
      const std::vector<PublicKey>& keys) = 0;
  // The partial signature of `key`, which must be one of `keys`, the keys C was made from.
  virtual Result<std::string> GetSiUsingKCRM(const PrivateKey& key, std::string_view k,
                                             std::string_view c, std::string_view r,
                                             std::string_view message,
                                             const std::vector<PublicKey>& keys) = 0;
  virtual Result<std::string> MultiSign(const std::vector<PrivateKey>& keys,
                                        std::string_view message) = 0;
  virtual Result<ECDSAAccount> RetrieveAccountByMnemonic(std::string_view mnemonic,
                                                         int language) = 0;
  virtual Result<ECDSAInfo> RetrieveAccountByMnemonicAndSavePrivKey(const std::string& path,
                                                                    int language,
                                                                    std::string_view mnemonic,
                                                                    std::string_view password) = 0;
  // DER signature over a digest.
  virtual Result<std::string> SignECDSA(const PrivateKey& key, std::string_view digest) = 0;
  virtual AddressCheck VerifyAddressUsingPublicKey(std::string_view address,
                                                   const PublicKey& key) = 0;
  virtual Result<bool> VerifyECDSA(const PublicKey& key, std::string_view signature,
                                   std::string_view digest) = 0;
  // `signature` is the {"S","R"} record.
  virtual Result<bool> VerifyMultiSig(const std::vector<PublicKey>& keys,
                                      std::string_view signature, std::string_view message) = 0;
  // An envelope or a plain DER signature. True only when it proves every listed key: more than
  // one key needs "MultiSig"; a ring signature proves none.
  virtual Result<bool> VerifyQovarSignature(const std::vector<PublicKey>& keys,
                                            std::string_view signature,
                                            std::string_view message) = 0;
  // The addresses a valid envelope proves (empty when it proves none), for signer checks.
  virtual Result<std::vector<std::string>> GetAddressesProvenByQovarSignature(
      const std::vector<PublicKey>& keys, std::string_view signature, std::string_view message) = 0;
};

}  // namespace qchain::crypto::base
