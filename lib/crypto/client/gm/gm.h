// The "gm" crypto kind (SM2 curve, SM3 digests). Until the national suite is built every
// operation answers kErrGmNotSupported; address checks answer "not well-formed".
#pragma once

#include <memory>

#include "lib/crypto/client/base/crypto_client.h"

namespace qchain::crypto::gm {

inline constexpr ErrorCode kErrGmNotSupported{
    "gm: the national cryptography suite is not supported yet"};

class GmCryptoClient : public base::CryptoClient {
 public:
  using AddressCheck = base::AddressCheck;
  using ECDSAAccount = base::ECDSAAccount;
  using ECDSAAccountToCloud = base::ECDSAAccountToCloud;
  using ECDSAInfo = base::ECDSAInfo;
  using PrivateKey = base::PrivateKey;
  using PublicKey = base::PublicKey;

  AddressCheck CheckAddressFormat(std::string_view) override { return {}; }
  Result<ECDSAAccount> CreateNewAccountWithMnemonic(int, uint8_t) override {
    return NotSupported("CreateNewAccountWithMnemonic");
  }
  Result<std::string> DecryptByEcdsaKey(const PrivateKey&, std::string_view) override {
    return NotSupported("DecryptByEcdsaKey");
  }
  Result<ECDSAAccountToCloud> EncryptAccount(const ECDSAAccount&, std::string_view) override {
    return NotSupported("EncryptAccount");
  }
  Result<std::string> EncryptByEcdsaKey(const PublicKey&, std::string_view) override {
    return NotSupported("EncryptByEcdsaKey");
  }
  Status ExportNewAccount(const std::string&) override { return NotSupported("ExportNewAccount"); }
  Status ExportNewAccountWithMnemonic(const std::string&, int, uint8_t) override {
    return NotSupported("ExportNewAccountWithMnemonic");
  }
  Result<std::string> GenerateEntropy(int) override { return NotSupported("GenerateEntropy"); }
  Result<PrivateKey> GenerateKeyBySeed(std::string_view) override {
    return NotSupported("GenerateKeyBySeed");
  }
  Result<std::string> GenerateMnemonic(std::string_view, int) override {
    return NotSupported("GenerateMnemonic");
  }
  Result<std::string> GenerateMultiSignSignature(std::string_view, std::string_view) override {
    return NotSupported("GenerateMultiSignSignature");
  }
  Result<std::string> GenerateSeedWithErrorChecking(std::string_view, std::string_view, size_t,
                                                    int) override {
    return NotSupported("GenerateSeedWithErrorChecking");
  }
  Result<std::string> GetAddressFromPublicKey(const PublicKey&) override {
    return NotSupported("GetAddressFromPublicKey");
  }
  Result<std::string> GetBinaryEcdsaPrivateKeyFromFile(const std::string&,
                                                       std::string_view) override {
    return NotSupported("GetBinaryEcdsaPrivateKeyFromFile");
  }
  Result<PrivateKey> GetEcdsaPrivateKeyFromFile(const std::string&) override {
    return NotSupported("GetEcdsaPrivateKeyFromFile");
  }
  Result<PrivateKey> GetEcdsaPrivateKeyFromFileByPassword(const std::string&,
                                                          std::string_view) override {
    return NotSupported("GetEcdsaPrivateKeyFromFileByPassword");
  }
  Result<PrivateKey> GetEcdsaPrivateKeyFromJsonStr(std::string_view) override {
    return NotSupported("GetEcdsaPrivateKeyFromJsonStr");
  }
  Result<std::string> GetEcdsaPrivateKeyJsonFormatStr(const PrivateKey&) override {
    return NotSupported("GetEcdsaPrivateKeyJsonFormatStr");
  }
  Result<PublicKey> GetEcdsaPublicKeyFromFile(const std::string&) override {
    return NotSupported("GetEcdsaPublicKeyFromFile");
  }
  Result<PublicKey> GetEcdsaPublicKeyFromJsonStr(std::string_view) override {
    return NotSupported("GetEcdsaPublicKeyFromJsonStr");
  }
  Result<std::string> GetEcdsaPublicKeyJsonFormatStr(const PrivateKey&) override {
    return NotSupported("GetEcdsaPublicKeyJsonFormatStr");
  }
  Result<std::string> GetRUsingAllRi(const PublicKey&, const std::vector<std::string>&) override {
    return NotSupported("GetRUsingAllRi");
  }
  Result<std::string> GetRandom32Bytes() override { return NotSupported("GetRandom32Bytes"); }
  Result<std::string> GetRiUsingRandomBytes(const PublicKey&, std::string_view) override {
    return NotSupported("GetRiUsingRandomBytes");
  }
  Result<std::string> GetSUsingAllSi(const std::vector<std::string>&) override {
    return NotSupported("GetSUsingAllSi");
  }
  Result<std::string> GetSharedPublicKeyForPublicKeys(const std::vector<PublicKey>&) override {
    return NotSupported("GetSharedPublicKeyForPublicKeys");
  }
  Result<std::string> GetSiUsingKCRM(const PrivateKey&, std::string_view, std::string_view,
                                     std::string_view, std::string_view,
                                     const std::vector<PublicKey>&) override {
    return NotSupported("GetSiUsingKCRM");
  }
  Result<std::string> MultiSign(const std::vector<PrivateKey>&, std::string_view) override {
    return NotSupported("MultiSign");
  }
  Result<ECDSAAccount> RetrieveAccountByMnemonic(std::string_view, int) override {
    return NotSupported("RetrieveAccountByMnemonic");
  }
  Result<ECDSAInfo> RetrieveAccountByMnemonicAndSavePrivKey(const std::string&, int,
                                                            std::string_view,
                                                            std::string_view) override {
    return NotSupported("RetrieveAccountByMnemonicAndSavePrivKey");
  }
  Result<std::string> SignECDSA(const PrivateKey&, std::string_view) override {
    return NotSupported("SignECDSA");
  }
  AddressCheck VerifyAddressUsingPublicKey(std::string_view, const PublicKey&) override {
    return {};
  }
  Result<bool> VerifyECDSA(const PublicKey&, std::string_view, std::string_view) override {
    return NotSupported("VerifyECDSA");
  }
  Result<bool> VerifyMultiSig(const std::vector<PublicKey>&, std::string_view,
                              std::string_view) override {
    return NotSupported("VerifyMultiSig");
  }
  Result<bool> VerifyQovarSignature(const std::vector<PublicKey>&, std::string_view,
                                    std::string_view) override {
    return NotSupported("VerifyQovarSignature");
  }
  Result<std::vector<std::string>> GetAddressesProvenByQovarSignature(const std::vector<PublicKey>&,
                                                                      std::string_view,
                                                                      std::string_view) override {
    return NotSupported("GetAddressesProvenByQovarSignature");
  }

 private:
  static Status NotSupported(const char* op) { return Status::Error(kErrGmNotSupported, op); }
};

// A new, stateless "gm" client; never fails.
std::shared_ptr<base::CryptoClient> GetInstance();

}  // namespace qchain::crypto::gm
