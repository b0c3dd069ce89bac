/*
 * Provides the client crypto operations by forwarding them to the GM suite's functions, adding
 * little beyond argument and type adaptation. Operations reach the suite by two routes: those in
 * the constant table kSuite are handed to the base class at construction, and the rest are methods
 * that call the suite directly. Errors from the suite are passed back unchanged. No method here
 * keeps state between calls, so each result depends on its arguments and, where keys or shares are
 * drawn, on what the suite generates.
 */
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

// Passed wherever a suite function takes the cryptography kind as an argument, so callers of this
// client cannot choose another kind.
constexpr uint8_t kGm = gmsuite::account::kCryptographyGm;

// A fresh key drawn from the system's random source, as a key record on the SM2 curve.
Result<PrivateKey> NewSm2Key() {
  // A failed draw returns here, before a key record exists, so callers never see a half-filled
  // key.
  QC_ASSIGN_OR_RETURN(gmsuite::sm2::PrivateKey k, gmsuite::sm2::GenerateKey());
  PrivateKey key;
  // The record names its curve by text, and the coordinates and the scalar below are converted
  // from the SM2 code's own integer type to the one key records use.
  key.pub.curve = gmsuite::sm2::kCurveName;
  key.pub.x = gmsuite::keys::FromSm2Int(k.Public.X);
  key.pub.y = gmsuite::keys::FromSm2Int(k.Public.Y);
  key.d = gmsuite::keys::FromSm2Int(k.D);
  return key;
}

// Designated initializers must follow the order in which ClientSuite declares its fields, so a new
// entry goes at its declared place and not at the end. Suite functions whose signature already
// fits are named directly. A lambda stands where an argument has to be fixed or a return type
// adapted; for example get_random32_bytes takes no arguments and supplies 2 and 32 itself.
constexpr ClientSuite kSuite{
    .check_address_format = gmsuite::account::CheckAddressFormat,
    .create_new_account_with_mnemonic =
        [](int language, uint8_t strength) {
          // The table entry has only language and strength, so the kind is added here.
          return gmsuite::account::CreateNewAccountWithMnemonic(language, strength, kGm);
        },
    .decrypt_by_ecdsa_key = gmsuite::ecies::Decrypt,
    .encrypt_account = gmsuite::key::EncryptAccount,
    .encrypt_by_ecdsa_key = gmsuite::ecies::Encrypt,
    .export_new_account = [](const std::string& path) -> Status {
      // The key is drawn first; if that fails, the export is not called and nothing is written to
      // the path.
      QC_ASSIGN_OR_RETURN(PrivateKey k, NewSm2Key());
      return gmsuite::account::ExportNewAccount(path, k);
    },
    .export_new_account_with_mnemonic =
        [](const std::string& path, int language, uint8_t strength) {
          return gmsuite::account::ExportNewAccountWithMnemonic(path, language, strength, kGm);
        },
    .generate_entropy = gmsuite::rand::GenerateEntropy,
    .generate_key_by_seed = gmsuite::sign::GenerateKeyBySeed,
    .generate_mnemonic = gmsuite::rand::GenerateMnemonic,
    .generate_multi_sign_signature = gmsuite::multisign::GenerateMultiSignSignature,
    .generate_seed_with_error_checking = gmsuite::rand::GenerateSeedWithErrorChecking,
    .get_address_from_public_key = gmsuite::account::GetAddressFromPublicKey,
    .get_binary_ecdsa_private_key_from_file = gmsuite::key::GetBinaryEcdsaPrivateKeyFromFile,
    .get_ecdsa_private_key_from_file = gmsuite::account::GetEcdsaPrivateKeyFromFile,
    .get_ecdsa_private_key_from_file_by_password = gmsuite::key::GetEcdsaPrivateKeyFromFile,
    .get_ecdsa_private_key_from_json_str = gmsuite::account::GetEcdsaPrivateKeyFromJson,
    .get_ecdsa_private_key_json_format_str = gmsuite::account::GetEcdsaPrivateKeyJsonFormat,
    .get_ecdsa_public_key_from_file = gmsuite::account::GetEcdsaPublicKeyFromFile,
    .get_ecdsa_public_key_from_json_str = gmsuite::account::GetEcdsaPublicKeyFromJson,
    .get_ecdsa_public_key_json_format_str = gmsuite::account::GetEcdsaPublicKeyJsonFormat,
    .get_r_using_all_ri = gmsuite::multisign::GetRUsingAllRi,
    .get_random32_bytes = []() { return gmsuite::rand::GenerateSeedWithStrengthAndKeyLen(2, 32); },
    .get_ri_using_random_bytes = gmsuite::multisign::GetRiUsingRandomBytes,
    .get_s_using_all_si = [](const std::vector<std::string>& si) -> Result<std::string> {
      // The declared return type of this wrapper gives the sum of the partial signatures the
      // Result form that the table entry expects.
      return gmsuite::multisign::GetSUsingAllSi(si);
    },
    .get_shared_public_key_for_public_keys = gmsuite::multisign::GetSharedPublicKeyForPublicKeys,
    .get_si_using_kcrm = gmsuite::multisign::GetSiUsingKCRM,
    .multi_sign = gmsuite::multisign::MultiSign,
    .retrieve_account_by_mnemonic = gmsuite::account::GenerateAccountByMnemonic,
    .retrieve_account_by_mnemonic_and_save_priv_key =
        gmsuite::key::CreateAndSaveSecretKeyWithMnemonic,
    .sign_ecdsa = gmsuite::sign::SignECDSA,
    .verify_address_using_public_key = gmsuite::account::VerifyAddressUsingPublicKey,
    .verify_ecdsa = gmsuite::sign::VerifyECDSA,
    .verify_multi_sig = gmsuite::multisign::VerifyMultiSig,
    .verify_qovar_signature = gmsuite::signature::QovarSigVerify,
    .get_addresses_proven_by_qovar_signature = gmsuite::signature::QovarSigProvenAddresses,
};

}  // namespace

