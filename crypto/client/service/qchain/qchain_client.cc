/*
 * Connects the client's operations to the library under crypto/core. The table kSuite pairs the
 * shared operations with library functions, and the constructor hands it to SuiteCryptoClient,
 * whose methods call through it. The operations outside the table are methods here that pass their
 * arguments straight to a library function. The exceptions are the move of a private key to
 * secp256k1 and the secret split and retrieve pair, which convert values themselves. No method
 * keeps anything between calls, so a multi-step protocol depends on the caller to carry each
 * intermediate value to the next step.
 */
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

// Handed to the calls that create an account from a new mnemonic: two in kSuite and one in
// CreateNewAccountAndSaveSecretKey. They must agree, or the kind of account would depend on which
// method made it.
constexpr uint8_t kNist = account::kCryptographyNist;

// Designated initializers must follow the order in which ClientSuite declares its fields. A field
// left out still compiles and takes its default value, so a new operation in ClientSuite needs an
// entry here too. The lambdas adapt library functions whose arguments differ from those of the
// slot.
constexpr ClientSuite kSuite{
    .check_address_format = account::CheckAddressFormat,
    .create_new_account_with_mnemonic =
        [](int language, uint8_t strength) {
          // The slot takes two arguments and the library function three. Supplying the tag here
          // means that callers cannot ask this client for another kind of account.
          return account::CreateNewAccountWithMnemonic(language, strength, kNist);
        },
    .decrypt_by_ecdsa_key = ecies::Decrypt,
    .encrypt_account = key::EncryptAccount,
    .encrypt_by_ecdsa_key = ecies::Encrypt,
    .export_new_account = [](const std::string& path) -> Status {
      // The key is made before anything is written, so a failed generation returns its error
      // without a call to the export.
      QC_ASSIGN_OR_RETURN(PrivateKey k, sign::GenerateKey(math::P256()));
      return account::ExportNewAccount(path, k);
    },
    .export_new_account_with_mnemonic =
        [](const std::string& path, int language, uint8_t strength) {
          return account::ExportNewAccountWithMnemonic(path, language, strength, kNist);
        },
    .generate_entropy = rand::GenerateEntropy,
    .generate_key_by_seed = [](std::string_view seed) -> Result<PrivateKey> {
      // The slot carries only the seed, so the curve is named here. It has to stay the one
      // export_new_account uses, or seeded and fresh keys would land on different curves.
      return sign::GenerateKeyBySeed(math::P256(), seed);
    },
    .generate_mnemonic = rand::GenerateMnemonic,
    .generate_multi_sign_signature = multisign::GenerateMultiSignSignature,
    .generate_seed_with_error_checking = rand::GenerateSeedWithErrorChecking,
    .get_address_from_public_key = account::GetAddressFromPublicKey,
    .get_binary_ecdsa_private_key_from_file = key::GetBinaryEcdsaPrivateKeyFromFile,
    .get_ecdsa_private_key_from_file = account::GetEcdsaPrivateKeyFromFile,
    .get_ecdsa_private_key_from_file_by_password = key::GetEcdsaPrivateKeyFromFile,
    .get_ecdsa_private_key_from_json_str = account::GetEcdsaPrivateKeyFromJson,
    .get_ecdsa_private_key_json_format_str = account::GetEcdsaPrivateKeyJsonFormat,
    .get_ecdsa_public_key_from_file = account::GetEcdsaPublicKeyFromFile,
    .get_ecdsa_public_key_from_json_str = account::GetEcdsaPublicKeyFromJson,
    .get_ecdsa_public_key_json_format_str = account::GetEcdsaPublicKeyJsonFormat,
    .get_r_using_all_ri = multisign::GetRUsingAllRi,
    .get_random32_bytes = []() { return rand::GenerateSeedWithStrengthAndKeyLen(2, 32); },
    .get_ri_using_random_bytes = multisign::GetRiUsingRandomBytes,
    .get_s_using_all_si = [](const std::vector<std::string>& si) -> Result<std::string> {
      return multisign::GetSUsingAllSi(si);
    },
    .get_shared_public_key_for_public_keys = multisign::GetSharedPublicKeyForPublicKeys,
    .get_si_using_kcrm = multisign::GetSiUsingKCRM,
    .multi_sign = multisign::MultiSign,
    .retrieve_account_by_mnemonic = account::GenerateAccountByMnemonic,
    .retrieve_account_by_mnemonic_and_save_priv_key = key::CreateAndSaveSecretKeyWithMnemonic,
    .sign_ecdsa = sign::SignECDSA,
    .verify_address_using_public_key = account::VerifyAddressUsingPublicKey,
    .verify_ecdsa = sign::VerifyECDSA,
    .verify_multi_sig = multisign::VerifyMultiSig,
    .verify_qovar_signature = signature::QovarSigVerify,
    .get_addresses_proven_by_qovar_signature = signature::QovarSigProvenAddresses,
};

}  // namespace

