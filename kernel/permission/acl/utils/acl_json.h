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

inline constexpr ErrorCode kErrValidAclNil{"valid acl failed, arg of acl is nil"};
inline constexpr ErrorCode kErrValidAclNoPm{
    "valid acl failed, lack of argument of permission model"};
inline constexpr ErrorCode kErrValidAclModel{
    "invoke NewAccount failed, permission model is not valid"};
inline constexpr ErrorCode kErrValidAclWeights{
    "valid acl failed, aksWeight is nil or size of aksWeight is very big"};
inline constexpr ErrorCode kErrValidAclAkSetsNil{"valid acl failed, akSets is nil"};
inline constexpr ErrorCode kErrValidAclSets{
    "valid acl failed, Sets is nil or size of Sets is very big"};
inline constexpr ErrorCode kErrValidAclRule{"valid acl failed, permission model is not found",
                                            ErrorCategory::kNotFound};
inline constexpr size_t kMaxAclEntries = 1024;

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
// The checks an ACL passes before it is stored: a permission model, and the weights (at most
// 1024) or sets (at most 1024) its rule needs.
Status ValidACL(const AclJson* acl);
// The JSON text of a record, for tools and tests; the state stores the text it was sent.
Result<std::string> EncodeAclJson(const protos::Acl& acl);

// The names an ACL lists: the keys of its weights under rule 1, the members of every set in
// set order under rule 2 (a name in two sets comes twice). Other rules give no names and false.
bool ListAclNames(const protos::Acl& acl, std::vector<std::string>* names);

}  // namespace qchain::acl
