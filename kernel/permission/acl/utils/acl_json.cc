/*
 * Moves ACL records between JSON text, the AclJson struct and the protobuf message. Decoding fills
 * AclJson, whose optional members keep absent and empty apart. ValidACL depends on that
 * difference, so it takes the struct: once ToProto has run, an empty weights map looks the same as
 * a missing one. EncodeAclJson goes back from message to text, and ListAclNames reads names
 * straight from the message.
 */
#include "kernel/permission/acl/utils/acl_json.h"

namespace qchain::acl {

Result<AclJson> DecodeAclJson(std::string_view text) {
  AclJson acl;
  QC_RETURN_IF_ERROR(json::Unmarshal(text, &acl));
  return acl;
}

Status ValidACL(const AclJson* acl) {
  if (acl == nullptr) return kErrValidAclNil;
  if (!acl->pm) return kErrValidAclNoPm;
  // Either part will do here, whatever the rule. SIGN_THRESHOLD with akSets alone gets past this
  // line and then fails with kErrValidAclWeights.
  if (!acl->ak_sets && !acl->aks_weight) return kErrValidAclModel;
  switch (acl->pm->rule) {
    case protos::SIGN_THRESHOLD:
      // A present but empty map passes, as do exactly 1024 entries; 1025 fail.
      if (!acl->aks_weight || acl->aks_weight->size() > kMaxAclEntries) return kErrValidAclWeights;
      return Status::OK();
    case protos::SIGN_AKSET:
      if (!acl->ak_sets) return kErrValidAclAkSetsNil;
      if (!acl->ak_sets->sets || acl->ak_sets->sets->size() > kMaxAclEntries) {
        return kErrValidAclSets;
      }
      return Status::OK();
    default:
      return kErrValidAclRule;
  }
}

protos::Acl ToProto(const AclJson& acl) {
  protos::Acl out;
  if (acl.pm) {
    protos::PermissionModel* pm = out.mutable_pm();
    pm->set_rule(static_cast<protos::PermissionRule>(acl.pm->rule));
    pm->set_acceptvalue(acl.pm->accept_value);
  }
  if (acl.aks_weight) {
    for (const auto& [name, weight] : *acl.aks_weight) (*out.mutable_aksweight())[name] = weight;
  }
  if (acl.ak_sets) {
    // This call marks aksets as set even when nothing is filled in, so has_aksets() still holds
    // when the message is encoded again.
    protos::AkSets* sets = out.mutable_aksets();
    sets->set_expression(acl.ak_sets->expression);
    if (acl.ak_sets->sets) {
      for (const auto& [name, set] : *acl.ak_sets->sets) {
        protos::AkSet& dst = (*sets->mutable_sets())[name];
        for (const std::string& ak : set.aks) dst.add_aks(ak);
      }
    }
  }
  return out;
}

Result<std::string> EncodeAclJson(const protos::Acl& acl) {
  AclJson j;
  if (acl.has_pm()) {
    j.pm = PermissionModelJson{static_cast<int32_t>(acl.pm().rule()), acl.pm().acceptvalue()};
  }
  // A protobuf map cannot tell empty from absent, so an empty one leaves the JSON member out.
  if (!acl.aksweight().empty()) {
    j.aks_weight.emplace(acl.aksweight().begin(), acl.aksweight().end());
  }
  if (acl.has_aksets()) {
    AkSetsJson sets;
    sets.expression = acl.aksets().expression();
    if (!acl.aksets().sets().empty()) {
      sets.sets.emplace();
      for (const auto& [name, set] : acl.aksets().sets()) {
        (*sets.sets)[name].aks.assign(set.aks().begin(), set.aks().end());
      }
    }
    j.ak_sets = std::move(sets);
  }
  return json::Marshal(j);
}

bool ListAclNames(const protos::Acl& acl, std::vector<std::string>* names) {
  switch (acl.pm().rule()) {
    case protos::SIGN_THRESHOLD:
      for (const auto& [name, weight] : acl.aksweight()) names->push_back(name);
      return true;
    case protos::SIGN_AKSET:
      for (const auto& [set_name, set] : acl.aksets().sets()) {
        for (const std::string& ak : set.aks()) names->push_back(ak);
      }
      return true;
    default:
      return false;
  }
}

}  // namespace qchain::acl
