// The ACL context of one chain: its logger and timer, the chain name, the ledger it reads
// ACLs through and the registry its kernel contract goes into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/common/qcontext/qcontext.h"
#include "kernel/ledger/types.h"
#include "kernel/permission/acl/context/kern.h"
#include "lib/utils/status.h"

namespace qchain::acl {

inline constexpr ErrorCode kErrNewAclCtxParam{"new acl ctx failed because param error"};
// Carries "... new logger error. err:<reason>".
inline constexpr ErrorCode kErrNewAclCtxLogger{
    "new acl ctx failed because new logger error. err:%v"};

// What the ACL needs of the chain's ledger and state.
class LedgerRely {
 public:
  virtual ~LedgerRely() = default;
  // The genesis configuration's new-account resource amount.
  virtual Result<int64_t> GetNewAccountGas() = 0;
  // A reader at the state's latest block: empty values for keys never written.
  virtual Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() = 0;
};

// What the ACL needs of the chain's contract manager.
class ContractRely {
 public:
  virtual ~ContractRely() = default;
  virtual KernRegistrar* GetKernRegistry() = 0;
};

struct AclCtx : qcontext::BaseCtx {
  AclCtx(std::shared_ptr<logs::Logger> log, std::string bc_name,
         std::shared_ptr<LedgerRely> ledger_rely, std::shared_ptr<ContractRely> contract_rely);

  std::string bc_name;
  std::shared_ptr<LedgerRely> ledger;
  std::shared_ptr<ContractRely> contract;
};

// Needs a chain name, a ledger and a contract manager, and the node's logs set up.
Result<std::shared_ptr<AclCtx>> NewAclCtx(std::string_view bc_name,
                                          std::shared_ptr<LedgerRely> ledger,
                                          std::shared_ptr<ContractRely> contract);

}  // namespace qchain::acl
