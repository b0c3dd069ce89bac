/*
 * Adapts the chain's crypto client to the interface the ledger uses. Keys arrive as JSON text and
 * are parsed anew on each call, so no key is kept between calls. The factory creates a client for
 * the requested kind and wraps it, passing a creation error on to its caller.
 */
#include "bcs/ledger/qledger/ledger/client_crypto.h"

#include "lib/crypto/client/registry.h"

namespace qchain::ledger {
namespace {

class ClientCrypto : public LedgerCrypto {
 public:
  explicit ClientCrypto(std::shared_ptr<crypto::base::CryptoClient> c) : c_(std::move(c)) {}

  Result<std::string> PublicKeyJson(std::string_view private_key_json) override {
    QC_ASSIGN_OR_RETURN(auto key, c_->GetEcdsaPrivateKeyFromJsonStr(private_key_json));
    return c_->GetEcdsaPublicKeyJsonFormatStr(key);
  }
  Result<std::string> SignDigest(std::string_view private_key_json,
                                 std::string_view digest) override {
    QC_ASSIGN_OR_RETURN(auto key, c_->GetEcdsaPrivateKeyFromJsonStr(private_key_json));
    return c_->SignECDSA(key, digest);
  }
  // Only the parse status is kept; the key is discarded.
  Status ParsePublicKey(std::string_view public_key_json) override {
    return c_->GetEcdsaPublicKeyFromJsonStr(public_key_json).status();
  }
  // A key that does not parse counts as a mismatch, so callers cannot tell the two apart.
  bool VerifyAddress(std::string_view address, std::string_view public_key_json) override {
    auto key = c_->GetEcdsaPublicKeyFromJsonStr(public_key_json);
    return key.ok() && c_->VerifyAddressUsingPublicKey(address, *key).ok;
  }
  // Here a bad key is an error, kept apart from the client's own verdict on the signature.
  Result<bool> Verify(std::string_view public_key_json, std::string_view signature,
                      std::string_view message) override {
    QC_ASSIGN_OR_RETURN(auto key, c_->GetEcdsaPublicKeyFromJsonStr(public_key_json));
    return c_->VerifyECDSA(key, signature, message);
  }

 private:
  std::shared_ptr<crypto::base::CryptoClient> c_;
};

}  // namespace

std::shared_ptr<LedgerCrypto> WrapCryptoClient(std::shared_ptr<crypto::base::CryptoClient> c) {
  return std::make_shared<ClientCrypto>(std::move(c));
}

CryptoFactory ClientCryptoFactory() {
  return [](const std::string& kind) -> Result<std::shared_ptr<LedgerCrypto>> {
    QC_ASSIGN_OR_RETURN(auto c, crypto::client::CreateCryptoClient(kind));
    return WrapCryptoClient(std::move(c));
  };
}

}  // namespace qchain::ledger
