// The default suite's client: NIST P-256, SHA-256 and RIPEMD-160 addresses, ECDSA, password
// keys, mnemonics, ECIES, multi-signature, Schnorr and envelope verification. Every operation
// forwards to one function of the cryptography library, as do HD keys, ring and threshold
// signatures, secret sharing, BLS signatures and MiMC pre-image proofs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/client/service/suite/suite_client.h"
#include "crypto/core/bls_sign/bls_sign.h"
#include "crypto/core/threshold/dkg.h"
#include "crypto/core/zkp/zk_snark/hash/mimc/mimc.h"

namespace qchain::crypto::service {

// Adds the wider library to the shared operations of SuiteCryptoClient. Data is passed in as
// string views, which must stay valid for the length of the call, and comes back in objects the
// caller owns. Methods that return a Result can fail, and its value may be used only after that
// has been ruled out.
class QchainCryptoClient : public SuiteCryptoClient {
 public:
  // The node's operations are SuiteCryptoClient's over the default suite's functions.
  QchainCryptoClient();

  // --- Library operations beyond the node's ---
  std::string HashUsingSha256(std::string_view data);
  std::string HashUsingDoubleSha256(std::string_view data);
  std::string HashUsingRipemd160(std::string_view data);
  std::string HashUsingHmac512(std::string_view data, std::string_view key);
  // Unlike the other digests here, this one can fail, so its value comes in a Result.
  Result<std::string> HashUsingDefaultMiMC(std::string_view data);
  // Returns a new key and leaves the argument unchanged. The scalar is kept, but the public key
  // and curve name are replaced.
  PrivateKey ChangePrivCurveToS256k1(const PrivateKey& key);

  // For callers that hold only the public half. The base class method
  // GetEcdsaPublicKeyJsonFormatStr takes a PrivateKey.
  Result<std::string> GetEcdsaPublicKeyJsonFormatStrFromPublicKey(const PublicKey& key);
  Result<std::string> GetAddressFromPublicKeys(const std::vector<PublicKey>& keys);
  // Pass the list from which the address was made, in the same order, as the list goes on
  // unsorted.
  AddressCheck VerifyAddressUsingPublicKeys(std::string_view address,
                                            const std::vector<PublicKey>& keys);

  Status SaveEncryptedAccountToFile(const ECDSAAccountToCloud& account, const std::string& path);
  Result<ECDSAInfo> CreateNewAccountAndSaveSecretKey(const std::string& path, int language,
                                                     uint8_t strength, std::string_view password);
  // Gives the key as bytes, while the method after it gives a parsed PrivateKey from the same kind
  // of encrypted string.
  Result<std::string> GetEcdsaPrivateKeyBytesFromEncryptedStringByPassword(
      std::string_view cipher_text, std::string_view password);
  Result<PrivateKey> GetEcdsaPrivateKeyFromEncryptedStringByPassword(std::string_view cipher_text,
                                                                     std::string_view password);
  // AES defines keys of 16, 24 and 32 bytes. A password of another length is not a key in this
  // sense.
  Result<std::string> EncryptByAESKey(std::string_view text, std::string_view key);
  Result<std::string> DecryptByAESKey(std::string_view cipher_text, std::string_view key);
  Result<std::string> EncryptHardenByAESKey(std::string_view text, std::string_view key);
  Result<std::string> DecryptHardenByAESKey(std::string_view cipher_text, std::string_view key);

  // Takes a digest, not the message: this client does no hashing before it passes the bytes on.
  // VerifyV2ECDSA needs the same digest.
  Result<std::string> SignV2ECDSA(const PrivateKey& key, std::string_view digest);
  Result<bool> VerifyV2ECDSA(const PublicKey& key, std::string_view content,
                             std::string_view digest);
  Result<std::string> SignSchnorr(const PrivateKey& key, std::string_view message);
  Result<bool> VerifySchnorr(const PublicKey& key, std::string_view signature,
                             std::string_view message);

