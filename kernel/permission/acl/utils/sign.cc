#include "kernel/permission/acl/utils/sign.h"

#include "lib/crypto/client/registry.h"

namespace qchain::acl {

Result<bool> VerifySign(std::string_view address, const protos::SignatureInfo& sign,
                        std::string_view data) {
  QC_ASSIGN_OR_RETURN(auto client,
                      crypto::client::CreateCryptoClientFromJSONPublicKey(sign.publickey()));
  QC_ASSIGN_OR_RETURN(crypto::base::PublicKey key,
                      client->GetEcdsaPublicKeyFromJsonStr(sign.publickey()));
  if (!client->VerifyAddressUsingPublicKey(address, key).ok) return kErrAddressKeyMismatch;
  return client->VerifyECDSA(key, sign.sign(), data);
}

Result<bool> IdentifyAK(std::string_view ak_uri, const protos::SignatureInfo* sign,
                        std::string_view msg) {
  if (sign == nullptr) return kErrSignNil;
  size_t slash = ak_uri.rfind('/');
  std::string_view ak = slash == std::string_view::npos ? ak_uri : ak_uri.substr(slash + 1);
  return VerifySign(ak, *sign, msg);
}

}  // namespace qchain::acl