// kSuite has static storage duration, so the table is still there for as long as any client can
// call through it.
QchainCryptoClient::QchainCryptoClient() : SuiteCryptoClient(kSuite) {}

std::string QchainCryptoClient::HashUsingSha256(std::string_view data) {
  return hash::HashUsingSha256(data);
}
std::string QchainCryptoClient::HashUsingDoubleSha256(std::string_view data) {
  return hash::DoubleSha256(data);
}
std::string QchainCryptoClient::HashUsingRipemd160(std::string_view data) {
  return hash::HashUsingRipemd160(data);
}
// Data comes first and the key second. Both are string views, so a swapped call compiles and gives
// a different digest.
std::string QchainCryptoClient::HashUsingHmac512(std::string_view data, std::string_view key) {
  return hash::HashUsingHmac512(data, key);
}
Result<std::string> QchainCryptoClient::HashUsingDefaultMiMC(std::string_view data) {
  return hash::HashUsingDefaultMiMC(data);
}
// Keeps the secret scalar d and works out a new public key for it on secp256k1. The public half of
// the input is not read, since a P-256 point means nothing on the other curve. For example, d = 2
// comes back as d = 2 with pub equal to twice the secp256k1 base point. Signatures made under the
// old key do not verify under the new one.
PrivateKey QchainCryptoClient::ChangePrivCurveToS256k1(const PrivateKey& key) {
  PrivateKey out;
  const math::Curve& c = math::Secp256k1();
  out.pub.curve = c.name();
  // Without a scalar there is nothing to multiply: the result names secp256k1 but has neither d
  // nor a computed point. No error is reported, so a caller that may hold such a key has to test
  // d.
  if (key.d) {
    out.d = *key.d;
    // The scalar is used without reduction here. A valid P-256 scalar is in range, because the
    // order of P-256 begins FFFFFFFF00000000 in hex and is below that of secp256k1, which begins
    // FFFFFFFFFFFFFFFF.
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
// The keys go on in the caller's order and are not sorted or deduplicated at this level.
Result<std::string> QchainCryptoClient::GetAddressFromPublicKeys(
    const std::vector<PublicKey>& keys) {
  return account::GetAddressFromPublicKeys(keys);
}
AddressCheck QchainCryptoClient::VerifyAddressUsingPublicKeys(std::string_view address,
                                                              const std::vector<PublicKey>& keys) {
  return account::VerifyAddressUsingPublicKeys(address, keys);
}
// Has no password argument: the account must already have been through EncryptAccount, which
// returns this type.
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
// Reads the encrypted key from a string in memory. The base class method
// GetBinaryEcdsaPrivateKeyFromFile is the counterpart that takes a path.
Result<std::string> QchainCryptoClient::GetEcdsaPrivateKeyBytesFromEncryptedStringByPassword(
    std::string_view cipher_text, std::string_view password) {
  return key::GetBinaryEcdsaPrivateKeyFromString(cipher_text, password);
}
Result<PrivateKey> QchainCryptoClient::GetEcdsaPrivateKeyFromEncryptedStringByPassword(
    std::string_view cipher_text, std::string_view password) {
  return key::GetEcdsaPrivateKeyFromString(cipher_text, password);
}
// Goes to the aes functions, while the Harden pair below goes to the key functions. Text encrypted
// by one pair has to be decrypted by the same pair.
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
// The library takes the key by pointer. The address of a reference parameter is never null, so a
// missing key cannot be expressed through this method.
Result<std::string> QchainCryptoClient::SignSchnorr(const PrivateKey& key,
                                                    std::string_view message) {
  return schnorr_sign::Sign(&key, message);
}
Result<bool> QchainCryptoClient::VerifySchnorr(const PublicKey& key, std::string_view signature,
                                               std::string_view message) {
  return schnorr_sign::Verify(key, signature, message);
}

// Start of the HD chain: the string returned here can serve as the parent for GenerateChildKey,
// whose result can be a parent in turn.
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
// Needs the public key as well as the ancestor key. All three arguments are string views, so the
// compiler does not notice a wrong order.
Result<std::string> QchainCryptoClient::DecryptByHdKey(std::string_view public_key,
                                                       std::string_view ancestor,
                                                       std::string_view cipher_text) {
  return hdapi::Decrypt(public_key, ancestor, cipher_text);
}
// The signer's private key is passed beside the ring of public keys. Verification gets only the
// ring, the signature and the message, so it works without being told who signed.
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
// The argument order is s and then r, the reverse of the usual way to write such a pair.
Result<std::string> QchainCryptoClient::GenerateTssSignSignature(std::string_view s,
                                                                 std::string_view r) {
  return threshold::tss_sign::GenerateTssSignSignature(s, r);
}
Result<bool> QchainCryptoClient::VerifyTssSig(const PublicKey& key, std::string_view signature,
                                              std::string_view message) {
  return threshold::tss_sign::VerifyTssSig(key, signature, message);
}
// Splits over P-256 and returns each share under its x coordinate. With total 5 and minimum 3, the
// request is for five shares of which three are to be enough. An error from the split is returned
// before the map is built.
Result<std::map<int, std::string>> QchainCryptoClient::SecretSplit(int total, int minimum,
                                                                   std::string_view secret) {
  QC_ASSIGN_OR_RETURN(secret_share::Shares shares,
                      secret_share::ComplexSecretSplit(total, minimum, secret, math::P256()));
  std::map<int, std::string> out;
  // The x coordinate is narrowed to int for the public map type. emplace keeps the first entry
  // when keys collide, so the x values must still be distinct after the cast, as small ones are.
  for (const auto& [x, v] : shares) out.emplace(static_cast<int>(x), v.ToBytes());
  return out;
}
// Reverses SecretSplit and has to name the same curve, because share arithmetic is done modulo a
// number that belongs to the curve. The map does not carry the minimum, so the caller must know
// how many shares are needed.
Result<std::string> QchainCryptoClient::SecretRetrieve(const std::map<int, std::string>& shares) {
  secret_share::Shares values;
  // Each value goes back in with its x coordinate, since interpolation uses both. Share bytes
  // filed under another key would stand for a different point and change the result.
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
// The coefficients are secret: whoever holds them can compute any party's share. One polynomial
// has to serve the whole run, or the verify point and the shares taken from it would not belong
// together.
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
// Turns shares of the type GetSpecifiedSecretShareByPolynomial returns into a private key.
// GetSharedPublicKey does the public side from verify points.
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
// Returns a plain string rather than a Result, so there is no error status to test. The NoKi form
// below differs in taking no k.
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

Result<std::pair<bls_sign::PrivateKey, bls_sign::PublicKey>>
QchainCryptoClient::GenerateBlsKeyPair() {
  return bls_sign::GenerateKeyPair();
}
Result<std::string> QchainCryptoClient::SignBls(const bls_sign::PrivateKey& key,
                                                std::string_view message) {
  return bls_sign::Sign(key, message);
}
// The Result and the bool inside it are separate answers: an error means that no verdict was
// reached, and false that the signature was rejected. Callers must test both.
Result<bool> QchainCryptoClient::VerifyBlsSig(const bls_sign::PublicKey& key,
                                              std::string_view signature,
                                              std::string_view message) {
  return bls_sign::Verify(key, signature, message);
}
Result<zkp::ZkpInfo> QchainCryptoClient::ZkpSetupMiMC() { return mimc::Setup(); }
// The prover supplies the secret itself, while ZkpVerifyMiMC is given only the hash. The proving
// and verifying keys have to come from the same setup, or a correct proof will not verify.
Result<snark::Proof> QchainCryptoClient::ZkpProveMiMC(const snark::R1CS& cs,
                                                      const snark::ProvingKey& pk,
                                                      std::string_view secret) {
  return mimc::Prove(cs, pk, secret);
}
Result<bool> QchainCryptoClient::ZkpVerifyMiMC(const snark::Proof& proof,
                                               const snark::VerifyingKey& vk,
                                               std::string_view hash) {
  return mimc::Verify(proof, vk, hash);
}

}  // namespace qchain::crypto::service
