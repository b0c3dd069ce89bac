/*
 * Turns AK URIs into a tree of PermNodes whose ACLs are read through an AclManager. Both builders
 * create the root with its ACL and pass the URIs they accept to AddPath, which reuses nodes that
 * match and reads one ACL for each node it adds. A failed read or a refused path ends the build
 * and drops the partial tree. GetPermTreeList flattens a finished tree so that it can be walked
 * without recursion.
 */
#include "kernel/permission/acl/ptree/ptree.h"

namespace qchain::acl {

PermNode* PermNode::FindChild(std::string_view child) const {
  for (const auto& c : children) {
    if (c->name == child) return c.get();
  }
  return nullptr;
}

namespace {

std::unique_ptr<PermNode> NewNode(std::string name, std::optional<protos::Acl> acl) {
  auto node = std::make_unique<PermNode>();
  node->name = std::move(name);
  node->acl = std::move(acl);
  return node;
}

// Walks `elems[first..]` down from `root`, adding the nodes that are missing.
Status AddPath(AclManager* mgr, PermNode* root, const std::vector<std::string>& elems,
               size_t first) {
  // Runs before a node is added, and from element 0 whatever first is. The bound is i + 1 because
  // size() - 1 would wrap around on an empty list.
  for (size_t i = 0; i + 1 < elems.size(); ++i) {
    if (IsAccount(elems[i]) == 0) return kErrAKPathAddressInside;
  }
  PermNode* cur = root;
  for (size_t i = first; i < elems.size(); ++i) {
    PermNode* next = cur->FindChild(elems[i]);
    if (next == nullptr) {
      QC_ASSIGN_OR_RETURN(std::optional<protos::Acl> acl, mgr->GetAccountACL(elems[i]));
      cur->children.push_back(NewNode(elems[i], std::move(acl)));
      next = cur->children.back().get();
    }
    cur = next;
  }
  return Status::OK();
}

}  // namespace

Result<std::unique_ptr<PermNode>> BuildAccountPermTree(AclManager* mgr, std::string_view account,
                                                       const std::vector<std::string>& ak_uris) {
  QC_ASSIGN_OR_RETURN(std::optional<protos::Acl> acl, mgr->GetAccountACL(account));
  auto root = NewNode(std::string(account), std::move(acl));
  for (const std::string& uri : ak_uris) {
    std::vector<std::string> elems = SplitAKURI(uri);
    // Skipped before AddPath, so an address inside a path of another account is ignored instead of
    // failing the build.
    if (elems.size() < 2 || elems[0] != root->name) continue;
    QC_RETURN_IF_ERROR(AddPath(mgr, root.get(), elems, 1));
  }
  return root;
}

Result<std::unique_ptr<PermNode>> BuildMethodPermTree(AclManager* mgr, std::string_view contract,
                                                      std::string_view method,
                                                      const std::vector<std::string>& ak_uris) {
  QC_ASSIGN_OR_RETURN(std::optional<protos::Acl> acl, mgr->GetContractMethodACL(contract, method));
  auto root = NewNode(std::string(method), std::move(acl));
  for (const std::string& uri : ak_uris) {
    QC_RETURN_IF_ERROR(AddPath(mgr, root.get(), SplitAKURI(uri), 0));
  }
  return root;
}

std::vector<PermNode*> GetPermTreeList(PermNode* root) {
  std::vector<PermNode*> list;
  if (root == nullptr) return list;
  list.push_back(root);
  // Indexed because push_back may reallocate the list, which would invalidate iterators.
  for (size_t i = 0; i < list.size(); ++i) {
    for (const auto& c : list[i]->children) list.push_back(c.get());
  }
  return list;
}

}  // namespace qchain::acl
