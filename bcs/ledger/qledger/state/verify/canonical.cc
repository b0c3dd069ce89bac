#include "bcs/ledger/qledger/state/verify/canonical.h"

#include <string>

#include "crypto/core/account/account.h"
#include "crypto/core/sign/sign.h"
#include "crypto/gm/account/account.h"
#include "kernel/permission/acl/utils/utils.h"
#include "lib/crypto/client/registry.h"

namespace qchain::state {
namespace {

constexpr char kP256[] = "P-256";
constexpr char kSm2[] = "SM2-P-256";

Status CheckOne(const protos::SignatureInfo& s, const char* role) {
  auto client = crypto::client::CreateCryptoClientFromJSONPublicKey(s.publickey());
  if (!client.ok()) return Status::OK();
  auto key = (*client)->GetEcdsaPublicKeyFromJsonStr(s.publickey());
  if (!key.ok()) return Status::OK();
  Result<std::string> canonical = std::string(s.publickey());
  if (key->curve == kP256) {
    canonical = crypto::account::GetEcdsaPublicKeyJsonFormatFromPublicKey(*key);
  } else if (key->curve == kSm2) {
    canonical = gm::account::GetEcdsaPublicKeyJsonFormatFromPublicKey(*key);
  }
  if (!canonical.ok()) return Status::OK();
  if (*canonical != s.publickey()) {
    return Status::Error(kErrKeyNotCanonical, std::string(role) + " key " + s.publickey());
  }
  // SM2 checks that S lies in [1, N - 1] and its DER is strict: it has one form already.
  if (key->curve == kP256 && !crypto::sign::IsCanonicalECDSASignature(s.sign())) {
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