// kSuite has static storage, so it stays valid for the whole life of any client, however the base
// class holds on to it.
GmCryptoClient::GmCryptoClient() : SuiteCryptoClient(kSuite) {}

Result<std::string> GmCryptoClient::ConvertPrvKeyToPubKey(std::string_view private_key) {
  return gmsuite::hdapi::ConvertPrvKeyToPubKey(private_key);
}
// The language and strength parameters are unnamed because they have no effect: whatever the
// caller passes, the mnemonic is made with simplified Chinese and strength 3. The table's
// create_new_account_with_mnemonic does pass both on.
Result<ECDSAInfo> GmCryptoClient::CreateNewAccountAndSaveSecretKey(const std::string& path, int,
                                                                   uint8_t,
                                                                   std::string_view password) {
  return gmsuite::key::CreateAndSaveSecretKey(path, gmsuite::rand::kSimplifiedChinese, 3, password,
                                              kGm);
}
// Reverses EncryptByAESKey. The Harden pair below goes through different suite functions, so a
// text should be decrypted by the method of the same pair that encrypted it.
Result<std::string> GmCryptoClient::DecryptByAESKey(std::string_view cipher_text,
                                                    std::string_view key) {
  return gmsuite::aes::Decrypt(cipher_text, key);
}
// All three arguments are string views, so the compiler does not notice two of them swapped; the
// order is public key, ancestor, cipher text.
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
// The index is passed on as given, with no range check here.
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
// Gives the decrypted key as bytes, while the next method takes the same two inputs and gives a
// key record. Both work on text in memory; the table's entries with "from_file" in their names
// take the file route.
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
// Each share is a point: the map key is its x and the string holds its value as bytes. The keys
// are carried over as they are, so shares 1 and 3 of a split stay 1 and 3; renumbering them to 1
// and 2 would pair values with the wrong x.
Result<std::string> GmCryptoClient::SecretRetrieve(const std::map<int, std::string>& shares) {
  gmsuite::secret_share::Shares values;
  // An empty map adds nothing here and reaches the suite as an empty set, which decides the
  // outcome. The same holds for too few shares, since the minimum is not known at this point.
  for (const auto& [x, v] : shares) values.emplace(x, math::BigInt::FromBytes(v));
  return gmsuite::secret_share::ComplexSecretRetrieve(values);
}
// The inverse of SecretRetrieve. The counts are not checked here; an error from the suite returns
// before any share is converted.
Result<std::map<int, std::string>> GmCryptoClient::SecretSplit(int total, int minimum,
                                                               std::string_view secret) {
  QC_ASSIGN_OR_RETURN(gmsuite::secret_share::Shares shares,
                      gmsuite::secret_share::ComplexSecretSplit(total, minimum, secret));
  std::map<int, std::string> out;
  // The public map is keyed by int, hence the cast. Values are raw bytes, not printable text, in
  // the form SecretRetrieve reads back with FromBytes.
  for (const auto& [x, v] : shares) out.emplace(static_cast<int>(x), v.ToBytes());
  return out;
}
// The suite takes the key by pointer; the address of a reference is passed, so it is never null.
Result<std::string> GmCryptoClient::SignSchnorr(const PrivateKey& key, std::string_view message) {
  return gmsuite::schnorr_sign::Sign(&key, message);
}
Result<std::string> GmCryptoClient::SignSchnorrRing(const std::vector<PublicKey>& keys,
                                                    const PrivateKey& key,
                                                    std::string_view message) {
  return gmsuite::schnorr_ring_sign::Sign(keys, &key, message);
}
// Nothing is hashed here, so the caller supplies the digest itself, and the same digest to
// VerifyV2ECDSA.
Result<std::string> GmCryptoClient::SignV2ECDSA(const PrivateKey& key, std::string_view digest) {
  return gmsuite::sign::SignV2ECDSA(key, digest);
}
// Works on the JSON text of a private key and returns a plain list, so unlike SecretSplit there is
// no separate x for the caller to keep. RetrievePrivateKeyByShares takes such a list back.
Result<std::vector<std::string>> GmCryptoClient::SplitPrivateKey(std::string_view private_key_json,
                                                                 int total, int minimum) {
  return gmsuite::secret_share::SplitPrivateKey(private_key_json, total, minimum);
}
AddressCheck GmCryptoClient::VerifyAddressUsingPublicKeys(std::string_view address,
                                                          const std::vector<PublicKey>& keys) {
  return gmsuite::account::VerifyAddressUsingPublicKeys(address, keys);
}
// There are three outcomes: an error, false and true. Callers must check that the Result is ok
// before reading the bool, or a failed check could be mistaken for an answer.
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

// The one operation not done by the GM suite: it borrows the default client's conversion. The
// temporary client ends with this statement, which is harmless because the key is returned by
// value.
PrivateKey GmCryptoClient::ChangePrivCurveToS256k1(const PrivateKey& key) {
  return QchainCryptoClient().ChangePrivCurveToS256k1(key);
}
// For callers holding only the public half; the table's get_ecdsa_public_key_json_format_str is
// the entry that starts from a full key record.
Result<std::string> GmCryptoClient::GetEcdsaPublicKeyJsonFormatStrFromPublicKey(
    const PublicKey& key) {
  return gmsuite::account::GetEcdsaPublicKeyJsonFormatFromPublicKey(key);
}
// Data comes first and the key second, both as string views, so a swap compiles and gives a
// different hash. Like the two hashes below, it returns a plain string and has no way to report an
// error.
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
