#include "kernel/permission/acl/utils/sign.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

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

// The thread's decoded keys, by JSON text; emptied when full, so it stays small.
constexpr size_t kMaxDecodedKeys = 256;

// Looks keys up by the text itself, without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

Result<DecodedKey*> Decode(std::string_view json) {
  thread_local std::unordered_map<std::string, DecodedKey, TextHash, std::equal_to<>> keys;
  if (auto it = keys.find(json); it != keys.end()) return &it->second;
  QC_ASSIGN_OR_RETURN(auto client, crypto::client::CreateCryptoClientFromJSONPublicKey(json));
  QC_ASSIGN_OR_RETURN(crypto::base::PublicKey key, client->GetEcdsaPublicKeyFromJsonStr(json));
  if (keys.size() >= kMaxDecodedKeys) keys.clear();
  DecodedKey& d = keys[std::string(json)];
  d.client = std::move(client);
  d.key = std::move(key);
  return &d;
}

}  // namespace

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
