// The kernel contract "$acl": creating accounts and setting account and method ACLs. The
// methods write through the execution's sandbox and do not check who calls them: verification
// of the transaction authorises its writes to the ACL buckets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/contract/contract.h"
#include "kernel/permission/acl/utils/acl_json.h"
#include "lib/utils/status.h"

namespace qchain::acl {

// Texts with details are built where they are raised; these are their identities.
inline constexpr ErrorCode kErrGasNotEnough{"gas not enough, expect no less than %d"};
inline constexpr ErrorCode kErrUnmarshalArgsAcl{"unmarshal args acl error: %v"};
inline constexpr ErrorCode kErrNewAccountNameEmpty{
    "Invoke NewAccount failed, warn: account name is empty"};
inline constexpr ErrorCode kErrBlockNameEmpty{"block name is empty"};
inline constexpr ErrorCode kErrAccountExists{"account already exists: %s"};
inline constexpr ErrorCode kErrSetMethodAclParam{
    "set method acl failed, contract name is nil or method name is nil"};
inline constexpr ErrorCode kErrAK2AccountRule{
    "update ak to account reflection failed, permission model is not found",
    ErrorCategory::kNotFound};

inline constexpr int64_t kStatusOK = 200;
inline constexpr char kSuccessMessage[] = "success";

// Deletes the index entries of `old_acl`'s names, then puts "true" under those of `new_acl`'s
// names; absent texts do nothing. A name in both ends up put.
Status UpdateAK2AccountReflection(::qchain::contract::KContext& ctx,
                                  const std::optional<std::string>& old_acl,
                                  const std::optional<std::string>& new_acl,
                                  std::string_view account);

// The receiver of the three kernel methods.
class KernMethod {
 public:
  KernMethod(std::string bc_name, int64_t new_account_resource_amount)
      : bc_name_(std::move(bc_name)), new_account_resource_amount_(new_account_resource_amount) {}

  Result<::qchain::contract::Response> NewAccount(::qchain::contract::KContext& ctx) const;
  Result<::qchain::contract::Response> SetAccountACL(::qchain::contract::KContext& ctx) const;
  Result<::qchain::contract::Response> SetMethodACL(::qchain::contract::KContext& ctx) const;

 private:
  std::string bc_name_;
  int64_t new_account_resource_amount_;
};

}  // namespace qchain::acl
