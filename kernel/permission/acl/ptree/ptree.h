// Permission trees: an account or contract method at the root, the signers' AK URIs below it,
// each account node carrying that account's ACL.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/permission/acl/utils/utils.h"
#include "lib/utils/status.h"
#include "protos/permission.pb.h"

namespace qchain::acl {

enum ValidateStatus : int {
  kNotVerified = 1,
  kSuccess = 2,
  kFailed = 3,
};

struct PermNode {
  std::string name;
  std::optional<protos::Acl> acl;  // none for addresses and names without a record
  int status = kNotVerified;
  std::vector<std::unique_ptr<PermNode>> children;  // names unique, in the order added

  // The first child named `name`, or nullptr.
  PermNode* FindChild(std::string_view name) const;
};

inline constexpr ErrorCode kErrAKPathAddressInside{
    "only the last element of an AK path may be an address"};

// Every element of a walked AK URI but the last must be an account name, else the build fails
// with kErrAKPathAddressInside. Only URIs that begin with the account's own name and hold at least
// two elements count.
Result<std::unique_ptr<PermNode>> BuildAccountPermTree(AclManager* mgr, std::string_view account,
                                                       const std::vector<std::string>& ak_uris);
// The root is named after the method; every URI walks from its first element.
Result<std::unique_ptr<PermNode>> BuildMethodPermTree(AclManager* mgr, std::string_view contract,
                                                      std::string_view method,
                                                      const std::vector<std::string>& ak_uris);
// The nodes in breadth-first order, root first; pointers into the tree of `root`.
std::vector<PermNode*> GetPermTreeList(PermNode* root);

}  // namespace qchain::acl
