// The governance managers every chain makes after its consensus: the governance token, the
// proposals and the timer tasks (their interfaces: kernel/ledger/governance.h). Each registers its
// kernel contract with the chain's contract manager when made; the chain and its state hold them
// for the chain's life.
//
// The read sides answer through a fresh tip snapshot, outside any transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/qcontext/qcontext.h"
#include "kernel/contract/contract.h"
#include "kernel/ledger/governance.h"
#include "kernel/ledger/types.h"
#include "lib/utils/status.h"
#include "protos/proposal.pb.h"

namespace qchain::state {
using ledger::GovManager;
using ledger::ProposeManager;
using ledger::TimerManager;
}  // namespace qchain::state

namespace qchain::proposal {

inline constexpr ErrorCode kErrNewGovCtx{"new gov ctx failed because param error"};
inline constexpr ErrorCode kErrNewProposeCtx{"new propose ctx failed because param error"};
inline constexpr ErrorCode kErrProposeCtxSet{"propose ctx set error"};
inline constexpr ErrorCode kErrNewTimerCtx{"new timer ctx failed because param error"};
inline constexpr ErrorCode kErrTimerCtxSet{"timer ctx set error"};
inline constexpr ErrorCode kErrNewGovManager{"new gov manager failed because param error"};
// Carry "<text>.err:<e>".
inline constexpr ErrorCode kErrGetGovGas{"get gov gas failed"};
inline constexpr ErrorCode kErrQueryGovBalance{"query account balance failed"};
inline constexpr ErrorCode kErrQueryGovInit{"query govern if initialized failed"};
inline constexpr ErrorCode kErrQueryProposal{"query proposal failed"};
inline constexpr ErrorCode kErrUnmarshalProposal{"json unmarshal proposal failed"};
inline constexpr ErrorCode kErrNoSender{"no sender found"};
inline constexpr ErrorCode kErrQueryTimerTasks{"query timer tasks failed"};

struct Predistribution {
  std::string address;
  std::string quota;  // decimal
};

// What the governance packages read of their chain; the chain engine's ledger agent.
class LedgerRely {
 public:
  virtual ~LedgerRely() = default;
  virtual std::vector<Predistribution> GetGenesisPreDistribution() = 0;
  virtual int64_t GetNewGovGas() = 0;
  virtual Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() = 0;
};

// The context of one package on one chain: its logger and timer, the chain name, what it reads
// of the chain and the chain's contract manager (borrowed, outliving the package).
struct GovernCtx : qcontext::BaseCtx {
  using BaseCtx::BaseCtx;
  std::string bc_name;
  std::shared_ptr<LedgerRely> ledger;
  contract::Manager* contract = nullptr;
};

Result<std::shared_ptr<GovernCtx>> NewGovCtx(std::string_view bc_name,
                                             std::shared_ptr<LedgerRely> ledger,
                                             contract::Manager* contract);
// Registers the methods of "$govern_token".
Result<std::shared_ptr<state::GovManager>> NewGovManager(std::shared_ptr<GovernCtx> ctx);

Result<std::shared_ptr<GovernCtx>> NewProposeCtx(std::string_view bc_name,
                                                 std::shared_ptr<LedgerRely> ledger,
                                                 contract::Manager* contract);
// Registers the methods of "$proposal".
Result<std::shared_ptr<state::ProposeManager>> NewProposeManager(std::shared_ptr<GovernCtx> ctx);

Result<std::shared_ptr<GovernCtx>> NewTimerTaskCtx(std::string_view bc_name,
                                                   std::shared_ptr<LedgerRely> ledger,
                                                   contract::Manager* contract);
// Registers "Add" and "Do" of "$timer_task".
Result<std::shared_ptr<state::TimerManager>> NewTimerTaskManager(std::shared_ptr<GovernCtx> ctx);

}  // namespace qchain::proposal
