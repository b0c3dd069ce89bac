/*
 * Builds the context the ACL code works with: the factory checks its inputs and obtains a logger,
 * then the constructor stores them and adds a new timer.
 */
#include "kernel/permission/acl/context/context.h"

#include "lib/timer/timer.h"

namespace qchain::acl {

AclCtx::AclCtx(std::shared_ptr<logs::Logger> log, std::string bc_name_in,
               std::shared_ptr<LedgerRely> ledger_rely, contract::Manager* contract_mgr)
    : qcontext::BaseCtx(nullptr, std::move(log), timer::NewQTimer()),
      bc_name(std::move(bc_name_in)),
      ledger(std::move(ledger_rely)),
      contract(contract_mgr) {}

Result<std::shared_ptr<AclCtx>> NewAclCtx(std::string_view bc_name,
                                          std::shared_ptr<LedgerRely> ledger,
                                          contract::Manager* contract) {
  // Checked before the logger is made, so a bad argument is reported as such even if logging would
  // fail too. The constructor checks nothing itself.
  if (bc_name.empty() || ledger == nullptr || contract == nullptr) return kErrNewAclCtxParam;
  auto log = logs::NewLogger("", "acl");
  if (!log.ok()) {
    return Status::Coded(kErrNewAclCtxLogger, "new acl ctx failed because new logger error. err:" +
                                                  log.status().message());
  }
  return std::make_shared<AclCtx>(std::move(*log), std::string(bc_name), std::move(ledger),
                                  contract);
}

}  // namespace qchain::acl
