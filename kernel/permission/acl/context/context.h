// The ACL context of one chain: its logger and timer, the chain name, the ledger it reads
// ACLs through and the registry its kernel contract goes into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/common/qcontext/qcontext.h"
#include "kernel/contract/contract.h"
#include "lib/utils/status.h"

namespace qchain::acl {

inline constexpr ErrorCode kErrNewAclCtxParam{"new acl ctx failed because param error"};
// Carries "... new logger error. err:<reason>".
inline constexpr ErrorCode kErrNewAclCtxLogger{
    "new acl ctx failed because new logger error. err:%v"};

// Values of the versioned model as of one block: empty for a key never written. The state's
// snapshot reader stands behind it.
class SnapshotReader {
 public:
  virtual ~SnapshotReader() = default;
  virtual Result<std::string> Get(std::string_view bucket, std::string_view key) = 0;
};

// What the ACL needs of the chain's ledger and state.
class LedgerRely {
 public:
  virtual ~LedgerRely() = default;
  // The genesis configuration's new-account resource amount.
  virtual Result<int64_t> GetNewAccountGas() = 0;
  // A reader at the state's latest block: empty values for keys never written.
  virtual Result<std::shared_ptr<SnapshotReader>> GetTipQMSnapshotReader() = 0;
};

struct AclCtx : qcontext::BaseCtx {
  AclCtx(std::shared_ptr<logs::Logger> log, std::string bc_name,
         std::shared_ptr<LedgerRely> ledger_rely, contract::Manager* contract_mgr);

  std::string bc_name;
  std::shared_ptr<LedgerRely> ledger;
  contract::Manager* contract;  // the chain's; outlives the context
};

// Needs a chain name, a ledger and a contract manager, and the node's logs set up.
Result<std::shared_ptr<AclCtx>> NewAclCtx(std::string_view bc_name,
                                          std::shared_ptr<LedgerRely> ledger,
                                          contract::Manager* contract);

}  // namespace qchain::acl
