#include "bcs/ledger/qledger/state/verify/canonical.h"

#include <cstdint>
#include <optional>
#include <string>

#include "crypto/core/account/account.h"
#include "crypto/core/sign/sign.h"
#include "crypto/gm/account/account.h"
#include "kernel/permission/acl/utils/utils.h"
#include "lib/cache/sharded_evict_map.h"
#include "lib/crypto/client/registry.h"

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
KeyForm KeptFormOfKey(const std::string& text) {
  static auto* const kForms = new cache::ShardedEvictMap<KeyForm, 16, 64>;
  auto held = kForms->With(text, [](const KeyForm* f) {
    return f != nullptr ? std::optional<KeyForm>(*f) : std::nullopt;
  });
  if (held) return *held;
  const KeyForm f = FormOfKey(text);
  kForms->Put(text, f);
  return f;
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
