#include "kernel/permission/acl/utils/sign.h"

#include <cstdint>
#include <memory>
#include <string>

#include "lib/cache/random_evict_map.h"
#include "lib/crypto/client/registry.h"

namespace qchain::acl {
namespace {

// A public key decoded from its JSON text, with its crypto client and the last address it was
// found to belong to. Signers repeat their keys, and decoding one costs a tenth of verifying.
struct DecodedKey {
  std::shared_ptr<crypto::base::CryptoClient> client;
  crypto::base::PublicKey key;
  std::string address;  // empty until an address matched
};

// The thread's decoded keys, by JSON text. When full, a new key takes the place of one picked
// at random, so the other keys keep their hits however many signers come by.
constexpr size_t kMaxDecodedKeys = 256;

thread_local uint64_t decoded_keys = 0;

Result<DecodedKey*> Decode(std::string_view json) {
  thread_local cache::RandomEvictMap<DecodedKey, kMaxDecodedKeys> keys;
  if (DecodedKey* d = keys.Find(json)) return d;
  QC_ASSIGN_OR_RETURN(auto client, crypto::client::CreateCryptoClientFromJSONPublicKey(json));
  QC_ASSIGN_OR_RETURN(crypto::base::PublicKey key, client->GetEcdsaPublicKeyFromJsonStr(json));
  ++decoded_keys;
  return &keys.Put(json, DecodedKey{std::move(client), std::move(key), {}});
}

}  // namespace

uint64_t DecodedKeysOnThisThread() { return decoded_keys; }

Result<bool> VerifySign(std::string_view address, const protos::SignatureInfo& sign,
                        std::string_view data) {
  QC_ASSIGN_OR_RETURN(DecodedKey * d, Decode(sign.publickey()));
  if (d->address.empty() || d->address != address) {
    if (!d->client->VerifyAddressUsingPublicKey(address, d->key).ok) {
      return kErrAddressKeyMismatch;
    }
    d->address = std::string(address);
  }
  return d->client->VerifyECDSA(d->key, sign.sign(), data);
}

Result<bool> IdentifyAK(std::string_view ak_uri, const protos::SignatureInfo* sign,
                        std::string_view msg) {
  if (sign == nullptr) return kErrSignNil;
  size_t slash = ak_uri.rfind('/');
  std::string_view ak = slash == std::string_view::npos ? ak_uri : ak_uri.substr(slash + 1);
  return VerifySign(ak, *sign, msg);
}

}  // namespace qchain::acl
