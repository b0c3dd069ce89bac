/*
 * Decides whether a set of signers satisfies the ACL of an account or a contract method. The two
 * entry points build a permission tree and hand it to ValidatePermTree, which settles each node's
 * status before its parent is judged: addresses by the signed set, nodes with an ACL by the
 * validator their rule selects. Validators rely on the statuses of the children, so those must be
 * set first. An error stops the check, while false means that it ran and the signers fell short.
 */
#include "kernel/permission/acl/rule/rule.h"

namespace qchain::acl {

namespace {

// The ACL names `name` among its weights or in one of its AK sets.
bool Admits(const protos::Acl& acl, const std::string& name) {
  if (acl.aksweight().count(name) != 0) return true;
  for (const auto& [set_name, set] : acl.aksets().sets()) {
    for (const std::string& ak : set.aks()) {
      if (ak == name) return true;
    }
  }
  return false;
}

}  // namespace

Result<bool> ThresholdValidator::Validate(const PermNode* node) const {
  if (node == nullptr) return kErrValidateInvalidParam;
  double sum = 0.0;
  const protos::Acl* acl = node->acl ? &*node->acl : nullptr;
  for (const auto& child : node->children) {
    if (child->status != kSuccess || acl == nullptr) continue;
    auto it = acl->aksweight().find(child->name);
    if (it != acl->aksweight().end()) sum += it->second;
  }
  // Without an ACL both sides are 0 and the node passes.
  double accept = acl ? acl->pm().acceptvalue() : 0.0;
  return sum >= accept;
}

Result<bool> AKSetsValidator::Validate(const PermNode* node) const {
  if (node == nullptr) return kErrValidateInvalidParam;
  if (!node->acl) return true;
  for (const auto& [set_name, set] : node->acl->aksets().sets()) {
    // An empty set would leave all true and pass without a signer.
    if (set.aks().empty() || node->children.empty()) continue;
    bool all = true;
    for (const std::string& ak : set.aks()) {
      const PermNode* child = node->FindChild(ak);
      if (child == nullptr || child->status != kSuccess) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

Result<const ACLValidator*> ACLValidatorFactory::GetACLValidator(int rule) {
  static const ThresholdValidator kThreshold;
  static const AKSetsValidator kAKSets;
  switch (rule) {
    case protos::SIGN_THRESHOLD:
      return static_cast<const ACLValidator*>(&kThreshold);
    case protos::SIGN_AKSET:
      return static_cast<const ACLValidator*>(&kAKSets);
    case protos::SIGN_RATE:
    case protos::SIGN_SUM:
    case protos::CA_SERVER:
    case protos::COMMUNITY_VOTE:
      return kErrRuleNotImplemented;
    default:
      return kErrUnknownRule;
  }
}

Result<bool> ValidatePermTree(PermNode* root, bool is_method_tree,
                              const SignedAddresses* signed_addrs) {
  std::vector<PermNode*> list = GetPermTreeList(root);
  if (list.empty()) return kErrValidateInvalidParam;
  // Breadth-first order puts children after their parent, so the reverse walk settles them first.
  // The form i-- > 0 ends the loop at 0 although the index is unsigned.
  for (size_t i = list.size(); i-- > 0;) {
    PermNode* node = list[i];
    int kind = IsAccount(node->name);
    if (kind == -1) return kErrInvalidAccountOrAK;
    // Comes after the -1 check, so an empty method name is still refused. Without this line a
    // method name that reads as an address would be looked up among the signed addresses.
    if (i == 0 && is_method_tree) kind = 1;
    if (kind == 0) {
      bool proven = signed_addrs == nullptr || signed_addrs->count(node->name) != 0;
      node->status = proven ? kSuccess : kFailed;
      continue;
    }
    if (!node->acl) {
      node->status = kSuccess;
      continue;
    }
    // An unset pm would otherwise read as a default message, and its rule would be judged as if it
    // had been set.
    if (!node->acl->has_pm()) return kErrEmptyPm;
    QC_ASSIGN_OR_RETURN(const ACLValidator* v,
                        ACLValidatorFactory::GetACLValidator(node->acl->pm().rule()));
    // Runs after the rule lookup, so an unusable rule is reported ahead of a child that is not
    // admitted. Under a method root an unlisted signer just adds no weight.
    if (!(i == 0 && is_method_tree)) {
      for (const auto& child : node->children) {
        if (!Admits(*node->acl, child->name)) return kErrAKPathNotAdmitted;
      }
    }
    QC_ASSIGN_OR_RETURN(bool ok, v->Validate(node));
    node->status = ok ? kSuccess : kFailed;
  }
  return list[0]->status == kSuccess;
}

namespace {
Status NilManager() { return Status::Coded(kErrInvalidAclMgr, "Invalid Param, aclMgr=<nil>"); }
}  // namespace

Result<bool> IdentifyAccount(AclManager* mgr, std::string_view account,
                             const std::vector<std::string>& ak_uris,
                             const SignedAddresses* signed_addrs) {
  if (mgr == nullptr) return NilManager();
  QC_ASSIGN_OR_RETURN(auto root, BuildAccountPermTree(mgr, account, ak_uris));
  return ValidatePermTree(root.get(), false, signed_addrs);
}

Result<bool> CheckContractMethodPerm(AclManager* mgr, const std::vector<std::string>& ak_uris,
                                     std::string_view contract, std::string_view method,
                                     const SignedAddresses* signed_addrs) {
  if (mgr == nullptr) return NilManager();
  QC_ASSIGN_OR_RETURN(auto root, BuildMethodPermTree(mgr, contract, method, ak_uris));
  return ValidatePermTree(root.get(), true, signed_addrs);
}

}  // namespace qchain::acl
