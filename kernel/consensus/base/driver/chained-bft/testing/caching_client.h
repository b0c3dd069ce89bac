// A crypto client for simulations: forwards to a real client and remembers the results of
// verifications, key parsing, address derivation and signing, which repeat across simulated
// nodes. Results are the inner client's; only the work is shared. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "lib/crypto/client/base/crypto_client.h"
#include "lib/utils/mutex.h"

namespace qchain::consensus::chainedbft::cbfttest {

// Puts a memo table in front of four calls of another client: signature verification, signing,
// parsing a public key from JSON and deriving an address. Each of them builds a text key from its
// arguments, looks it up under the mutex, asks the inner client on a miss with the mutex released,
// then locks again to store the answer. The remaining methods forward directly and leave the
// tables alone. Entries are never evicted, so the tables grow with the number of distinct inputs
// for as long as the client lives.
class CachingClient : public crypto::base::CryptoClient {
 public:
  using PrivateKey = crypto::base::PrivateKey;
  using PublicKey = crypto::base::PublicKey;
  using AddressCheck = crypto::base::AddressCheck;
  using ECDSAAccount = crypto::base::ECDSAAccount;
  using ECDSAAccountToCloud = crypto::base::ECDSAAccountToCloud;
  using ECDSAInfo = crypto::base::ECDSAInfo;

  // Shares ownership of the inner client, which must not be null: both the forwarding methods and
  // a cache miss dereference it without a check.
  explicit CachingClient(std::shared_ptr<crypto::base::CryptoClient> inner)
      : inner_(std::move(inner)) {}

  // A hit needs the same key, signature and digest, as when several simulated nodes check one
  // vote. The stored Result is returned as it is, so a false answer or an error is remembered just
  // like a success and is not tried again.
  Result<bool> VerifyECDSA(const PublicKey& key, std::string_view signature,
                           std::string_view digest) override {
    // Copies the views into an owned string, so the entry outlives the caller's buffers.
    std::string k = KeyText(key) + "|" + std::string(signature) + "|" + std::string(digest);
    {
      utils::MutexLock l(&mu_);
      if (auto it = verify_.find(k); it != verify_.end()) return it->second;
    }
    // Runs without the mutex, so a slow verification doesn't hold up other threads. Two threads
    // that miss on the same key may therefore both do the work.
    Result<bool> r = inner_->VerifyECDSA(key, signature, digest);
    utils::MutexLock l(&mu_);
    // emplace keeps an entry that another thread stored in the meantime; this caller still returns
    // the result it computed itself.
    verify_.emplace(std::move(k), r);
    return r;
  }
  Result<std::string> SignECDSA(const PrivateKey& key, std::string_view digest) override {
    // The private scalar is part of the key beside the public half, so two private keys whose
    // public half is equal or unset don't share an entry. An absent scalar counts as empty text.
    std::string k =
        KeyText(key.pub) + "|" + (key.d ? key.d->ToDecimal() : "") + "|" + std::string(digest);
    {
      utils::MutexLock l(&mu_);
      if (auto it = sign_.find(k); it != sign_.end()) return it->second;
    }
    // The first signature for a key and digest is the one later calls get, even if the inner
    // client would produce a different one each time.
    Result<std::string> r = inner_->SignECDSA(key, digest);
    utils::MutexLock l(&mu_);
    sign_.emplace(std::move(k), r);
    return r;
  }
  Result<PublicKey> GetEcdsaPublicKeyFromJsonStr(std::string_view json) override {
    // The exact JSON text is the key: the same public key written with other spacing or field
    // order is parsed and stored separately.
    std::string k(json);
    {
      utils::MutexLock l(&mu_);
      if (auto it = keys_.find(k); it != keys_.end()) return it->second;
    }
    Result<PublicKey> r = inner_->GetEcdsaPublicKeyFromJsonStr(json);
    utils::MutexLock l(&mu_);
    keys_.emplace(std::move(k), r);
    return r;
  }
  Result<std::string> GetAddressFromPublicKey(const PublicKey& key) override {
    // The address depends only on the public key, so its text form is the whole lookup key.
    std::string k = KeyText(key);
    {
      utils::MutexLock l(&mu_);
      if (auto it = addrs_.find(k); it != addrs_.end()) return it->second;
    }
    Result<std::string> r = inner_->GetAddressFromPublicKey(key);
    utils::MutexLock l(&mu_);
    addrs_.emplace(std::move(k), r);
    return r;
  }

