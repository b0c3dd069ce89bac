// The JSON form of ACL records as accounts and methods store it. Decoding matches member names
// exactly or else without regard to case and ignores unknown members; absent members stay
// absent, so an empty object is told apart from a missing one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/record.h"
#include "lib/utils/status.h"
#include "protos/permission.pb.h"

namespace qchain::acl {

struct PermissionModelJson {
  int32_t rule = 0;
  double accept_value = 0;
  static void Json(json::Fields<PermissionModelJson>& f) {
    f.Field("rule", &PermissionModelJson::rule, json::kOmitEmpty);
    f.Field("acceptValue", &PermissionModelJson::accept_value, json::kOmitEmpty);
  }
};

struct AkSetJson {
  std::vector<std::string> aks;
  static void Json(json::Fields<AkSetJson>& f) {
    f.Field("aks", &AkSetJson::aks, json::kOmitEmpty);
  }
};

struct AkSetsJson {
  std::optional<std::map<std::string, AkSetJson>> sets;
  std::string expression;
  static void Json(json::Fields<AkSetsJson>& f) {
    f.Field("sets", &AkSetsJson::sets, json::kOmitEmpty);
    f.Field("expression", &AkSetsJson::expression, json::kOmitEmpty);
  }
};

struct AclJson {
  std::optional<PermissionModelJson> pm;
  std::optional<std::map<std::string, double>> aks_weight;
  std::optional<AkSetsJson> ak_sets;
  static void Json(json::Fields<AclJson>& f) {
    f.Field("pm", &AclJson::pm, json::kOmitEmpty);
    f.Field("aksWeight", &AclJson::aks_weight, json::kOmitEmpty);
    f.Field("akSets", &AclJson::ak_sets, json::kOmitEmpty);
  }
};

// Decodes ACL JSON text. Text that is not JSON, or a member of the wrong type, is an error.
Result<AclJson> DecodeAclJson(std::string_view text);
protos::Acl ToProto(const AclJson& acl);
// The JSON text of a record, for tools and tests; the state stores the text it was sent.
Result<std::string> EncodeAclJson(const protos::Acl& acl);

// The names an ACL lists: the keys of its weights under rule 1, the members of every set in
// set order under rule 2 (a name in two sets comes twice). Other rules give no names and false.
bool ListAclNames(const protos::Acl& acl, std::vector<std::string>* names);

}  // namespace qchain::acl
