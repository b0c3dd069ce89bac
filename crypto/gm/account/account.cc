/*
 * Binds the shared account code to SM2 and SM3 through one constant table. The entry points pass
 * their arguments on together with kSuite, except the JSON writers, which need no suite. Nothing
 * is stored here, but accounts made from mnemonics depend on the passphrase setting held by
 * gm::rand.
 */
#include "crypto/gm/account/account.h"

#include "crypto/core/account/account.h"
#include "crypto/core/account/suite.h"
#include "crypto/gm/hash/hash.h"
#include "crypto/gm/hdwallet/rand/mnemonic.h"
#include "crypto/gm/sign/sign.h"

namespace qchain::gm::account {
namespace {

namespace suite = crypto::account::suite;

// Designated initializers must keep the order in which AccountSuite declares its fields, so a new
// entry goes in at its declared place.
constexpr suite::AccountSuite kSuite{
    .curve = crypto::math::kSm2Name,
    .key_digest = hash::HashUsingSM3,
    .checksum_digest = hash::HashUsingSM3,
    .cryptography = kCryptographyGm,
    .name = "Gm",
    .other_cryptography = kCryptographyNist,
    .generate_entropy = rand::GenerateEntropy,
    .generate_mnemonic = rand::GenerateMnemonic,
    .entropy_of_mnemonic = rand::GetEntropyFromMnemonic,
    .account_seed = rand::GenerateAccountSeed,
    .key_by_seed = sign::GenerateKeyBySeed,
};

}  // namespace

// The version byte follows the key's own curve name, not kSuite.curve: a key named "P-256" gets
// version 1 here, still hashed with SM3.
Result<std::string> GetAddressFromPublicKey(const EcPublicKey& key) {
  return suite::GetAddressFromPublicKey(kSuite, key);
}

Result<std::string> GetAddressFromPublicKeys(const std::vector<EcPublicKey>& keys) {
  return suite::GetAddressFromPublicKeys(kSuite, keys);
}

AddressCheck VerifyAddressUsingPublicKey(std::string_view address, const EcPublicKey& key) {
  return suite::VerifyAddressUsingPublicKey(kSuite, address, key);
}

// An empty key list gives a check whose ok is false, whereas GetAddressFromPublicKeys reports an
// error for it.
AddressCheck VerifyAddressUsingPublicKeys(std::string_view address,
                                          const std::vector<EcPublicKey>& keys) {
  return suite::VerifyAddressUsingPublicKeys(kSuite, address, keys);
}

AddressCheck CheckAddressFormat(std::string_view address) {
  return suite::CheckAddressFormat(kSuite, address);
}

// The writers are the default suite's: they copy the key's own curve name and coordinates.
Result<std::string> GetEcdsaPrivateKeyJsonFormat(const EcPrivateKey& key) {
  return crypto::account::GetEcdsaPrivateKeyJsonFormat(key);
}

// Only key.pub is handed on, so the private value cannot reach the output.
Result<std::string> GetEcdsaPublicKeyJsonFormat(const EcPrivateKey& key) {
  return crypto::account::GetEcdsaPublicKeyJsonFormatFromPublicKey(key.pub);
}

Result<std::string> GetEcdsaPublicKeyJsonFormatFromPublicKey(const EcPublicKey& key) {
  return crypto::account::GetEcdsaPublicKeyJsonFormatFromPublicKey(key);
}

// Reading takes the suite because the curve name must match it. A "P-256" record is therefore
// refused here, although the writers above accept such a key.
Result<EcPrivateKey> GetEcdsaPrivateKeyFromJson(std::string_view text) {
  return suite::GetPrivateKeyFromJson(kSuite, text);
}

Result<EcPublicKey> GetEcdsaPublicKeyFromJson(std::string_view text) {
  return suite::GetPublicKeyFromJson(kSuite, text);
}

Result<EcPrivateKey> GetEcdsaPrivateKeyFromFile(const std::string& file_name) {
  return suite::GetPrivateKeyFromFile(kSuite, file_name);
}

Result<EcPublicKey> GetEcdsaPublicKeyFromFile(const std::string& file_name) {
  return suite::GetPublicKeyFromFile(kSuite, file_name);
}

// Reports the tag without judging it: a last entropy byte of 0x30 gives 3, a kind that
// GenerateAccountByMnemonic refuses.
Result<uint8_t> GetCryptoByteFromMnemonic(std::string_view mnemonic, int language) {
  return suite::GetCryptoByteFromMnemonic(kSuite, mnemonic, language);
}

// The same mnemonic gives a different key after rand::SetSeedPassphrase, so restoring an account
// needs the setting it was made under.
Result<ECDSAAccount> GenerateAccountByMnemonic(std::string_view mnemonic, int language) {
  return suite::GenerateAccountByMnemonic(kSuite, mnemonic, language);
}

// strength and cryptography have the same type, so swapping them still compiles.
Result<ECDSAAccount> CreateNewAccountWithMnemonic(int language, uint8_t strength,
                                                  uint8_t cryptography) {
  return suite::CreateNewAccountWithMnemonic(kSuite, language, strength, cryptography);
}

// Only a Status comes back: the caller finds the new mnemonic in the written file and nowhere else
// in the result.
Status ExportNewAccountWithMnemonic(const std::string& path, int language, uint8_t strength,
                                    uint8_t cryptography) {
  return suite::ExportNewAccountWithMnemonic(kSuite, path, language, strength, cryptography);
}

Status ExportNewAccount(const std::string& path, const EcPrivateKey& key) {
  return suite::ExportNewAccount(kSuite, path, key);
}

}  // namespace qchain::gm::account
