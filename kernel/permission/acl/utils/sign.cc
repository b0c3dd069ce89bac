#include "kernel/permission/acl/utils/sign.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

// Looks keys up by the text itself, without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The thread's cache: keys by JSON text, and every held text once in `held`, so a victim is
// drawn uniformly in constant time.
struct KeyCache {
  std::unordered_map<std::string, DecodedKey, TextHash, std::equal_to<>> keys;
  std::vector<const std::string*> held;
  uint64_t seed = 0x9e3779b97f4a7c15ULL;

  // Removes one key drawn at random (xorshift64).
  void EvictOne() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    const size_t victim = static_cast<size_t>(seed % held.size());
    auto it = keys.find(*held[victim]);
    held[victim] = held.back();
    held.pop_back();
    keys.erase(it);
  }
};

Result<DecodedKey*> Decode(std::string_view json) {
  thread_local KeyCache cache;
  if (auto it = cache.keys.find(json); it != cache.keys.end()) return &it->second;
  QC_ASSIGN_OR_RETURN(auto client, crypto::client::CreateCryptoClientFromJSONPublicKey(json));
  QC_ASSIGN_OR_RETURN(crypto::base::PublicKey key, client->GetEcdsaPublicKeyFromJsonStr(json));
  ++decoded_keys;
  if (cache.keys.size() >= kMaxDecodedKeys) cache.EvictOne();
  auto it = cache.keys.try_emplace(std::string(json)).first;
  DecodedKey& d = it->second;
  d.client = std::move(client);
  d.key = std::move(key);
  cache.held.push_back(&it->first);
  return &d;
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
