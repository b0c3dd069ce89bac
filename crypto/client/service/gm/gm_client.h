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

#include "crypto/client/service/suite/suite_client.h"

namespace qchain::crypto::service {

class GmCryptoClient : public SuiteCryptoClient {
 public:
  // The node's operations are SuiteCryptoClient's over the suite's functions: a new account
  // key (ExportNewAccount) is a fresh random SM2 key pair, and SignECDSA gives a DER SM2
  // signature with the digest taken as the signed value e as it stands.
  GmCryptoClient();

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
