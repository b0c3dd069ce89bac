/*
 * Reads an account's text files from a key directory and has the caller's crypto client decode the
 * two key texts, stopping at the first failure with an error that names the step.
 */
#include "kernel/common/qaddress/qaddress.h"

#include "crypto/common/utils/utils.h"

namespace qchain::qaddress {
namespace {

Result<std::string> ReadIn(const std::string& key_dir, const char* file, const char* what) {
  // The file name is appended with no separator of its own, so the slash has to come from
  // DirWithSlash.
  Result<std::string> data = crypto::utils::ReadFile(crypto::utils::DirWithSlash(key_dir) + file);
  if (!data.ok()) return Status::Error(std::string(what) + data.status().message());
  return data;
}

}  // namespace

Result<std::string> LoadAddress(const std::string& key_dir) {
  return ReadIn(key_dir, "address", "read address error: ");
}

Result<Address> LoadAddrInfo(const std::string& key_dir, crypto::base::CryptoClient& client) {
  // Filled locally and returned only at the end, so a failure at any step hands back just the
  // error, not a partly loaded account.
  Address a;
  QC_ASSIGN_OR_RETURN(a.address, ReadIn(key_dir, "address", "read address error: "));
  QC_ASSIGN_OR_RETURN(a.private_key_str,
                      ReadIn(key_dir, "private.key", "read private.key error: "));
  Result<crypto::base::PrivateKey> priv = client.GetEcdsaPrivateKeyFromJsonStr(a.private_key_str);
  if (!priv.ok()) return Status::Error("decode private.key error: " + priv.status().message());
  a.private_key = std::move(*priv);
  QC_ASSIGN_OR_RETURN(a.public_key_str, ReadIn(key_dir, "public.key", "read public.key error: "));
  Result<crypto::base::PublicKey> pub = client.GetEcdsaPublicKeyFromJsonStr(a.public_key_str);
  if (!pub.ok()) return Status::Error("decode public.key error: " + pub.status().message());
  a.public_key = std::move(*pub);
  return a;
}

}  // namespace qchain::qaddress