  AddressCheck CheckAddressFormat(std::string_view address) override {
    return inner_->CheckAddressFormat(address);
  }
  // Must reach the inner client on each call: a remembered answer would hand the same new account
  // to every caller.
  Result<ECDSAAccount> CreateNewAccountWithMnemonic(int language, uint8_t strength) override {
    return inner_->CreateNewAccountWithMnemonic(language, strength);
  }
  Result<std::string> DecryptByEcdsaKey(const PrivateKey& key,
                                        std::string_view cipher_text) override {
    return inner_->DecryptByEcdsaKey(key, cipher_text);
  }
  Result<ECDSAAccountToCloud> EncryptAccount(const ECDSAAccount& account,
                                             std::string_view password) override {
    return inner_->EncryptAccount(account, password);
  }
  Result<std::string> EncryptByEcdsaKey(const PublicKey& key, std::string_view message) override {
    return inner_->EncryptByEcdsaKey(key, message);
  }
  // Not remembered, because a stored Status would skip whatever the inner client does at `path`.
  Status ExportNewAccount(const std::string& path) override {
    return inner_->ExportNewAccount(path);
  }
  Status ExportNewAccountWithMnemonic(const std::string& path, int language,
                                      uint8_t strength) override {
    return inner_->ExportNewAccountWithMnemonic(path, language, strength);
  }
  Result<std::string> GenerateEntropy(int bits) override { return inner_->GenerateEntropy(bits); }
  Result<PrivateKey> GenerateKeyBySeed(std::string_view seed) override {
    return inner_->GenerateKeyBySeed(seed);
  }
  Result<std::string> GenerateMnemonic(std::string_view entropy, int language) override {
    return inner_->GenerateMnemonic(entropy, language);
  }
  Result<std::string> GenerateMultiSignSignature(std::string_view s, std::string_view r) override {
    return inner_->GenerateMultiSignSignature(s, r);
  }
  Result<std::string> GenerateSeedWithErrorChecking(std::string_view mnemonic,
                                                    std::string_view password, size_t key_len,
                                                    int language) override {
    return inner_->GenerateSeedWithErrorChecking(mnemonic, password, key_len, language);
  }
  Result<std::string> GetBinaryEcdsaPrivateKeyFromFile(const std::string& path,
                                                       std::string_view password) override {
    return inner_->GetBinaryEcdsaPrivateKeyFromFile(path, password);
  }
  // File readers stay uncached, since the content behind a name can change between two calls.
  Result<PrivateKey> GetEcdsaPrivateKeyFromFile(const std::string& file_name) override {
    return inner_->GetEcdsaPrivateKeyFromFile(file_name);
  }
  Result<PrivateKey> GetEcdsaPrivateKeyFromFileByPassword(const std::string& path,
                                                          std::string_view password) override {
    return inner_->GetEcdsaPrivateKeyFromFileByPassword(path, password);
  }
  Result<PrivateKey> GetEcdsaPrivateKeyFromJsonStr(std::string_view json) override {
    return inner_->GetEcdsaPrivateKeyFromJsonStr(json);
  }
  Result<std::string> GetEcdsaPrivateKeyJsonFormatStr(const PrivateKey& key) override {
    return inner_->GetEcdsaPrivateKeyJsonFormatStr(key);
  }
  Result<PublicKey> GetEcdsaPublicKeyFromFile(const std::string& file_name) override {
    return inner_->GetEcdsaPublicKeyFromFile(file_name);
  }
  Result<std::string> GetEcdsaPublicKeyJsonFormatStr(const PrivateKey& key) override {
    return inner_->GetEcdsaPublicKeyJsonFormatStr(key);
  }
  Result<std::string> GetRUsingAllRi(const PublicKey& key,
                                     const std::vector<std::string>& ri) override {
    return inner_->GetRUsingAllRi(key, ri);
  }
  // Caching here would repeat the same bytes, so each call has to ask for fresh ones.
  Result<std::string> GetRandom32Bytes() override { return inner_->GetRandom32Bytes(); }
  Result<std::string> GetRiUsingRandomBytes(const PublicKey& key, std::string_view k) override {
    return inner_->GetRiUsingRandomBytes(key, k);
  }
  Result<std::string> GetSUsingAllSi(const std::vector<std::string>& si) override {
    return inner_->GetSUsingAllSi(si);
  }
  Result<std::string> GetSharedPublicKeyForPublicKeys(const std::vector<PublicKey>& keys) override {
    return inner_->GetSharedPublicKeyForPublicKeys(keys);
  }
  Result<std::string> GetSiUsingKCRM(const PrivateKey& key, std::string_view k, std::string_view c,
                                     std::string_view r, std::string_view message,
                                     const std::vector<PublicKey>& keys) override {
    return inner_->GetSiUsingKCRM(key, k, c, r, message, keys);
  }
  Result<std::string> MultiSign(const std::vector<PrivateKey>& keys,
                                std::string_view message) override {
    return inner_->MultiSign(keys, message);
  }
  Result<ECDSAAccount> RetrieveAccountByMnemonic(std::string_view mnemonic, int language) override {
    return inner_->RetrieveAccountByMnemonic(mnemonic, language);
  }
  Result<ECDSAInfo> RetrieveAccountByMnemonicAndSavePrivKey(const std::string& path, int language,
                                                            std::string_view mnemonic,
                                                            std::string_view password) override {
    return inner_->RetrieveAccountByMnemonicAndSavePrivKey(path, language, mnemonic, password);
  }
  // An address derived inside the inner client for this check doesn't pass through `addrs_`; only
  // direct calls of GetAddressFromPublicKey fill that table.
  AddressCheck VerifyAddressUsingPublicKey(std::string_view address,
                                           const PublicKey& key) override {
    return inner_->VerifyAddressUsingPublicKey(address, key);
  }
  // Goes to the inner client each time; `verify_` holds single-key results from VerifyECDSA only.
  Result<bool> VerifyMultiSig(const std::vector<PublicKey>& keys, std::string_view signature,
                              std::string_view message) override {
    return inner_->VerifyMultiSig(keys, signature, message);
  }
  Result<bool> VerifyQovarSignature(const std::vector<PublicKey>& keys, std::string_view signature,
                                    std::string_view message) override {
    return inner_->VerifyQovarSignature(keys, signature, message);
  }
  Result<std::vector<std::string>> GetAddressesProvenByQovarSignature(
      const std::vector<PublicKey>& keys, std::string_view signature,
      std::string_view message) override {
    return inner_->GetAddressesProvenByQovarSignature(keys, signature, message);
  }

 private:
  // Text form of a public key for the lookup keys: the curve, then both coordinates in decimal.
  // Curve "c" with x = 5 and y = 7 gives "c|5|7"; an unset coordinate becomes empty text, so a key
  // without either gives "c||" instead of dereferencing null.
  static std::string KeyText(const PublicKey& key) {
    return key.curve + "|" + (key.x ? key.x->ToDecimal() : "") + "|" +
           (key.y ? key.y->ToDecimal() : "");
  }

  std::shared_ptr<crypto::base::CryptoClient> inner_;
  // Guards the four tables but not `inner_`, which is called from several threads at once and so
  // has to allow that itself.
  utils::Mutex mu_;
  // Each table has its own result type and key layout, so entries of different methods cannot be
  // mixed up.
  std::map<std::string, Result<bool>> verify_ GUARDED_BY(mu_);
  std::map<std::string, Result<std::string>> sign_ GUARDED_BY(mu_);
  std::map<std::string, Result<PublicKey>> keys_ GUARDED_BY(mu_);
  std::map<std::string, Result<std::string>> addrs_ GUARDED_BY(mu_);
};

}  // namespace qchain::consensus::chainedbft::cbfttest
