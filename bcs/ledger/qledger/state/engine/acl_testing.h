// An ACL manager over maps, for tests and fuzzers that set the records they need.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/ledger/qledger/state/engine/state.h"

namespace qchain::state::testing {

// Accounts by name and contract methods by "<contract>.<method>"; anything absent has no
// record. Knows no account's addresses.
class MapAcl : public acl::AclManager {
 public:
  std::map<std::string, protos::Acl> accounts, methods;
  Result<std::optional<protos::Acl>> GetAccountACL(std::string_view a) override {
    auto it = accounts.find(std::string(a));
    return it == accounts.end() ? std::optional<protos::Acl>() : it->second;
  }
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view) override {
    return std::vector<std::string>();
  }
  Result<std::optional<protos::Acl>> GetContractMethodACL(std::string_view c,
                                                          std::string_view m) override {
    auto it = methods.find(std::string(c) + "." + std::string(m));
    return it == methods.end() ? std::optional<protos::Acl>() : it->second;
  }
};

}  // namespace qchain::state::testing
