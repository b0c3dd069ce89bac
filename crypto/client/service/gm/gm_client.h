// The national suite's client: SM2 keys and signatures, SM3 digests and SM3/RIPEMD-160
// addresses, SM2 public-key encryption, password keys, mnemonics, multi-signature, Schnorr and
// ring signatures, HD keys and secret sharing. Every operation forwards to one function of the
// suite under crypto/gm and adds no check, message or log of its own.
//
// The suite has no threshold, BLS or zero-knowledge operations, and hashes with SM3 where the
// default suite uses SHA-256. Stateless: any number of threads may share one client.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/client/base/crypto_client.h"

namespace qchain::crypto::service {

class GmCryptoClient : public base::CryptoClient {
 public:
  using AddressCheck = base::AddressCheck;
  using ECDSAAccount = base::ECDSAAccount;
  using ECDSAAccountToCloud = base::ECDSAAccountToCloud;
  using ECDSAInfo = base::ECDSAInfo;
  using PrivateKey = base::PrivateKey;
  using PublicKey = base::PublicKey;

  // --- The node's interface ---
  AddressCheck CheckAddressFormat(std::string_view address) override;
  Result<ECDSAAccount> CreateNewAccountWithMnemonic(int language, uint8_t strength) override;
  Result<std::string> DecryptByEcdsaKey(const PrivateKey& key,
                                        std::string_view cipher_text) override;
  Result<ECDSAAccountToCloud> EncryptAccount(const ECDSAAccount& account,
                                             std::string_view password) override;
  Result<std::string> EncryptByEcdsaKey(const PublicKey& key, std::string_view message) override;
  // A fresh random SM2 key pair written into the key directory `path`.
  Status ExportNewAccount(const std::string& path) override;
  Status ExportNewAccountWithMnemonic(const std::string& path, int language,
                                      uint8_t strength) override;
  Result<std::string> GenerateEntropy(int bits) override;
  Result<PrivateKey> GenerateKeyBySeed(std::string_view seed) override;
  Result<std::string> GenerateMnemonic(std::string_view entropy, int language) override;
  Result<std::string> GenerateMultiSignSignature(std::string_view s, std::string_view r) override;
  Result<std::string> GenerateSeedWithErrorChecking(std::string_view mnemonic,
                                                    std::string_view password, size_t key_len,
                                                    int language) override;
  Result<std::string> GetAddressFromPublicKey(const PublicKey& key) override;
  Result<std::string> GetBinaryEcdsaPrivateKeyFromFile(const std::string& path,
                                                       std::string_view password) override;
  Result<PrivateKey> GetEcdsaPrivateKeyFromFile(const std::string& file_name) override;
  Result<PrivateKey> GetEcdsaPrivateKeyFromFileByPassword(const std::string& path,
                                                          std::string_view password) override;
  Result<PrivateKey> GetEcdsaPrivateKeyFromJsonStr(std::string_view json) override;
  Result<std::string> GetEcdsaPrivateKeyJsonFormatStr(const PrivateKey& key) override;
  Result<PublicKey> GetEcdsaPublicKeyFromFile(const std::string& file_name) override;
  Result<PublicKey> GetEcdsaPublicKeyFromJsonStr(std::string_view json) override;
  Result<std::string> GetEcdsaPublicKeyJsonFormatStr(const PrivateKey& key) override;
  Result<std::string> GetRUsingAllRi(const PublicKey& key,
                                     const std::vector<std::string>& ri) override;
  Result<std::string> GetRandom32Bytes() override;
  Result<std::string> GetRiUsingRandomBytes(const PublicKey& key, std::string_view k) override;
  Result<std::string> GetSUsingAllSi(const std::vector<std::string>& si) override;
  Result<std::string> GetSharedPublicKeyForPublicKeys(const std::vector<PublicKey>& keys) override;
  Result<std::string> GetSiUsingKCRM(const PrivateKey& key, std::string_view k, std::string_view c,
                                     std::string_view r, std::string_view message,
                                     const std::vector<PublicKey>& keys) override;
  Result<std::string> MultiSign(const std::vector<PrivateKey>& keys,
                                std::string_view message) override;
  Result<ECDSAAccount> RetrieveAccountByMnemonic(std::string_view mnemonic, int language) override;
  Result<ECDSAInfo> RetrieveAccountByMnemonicAndSavePrivKey(const std::string& path, int language,
                                                            std::string_view mnemonic,
                                                            std::string_view password) override;
  // DER SM2 signature; the digest is the signed value e as it stands.
  Result<std::string> SignECDSA(const PrivateKey& key, std::string_view digest) override;
  AddressCheck VerifyAddressUsingPublicKey(std::string_view address, const PublicKey& key) override;
  Result<bool> VerifyECDSA(const PublicKey& key, std::string_view signature,
                           std::string_view digest) override;
  Result<bool> VerifyMultiSig(const std::vector<PublicKey>& keys, std::string_view signature,
                              std::string_view message) override;
  Result<bool> VerifyQovarSignature(const std::vector<PublicKey>& keys, std::string_view signature,
                                    std::string_view message) override;
  Result<std::vector<std::string>> GetAddressesProvenByQovarSignature(
      const std::vector<PublicKey>& keys, std::string_view signature,
      std::string_view message) override;

