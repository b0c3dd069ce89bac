/*
 * Offers wallet keys to callers as JSON text. Each function parses its input into an ExtendedKey,
 * lets the keychain or ECIES code do the work, and returns JSON or raw cipher text. No key is kept
 * between calls, so callers pass the key text in again each time. The first step that fails ends
 * the call, and its error is passed on unchanged.
 */
#include "crypto/core/hdwallet/api/api.h"

#include "crypto/core/account/account.h"
#include "crypto/core/ecies/ecies.h"
#include "crypto/core/hdwallet/keychain/keychain.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"

namespace qchain::crypto::hdapi {
namespace {

constexpr size_t kMasterSeedBytes = 40;

}  // namespace

Result<std::string> GenerateMasterKeyByMnemonic(std::string_view mnemonic, int language) {
  // The kind is read from the mnemonic itself and stored into the master key below, so it has to
  // be known before NewMaster runs.
  QC_ASSIGN_OR_RETURN(uint8_t kind, account::GetCryptoByteFromMnemonic(mnemonic, language));
  // The passphrase is a fixed constant and not a caller's choice, so the seed depends on the
  // mnemonic and language alone.
  QC_ASSIGN_OR_RETURN(std::string seed,
                      rand::GenerateSeedWithErrorChecking(mnemonic, rand::kAccountSeedPassphrase,
                                                          kMasterSeedBytes, language));
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey master, keychain::NewMaster(seed, kind));
  return keychain::MarshalExtendedKey(master);
}

Result<std::string> GenerateChildKey(std::string_view parent_json, uint32_t index) {
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey parent, keychain::UnmarshalExtendedKey(parent_json));
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey child, parent.Child(index));
  return keychain::MarshalExtendedKey(child);
}

Result<std::string> ConvertPrvKeyToPubKey(std::string_view private_json) {
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey key, keychain::UnmarshalExtendedKey(private_json));
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey pub, key.Neuter());
  return keychain::MarshalExtendedKey(pub);
}

Result<std::string> Encrypt(std::string_view key_json, std::string_view message) {
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey key, keychain::UnmarshalExtendedKey(key_json));
  QC_ASSIGN_OR_RETURN(math::EcPublicKey pub, key.ECPublicKey());
  // ECIES draws a new ephemeral key and IV each time, so encrypting the same message twice gives
  // different texts.
  return ecies::Encrypt(pub, message);
}

// The public key comes first and the private ancestor second. Both are JSON views, so the compiler
// won't notice a swap.
Result<std::string> Decrypt(std::string_view public_json, std::string_view ancestor_json,
                            std::string_view cipher_text) {
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey pub, keychain::UnmarshalExtendedKey(public_json));
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey ancestor,
                      keychain::UnmarshalExtendedKey(ancestor_json));
  // The public key serves only to find the matching private key below the ancestor; the decryption
  // itself uses that derived key. A cipher text made for a different key then fails the ECIES tag
  // comparison and gives an error, not garbled text.
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey child, ancestor.CorrespondingPrivateChild(pub));
  QC_ASSIGN_OR_RETURN(math::EcPrivateKey key, child.ECPrivateKey());
  return ecies::Decrypt(key, cipher_text);
}

}  // namespace qchain::crypto::hdapi
