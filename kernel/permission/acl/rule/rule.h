// The rules of ACLs and the evaluation of permission trees. An address counts only as the last
// element of its AK URI; given a set of signed addresses, only the addresses in it count,
// otherwise every address handed in is taken as signed (the caller checked its signature).
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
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
inline constexpr ErrorCode kErrAKPathNotAdmitted{
    "an AK path element is not admitted by the account before it"};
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

// Addresses whose signatures verified over the transaction being checked.
using SignedAddresses = std::unordered_set<std::string>;

class ACLValidatorFactory {
 public:
  // Validators are stateless singletons; the pointer stays valid for the whole program.
  static Result<const ACLValidator*> GetACLValidator(int rule);
};

// Settles the tree from the leaves up and answers whether the root passed. In a method tree
// the root counts as an account whatever its name. Every child of an account with an ACL must
// be named by that ACL (kErrAKPathNotAdmitted otherwise); the children of a method's root are
// the signers and need not be. With `signed_addrs` an address node passes
// only when it is in the set.
Result<bool> ValidatePermTree(PermNode* root, bool is_method_tree,
                              const SignedAddresses* signed_addrs = nullptr);

// The signers named by `ak_uris` ("account/.../address") satisfy the account's ACL.
Result<bool> IdentifyAccount(AclManager* mgr, std::string_view account,
                             const std::vector<std::string>& ak_uris,
                             const SignedAddresses* signed_addrs = nullptr);
// The signers satisfy the ACL of the contract's method; a method without an ACL is open.
Result<bool> CheckContractMethodPerm(AclManager* mgr, const std::vector<std::string>& ak_uris,
                                     std::string_view contract, std::string_view method,
                                     const SignedAddresses* signed_addrs = nullptr);

}  // namespace qchain::acl
