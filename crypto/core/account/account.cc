/*
 * Binds the shared account logic of the suite namespace to the NIST choices: curve P-256, SHA-256
 * and this library's mnemonic functions. Most public functions only pass kSuite and their
 * arguments on. The JSON writers and WriteKeyFile do their work here, and the suite code calls
 * back into them when it builds and exports an account, so a change to a record's layout or a
 * file's mode here reaches the exported directories as well.
 */
#include "crypto/core/account/account.h"

#include "crypto/common/utils/utils.h"
#include "crypto/core/account/suite.h"
#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/core/sign/sign.h"
#include "lib/json/json.h"

namespace qchain::crypto::account {
namespace {

// The passphrase and the 40 are fixed here and not chosen by callers, so restoring an account
// takes only the mnemonic and its language.
Result<std::string> AccountSeed(std::string_view mnemonic, int language) {
  return rand::GenerateSeedWithErrorChecking(mnemonic, rand::kAccountSeedPassphrase, 40, language);
}

// Fixes the curve, so that the suite's function pointer needs the seed alone.
Result<EcPrivateKey> KeyBySeed(std::string_view seed) {
  return sign::GenerateKeyBySeed(math::P256(), seed);
}

// The suite code reads its differences from this table. key_digest is the inner hash, applied
// before RIPEMD-160, and checksum_digest gives the four check bytes, so changing either changes
// every address. cryptography is the kind accepted in a mnemonic's tag; other_cryptography is
// refused too, but with a log line.
constexpr suite::AccountSuite kSuite{
    .curve = math::kP256Name,
    .key_digest = hash::HashUsingSha256,
    .checksum_digest = hash::DoubleSha256,
    .cryptography = kCryptographyNist,
    .name = "NIST",
    .other_cryptography = kCryptographySm2,
    .generate_entropy = rand::GenerateEntropy,
    .generate_mnemonic = rand::GenerateMnemonic,
    .entropy_of_mnemonic = rand::GetEntropyFromMnemonic,
    .account_seed = AccountSeed,
    .key_by_seed = KeyBySeed,
};

// Shared by the private and public records so that both begin with the same members in the same
// order. "Curvname" is spelled as the JSON readers look it up, and the coordinates are written as
// JSON numbers.
void WritePublicMembers(json::Writer& w, const EcPublicKey& key) {
  w.Key("Curvname").String(key.curve);
  common::WriteBigInt(w, "X", key.x);
  common::WriteBigInt(w, "Y", key.y);
}

}  // namespace

// The version byte follows the curve named in the key, not the suite: a key labelled "SM2-P-256"
// gets version 2 but is still hashed with this suite's digests.
Result<std::string> GetAddressFromPublicKey(const EcPublicKey& key) {
  return suite::GetAddressFromPublicKey(kSuite, key);
}

Result<std::string> GetAddressFromPublicKeys(const std::vector<EcPublicKey>& keys) {
  return suite::GetAddressFromPublicKeys(kSuite, keys);
}

// Recomputes the address from the key and compares the texts; a key that yields no address counts
// as a mismatch.
AddressCheck VerifyAddressUsingPublicKey(std::string_view address, const EcPublicKey& key) {
  return suite::VerifyAddressUsingPublicKey(kSuite, address, key);
}

AddressCheck VerifyAddressUsingPublicKeys(std::string_view address,
                                          const std::vector<EcPublicKey>& keys) {
  return suite::VerifyAddressUsingPublicKeys(kSuite, address, keys);
}

// Needs no key: the trailing check bytes are recomputed from the rest, and the version is reported
// as found.
AddressCheck CheckAddressFormat(std::string_view address) {
  return suite::CheckAddressFormat(kSuite, address);
}

Result<std::string> GetEcdsaPrivateKeyJsonFormat(const EcPrivateKey& key) {
  json::Writer w;
  w.BeginObject();
  WritePublicMembers(w, key.pub);
  // D follows the public members, so this record is the public one with a single member added.
  common::WriteBigInt(w, "D", key.d);
  w.EndObject();
  return w.Take();
}

// Takes the private key for convenience, but passes on its public half only, so D cannot reach the
// output.
Result<std::string> GetEcdsaPublicKeyJsonFormat(const EcPrivateKey& key) {
  return GetEcdsaPublicKeyJsonFormatFromPublicKey(key.pub);
}

Result<std::string> GetEcdsaPublicKeyJsonFormatFromPublicKey(const EcPublicKey& key) {
  json::Writer w;
  w.BeginObject();
  WritePublicMembers(w, key);
  w.EndObject();
  return w.Take();
}

// A curve other than P-256 is refused after the members have been read, and an absent number stays
// null in the result.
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

Result<uint8_t> GetCryptoByteFromMnemonic(std::string_view mnemonic, int language) {
  return suite::GetCryptoByteFromMnemonic(kSuite, mnemonic, language);
}

Result<ECDSAAccount> GenerateAccountByMnemonic(std::string_view mnemonic, int language) {
  return suite::GenerateAccountByMnemonic(kSuite, mnemonic, language);
}

Result<ECDSAAccount> CreateNewAccountWithMnemonic(int language, uint8_t strength,
                                                  uint8_t cryptography) {
  return suite::CreateNewAccountWithMnemonic(kSuite, language, strength, cryptography);
}

Status WriteKeyFile(const std::string& path, std::string_view data, bool secret) {
  // WriteFileAtomic applies these modes exactly, so public files are 0644 under any umask.
  // Replacing a file also replaces its mode: a private key left at 0644 becomes 0600 again.
  return utils::WriteFileAtomic(path, data, secret ? 0600 : 0644);
}

Status ExportNewAccountWithMnemonic(const std::string& path, int language, uint8_t strength,
                                    uint8_t cryptography) {
  return suite::ExportNewAccountWithMnemonic(kSuite, path, language, strength, cryptography);
}

Status ExportNewAccount(const std::string& path, const EcPrivateKey& key) {
  return suite::ExportNewAccount(kSuite, path, key);
}

}  // namespace qchain::crypto::account
