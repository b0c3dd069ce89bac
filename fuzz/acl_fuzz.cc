// ACL JSON as transactions carry it, and the names signers give. None may crash; a record
// that decodes encodes to text that decodes to the same record; validation and permission
// trees over the decoded record answer without failing on their own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/permission/acl/rule/rule.h"
#include "kernel/permission/acl/utils/acl_json.h"
#include "kernel/permission/acl/utils/utils.h"

using namespace qchain;

namespace {

// Every account holds the fuzzed ACL.
class OneAcl : public acl::AclManager {
 public:
  explicit OneAcl(protos::Acl acl) : acl_(std::move(acl)) {}
  Result<std::optional<protos::Acl>> GetAccountACL(std::string_view a) override {
    if (acl::IsAccount(a) != 1) return std::optional<protos::Acl>();
    return std::optional<protos::Acl>(acl_);
  }
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view) override {
    std::vector<std::string> out;
    acl::ListAclNames(acl_, &out);
    return out;
  }
  Result<std::optional<protos::Acl>> GetContractMethodACL(std::string_view,
                                                          std::string_view) override {
    return std::optional<protos::Acl>(acl_);
  }

 private:
  protos::Acl acl_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)acl::IsAccount(in);
  (void)acl::ValidRawAccount(in);
  std::vector<std::string> uris = acl::SplitAKURI(in);

  auto decoded = acl::DecodeAclJson(in);
  if (!decoded.ok()) return 0;
  (void)acl::ValidACL(&*decoded);
  protos::Acl record = acl::ToProto(*decoded);
  auto text = acl::EncodeAclJson(record);
  if (text.ok()) {
    auto back = acl::DecodeAclJson(*text);
    if (!back.ok()) std::abort();
    auto again = acl::EncodeAclJson(acl::ToProto(*back));
    if (!again.ok() || *again != *text) std::abort();
  }

  // Signers named after the record's own names, under an account and under a method.
  const std::string account = "QV1234567890123456@c";
  std::vector<std::string> names;
  acl::ListAclNames(record, &names);
  std::vector<std::string> signers;
  for (const std::string& n : names) signers.push_back(account + "/" + n);
  for (const std::string& u : uris) signers.push_back(account + "/" + u);
  OneAcl mgr(record);
  (void)acl::IdentifyAccount(&mgr, account, signers);
  (void)acl::CheckContractMethodPerm(&mgr, names, "c", "m");
  return 0;
}
