// Reserved contract requests: the requests the chain parameters put at the head of every
// ordinary transaction, their arguments filled from templates with the names of the
// transaction's other contracts, and the exemption of plain transfers among a white list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "kernel/permission/acl/utils/utils.h"
#include "lib/logs/logs.h"
#include "lib/utils/status.h"

namespace qchain::state {

inline constexpr char kFeeAddress[] = "$";

// What the reserved-contract rules read of the chain.
class ReservedRely {
 public:
  virtual ~ReservedRely() = default;
  // The current reserved requests of the chain parameters.
  virtual std::vector<protos::InvokeRequest> GetReservedContracts() = 0;
  // The genesis configuration's white-list account; empty when none.
  virtual std::string GetReservedWhitelistAccount() = 0;
};

// Fills `templ` with the contract names. Placeholders are "{{.ContractNames}}" (blanks and the
// trim markers "{{-" and "-}}" allowed); inserted text is escaped for HTML text. Another
// field stops the output where it stands, as an execution error would; a malformed action,
// or one that is no field, does not parse and is an error.
Result<std::string> FillReservedTemplate(std::string_view templ, std::string_view contract_names);
// The contract names of `reqs` joined with ",".
std::string GenContractNames(const std::vector<protos::InvokeRequest>& reqs);

// Only reads; safe for concurrent use when its collaborators are.
class ReservedContracts {
 public:
  // `acl` may be null (then nothing is white-listed); `log` may be null.
  ReservedContracts(ReservedRely* rely, acl::AclManager* acl, std::shared_ptr<logs::Logger> log)
      : rely_(rely), acl_(acl), log_(std::move(log)) {}
  void SetAclManager(acl::AclManager* acl) { acl_ = acl; }

  // The reserved requests filled in. With `is_pre_exec` the names are those of all of `req`;
  // otherwise `req` must begin with the reserved requests and the names are those after them.
  // Fails with kErrGetReservedContracts.
  Result<std::vector<protos::InvokeRequest>> GetReservedContractRequests(
      const std::vector<protos::InvokeRequest>& req, bool is_pre_exec);
  static bool VerifyReservedContractRequests(const std::vector<protos::InvokeRequest>& reserved,
                                             const std::vector<protos::InvokeRequest>& tx_reqs);
  // True for a plain transfer from one address to itself and white-listed addresses.
  bool VerifyReservedWhitelist(const qldgpb::Transaction& tx);

 private:
  template <typename... A>
  void Debug(const char* msg, A&&... kv) {
    if (log_) log_->Debug(msg, std::forward<A>(kv)...);
  }
  template <typename... A>
  void Warn(const char* msg, A&&... kv) {
    if (log_) log_->Warn(msg, std::forward<A>(kv)...);
  }

  ReservedRely* rely_;
  acl::AclManager* acl_;
  std::shared_ptr<logs::Logger> log_;
};

}  // namespace qchain::state
