// The state context: what a chain's state is created with (configuration, chain name, ledger,
// crypto client) and the managers attached to it afterwards.
#pragma once

#include <memory>
#include <string>

#include "bcs/ledger/qledger/config/ledger_conf.h"
#include "bcs/ledger/qledger/ledger/ledger.h"
#include "kernel/common/qconfig/qconfig.h"
#include "kernel/common/qcontext/qcontext.h"
#include "kernel/ledger/governance.h"
#include "lib/crypto/client/base/crypto_client.h"
#include "lib/utils/status.h"

namespace qchain::state {

inline constexpr ErrorCode kErrStateCtxNilConf{
    "create state context failed because env conf is nil"};
inline constexpr ErrorCode kErrStateCtxLoadConf{
    "create state context failed because load config error."};
inline constexpr ErrorCode kErrStateCtxNewLogger{
    "create state context failed because new logger error."};

// Managers of the layers above the state, defined where they are built; the context only
// holds them.
class AclManager;
class ContractManager;
using ledger::GovManager;
using ledger::ProposeManager;
using ledger::TimerManager;

// Fields are written during chain set-up only and read afterwards without a lock. Borrows the
// ledger.
class StateCtx : public qcontext::BaseCtx {
 public:
  // Fails for a missing environment, ledger or crypto client or an empty chain name, for a
  // ledger configuration that does not load, and before the node log is set up.
  static Result<std::shared_ptr<StateCtx>> NewStateCtx(
      const qconfig::EnvConf* env_cfg, const std::string& bc_name, ledger::Ledger* leg,
      std::shared_ptr<crypto::base::CryptoClient> crypt);

  void SetAclMG(std::shared_ptr<AclManager> m) { acl_mgr = std::move(m); }
  void SetContractMG(std::shared_ptr<ContractManager> m) { contract_mgr = std::move(m); }
  void SetGovernTokenMG(std::shared_ptr<GovManager> m) { govern_token_mgr = std::move(m); }
  void SetProposalMG(std::shared_ptr<ProposeManager> m) { proposal_mgr = std::move(m); }
  void SetTimerTaskMG(std::shared_ptr<TimerManager> m) { timer_task_mgr = std::move(m); }
  // True once the ledger, the crypto client and all five managers are present.
  bool IsInit() const {
    return ledger && crypt && acl_mgr && contract_mgr && govern_token_mgr && proposal_mgr &&
           timer_task_mgr;
  }

  qconfig::EnvConf env_cfg;
  ledger_config::QLedgerConf ledger_cfg;
  std::string bc_name;
  ledger::Ledger* ledger = nullptr;
  std::shared_ptr<crypto::base::CryptoClient> crypt;
  std::shared_ptr<AclManager> acl_mgr;
  std::shared_ptr<ContractManager> contract_mgr;
  std::shared_ptr<GovManager> govern_token_mgr;
  std::shared_ptr<ProposeManager> proposal_mgr;
  std::shared_ptr<TimerManager> timer_task_mgr;

 private:
  using BaseCtx::BaseCtx;
};

}  // namespace qchain::state
