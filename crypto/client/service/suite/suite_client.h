// The node's interface of a cryptography suite's client: every operation forwards to the one
// function of the suite that the suite's table names, and adds no check, message or log of its
// own. The tables are constant, so the clients stay stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/client/base/crypto_client.h"

namespace qchain::crypto::service {

using base::AddressCheck;
using base::ECDSAAccount;
using base::ECDSAAccountToCloud;
using base::ECDSAInfo;
using base::PrivateKey;
using base::PublicKey;

// The suite's function behind each operation of the node's interface.
struct ClientSuite {
  // These are bare pointers with no default values, so a table filled by position depends on the
  // order of the fields, and one that lists too few leaves the remaining pointers null. This first
  // operation reports through AddressCheck and not through Result: a failed check is ok == false,
  // with no status that says why. The version byte starts at 0, so 0 alone does not tell a failed
  // check from a real version.
  AddressCheck (*check_address_format)(std::string_view address);
  // Here strength is a uint8_t, which holds 0 to 255: an int of 256 passed by a caller converts to
  // 0 without an error. The returned ECDSAAccount carries the mnemonic and the private key in the
  // clear.
  Result<ECDSAAccount> (*create_new_account_with_mnemonic)(int language, uint8_t strength);
  Result<std::string> (*decrypt_by_ecdsa_key)(const PrivateKey& key, std::string_view cipher_text);
  // Returns a record with no plain private key or mnemonic field, in contrast to the ECDSAAccount
  // it takes. The caller still holds that input and its secrets afterwards.
  Result<ECDSAAccountToCloud> (*encrypt_account)(const ECDSAAccount& account,
                                                 std::string_view password);
  // Needs the public key only, while decrypt_by_ecdsa_key needs the private one, so code that only
  // encrypts never has to load a secret.
  Result<std::string> (*encrypt_by_ecdsa_key)(const PublicKey& key, std::string_view message);
  // Gives back a Status and no account, so a caller that needs the address or the mnemonic cannot
  // get them from this call's return value.
  Status (*export_new_account)(const std::string& path);
  Status (*export_new_account_with_mnemonic)(const std::string& path, int language,
                                             uint8_t strength);
  // The size is an int counted in bits, unlike the uint8_t strength of the account functions, so
  // 256 fits here.
  Result<std::string> (*generate_entropy)(int bits);
  Result<PrivateKey> (*generate_key_by_seed)(std::string_view seed);
  Result<std::string> (*generate_mnemonic)(std::string_view entropy, int language);
  // The order is s first and r second, the reverse of the usual (r, s). Both are string views, so
  // a swapped pair still compiles.
  Result<std::string> (*generate_multi_sign_signature)(std::string_view s, std::string_view r);
  // Both texts are string views and both numbers are integers that convert to one another, so
  // neither a swapped mnemonic and password nor a swapped key_len and language is a type error.
  Result<std::string> (*generate_seed_with_error_checking)(std::string_view mnemonic,
                                                           std::string_view password,
                                                           size_t key_len, int language);
  Result<std::string> (*get_address_from_public_key)(const PublicKey& key);
  // Takes the same two arguments as get_ecdsa_private_key_from_file_by_password but yields a
  // std::string, where that one yields a PrivateKey.
  Result<std::string> (*get_binary_ecdsa_private_key_from_file)(const std::string& path,
                                                                std::string_view password);
  Result<PrivateKey> (*get_ecdsa_private_key_from_file)(const std::string& file_name);
  Result<PrivateKey> (*get_ecdsa_private_key_from_file_by_password)(const std::string& path,
                                                                    std::string_view password);
  Result<PrivateKey> (*get_ecdsa_private_key_from_json_str)(std::string_view json);
  Result<std::string> (*get_ecdsa_private_key_json_format_str)(const PrivateKey& key);
  Result<PublicKey> (*get_ecdsa_public_key_from_file)(const std::string& file_name);
  Result<PublicKey> (*get_ecdsa_public_key_from_json_str)(std::string_view json);
  // The argument is the private key although the result is the public key's JSON, so this cannot
  // serve a caller that holds a PublicKey alone.
  Result<std::string> (*get_ecdsa_public_key_json_format_str)(const PrivateKey& key);
  Result<std::string> (*get_r_using_all_ri)(const PublicKey& key,
                                            const std::vector<std::string>& ri);
  Result<std::string> (*get_random32_bytes)();
  Result<std::string> (*get_ri_using_random_bytes)(const PublicKey& key, std::string_view k);
  Result<std::string> (*get_s_using_all_si)(const std::vector<std::string>& si);
  Result<std::string> (*get_shared_public_key_for_public_keys)(const std::vector<PublicKey>& keys);
  // Takes one signer's private key and the public keys of the group, so a signer can do its part
  // without seeing another's secret. Four string views stand side by side in the order k, c, r,
  // message, and the compiler cannot catch a mix-up among them.
  Result<std::string> (*get_si_using_kcrm)(const PrivateKey& key, std::string_view k,
                                           std::string_view c, std::string_view r,
                                           std::string_view message,
                                           const std::vector<PublicKey>& keys);
  // Unlike get_si_using_kcrm, this takes a list of private keys, so the secrets of the signers
  // must be together in one process.
  Result<std::string> (*multi_sign)(const std::vector<PrivateKey>& keys, std::string_view message);
  Result<ECDSAAccount> (*retrieve_account_by_mnemonic)(std::string_view mnemonic, int language);
  // The language comes before the mnemonic here, while retrieve_account_by_mnemonic has it after.
  // The mnemonic and the password are neighbouring string views, so swapping them compiles. The
  // ECDSAInfo it returns has no key fields.
  Result<ECDSAInfo> (*retrieve_account_by_mnemonic_and_save_priv_key)(const std::string& path,
                                                                      int language,
                                                                      std::string_view mnemonic,
                                                                      std::string_view password);
  // Takes a digest where multi_sign takes the message, so hashing is up to the caller, and
  // verify_ecdsa must be given the same digest.
  Result<std::string> (*sign_ecdsa)(const PrivateKey& key, std::string_view digest);
  AddressCheck (*verify_address_using_public_key)(std::string_view address, const PublicKey& key);
  // The answer has two layers: the Result tells whether the check could be carried out, and the
  // bool inside tells whether the signature holds. A caller that tests only the Result would
  // accept a signature that was found false.
  Result<bool> (*verify_ecdsa)(const PublicKey& key, std::string_view signature,
                               std::string_view digest);
  Result<bool> (*verify_multi_sig)(const std::vector<PublicKey>& keys, std::string_view signature,
                                   std::string_view message);
  Result<bool> (*verify_qovar_signature)(const std::vector<PublicKey>& keys,
                                         std::string_view signature, std::string_view message);
  // Has the inputs of verify_qovar_signature but answers with a list, so a caller must look at its
  // contents as well as at the status; a successful Result may hold an empty list.
  Result<std::vector<std::string>> (*get_addresses_proven_by_qovar_signature)(
      const std::vector<PublicKey>& keys, std::string_view signature, std::string_view message);
};

// The operations are tied to the base class by override, so a signature that changes there stops
// compiling here and cannot silently become a separate function. A new operation needs a virtual
// function in the base, a pointer in ClientSuite and an override here.
class SuiteCryptoClient : public base::CryptoClient {
 public:
  // Keeps the address of the table and copies nothing, so the table must outlive the client. A
  // const reference also binds to a temporary, which would leave the pointer dangling once the
  // full expression ends.
  explicit SuiteCryptoClient(const ClientSuite& suite) : suite_(&suite) {}

  AddressCheck CheckAddressFormat(std::string_view address) override;
  Result<ECDSAAccount> CreateNewAccountWithMnemonic(int language, uint8_t strength) override;
  Result<std::string> DecryptByEcdsaKey(const PrivateKey& key,
                                        std::string_view cipher_text) override;
  Result<ECDSAAccountToCloud> EncryptAccount(const ECDSAAccount& account,
                                             std::string_view password) override;
  Result<std::string> EncryptByEcdsaKey(const PublicKey& key, std::string_view message) override;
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

 private:
  // Not owned and never deleted here. Copies of a client share the same table.
  const ClientSuite* suite_;
};

}  // namespace qchain::crypto::service
