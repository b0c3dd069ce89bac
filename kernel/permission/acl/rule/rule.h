// The rules of ACLs and the evaluation of permission trees. Every address handed in is taken
// as signed: the caller checks signatures before it asks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/permission/acl/ptree/ptree.h"
#include "kernel/permission/acl/utils/utils.h"
#include "lib/utils/status.h"

namespace qchain::acl {

inline constexpr ErrorCode kErrValidateInvalidParam{"Validate: Invalid Param"};
inline constexpr ErrorCode kErrRuleNotImplemented{"This permission rule is not implemented"};
inline constexpr ErrorCode kErrUnknownRule{"Unknown permission rule"};
inline constexpr ErrorCode kErrInvalidAccountOrAK{"Invalid account/ak name"};
inline constexpr ErrorCode kErrEmptyPm{"Acl has empty Pm field"};
// Carries "Invalid Param, aclMgr=<nil>".
inline constexpr ErrorCode kErrInvalidAclMgr{"Invalid Param, aclMgr=%v"};

// Decides one node from its ACL and its settled children.
class ACLValidator {
 public:
  virtual ~ACLValidator() = default;
  virtual Result<bool> Validate(const PermNode* node) const = 0;
};

// Weighted threshold: the weights of the passed children reach the accept value.
class ThresholdValidator : public ACLValidator {
 public:
  Result<bool> Validate(const PermNode* node) const override;
};

// AK sets: some non-empty set whose every member is a passed child.
class AKSetsValidator : public ACLValidator {
 public:
  Result<bool> Validate(const PermNode* node) const override;
};

class ACLValidatorFactory {
 public:
  // Validators are stateless singletons; the pointer stays valid for the whole program.
  static Result<const ACLValidator*> GetACLValidator(int rule);
};

// Settles the tree from the leaves up and answers whether the root passed. In a method tree
// the root counts as an account whatever its name.
Result<bool> ValidatePermTree(PermNode* root, bool is_method_tree);

// The signers named by `ak_uris` ("account/.../address") satisfy the account's ACL.
Result<bool> IdentifyAccount(AclManager* mgr, std::string_view account,
                             const std::vector<std::string>& ak_uris);
// The signers satisfy the ACL of the contract's method; a method without an ACL is open.
Result<bool> CheckContractMethodPerm(AclManager* mgr, const std::vector<std::string>& ak_uris,
                                     std::string_view contract, std::string_view method);

}  // namespace qchain::acl
