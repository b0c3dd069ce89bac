#include "kernel/permission/acl/context/context.h"

#include "lib/timer/timer.h"

namespace qchain::acl {

AclCtx::AclCtx(std::shared_ptr<logs::Logger> log, std::string bc_name_in,
               std::shared_ptr<LedgerRely> ledger_rely, std::shared_ptr<ContractRely> contract_rely)
    : qcontext::BaseCtx(nullptr, std::move(log), timer::NewQTimer()),
      bc_name(std::move(bc_name_in)),
      ledger(std::move(ledger_rely)),
      contract(std::move(contract_rely)) {}

Result<std::shared_ptr<AclCtx>> NewAclCtx(std::string_view bc_name,
                                          std::shared_ptr<LedgerRely> ledger,
                                          std::shared_ptr<ContractRely> contract) {
  if (bc_name.empty() || ledger == nullptr || contract == nullptr) return kErrNewAclCtxParam;
  auto log = logs::NewLogger("", "acl");
  if (!log.ok()) {
    return Status::Coded(kErrNewAclCtxLogger, "new acl ctx failed because new logger error. err:" +
                                                  log.status().message());
  }
  return std::make_shared<AclCtx>(std::move(*log), std::string(bc_name), std::move(ledger),
                                  std::move(contract));
}

}  // namespace qchain::acl
