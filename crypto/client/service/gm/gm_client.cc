#include "crypto/client/service/gm/gm_client.h"

#include "crypto/client/service/qchain/qchain_client.h"
#include "crypto/core/common/errors.h"
#include "crypto/gm/aes/aes.h"
#include "crypto/gm/ecies/ecies.h"
#include "crypto/gm/gmsm/sm2/sm2.h"
#include "crypto/gm/hash/hash.h"
#include "crypto/gm/hdwallet/rand/mnemonic.h"
#include "crypto/gm/sign/keys.h"
#include "crypto/gm/sign/sign.h"

namespace qchain::crypto::service {
namespace {

namespace gmsuite = ::qchain::gm;

Status NotSupported(const char* op) { return Status::Error(kErrNotSupported, op); }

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

AddressCheck GmCryptoClient::CheckAddressFormat(std::string_view) { return {}; }
Result<ECDSAAccount> GmCryptoClient::CreateNewAccountWithMnemonic(int, uint8_t) {
  return NotSupported("CreateNewAccountWithMnemonic");
}
Result<std::string> GmCryptoClient::DecryptByEcdsaKey(const PrivateKey& key,
                                                      std::string_view cipher_text) {
  return gmsuite::ecies::Decrypt(key, cipher_text);
}
Result<ECDSAAccountToCloud> GmCryptoClient::EncryptAccount(const ECDSAAccount&, std::string_view) {
  return NotSupported("EncryptAccount");
}
Result<std::string> GmCryptoClient::EncryptByEcdsaKey(const PublicKey& key,
                                                      std::string_view message) {
  return gmsuite::ecies::Encrypt(key, message);
}
Status GmCryptoClient::ExportNewAccount(const std::string&) {
  QC_ASSIGN_OR_RETURN(PrivateKey k, NewSm2Key());
  (void)k;
  return NotSupported("ExportNewAccount");
}
Status GmCryptoClient::ExportNewAccountWithMnemonic(const std::string&, int, uint8_t) {
  return NotSupported("ExportNewAccountWithMnemonic");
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
Result<std::string> GmCryptoClient::GenerateMultiSignSignature(std::string_view, std::string_view) {
  return NotSupported("GenerateMultiSignSignature");
}
Result<std::string> GmCryptoClient::GenerateSeedWithErrorChecking(std::string_view mnemonic,
                                                                  std::string_view password,
                                                                  size_t key_len, int language) {
  return gmsuite::rand::GenerateSeedWithErrorChecking(mnemonic, password, key_len, language);
}
Result<std::string> GmCryptoClient::GetAddressFromPublicKey(const PublicKey&) {
  return NotSupported("GetAddressFromPublicKey");
}
Result<std::string> GmCryptoClient::GetBinaryEcdsaPrivateKeyFromFile(const std::string&,
                                                                     std::string_view) {
  return NotSupported("GetBinaryEcdsaPrivateKeyFromFile");
}
Result<PrivateKey> GmCryptoClient::GetEcdsaPrivateKeyFromFile(const std::string&) {
  return NotSupported("GetEcdsaPrivateKeyFromFile");
}
Result<PrivateKey> GmCryptoClient::GetEcdsaPrivateKeyFromFileByPassword(const std::string&,
                                                                        std::string_view) {
  return NotSupported("GetEcdsaPrivateKeyFromFileByPassword");
}
Result<PrivateKey> GmCryptoClient::GetEcdsaPrivateKeyFromJsonStr(std::string_view) {
  return NotSupported("GetEcdsaPrivateKeyFromJsonStr");
}
Result<std::string> GmCryptoClient::GetEcdsaPrivateKeyJsonFormatStr(const PrivateKey&) {
  return NotSupported("GetEcdsaPrivateKeyJsonFormatStr");
}
Result<PublicKey> GmCryptoClient::GetEcdsaPublicKeyFromFile(const std::string&) {
  return NotSupported("GetEcdsaPublicKeyFromFile");
}
Result<PublicKey> GmCryptoClient::GetEcdsaPublicKeyFromJsonStr(std::string_view) {
  return NotSupported("GetEcdsaPublicKeyFromJsonStr");
}
Result<std::string> GmCryptoClient::GetEcdsaPublicKeyJsonFormatStr(const PrivateKey&) {
  return NotSupported("GetEcdsaPublicKeyJsonFormatStr");
}
Result<std::string> GmCryptoClient::GetRUsingAllRi(const PublicKey&,
                                                   const std::vector<std::string>&) {
  return NotSupported("GetRUsingAllRi");
}
Result<std::string> GmCryptoClient::GetRandom32Bytes() {
  return gmsuite::rand::GenerateSeedWithStrengthAndKeyLen(2, 32);
}
Result<std::string> GmCryptoClient::GetRiUsingRandomBytes(const PublicKey&, std::string_view) {
  return NotSupported("GetRiUsingRandomBytes");
}
Result<std::string> GmCryptoClient::GetSUsingAllSi(const std::vector<std::string>&) {
  return NotSupported("GetSUsingAllSi");
}
Result<std::string> GmCryptoClient::GetSharedPublicKeyForPublicKeys(const std::vector<PublicKey>&) {
  return NotSupported("GetSharedPublicKeyForPublicKeys");
}
Result<std::string> GmCryptoClient::GetSiUsingKCRM(const PrivateKey&, std::string_view,
                                                   std::string_view, std::string_view,
                                                   std::string_view,
                                                   const std::vector<PublicKey>&) {
  return NotSupported("GetSiUsingKCRM");
}
Result<std::string> GmCryptoClient::MultiSign(const std::vector<PrivateKey>&, std::string_view) {
  return NotSupported("MultiSign");
}
Result<ECDSAAccount> GmCryptoClient::RetrieveAccountByMnemonic(std::string_view, int) {
  return NotSupported("RetrieveAccountByMnemonic");
}
Result<ECDSAInfo> GmCryptoClient::RetrieveAccountByMnemonicAndSavePrivKey(const std::string&, int,
                                                                          std::string_view,
                                                                          std::string_view) {
  return NotSupported("RetrieveAccountByMnemonicAndSavePrivKey");
}
Result<std::string> GmCryptoClient::SignECDSA(const PrivateKey& key, std::string_view digest) {
  return gmsuite::sign::SignECDSA(key, digest);
}
AddressCheck GmCryptoClient::VerifyAddressUsingPublicKey(std::string_view, const PublicKey&) {
  return {};
}
Result<bool> GmCryptoClient::VerifyECDSA(const PublicKey& key, std::string_view signature,
                                         std::string_view digest) {
  return gmsuite::sign::VerifyECDSA(key, signature, digest);
}
Result<bool> GmCryptoClient::VerifyMultiSig(const std::vector<PublicKey>&, std::string_view,
                                            std::string_view) {
  return NotSupported("VerifyMultiSig");
}
Result<bool> GmCryptoClient::VerifyQovarSignature(const std::vector<PublicKey>&, std::string_view,
                                                  std::string_view) {
  return NotSupported("VerifyQovarSignature");
}
Result<std::vector<std::string>> GmCryptoClient::GetAddressesProvenByQovarSignature(
    const std::vector<PublicKey>&, std::string_view, std::string_view) {
  return NotSupported("GetAddressesProvenByQovarSignature");
}

Result<std::string> GmCryptoClient::ConvertPrvKeyToPubKey(std::string_view) {
  return NotSupported("ConvertPrvKeyToPubKey");
}
Result<ECDSAInfo> GmCryptoClient::CreateNewAccountAndSaveSecretKey(const std::string&, int, uint8_t,
                                                                   std::string_view) {
  return NotSupported("CreateNewAccountAndSaveSecretKey");
}
Result<std::string> GmCryptoClient::DecryptByAESKey(std::string_view cipher_text,
                                                    std::string_view key) {
  return gmsuite::aes::Decrypt(cipher_text, key);
}
Result<std::string> GmCryptoClient::DecryptByHdKey(std::string_view, std::string_view,
                                                   std::string_view) {
  return NotSupported("DecryptByHdKey");
}
Result<std::string> GmCryptoClient::DecryptHardenByAESKey(std::string_view, std::string_view) {
  return NotSupported("DecryptHardenByAESKey");
}
Result<std::string> GmCryptoClient::EncryptByAESKey(std::string_view text, std::string_view key) {
  return gmsuite::aes::Encrypt(text, key);
}
Result<std::string> GmCryptoClient::EncryptByHdKey(std::string_view, std::string_view) {
  return NotSupported("EncryptByHdKey");
}
Result<std::string> GmCryptoClient::EncryptHardenByAESKey(std::string_view, std::string_view) {
  return NotSupported("EncryptHardenByAESKey");
}
Result<std::string> GmCryptoClient::GenerateChildKey(std::string_view, uint32_t) {
  return NotSupported("GenerateChildKey");
}
Result<std::string> GmCryptoClient::GenerateMasterKeyByMnemonic(std::string_view, int) {
  return NotSupported("GenerateMasterKeyByMnemonic");
}
Result<std::string> GmCryptoClient::GetAddressFromPublicKeys(const std::vector<PublicKey>&) {
  return NotSupported("GetAddressFromPublicKeys");
}
Result<std::string> GmCryptoClient::GetEcdsaPrivateKeyBytesFromEncryptedStringByPassword(
    std::string_view, std::string_view) {
  return NotSupported("GetEcdsaPrivateKeyBytesFromEncryptedStringByPassword");
}
Result<PrivateKey> GmCryptoClient::GetEcdsaPrivateKeyFromEncryptedStringByPassword(
    std::string_view, std::string_view) {
  return NotSupported("GetEcdsaPrivateKeyFromEncryptedStringByPassword");
}
Result<std::string> GmCryptoClient::RetrievePrivateKeyByShares(const std::vector<std::string>&) {
  return NotSupported("RetrievePrivateKeyByShares");
}
Status GmCryptoClient::SaveEncryptedAccountToFile(const ECDSAAccountToCloud&, const std::string&) {
  return NotSupported("SaveEncryptedAccountToFile");
}
Result<std::string> GmCryptoClient::SecretRetrieve(const std::map<int, std::string>&) {
  return NotSupported("SecretRetrieve");
}
Result<std::map<int, std::string>> GmCryptoClient::SecretSplit(int, int, std::string_view) {
  return NotSupported("SecretSplit");
}
Result<std::string> GmCryptoClient::SignSchnorr(const PrivateKey&, std::string_view) {
  return NotSupported("SignSchnorr");
}
Result<std::string> GmCryptoClient::SignSchnorrRing(const std::vector<PublicKey>&,
                                                    const PrivateKey&, std::string_view) {
  return NotSupported("SignSchnorrRing");
}
Result<std::string> GmCryptoClient::SignV2ECDSA(const PrivateKey& key, std::string_view digest) {
  return gmsuite::sign::SignV2ECDSA(key, digest);
}
Result<std::vector<std::string>> GmCryptoClient::SplitPrivateKey(std::string_view, int, int) {
  return NotSupported("SplitPrivateKey");
}
AddressCheck GmCryptoClient::VerifyAddressUsingPublicKeys(std::string_view,
                                                          const std::vector<PublicKey>&) {
  return {};
}
Result<bool> GmCryptoClient::VerifySchnorr(const PublicKey&, std::string_view, std::string_view) {
  return NotSupported("VerifySchnorr");
}
Result<bool> GmCryptoClient::VerifySchnorrRing(const std::vector<PublicKey>&, std::string_view,
                                               std::string_view) {
  return NotSupported("VerifySchnorrRing");
}
Result<bool> GmCryptoClient::VerifyV2ECDSA(const PublicKey& key, std::string_view content,
                                           std::string_view digest) {
  return gmsuite::sign::VerifyV2ECDSA(key, content, digest);
}

PrivateKey GmCryptoClient::ChangePrivCurveToS256k1(const PrivateKey& key) {
  return QchainCryptoClient().ChangePrivCurveToS256k1(key);
}
Result<std::string> GmCryptoClient::GetEcdsaPublicKeyJsonFormatStrFromPublicKey(const PublicKey&) {
  return NotSupported("GetEcdsaPublicKeyJsonFormatStrFromPublicKey");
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
