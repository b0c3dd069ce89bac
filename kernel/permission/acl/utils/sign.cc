#include "kernel/permission/acl/utils/sign.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/cache/fifo_evict_set.h"
#include "lib/cache/sharded_evict_map.h"
#include "lib/crypto/client/registry.h"
#include "lib/crypto/hash/hash.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::acl {
namespace {

// A public key decoded from its JSON text, with its crypto client. Signers repeat their keys,
// and decoding one costs a tenth of verifying.
struct DecodedKey {
  std::shared_ptr<crypto::base::CryptoClient> client;
  crypto::base::PublicKey key;
};

thread_local uint64_t decoded_keys = 0;

// The decoded keys by JSON text, each with the last address it was found to belong to; shared
// by the threads, as the hundreds of threads serving posts would each decode every signer's
// key before their first hit. When a shard is full, a new key takes the place of one picked at
// random, so the other keys keep their hits however many signers come by.
class DecodedKeys {
 public:
  using Ref = std::shared_ptr<const DecodedKey>;

  // The key of `json`, decoded now unless held; `*known` (when asked) tells whether `address`
  // is the one last found to belong to it.
  Result<Ref> Get(std::string_view json, std::string_view address = {}, bool* known = nullptr) {
    Ref held = held_.With(json, [&](const Held* h) -> Ref {
      if (h == nullptr) return nullptr;
      if (known != nullptr) *known = !h->address.empty() && h->address == address;
      return h->key;
    });
    if (held) return held;
    QC_ASSIGN_OR_RETURN(auto client, crypto::client::CreateCryptoClientFromJSONPublicKey(json));
    QC_ASSIGN_OR_RETURN(crypto::base::PublicKey key, client->GetEcdsaPublicKeyFromJsonStr(json));
    ++decoded_keys;
    auto made = std::make_shared<const DecodedKey>(DecodedKey{std::move(client), std::move(key)});
    if (known != nullptr) *known = false;
    // Another thread may have put it meanwhile: its entry, with its address, stays.
    return held_.PutIfAbsent(json, Held{std::move(made), {}}).key;
  }
  // Remembers `address` as found to belong to the key of `json`, if the key is held.
  void Matched(std::string_view json, std::string_view address) {
    held_.With(json, [&](Held* h) {
      if (h != nullptr) h->address = std::string(address);
    });
  }

 private:
  struct Held {
    Ref key;
    std::string address;  // empty until an address matched
  };
  cache::ShardedEvictMap<Held, 16, 64> held_;
};

DecodedKeys& Keys() {
  static DecodedKeys* const kKeys = new DecodedKeys;
  return *kKeys;
}

// Signatures found valid, each by the SHA-256 of its key's text, the signature and the signed
// data (each after its length). A transaction checked again (posted again after a walk back,
// met again in a block) is not verified again: a verification's outcome depends on these
// three alone, and only passes are kept, so a hit repeats a pass computed here. Shared by the
// threads, as a transaction is admitted on one and checked again on another. A pass is looked
// up in the order it was remembered, within a pool or a sync's look-ahead of it, so the oldest
// goes first: each stays for the whole bound, where a random eviction loses some right away.
class PassedSignatures {
 public:
  static std::string KeyOf(std::string_view key_text, std::string_view sig, std::string_view data) {
    std::string buf;
    buf.reserve(3 * sizeof(uint64_t) + key_text.size() + sig.size() + data.size());
    for (std::string_view part : {key_text, sig, data}) {
      const uint64_t n = part.size();
      buf.append(reinterpret_cast<const char*>(&n), sizeof n);
      buf.append(part);
    }
    return hash::UsingSha256(buf);
  }
  bool Contains(const std::string& key) {
    Shard& s = ShardOf(key);
    utils::MutexLock l(&s.mu);
    return s.held.Contains(key);
  }
  void Add(const std::string& key) {
    Shard& s = ShardOf(key);
    utils::MutexLock l(&s.mu);
    s.held.Put(key);
  }
  void Clear() {
    for (Shard& s : shards_) {
      utils::MutexLock l(&s.mu);
      s.held.Clear();
    }
  }

 private:
  // 131072 signatures in all, some 20 MB: more than a full pool of the largest blocks holds.
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 8192;
  struct Shard {
    utils::Mutex mu;
    cache::FifoEvictSet<kPerShard> held GUARDED_BY(mu);
  };
  Shard& ShardOf(const std::string& key) {
    return shards_[static_cast<unsigned char>(key.empty() ? 0 : key[0]) % kShards];
  }
  Shard shards_[kShards];
};

PassedSignatures& Passed() {
  static PassedSignatures* const kPassed = new PassedSignatures;
  return *kPassed;
}

thread_local uint64_t verified_signatures = 0;
std::atomic<bool> g_reuse_passes{true};

// The signature's verdict under `d`'s key, a remembered pass if there is one; a new pass is
// remembered.
Result<bool> VerifyRemembered(const DecodedKey& d, const protos::SignatureInfo& sign,
                              std::string_view data) {
  const std::string key = PassedSignatures::KeyOf(sign.publickey(), sign.sign(), data);
  if (g_reuse_passes.load(std::memory_order_relaxed) && Passed().Contains(key)) return true;
  ++verified_signatures;
  Result<bool> valid = d.client->VerifyECDSA(d.key, sign.sign(), data);
  if (valid.ok() && *valid) Passed().Add(key);
  return valid;
}

}  // namespace

void SetReusePassedSignatures(bool on) { g_reuse_passes.store(on); }
bool ReusesPassedSignatures() { return g_reuse_passes.load(std::memory_order_relaxed); }

uint64_t DecodedKeysOnThisThread() { return decoded_keys; }
uint64_t SignaturesVerifiedOnThisThread() { return verified_signatures; }

Result<bool> VerifySign(std::string_view address, const protos::SignatureInfo& sign,
                        std::string_view data) {
  bool known = false;
  QC_ASSIGN_OR_RETURN(DecodedKeys::Ref d, Keys().Get(sign.publickey(), address, &known));
  if (!known) {
    if (!d->client->VerifyAddressUsingPublicKey(address, d->key).ok) {
      return kErrAddressKeyMismatch;
    }
    Keys().Matched(sign.publickey(), address);
  }
  return VerifyRemembered(*d, sign, data);
}

bool PreverifySign(const protos::SignatureInfo& sign, std::string_view data) {
  auto d = Keys().Get(sign.publickey());
  if (!d.ok()) return false;
  Result<bool> valid = VerifyRemembered(**d, sign, data);
  return valid.ok() && *valid;
}

void ForgetPassedSignatures() { Passed().Clear(); }

Result<bool> IdentifyAK(std::string_view ak_uri, const protos::SignatureInfo* sign,
                        std::string_view msg) {
  if (sign == nullptr) return kErrSignNil;
  size_t slash = ak_uri.rfind('/');
  std::string_view ak = slash == std::string_view::npos ? ak_uri : ak_uri.substr(slash + 1);
  return VerifySign(ak, *sign, msg);
}

}  // namespace qchain::acl
