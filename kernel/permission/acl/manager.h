// The ACL manager of one chain: reads account and method ACLs as of the state's latest block
// and, when made, registers the kernel contract "$acl" with the chain's contract manager.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/permission/acl/context/context.h"
#include "kernel/permission/acl/utils/utils.h"
#include "lib/utils/status.h"

namespace qchain::acl {

inline constexpr ErrorCode kErrAclCtxSet{"acl ctx set error"};
// Texts with details appended after "err:" or in the middle.
inline constexpr ErrorCode kErrGetCreateAccountGas{"get create account gas failed.err:%v"};
inline constexpr ErrorCode kErrQueryAccountAcl{"query account acl failed.err:%v"};
inline constexpr ErrorCode kErrQueryMethodAcl{"query contract method acl failed.err:%v"};
inline constexpr ErrorCode kErrUnmarshalStoredAcl{"json unmarshal acl failed.acl:%s,err:%v"};

inline constexpr char kAclContract[] = "$acl";
inline constexpr char kMethodNewAccount[] = "NewAccount";
inline constexpr char kMethodSetAccountAcl[] = "SetAccountAcl";
inline constexpr char kMethodSetMethodAcl[] = "SetMethodAcl";

// Keeps no mutable state: every read takes its own tip snapshot, so any number of threads may
// use one manager.
class Manager : public AclManager {
 public:
  explicit Manager(std::shared_ptr<AclCtx> ctx) : ctx_(std::move(ctx)) {}

  Result<std::optional<protos::Acl>> GetAccountACL(std::string_view account) override;
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view account) override;
  Result<std::optional<protos::Acl>> GetContractMethodACL(std::string_view contract,
                                                          std::string_view method) override;
  // The value at the tip; empty for a key never written.
  Result<std::string> GetObjectBySnapshot(std::string_view bucket, std::string_view key);

  const std::shared_ptr<AclCtx>& ctx() const { return ctx_; }

 private:
  std::shared_ptr<AclCtx> ctx_;
};

// Reads the new-account amount once and registers "NewAccount", "SetAccountAcl" and
// "SetMethodAcl" of "$acl", then the three shortcuts of the same names.
Result<std::shared_ptr<Manager>> NewACLManager(std::shared_ptr<AclCtx> ctx);

}  // namespace qchain::acl