  // --- The rest of the module's client interface ---
  Result<std::string> ConvertPrvKeyToPubKey(std::string_view private_key);
  // Always a simplified-Chinese mnemonic of strength 3: `language` and `strength` are not used.
  Result<ECDSAInfo> CreateNewAccountAndSaveSecretKey(const std::string& path, int language,
                                                     uint8_t strength, std::string_view password);
  Result<std::string> DecryptByAESKey(std::string_view cipher_text, std::string_view key);
  Result<std::string> DecryptByHdKey(std::string_view public_key, std::string_view ancestor,
                                     std::string_view cipher_text);
  Result<std::string> DecryptHardenByAESKey(std::string_view cipher_text, std::string_view key);
  // `key` of 16, 24 or 32 bytes.
  Result<std::string> EncryptByAESKey(std::string_view text, std::string_view key);
  Result<std::string> EncryptByHdKey(std::string_view public_key, std::string_view message);
  Result<std::string> EncryptHardenByAESKey(std::string_view text, std::string_view key);
  Result<std::string> GenerateChildKey(std::string_view parent, uint32_t index);
  Result<std::string> GenerateMasterKeyByMnemonic(std::string_view mnemonic, int language);
  Result<std::string> GetAddressFromPublicKeys(const std::vector<PublicKey>& keys);
  Result<std::string> GetEcdsaPrivateKeyBytesFromEncryptedStringByPassword(
      std::string_view cipher_text, std::string_view password);
  Result<PrivateKey> GetEcdsaPrivateKeyFromEncryptedStringByPassword(std::string_view cipher_text,
                                                                     std::string_view password);
  Result<std::string> RetrievePrivateKeyByShares(const std::vector<std::string>& shares);
  Status SaveEncryptedAccountToFile(const ECDSAAccountToCloud& account, const std::string& path);
  Result<std::string> SecretRetrieve(const std::map<int, std::string>& shares);
  Result<std::map<int, std::string>> SecretSplit(int total, int minimum, std::string_view secret);
  Result<std::string> SignSchnorr(const PrivateKey& key, std::string_view message);
  Result<std::string> SignSchnorrRing(const std::vector<PublicKey>& keys, const PrivateKey& key,
                                      std::string_view message);
  // The signature inside a JSON envelope of type "ECDSA".
  Result<std::string> SignV2ECDSA(const PrivateKey& key, std::string_view digest);
  Result<std::vector<std::string>> SplitPrivateKey(std::string_view private_key_json, int total,
                                                   int minimum);
  AddressCheck VerifyAddressUsingPublicKeys(std::string_view address,
                                            const std::vector<PublicKey>& keys);
  Result<bool> VerifySchnorr(const PublicKey& key, std::string_view signature,
                             std::string_view message);
  Result<bool> VerifySchnorrRing(const std::vector<PublicKey>& keys, std::string_view signature,
                                 std::string_view message);
  // `content` is the envelope's content record, not the envelope.
  Result<bool> VerifyV2ECDSA(const PublicKey& key, std::string_view content,
                             std::string_view digest);

  // --- Beyond the interface ---
  PrivateKey ChangePrivCurveToS256k1(const PrivateKey& key);
  Result<std::string> GetEcdsaPublicKeyJsonFormatStrFromPublicKey(const PublicKey& key);
  std::string HashUsingHmac512(std::string_view data, std::string_view key);
  std::string HashUsingRipemd160(std::string_view data);
  std::string HashUsingSM3(std::string_view data);
};

}  // namespace qchain::crypto::service
