#include "bcs/ledger/qledger/state/verify/canonical.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "crypto/core/account/account.h"
#include "crypto/core/sign/sign.h"
#include "crypto/gm/account/account.h"
#include "kernel/permission/acl/utils/utils.h"
#include "lib/cache/random_evict_map.h"
#include "lib/crypto/client/registry.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::state {
namespace {

constexpr char kP256[] = "P-256";
constexpr char kSm2[] = "SM2-P-256";

// What a key record's text says of its form; a function of the text alone.
enum class KeyForm : uint8_t {
  kLeft,       // does not decode: left to verification
  kP256,       // the suite's own text of a P-256 key: its signature's S is checked too
  kOther,      // the suite's own text of a key of another curve
  kNotCanonical,
};

KeyForm FormOfKey(const std::string& text) {
  auto client = crypto::client::CreateCryptoClientFromJSONPublicKey(text);
  if (!client.ok()) return KeyForm::kLeft;
  auto key = (*client)->GetEcdsaPublicKeyFromJsonStr(text);
  if (!key.ok()) return KeyForm::kLeft;
  Result<std::string> canonical = text;
  if (key->curve == kP256) {
    canonical = crypto::account::GetEcdsaPublicKeyJsonFormatFromPublicKey(*key);
  } else if (key->curve == kSm2) {
    canonical = gm::account::GetEcdsaPublicKeyJsonFormatFromPublicKey(*key);
  }
  if (!canonical.ok()) return KeyForm::kLeft;
  if (*canonical != text) return KeyForm::kNotCanonical;
  return key->curve == kP256 ? KeyForm::kP256 : KeyForm::kOther;
}

// The verdicts by key text, shared by the threads: signers repeat their keys, and decoding and
// encoding one again cost a tenth of a post. Per thread, the hundreds of threads serving posts
// would each decode every signer's key before their first hit.
class KeyForms {
 public:
  KeyForm Of(const std::string& text) {
    Shard& s = shards_[std::hash<std::string_view>{}(text) % kShards];
    {
      utils::MutexLock l(&s.mu);
      if (const KeyForm* f = s.forms.Find(text)) return *f;
    }
    const KeyForm f = FormOfKey(text);
    utils::MutexLock l(&s.mu);
    return s.forms.Put(text, f);
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 64;
  struct Shard {
    utils::Mutex mu;
    cache::RandomEvictMap<KeyForm, kPerShard> forms GUARDED_BY(mu);
  };
  Shard shards_[kShards];
};

KeyForm KeptFormOfKey(const std::string& text) {
  static KeyForms* const kForms = new KeyForms;
  return kForms->Of(text);
}

Status CheckOne(const protos::SignatureInfo& s, const char* role) {
  switch (KeptFormOfKey(s.publickey())) {
    case KeyForm::kLeft:
    case KeyForm::kOther:
      // SM2 checks that S lies in [1, N - 1] and its DER is strict: it has one form already.
      return Status::OK();
    case KeyForm::kNotCanonical:
      return Status::Error(kErrKeyNotCanonical, std::string(role) + " key " + s.publickey());
    case KeyForm::kP256:
      break;
  }
  if (!crypto::sign::IsCanonicalECDSASignature(s.sign())) {
    return Status::Error(kErrSignatureNotCanonical, std::string(role) + " signature");
  }
  return Status::OK();
}

}  // namespace

Status CheckCanonicalForms(const qldgpb::Transaction& tx) {
  if (acl::IsAccount(tx.initiator()) == 0 && tx.initiator_signs_size() > 1) {
    return Status::Error(kErrUncheckedSignatures,
                         std::to_string(tx.initiator_signs_size()) + " signatures");
  }
  for (const auto& s : tx.initiator_signs()) QC_RETURN_IF_ERROR(CheckOne(s, "initiator"));
  for (const auto& s : tx.auth_require_signs()) QC_RETURN_IF_ERROR(CheckOne(s, "auth_require"));
  return Status::OK();
}

}  // namespace qchain::state