  // --- HD keys, ring and threshold signatures, secret sharing ---
  Result<std::string> GenerateMasterKeyByMnemonic(std::string_view mnemonic, int language);
  // The parent is a key string from GenerateMasterKeyByMnemonic or an earlier call, so a path of
  // several levels takes one call for each level.
  Result<std::string> GenerateChildKey(std::string_view parent, uint32_t index);
  Result<std::string> ConvertPrvKeyToPubKey(std::string_view private_key);
  Result<std::string> EncryptByHdKey(std::string_view public_key, std::string_view message);
  Result<std::string> DecryptByHdKey(std::string_view public_key, std::string_view ancestor,
                                     std::string_view cipher_text);
  // The ring has to be kept or sent with the signature, since VerifySchnorrRing asks for the same
  // keys.
  Result<std::string> SignSchnorrRing(const std::vector<PublicKey>& keys, const PrivateKey& key,
                                      std::string_view message);
  Result<bool> VerifySchnorrRing(const std::vector<PublicKey>& keys, std::string_view signature,
                                 std::string_view message);
  Result<std::string> GenerateTssSignSignature(std::string_view s, std::string_view r);
  Result<bool> VerifyTssSig(const PublicKey& key, std::string_view signature,
                            std::string_view message);
  // Store each map key with its share, because SecretRetrieve needs the pair. Shares saved as bare
  // bytes in a list lose their x coordinate.
  Result<std::map<int, std::string>> SecretSplit(int total, int minimum, std::string_view secret);
  Result<std::string> SecretRetrieve(const std::map<int, std::string>& shares);
  // Works on the JSON form of a private key and returns strings without separate indexes, so these
  // shares go to RetrievePrivateKeyByShares and not to SecretRetrieve.
  Result<std::vector<std::string>> SplitPrivateKey(std::string_view private_key_json, int total,
                                                   int minimum);
  Result<std::string> RetrievePrivateKeyByShares(const std::vector<std::string>& shares);

  // Steps of key generation among parties and of threshold signing (all on P-256).
  Result<secret_share::SharesWithPoints> GetLocalShares(int total, int minimum);
  // First of the separate steps: its result feeds GetVerifyPointByPolynomial and
  // GetSpecifiedSecretShareByPolynomial. Their results in turn are the inputs of
  // GetSharedPublicKey and GetLocalPrivateKeyByShares.
  Result<secret_share::Coefficients> GetPolynomialForSecretShareGenerate(int total, int minimum);
  Result<ecc::Point> GetVerifyPointByPolynomial(const secret_share::Coefficients& polynomial);
  Result<math::BigInt> GetSpecifiedSecretShareByPolynomial(
      const secret_share::Coefficients& polynomial, const math::BigInt& index);
  Result<PrivateKey> GetLocalPrivateKeyByShares(const std::vector<math::BigInt>& shares);
  Result<PublicKey> GetSharedPublicKey(const std::vector<ecc::Point>& verify_points);
  // The position picks one entry of the indexes, so it must be smaller than their number.
  Result<math::BigInt> GetXiWithcoef(const std::vector<math::BigInt>& indexes, size_t position,
                                     const PrivateKey& key);
  std::string GetSiUsingKCRMWithCoef(std::string_view k, std::string_view c, std::string_view r,
                                     std::string_view message, const math::BigInt& coef);
  std::string GetSiUsingKCRMWithCoefNoKi(std::string_view c, std::string_view r,
                                         std::string_view message, const math::BigInt& coef);

  // --- BLS signatures and MiMC pre-image proofs (BLS12-381) ---
  Result<std::pair<bls_sign::PrivateKey, bls_sign::PublicKey>> GenerateBlsKeyPair();
  Result<std::string> SignBls(const bls_sign::PrivateKey& key, std::string_view message);
  // Like the other verify methods, reports a rejected signature as false and keeps errors for
  // calls that could not be decided.
  Result<bool> VerifyBlsSig(const bls_sign::PublicKey& key, std::string_view signature,
                            std::string_view message);
  // Comes before proving and verifying, which both need key material from a setup.
  Result<zkp::ZkpInfo> ZkpSetupMiMC();
  Result<snark::Proof> ZkpProveMiMC(const snark::R1CS& cs, const snark::ProvingKey& pk,
                                    std::string_view secret);
  Result<bool> ZkpVerifyMiMC(const snark::Proof& proof, const snark::VerifyingKey& vk,
                             std::string_view hash);
};

}  // namespace qchain::crypto::service
