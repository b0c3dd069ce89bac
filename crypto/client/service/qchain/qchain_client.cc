#include "crypto/client/service/qchain/qchain_client.h"

#include "crypto/core/account/account.h"
#include "crypto/core/aes/aes.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/ecies/ecies.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/hdwallet/api/api.h"
#include "crypto/core/hdwallet/key/key.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/core/multisign/multisign.h"
#include "crypto/core/schnorr_ring_sign/schnorr_ring_sign.h"
#include "crypto/core/schnorr_sign/schnorr_sign.h"
#include "crypto/core/secret_share/private_key_share.h"
#include "crypto/core/sign/sign.h"
#include "crypto/core/signature/signature.h"
#include "crypto/core/threshold/tss_sign.h"

namespace qchain::crypto::service {
namespace {

constexpr uint8_t kNist = account::kCryptographyNist;

Status NotSupported(const char* op) { return Status::Error(kErrNotSupported, op); }

}  // namespace

AddressCheck QchainCryptoClient::CheckAddressFormat(std::string_view address) {
  return account::CheckAddressFormat(address);
}
Result<ECDSAAccount> QchainCryptoClient::CreateNewAccountWithMnemonic(int language,
                                                                      uint8_t strength) {
  return account::CreateNewAccountWithMnemonic(language, strength, kNist);
}
Result<std::string> QchainCryptoClient::DecryptByEcdsaKey(const PrivateKey& key,
                                                          std::string_view cipher_text) {
  return ecies::Decrypt(key, cipher_text);
}
Result<ECDSAAccountToCloud> QchainCryptoClient::EncryptAccount(const ECDSAAccount& acc,
                                                               std::string_view password) {
  return key::EncryptAccount(acc, password);
}
Result<std::string> QchainCryptoClient::EncryptByEcdsaKey(const PublicKey& key,
                                                          std::string_view message) {
  return ecies::Encrypt(key, message);
}
Status QchainCryptoClient::ExportNewAccount(const std::string& path) {
  QC_ASSIGN_OR_RETURN(PrivateKey k, sign::GenerateKey(math::P256()));
  return account::ExportNewAccount(path, k);
}
Status QchainCryptoClient::ExportNewAccountWithMnemonic(const std::string& path, int language,
                                                        uint8_t strength) {
  return account::ExportNewAccountWithMnemonic(path, language, strength, kNist);
}
Result<std::string> QchainCryptoClient::GenerateEntropy(int bits) {
  return rand::GenerateEntropy(bits);
}
Result<PrivateKey> QchainCryptoClient::GenerateKeyBySeed(std::string_view seed) {
  return sign::GenerateKeyBySeed(math::P256(), seed);
}
Result<std::string> QchainCryptoClient::GenerateMnemonic(std::string_view entropy, int language) {
  return rand::GenerateMnemonic(entropy, language);
}
Result<std::string> QchainCryptoClient::GenerateMultiSignSignature(std::string_view s,
                                                                   std::string_view r) {
  return multisign::GenerateMultiSignSignature(s, r);
}
Result<std::string> QchainCryptoClient::GenerateSeedWithErrorChecking(std::string_view mnemonic,
                                                                      std::string_view password,
                                                                      size_t key_len,
                                                                      int language) {
  return rand::GenerateSeedWithErrorChecking(mnemonic, password, key_len, language);
}
Result<std::string> QchainCryptoClient::GetAddressFromPublicKey(const PublicKey& key) {
  return account::GetAddressFromPublicKey(key);
}
Result<std::string> QchainCryptoClient::GetBinaryEcdsaPrivateKeyFromFile(
    const std::string& path, std::string_view password) {
  return key::GetBinaryEcdsaPrivateKeyFromFile(path, password);
}
Result<PrivateKey> QchainCryptoClient::GetEcdsaPrivateKeyFromFile(const std::string& file_name) {
  return account::GetEcdsaPrivateKeyFromFile(file_name);
}
Result<PrivateKey> QchainCryptoClient::GetEcdsaPrivateKeyFromFileByPassword(
    const std::string& path, std::string_view password) {
  return key::GetEcdsaPrivateKeyFromFile(path, password);
}
Result<PrivateKey> QchainCryptoClient::GetEcdsaPrivateKeyFromJsonStr(std::string_view json) {
  return account::GetEcdsaPrivateKeyFromJson(json);
}
Result<std::string> QchainCryptoClient::GetEcdsaPrivateKeyJsonFormatStr(const PrivateKey& key) {
  return account::GetEcdsaPrivateKeyJsonFormat(key);
}
Result<PublicKey> QchainCryptoClient::GetEcdsaPublicKeyFromFile(const std::string& file_name) {
  return account::GetEcdsaPublicKeyFromFile(file_name);
}
Result<PublicKey> QchainCryptoClient::GetEcdsaPublicKeyFromJsonStr(std::string_view json) {
  return account::GetEcdsaPublicKeyFromJson(json);
}
Result<std::string> QchainCryptoClient::GetEcdsaPublicKeyJsonFormatStr(const PrivateKey& key) {
  return account::GetEcdsaPublicKeyJsonFormat(key);
}
Result<std::string> QchainCryptoClient::GetRUsingAllRi(const PublicKey& key,
                                                       const std::vector<std::string>& ri) {
  return multisign::GetRUsingAllRi(key, ri);
}
Result<std::string> QchainCryptoClient::GetRandom32Bytes() {
  return rand::GenerateSeedWithStrengthAndKeyLen(2, 32);
}
Result<std::string> QchainCryptoClient::GetRiUsingRandomBytes(const PublicKey& key,
                                                              std::string_view k) {
  return multisign::GetRiUsingRandomBytes(key, k);
}
Result<std::string> QchainCryptoClient::GetSUsingAllSi(const std::vector<std::string>& si) {
  return multisign::GetSUsingAllSi(si);
}
Result<std::string> QchainCryptoClient::GetSharedPublicKeyForPublicKeys(
    const std::vector<PublicKey>& keys) {
  return multisign::GetSharedPublicKeyForPublicKeys(keys);
}
Result<std::string> QchainCryptoClient::GetSiUsingKCRM(const PrivateKey& key, std::string_view k,
                                                       std::string_view c, std::string_view r,
                                                       std::string_view message,
                                                       const std::vector<PublicKey>& keys) {
  return multisign::GetSiUsingKCRM(key, k, c, r, message, keys);
}
Result<std::string> QchainCryptoClient::MultiSign(const std::vector<PrivateKey>& keys,
                                                  std::string_view message) {
  return multisign::MultiSign(keys, message);
}
Result<ECDSAAccount> QchainCryptoClient::RetrieveAccountByMnemonic(std::string_view mnemonic,
                                                                   int language) {
  return account::GenerateAccountByMnemonic(mnemonic, language);
}
Result<ECDSAInfo> QchainCryptoClient::RetrieveAccountByMnemonicAndSavePrivKey(
    const std::string& path, int language, std::string_view mnemonic, std::string_view password) {
  return key::CreateAndSaveSecretKeyWithMnemonic(path, language, mnemonic, password);
}
Result<std::string> QchainCryptoClient::SignECDSA(const PrivateKey& key, std::string_view digest) {
  return sign::SignECDSA(key, digest);
}
AddressCheck QchainCryptoClient::VerifyAddressUsingPublicKey(std::string_view address,
                                                             const PublicKey& key) {
  return account::VerifyAddressUsingPublicKey(address, key);
}
Result<bool> QchainCryptoClient::VerifyECDSA(const PublicKey& key, std::string_view signature,
                                             std::string_view digest) {
  return sign::VerifyECDSA(key, signature, digest);
}
Result<bool> QchainCryptoClient::VerifyMultiSig(const std::vector<PublicKey>& keys,
                                                std::string_view signature,
                                                std::string_view message) {
  return multisign::VerifyMultiSig(keys, signature, message);
}
Result<bool> QchainCryptoClient::VerifyQovarSignature(const std::vector<PublicKey>& keys,
                                                      std::string_view signature,
                                                      std::string_view message) {
  return signature::QovarSigVerify(keys, signature, message);
}
Result<std::vector<std::string>> QchainCryptoClient::GetAddressesProvenByQovarSignature(
    const std::vector<PublicKey>& keys, std::string_view signature, std::string_view message) {
  return signature::QovarSigProvenAddresses(keys, signature, message);
}

std::string QchainCryptoClient::HashUsingSha256(std::string_view data) {
  return hash::HashUsingSha256(data);
}
std::string QchainCryptoClient::HashUsingDoubleSha256(std::string_view data) {
  return hash::DoubleSha256(data);
}
std::string QchainCryptoClient::HashUsingRipemd160(std::string_view data) {
  return hash::HashUsingRipemd160(data);
}
std::string QchainCryptoClient::HashUsingHmac512(std::string_view data, std::string_view key) {
  return hash::HashUsingHmac512(data, key);
}
Result<std::string> QchainCryptoClient::HashUsingDefaultMiMC(std::string_view) {
  return NotSupported("HashUsingDefaultMiMC");
}
PrivateKey QchainCryptoClient::ChangePrivCurveToS256k1(const PrivateKey& key) {
  PrivateKey out;
  const math::Curve& c = math::Secp256k1();
  out.pub.curve = c.name();
  if (key.d) {
    out.d = *key.d;
    math::Point p = math::ScalarBaseMult(c, math::BigInt::FromBytes(key.d->ToBytes()));
    out.pub.x = std::move(p.x);
    out.pub.y = std::move(p.y);
  }
  return out;
}
Result<std::string> QchainCryptoClient::GetEcdsaPublicKeyJsonFormatStrFromPublicKey(
    const PublicKey& key) {
  return account::GetEcdsaPublicKeyJsonFormatFromPublicKey(key);
}
Result<std::string> QchainCryptoClient::GetAddressFromPublicKeys(
    const std::vector<PublicKey>& keys) {
  return account::GetAddressFromPublicKeys(keys);
}
AddressCheck QchainCryptoClient::VerifyAddressUsingPublicKeys(std::string_view address,
                                                              const std::vector<PublicKey>& keys) {
  return account::VerifyAddressUsingPublicKeys(address, keys);
}
Status QchainCryptoClient::SaveEncryptedAccountToFile(const ECDSAAccountToCloud& acc,
                                                      const std::string& path) {
  return key::SaveAccountFile(acc, path);
}
Result<ECDSAInfo> QchainCryptoClient::CreateNewAccountAndSaveSecretKey(const std::string& path,
                                                                       int language,
                                                                       uint8_t strength,
                                                                       std::string_view password) {
  return key::CreateAndSaveSecretKey(path, language, strength, password, kNist);
}
Result<std::string> QchainCryptoClient::GetEcdsaPrivateKeyBytesFromEncryptedStringByPassword(
    std::string_view cipher_text, std::string_view password) {
  return key::GetBinaryEcdsaPrivateKeyFromString(cipher_text, password);
}
Result<PrivateKey> QchainCryptoClient::GetEcdsaPrivateKeyFromEncryptedStringByPassword(
    std::string_view cipher_text, std::string_view password) {
  return key::GetEcdsaPrivateKeyFromString(cipher_text, password);
}
Result<std::string> QchainCryptoClient::EncryptByAESKey(std::string_view text, std::string_view k) {
  return aes::Encrypt(text, k);
}
Result<std::string> QchainCryptoClient::DecryptByAESKey(std::string_view cipher_text,
                                                        std::string_view k) {
  return aes::Decrypt(cipher_text, k);
}
Result<std::string> QchainCryptoClient::EncryptHardenByAESKey(std::string_view text,
                                                              std::string_view k) {
  return key::EncryptByKey(text, k);
}
Result<std::string> QchainCryptoClient::DecryptHardenByAESKey(std::string_view cipher_text,
                                                              std::string_view k) {
  return key::DecryptByKey(cipher_text, k);
}
Result<std::string> QchainCryptoClient::SignV2ECDSA(const PrivateKey& key,
                                                    std::string_view digest) {
  return sign::SignV2ECDSA(key, digest);
}
Result<bool> QchainCryptoClient::VerifyV2ECDSA(const PublicKey& key, std::string_view content,
                                               std::string_view digest) {
  return sign::VerifyV2ECDSA(key, content, digest);
}
Result<std::string> QchainCryptoClient::SignSchnorr(const PrivateKey& key,
                                                    std::string_view message) {
  return schnorr_sign::Sign(&key, message);
}
Result<bool> QchainCryptoClient::VerifySchnorr(const PublicKey& key, std::string_view signature,
                                               std::string_view message) {
  return schnorr_sign::Verify(key, signature, message);
}

Result<std::string> QchainCryptoClient::GenerateMasterKeyByMnemonic(std::string_view mnemonic,
                                                                    int language) {
  return hdapi::GenerateMasterKeyByMnemonic(mnemonic, language);
}
Result<std::string> QchainCryptoClient::GenerateChildKey(std::string_view parent, uint32_t index) {
  return hdapi::GenerateChildKey(parent, index);
}
Result<std::string> QchainCryptoClient::ConvertPrvKeyToPubKey(std::string_view private_key) {
  return hdapi::ConvertPrvKeyToPubKey(private_key);
}
Result<std::string> QchainCryptoClient::EncryptByHdKey(std::string_view public_key,
                                                       std::string_view message) {
  return hdapi::Encrypt(public_key, message);
}
Result<std::string> QchainCryptoClient::DecryptByHdKey(std::string_view public_key,
                                                       std::string_view ancestor,
                                                       std::string_view cipher_text) {
  return hdapi::Decrypt(public_key, ancestor, cipher_text);
}
Result<std::string> QchainCryptoClient::SignSchnorrRing(const std::vector<PublicKey>& keys,
                                                        const PrivateKey& key,
                                                        std::string_view message) {
  return schnorr_ring_sign::Sign(keys, &key, message);
}
Result<bool> QchainCryptoClient::VerifySchnorrRing(const std::vector<PublicKey>& keys,
                                                   std::string_view signature,
                                                   std::string_view message) {
  return schnorr_ring_sign::Verify(keys, signature, message);
}
Result<std::string> QchainCryptoClient::GenerateTssSignSignature(std::string_view s,
                                                                 std::string_view r) {
  return threshold::tss_sign::GenerateTssSignSignature(s, r);
}
Result<bool> QchainCryptoClient::VerifyTssSig(const PublicKey& key, std::string_view signature,
                                              std::string_view message) {
  return threshold::tss_sign::VerifyTssSig(key, signature, message);
}
Result<std::map<int, std::string>> QchainCryptoClient::SecretSplit(int total, int minimum,
                                                                   std::string_view secret) {
  QC_ASSIGN_OR_RETURN(secret_share::Shares shares,
                      secret_share::ComplexSecretSplit(total, minimum, secret, math::P256()));
  std::map<int, std::string> out;
  for (const auto& [x, v] : shares) out.emplace(static_cast<int>(x), v.ToBytes());
  return out;
}
Result<std::string> QchainCryptoClient::SecretRetrieve(const std::map<int, std::string>& shares) {
  secret_share::Shares values;
  for (const auto& [x, v] : shares) values.emplace(x, math::BigInt::FromBytes(v));
  return secret_share::ComplexSecretRetrieve(values, math::P256());
}
Result<std::vector<std::string>> QchainCryptoClient::SplitPrivateKey(
    std::string_view private_key_json, int total, int minimum) {
  return secret_share::SplitPrivateKey(private_key_json, total, minimum);
}
Result<std::string> QchainCryptoClient::RetrievePrivateKeyByShares(
    const std::vector<std::string>& shares) {
  return secret_share::RetrievePrivateKeyByShares(shares);
}

Result<secret_share::SharesWithPoints> QchainCryptoClient::GetLocalShares(int total, int minimum) {
  return threshold::dkg::LocalSecretShareGenerateWithVerifyPoints(total, minimum);
}
Result<secret_share::Coefficients> QchainCryptoClient::GetPolynomialForSecretShareGenerate(
    int total, int minimum) {
  return threshold::dkg::GetPolynomialForSecretShareGenerate(total, minimum);
}
Result<ecc::Point> QchainCryptoClient::GetVerifyPointByPolynomial(
    const secret_share::Coefficients& polynomial) {
  return threshold::dkg::GetVerifyPointByPolynomial(polynomial);
}
Result<math::BigInt> QchainCryptoClient::GetSpecifiedSecretShareByPolynomial(
    const secret_share::Coefficients& polynomial, const math::BigInt& index) {
  return threshold::dkg::GetSpecifiedSecretShareByPolynomial(polynomial, index);
}
Result<PrivateKey> QchainCryptoClient::GetLocalPrivateKeyByShares(
    const std::vector<math::BigInt>& shares) {
  return threshold::dkg::LocalPrivateKeyGenerate(shares);
}
Result<PublicKey> QchainCryptoClient::GetSharedPublicKey(
    const std::vector<ecc::Point>& verify_points) {
  return threshold::dkg::PublicKeyGenerate(verify_points);
}
Result<math::BigInt> QchainCryptoClient::GetXiWithcoef(const std::vector<math::BigInt>& indexes,
                                                       size_t position, const PrivateKey& key) {
  return threshold::tss_sign::GetXiWithcoef(indexes, position, key);
}
std::string QchainCryptoClient::GetSiUsingKCRMWithCoef(std::string_view k, std::string_view c,
                                                       std::string_view r, std::string_view message,
                                                       const math::BigInt& coef) {
  return threshold::tss_sign::GetSiUsingKCRMWithCoef(k, c, r, message, coef);
}
std::string QchainCryptoClient::GetSiUsingKCRMWithCoefNoKi(std::string_view c, std::string_view r,
                                                           std::string_view message,
                                                           const math::BigInt& coef) {
  return threshold::tss_sign::GetSiUsingKCRMWithCoefNoKi(c, r, message, coef);
}

}  // namespace qchain::crypto::service
