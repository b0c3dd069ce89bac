#include "crypto/client/service/gm/gm_client.h"

#include "crypto/client/service/qchain/qchain_client.h"
#include "crypto/gm/account/account.h"
#include "crypto/gm/aes/aes.h"
#include "crypto/gm/ecies/ecies.h"
#include "crypto/gm/gmsm/sm2/sm2.h"
#include "crypto/gm/hash/hash.h"
#include "crypto/gm/hdwallet/api/api.h"
#include "crypto/gm/hdwallet/key/key.h"
#include "crypto/gm/hdwallet/rand/mnemonic.h"
#include "crypto/gm/multisign/multisign.h"
#include "crypto/gm/schnorr_ring_sign/schnorr_ring_sign.h"
#include "crypto/gm/schnorr_sign/schnorr_sign.h"
#include "crypto/gm/secret_share/complex_secret_share.h"
#include "crypto/gm/secret_share/private_key_share.h"
#include "crypto/gm/sign/keys.h"
#include "crypto/gm/sign/sign.h"
#include "crypto/gm/signature/signature.h"

namespace qchain::crypto::service {
namespace {

namespace gmsuite = ::qchain::gm;

constexpr uint8_t kGm = gmsuite::account::kCryptographyGm;

// A fresh key drawn from the system's random source, as a key record on the SM2 curve.
Result<PrivateKey> NewSm2Key() {
  QC_ASSIGN_OR_RETURN(gmsuite::sm2::PrivateKey k, gmsuite::sm2::GenerateKey());
  PrivateKey key;
  key.pub.curve = gmsuite::sm2::kCurveName;
  key.pub.x = gmsuite::keys::FromSm2Int(k.Public.X);
  key.pub.y = gmsuite::keys::FromSm2Int(k.Public.Y);
  key.d = gmsuite::keys::FromSm2Int(k.D);
  return key;
}

}  // namespace

AddressCheck GmCryptoClient::CheckAddressFormat(std::string_view address) {
  return gmsuite::account::CheckAddressFormat(address);
}
Result<ECDSAAccount> GmCryptoClient::CreateNewAccountWithMnemonic(int language, uint8_t strength) {
  return gmsuite::account::CreateNewAccountWithMnemonic(language, strength, kGm);
}
Result<std::string> GmCryptoClient::DecryptByEcdsaKey(const PrivateKey& key,
                                                      std::string_view cipher_text) {
  return gmsuite::ecies::Decrypt(key, cipher_text);
}
Result<ECDSAAccountToCloud> GmCryptoClient::EncryptAccount(const ECDSAAccount& acc,
                                                           std::string_view password) {
  return gmsuite::key::EncryptAccount(acc, password);
}
Result<std::string> GmCryptoClient::EncryptByEcdsaKey(const PublicKey& key,
                                                      std::string_view message) {
  return gmsuite::ecies::Encrypt(key, message);
}
Status GmCryptoClient::ExportNewAccount(const std::string& path) {
  QC_ASSIGN_OR_RETURN(PrivateKey k, NewSm2Key());
  return gmsuite::account::ExportNewAccount(path, k);
}
Status GmCryptoClient::ExportNewAccountWithMnemonic(const std::string& path, int language,
                                                    uint8_t strength) {
  return gmsuite::account::ExportNewAccountWithMnemonic(path, language, strength, kGm);
}
Result<std::string> GmCryptoClient::GenerateEntropy(int bits) {
  return gmsuite::rand::GenerateEntropy(bits);
}
Result<PrivateKey> GmCryptoClient::GenerateKeyBySeed(std::string_view seed) {
  return gmsuite::sign::GenerateKeyBySeed(seed);
}
Result<std::string> GmCryptoClient::GenerateMnemonic(std::string_view entropy, int language) {
  return gmsuite::rand::GenerateMnemonic(entropy, language);
}
Result<std::string> GmCryptoClient::GenerateMultiSignSignature(std::string_view s,
                                                               std::string_view r) {
  return gmsuite::multisign::GenerateMultiSignSignature(s, r);
}
Result<std::string> GmCryptoClient::GenerateSeedWithErrorChecking(std::string_view mnemonic,
                                                                  std::string_view password,
                                                                  size_t key_len, int language) {
  return gmsuite::rand::GenerateSeedWithErrorChecking(mnemonic, password, key_len, language);
}
Result<std::string> GmCryptoClient::GetAddressFromPublicKey(const PublicKey& key) {
  return gmsuite::account::GetAddressFromPublicKey(key);
}
Result<std::string> GmCryptoClient::GetBinaryEcdsaPrivateKeyFromFile(const std::string& path,
                                                                     std::string_view password) {
  return gmsuite::key::GetBinaryEcdsaPrivateKeyFromFile(path, password);
}
Result<PrivateKey> GmCryptoClient::GetEcdsaPrivateKeyFromFile(const std::string& file_name) {
  return gmsuite::account::GetEcdsaPrivateKeyFromFile(file_name);
}
Result<PrivateKey> GmCryptoClient::GetEcdsaPrivateKeyFromFileByPassword(const std::string& path,
                                                                        std::string_view password) {
  return gmsuite::key::GetEcdsaPrivateKeyFromFile(path, password);
}
Result<PrivateKey> GmCryptoClient::GetEcdsaPrivateKeyFromJsonStr(std::string_view json) {
  return gmsuite::account::GetEcdsaPrivateKeyFromJson(json);
}
Result<std::string> GmCryptoClient::GetEcdsaPrivateKeyJsonFormatStr(const PrivateKey& key) {
  return gmsuite::account::GetEcdsaPrivateKeyJsonFormat(key);
}
Result<PublicKey> GmCryptoClient::GetEcdsaPublicKeyFromFile(const std::string& file_name) {
  return gmsuite::account::GetEcdsaPublicKeyFromFile(file_name);
}
Result<PublicKey> GmCryptoClient::GetEcdsaPublicKeyFromJsonStr(std::string_view json) {
  return gmsuite::account::GetEcdsaPublicKeyFromJson(json);
}
Result<std::string> GmCryptoClient::GetEcdsaPublicKeyJsonFormatStr(const PrivateKey& key) {
  return gmsuite::account::GetEcdsaPublicKeyJsonFormat(key);
}
Result<std::string> GmCryptoClient::GetRUsingAllRi(const PublicKey& key,
                                                   const std::vector<std::string>& ri) {
  return gmsuite::multisign::GetRUsingAllRi(key, ri);
}
Result<std::string> GmCryptoClient::GetRandom32Bytes() {
  return gmsuite::rand::GenerateSeedWithStrengthAndKeyLen(2, 32);
}
Result<std::string> GmCryptoClient::GetRiUsingRandomBytes(const PublicKey& key,
                                                          std::string_view k) {
  return gmsuite::multisign::GetRiUsingRandomBytes(key, k);
}
Result<std::string> GmCryptoClient::GetSUsingAllSi(const std::vector<std::string>& si) {
  return gmsuite::multisign::GetSUsingAllSi(si);
}
Result<std::string> GmCryptoClient::GetSharedPublicKeyForPublicKeys(
    const std::vector<PublicKey>& keys) {
  return gmsuite::multisign::GetSharedPublicKeyForPublicKeys(keys);
}
Result<std::string> GmCryptoClient::GetSiUsingKCRM(const PrivateKey& key, std::string_view k,
                                                   std::string_view c, std::string_view r,
                                                   std::string_view message,
                                                   const std::vector<PublicKey>& keys) {
  return gmsuite::multisign::GetSiUsingKCRM(key, k, c, r, message, keys);
}
Result<std::string> GmCryptoClient::MultiSign(const std::vector<PrivateKey>& keys,
                                              std::string_view message) {
  return gmsuite::multisign::MultiSign(keys, message);
}
Result<ECDSAAccount> GmCryptoClient::RetrieveAccountByMnemonic(std::string_view mnemonic,
                                                               int language) {
  return gmsuite::account::GenerateAccountByMnemonic(mnemonic, language);
}
Result<ECDSAInfo> GmCryptoClient::RetrieveAccountByMnemonicAndSavePrivKey(
    const std::string& path, int language, std::string_view mnemonic, std::string_view password) {
  return gmsuite::key::CreateAndSaveSecretKeyWithMnemonic(path, language, mnemonic, password);
}
Result<std::string> GmCryptoClient::SignECDSA(const PrivateKey& key, std::string_view digest) {
  return gmsuite::sign::SignECDSA(key, digest);
}
AddressCheck GmCryptoClient::VerifyAddressUsingPublicKey(std::string_view address,
                                                         const PublicKey& key) {
  return gmsuite::account::VerifyAddressUsingPublicKey(address, key);
}
Result<bool> GmCryptoClient::VerifyECDSA(const PublicKey& key, std::string_view signature,
                                         std::string_view digest) {
  return gmsuite::sign::VerifyECDSA(key, signature, digest);
}
Result<bool> GmCryptoClient::VerifyMultiSig(const std::vector<PublicKey>& keys,
                                            std::string_view signature, std::string_view message) {
  return gmsuite::multisign::VerifyMultiSig(keys, signature, message);
}
Result<bool> GmCryptoClient::VerifyQovarSignature(const std::vector<PublicKey>& keys,
                                                  std::string_view signature,
                                                  std::string_view message) {
  return gmsuite::signature::QovarSigVerify(keys, signature, message);
}
Result<std::vector<std::string>> GmCryptoClient::GetAddressesProvenByQovarSignature(
    const std::vector<PublicKey>& keys, std::string_view signature, std::string_view message) {
  return gmsuite::signature::QovarSigProvenAddresses(keys, signature, message);
}

Result<std::string> GmCryptoClient::ConvertPrvKeyToPubKey(std::string_view private_key) {
  return gmsuite::hdapi::ConvertPrvKeyToPubKey(private_key);
}
Result<ECDSAInfo> GmCryptoClient::CreateNewAccountAndSaveSecretKey(const std::string& path, int,
                                                                   uint8_t,
                                                                   std::string_view password) {
  return gmsuite::key::CreateAndSaveSecretKey(path, gmsuite::rand::kSimplifiedChinese, 3, password,
                                              kGm);
}
Result<std::string> GmCryptoClient::DecryptByAESKey(std::string_view cipher_text,
                                                    std::string_view key) {
  return gmsuite::aes::Decrypt(cipher_text, key);
}
Result<std::string> GmCryptoClient::DecryptByHdKey(std::string_view public_key,
                                                   std::string_view ancestor,
                                                   std::string_view cipher_text) {
  return gmsuite::hdapi::Decrypt(public_key, ancestor, cipher_text);
}
Result<std::string> GmCryptoClient::DecryptHardenByAESKey(std::string_view cipher_text,
                                                          std::string_view key) {
  return gmsuite::key::DecryptByKey(cipher_text, key);
}
Result<std::string> GmCryptoClient::EncryptByAESKey(std::string_view text, std::string_view key) {
  return gmsuite::aes::Encrypt(text, key);
}
Result<std::string> GmCryptoClient::EncryptByHdKey(std::string_view public_key,
                                                   std::string_view message) {
  return gmsuite::hdapi::Encrypt(public_key, message);
}
Result<std::string> GmCryptoClient::EncryptHardenByAESKey(std::string_view text,
                                                          std::string_view key) {
  return gmsuite::key::EncryptByKey(text, key);
}
Result<std::string> GmCryptoClient::GenerateChildKey(std::string_view parent, uint32_t index) {
  return gmsuite::hdapi::GenerateChildKey(parent, index);
}
Result<std::string> GmCryptoClient::GenerateMasterKeyByMnemonic(std::string_view mnemonic,
                                                                int language) {
  return gmsuite::hdapi::GenerateMasterKeyByMnemonic(mnemonic, language);
}
Result<std::string> GmCryptoClient::GetAddressFromPublicKeys(const std::vector<PublicKey>& keys) {
  return gmsuite::account::GetAddressFromPublicKeys(keys);
}
Result<std::string> GmCryptoClient::GetEcdsaPrivateKeyBytesFromEncryptedStringByPassword(
    std::string_view cipher_text, std::string_view password) {
  return gmsuite::key::GetBinaryEcdsaPrivateKeyFromString(cipher_text, password);
}
Result<PrivateKey> GmCryptoClient::GetEcdsaPrivateKeyFromEncryptedStringByPassword(
    std::string_view cipher_text, std::string_view password) {
  return gmsuite::key::GetEcdsaPrivateKeyFromString(cipher_text, password);
}
Result<std::string> GmCryptoClient::RetrievePrivateKeyByShares(
    const std::vector<std::string>& shares) {
  return gmsuite::secret_share::RetrievePrivateKeyByShares(shares);
}
Status GmCryptoClient::SaveEncryptedAccountToFile(const ECDSAAccountToCloud& acc,
                                                  const std::string& path) {
  return gmsuite::key::SaveAccountFile(acc, path);
}
Result<std::string> GmCryptoClient::SecretRetrieve(const std::map<int, std::string>& shares) {
  gmsuite::secret_share::Shares values;
  for (const auto& [x, v] : shares) values.emplace(x, math::BigInt::FromBytes(v));
  return gmsuite::secret_share::ComplexSecretRetrieve(values);
}
Result<std::map<int, std::string>> GmCryptoClient::SecretSplit(int total, int minimum,
                                                               std::string_view secret) {
  QC_ASSIGN_OR_RETURN(gmsuite::secret_share::Shares shares,
                      gmsuite::secret_share::ComplexSecretSplit(total, minimum, secret));
  std::map<int, std::string> out;
  for (const auto& [x, v] : shares) out.emplace(static_cast<int>(x), v.ToBytes());
  return out;
}
Result<std::string> GmCryptoClient::SignSchnorr(const PrivateKey& key, std::string_view message) {
  return gmsuite::schnorr_sign::Sign(&key, message);
}
Result<std::string> GmCryptoClient::SignSchnorrRing(const std::vector<PublicKey>& keys,
                                                    const PrivateKey& key,
                                                    std::string_view message) {
  return gmsuite::schnorr_ring_sign::Sign(keys, &key, message);
}
Result<std::string> GmCryptoClient::SignV2ECDSA(const PrivateKey& key, std::string_view digest) {
  return gmsuite::sign::SignV2ECDSA(key, digest);
}
Result<std::vector<std::string>> GmCryptoClient::SplitPrivateKey(std::string_view private_key_json,
                                                                 int total, int minimum) {
  return gmsuite::secret_share::SplitPrivateKey(private_key_json, total, minimum);
}
AddressCheck GmCryptoClient::VerifyAddressUsingPublicKeys(std::string_view address,
                                                          const std::vector<PublicKey>& keys) {
  return gmsuite::account::VerifyAddressUsingPublicKeys(address, keys);
}
Result<bool> GmCryptoClient::VerifySchnorr(const PublicKey& key, std::string_view signature,
                                           std::string_view message) {
  return gmsuite::schnorr_sign::Verify(key, signature, message);
}
Result<bool> GmCryptoClient::VerifySchnorrRing(const std::vector<PublicKey>& keys,
                                               std::string_view signature,
                                               std::string_view message) {
  return gmsuite::schnorr_ring_sign::Verify(keys, signature, message);
}
Result<bool> GmCryptoClient::VerifyV2ECDSA(const PublicKey& key, std::string_view content,
                                           std::string_view digest) {
  return gmsuite::sign::VerifyV2ECDSA(key, content, digest);
}

PrivateKey GmCryptoClient::ChangePrivCurveToS256k1(const PrivateKey& key) {
  return QchainCryptoClient().ChangePrivCurveToS256k1(key);
}
Result<std::string> GmCryptoClient::GetEcdsaPublicKeyJsonFormatStrFromPublicKey(
    const PublicKey& key) {
  return gmsuite::account::GetEcdsaPublicKeyJsonFormatFromPublicKey(key);
}
std::string GmCryptoClient::HashUsingHmac512(std::string_view data, std::string_view key) {
  return gmsuite::hash::HashUsingHmac512(data, key);
}
std::string GmCryptoClient::HashUsingRipemd160(std::string_view data) {
  return gmsuite::hash::HashUsingRipemd160(data);
}
std::string GmCryptoClient::HashUsingSM3(std::string_view data) {
  return gmsuite::hash::HashUsingSM3(data);
}

}  // namespace qchain::crypto::service
