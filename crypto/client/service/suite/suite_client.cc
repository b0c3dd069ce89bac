/*
 * Sends each operation to a function in a table, so that the same client code can run on different
 * cryptographic suites. A derived client chooses the table at construction, and suite_ then leads
 * each method to its slot. Arguments are passed on unchanged and results come back as they are,
 * errors included. Nothing is checked or stored on the way, so the limits on input are those of
 * the suite. Steps that build on one another are linked only by the values the caller carries
 * between them.
 */
#include "crypto/client/service/suite/suite_client.h"

namespace qchain::crypto::service {

// Neither suite_ nor the slot is tested before the call, here or in the methods below. A suite
// must therefore fill each slot that its clients use.
AddressCheck SuiteCryptoClient::CheckAddressFormat(std::string_view address) {
  return suite_->check_address_format(address);
}
Result<ECDSAAccount> SuiteCryptoClient::CreateNewAccountWithMnemonic(int language,
                                                                     uint8_t strength) {
  return suite_->create_new_account_with_mnemonic(language, strength);
}
// Needs the private half of the key whose public half was given to EncryptByEcdsaKey, under the
// same suite.
Result<std::string> SuiteCryptoClient::DecryptByEcdsaKey(const PrivateKey& key,
                                                         std::string_view cipher_text) {
  return suite_->decrypt_by_ecdsa_key(key, cipher_text);
}
// The result is the encrypted form of the account. The password is not part of this interface's
// state, so the caller has to supply it again to open the key.
Result<ECDSAAccountToCloud> SuiteCryptoClient::EncryptAccount(const ECDSAAccount& account,
                                                              std::string_view password) {
  return suite_->encrypt_account(account, password);
}
Result<std::string> SuiteCryptoClient::EncryptByEcdsaKey(const PublicKey& key,
                                                         std::string_view message) {
  return suite_->encrypt_by_ecdsa_key(key, message);
}
// Only a Status comes back. The new key itself has to be read from what was written under the
// path.
Status SuiteCryptoClient::ExportNewAccount(const std::string& path) {
  return suite_->export_new_account(path);
}
Status SuiteCryptoClient::ExportNewAccountWithMnemonic(const std::string& path, int language,
                                                       uint8_t strength) {
  return suite_->export_new_account_with_mnemonic(path, language, strength);
}
// First step from randomness to a key: the entropy goes to GenerateMnemonic, the mnemonic to
// GenerateSeedWithErrorChecking and the seed to GenerateKeyBySeed.
Result<std::string> SuiteCryptoClient::GenerateEntropy(int bits) {
  return suite_->generate_entropy(bits);
}
Result<PrivateKey> SuiteCryptoClient::GenerateKeyBySeed(std::string_view seed) {
  return suite_->generate_key_by_seed(seed);
}
Result<std::string> SuiteCryptoClient::GenerateMnemonic(std::string_view entropy, int language) {
  return suite_->generate_mnemonic(entropy, language);
}
// Last signing step of a multi-signature, which joins the combined s and r. The order is s first,
// and a swap would compile because both are string views.
Result<std::string> SuiteCryptoClient::GenerateMultiSignSignature(std::string_view s,
                                                                  std::string_view r) {
  return suite_->generate_multi_sign_signature(s, r);
}
// The language must be the one in which the mnemonic was made, since its words are looked up in
// that language's list. A different password gives a different seed.
Result<std::string> SuiteCryptoClient::GenerateSeedWithErrorChecking(std::string_view mnemonic,
                                                                     std::string_view password,
                                                                     size_t key_len, int language) {
  return suite_->generate_seed_with_error_checking(mnemonic, password, key_len, language);
}
Result<std::string> SuiteCryptoClient::GetAddressFromPublicKey(const PublicKey& key) {
  return suite_->get_address_from_public_key(key);
}
Result<std::string> SuiteCryptoClient::GetBinaryEcdsaPrivateKeyFromFile(const std::string& path,
                                                                        std::string_view password) {
  return suite_->get_binary_ecdsa_private_key_from_file(path, password);
}
Result<PrivateKey> SuiteCryptoClient::GetEcdsaPrivateKeyFromFile(const std::string& file_name) {
  return suite_->get_ecdsa_private_key_from_file(file_name);
}
// For keys stored under a password. GetEcdsaPrivateKeyFromFile has no password argument and so
// serves files that need none.
Result<PrivateKey> SuiteCryptoClient::GetEcdsaPrivateKeyFromFileByPassword(
    const std::string& path, std::string_view password) {
  return suite_->get_ecdsa_private_key_from_file_by_password(path, password);
}
Result<PrivateKey> SuiteCryptoClient::GetEcdsaPrivateKeyFromJsonStr(std::string_view json) {
  return suite_->get_ecdsa_private_key_from_json_str(json);
}
Result<std::string> SuiteCryptoClient::GetEcdsaPrivateKeyJsonFormatStr(const PrivateKey& key) {
  return suite_->get_ecdsa_private_key_json_format_str(key);
}
Result<PublicKey> SuiteCryptoClient::GetEcdsaPublicKeyFromFile(const std::string& file_name) {
  return suite_->get_ecdsa_public_key_from_file(file_name);
}
Result<PublicKey> SuiteCryptoClient::GetEcdsaPublicKeyFromJsonStr(std::string_view json) {
  return suite_->get_ecdsa_public_key_from_json_str(json);
}
Result<std::string> SuiteCryptoClient::GetEcdsaPublicKeyJsonFormatStr(const PrivateKey& key) {
  return suite_->get_ecdsa_public_key_json_format_str(key);
}
// Combines the ri values of all signers, so it can run only after each of them has called
// GetRiUsingRandomBytes.
Result<std::string> SuiteCryptoClient::GetRUsingAllRi(const PublicKey& key,
                                                      const std::vector<std::string>& ri) {
  return suite_->get_r_using_all_ri(key, ri);
}
Result<std::string> SuiteCryptoClient::GetRandom32Bytes() { return suite_->get_random32_bytes(); }
// The k given here must be used again by the same signer in GetSiUsingKCRM, and then never for
// another message. In Schnorr-style signing, two answers made with one k reveal the private key.
Result<std::string> SuiteCryptoClient::GetRiUsingRandomBytes(const PublicKey& key,
                                                             std::string_view k) {
  return suite_->get_ri_using_random_bytes(key, k);
}
Result<std::string> SuiteCryptoClient::GetSUsingAllSi(const std::vector<std::string>& si) {
  return suite_->get_s_using_all_si(si);
}
Result<std::string> SuiteCryptoClient::GetSharedPublicKeyForPublicKeys(
    const std::vector<PublicKey>& keys) {
  return suite_->get_shared_public_key_for_public_keys(keys);
}
// Each signer calls this with its own key and k, but with the same c, r, message and key list as
// the others. Here c is the result of GetSharedPublicKeyForPublicKeys and r that of
// GetRUsingAllRi. The partial results then go to GetSUsingAllSi.
Result<std::string> SuiteCryptoClient::GetSiUsingKCRM(const PrivateKey& key, std::string_view k,
                                                      std::string_view c, std::string_view r,
                                                      std::string_view message,
                                                      const std::vector<PublicKey>& keys) {
  return suite_->get_si_using_kcrm(key, k, c, r, message, keys);
}
// Signs in one call, but needs the private keys of all signers in one place. Signers who keep
// their keys apart use the separate steps instead.
Result<std::string> SuiteCryptoClient::MultiSign(const std::vector<PrivateKey>& keys,
                                                 std::string_view message) {
  return suite_->multi_sign(keys, message);
}
Result<ECDSAAccount> SuiteCryptoClient::RetrieveAccountByMnemonic(std::string_view mnemonic,
                                                                  int language) {
  return suite_->retrieve_account_by_mnemonic(mnemonic, language);
}
Result<ECDSAInfo> SuiteCryptoClient::RetrieveAccountByMnemonicAndSavePrivKey(
    const std::string& path, int language, std::string_view mnemonic, std::string_view password) {
  return suite_->retrieve_account_by_mnemonic_and_save_priv_key(path, language, mnemonic, password);
}
// The digest is passed on as given, with no hashing at this level. VerifyECDSA must receive the
// same bytes.
Result<std::string> SuiteCryptoClient::SignECDSA(const PrivateKey& key, std::string_view digest) {
  return suite_->sign_ecdsa(key, digest);
}
AddressCheck SuiteCryptoClient::VerifyAddressUsingPublicKey(std::string_view address,
                                                            const PublicKey& key) {
  return suite_->verify_address_using_public_key(address, key);
}
Result<bool> SuiteCryptoClient::VerifyECDSA(const PublicKey& key, std::string_view signature,
                                            std::string_view digest) {
  return suite_->verify_ecdsa(key, signature, digest);
}
// Takes the whole list of signers' public keys, because the signature is checked against all of
// them together.
Result<bool> SuiteCryptoClient::VerifyMultiSig(const std::vector<PublicKey>& keys,
                                               std::string_view signature,
                                               std::string_view message) {
  return suite_->verify_multi_sig(keys, signature, message);
}
Result<bool> SuiteCryptoClient::VerifyQovarSignature(const std::vector<PublicKey>& keys,
                                                     std::string_view signature,
                                                     std::string_view message) {
  return suite_->verify_qovar_signature(keys, signature, message);
}
// Takes the same inputs as VerifyQovarSignature but returns a list of addresses instead of a
// single verdict, for callers that need to know which addresses were proven.
Result<std::vector<std::string>> SuiteCryptoClient::GetAddressesProvenByQovarSignature(
    const std::vector<PublicKey>& keys, std::string_view signature, std::string_view message) {
  return suite_->get_addresses_proven_by_qovar_signature(keys, signature, message);
}

}  // namespace qchain::crypto::service
