/*
 * Offers the key hierarchy as functions from text to text: each call parses its JSON keys, works
 * on ExtendedKey values and returns JSON or message bytes. No state is kept between calls, and the
 * first failing step returns its status and skips the rest.
 */
#include "crypto/gm/hdwallet/api/api.h"

#include "crypto/core/common/records.h"
#include "crypto/gm/account/account.h"
#include "crypto/gm/ecies/ecies.h"
#include "crypto/gm/hdwallet/keychain/keychain.h"
#include "crypto/gm/hdwallet/rand/mnemonic.h"
#include "lib/json/json.h"

namespace qchain::gm::hdapi {
namespace {

// Only an object is a key; null would otherwise read as an empty key.
Result<keychain::ExtendedKey> ReadKey(std::string_view text) {
  // The parsed value serves only the type check; the key itself is read from the original text
  // afterwards.
  QC_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Status(kErrKeyJsonNotObject);
  return keychain::UnmarshalExtendedKey(text);
}

}  // namespace

Result<std::string> GenerateMasterKeyByMnemonic(std::string_view mnemonic, int language) {
  // The kind comes from the mnemonic itself and is handed to NewMaster, which refuses a kind other
  // than SM2.
  QC_ASSIGN_OR_RETURN(uint8_t kind, account::GetCryptoByteFromMnemonic(mnemonic, language));
  QC_ASSIGN_OR_RETURN(std::string seed, rand::GenerateAccountSeed(mnemonic, language));
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey master, keychain::NewMaster(seed, kind));
  return keychain::MarshalExtendedKey(master);
}

Result<std::string> GenerateChildKey(std::string_view parent_json, uint32_t index) {
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey parent, ReadKey(parent_json));
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey child, parent.Child(index));
  return keychain::MarshalExtendedKey(child);
}

Result<std::string> ConvertPrvKeyToPubKey(std::string_view private_json) {
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey key, ReadKey(private_json));
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey pub, key.Neuter());
  return keychain::MarshalExtendedKey(pub);
}

Result<std::string> Encrypt(std::string_view key_json, std::string_view message) {
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey key, ReadKey(key_json));
  QC_ASSIGN_OR_RETURN(crypto::math::EcPublicKey pub, key.ECPublicKey());
  return ecies::Encrypt(pub, message);
}

Result<std::string> Decrypt(std::string_view public_json, std::string_view ancestor_json,
                            std::string_view cipher_text) {
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey pub, ReadKey(public_json));
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey ancestor, ReadKey(ancestor_json));
  // The public key supplies the path and the ancestor the secret. The derived child is not
  // compared with pub, so an unrelated ancestor is not detected at this step.
  QC_ASSIGN_OR_RETURN(keychain::ExtendedKey child, ancestor.CorrespondingPrivateChild(pub));
  QC_ASSIGN_OR_RETURN(crypto::math::EcPrivateKey key, child.ECPrivateKey());
  return ecies::Decrypt(key, cipher_text);
}

}  // namespace qchain::gm::hdapi
