// The governance managers every chain makes after its consensus: the governance token, the
// proposals and the timer tasks. Each registers its kernel contract with the chain's contract
// manager when made; the chain and its state hold them for the chain's life.
//
// This build carries the timer-task contract ("$timer_task" Add and Do); the governance-token
// and proposal managers are made and held but register no methods yet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/common/qcontext/qcontext.h"
#include "kernel/contract/contract.h"
#include "kernel/ledger/types.h"
#include "lib/utils/status.h"

namespace qchain::state {

class GovManager {
 public:
  virtual ~GovManager() = default;
};

class ProposeManager {
 public:
  virtual ~ProposeManager() = default;
};

class TimerManager {
 public:
  virtual ~TimerManager() = default;
  // Reads the timer bucket at the key of the height alone; answers 0.
  virtual Result<uint64_t> GetTimerTasks(int64_t height) = 0;
};

}  // namespace qchain::state

namespace qchain::proposal {

inline constexpr ErrorCode kErrNewGovCtx{"new gov ctx failed because param error"};
inline constexpr ErrorCode kErrNewProposeCtx{"new propose ctx failed because param error"};
inline constexpr ErrorCode kErrProposeCtxSet{"propose ctx set error"};
inline constexpr ErrorCode kErrNewTimerCtx{"new timer ctx failed because param error"};
inline constexpr ErrorCode kErrTimerCtxSet{"timer ctx set error"};
inline constexpr ErrorCode kErrAddTimerTask{
    "add timer task failed, block_height, task_id or trigger is nil"};
inline constexpr ErrorCode kErrDoTimerTask{"do timer tasks failed, blockHeightBuf is nil"};
inline constexpr ErrorCode kErrTimerIterator{
    "do timer tasks failed, generate proposals iterator error"};
// Carries "query timer tasks failed.err:<e>".
inline constexpr ErrorCode kErrQueryTimerTasks{"query timer tasks failed"};

inline constexpr char kTimerContract[] = "$timer_task";
inline constexpr char kTimerBucket[] = "timer";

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
Result<std::shared_ptr<state::GovManager>> NewGovManager(std::shared_ptr<GovernCtx> ctx);

Result<std::shared_ptr<GovernCtx>> NewProposeCtx(std::string_view bc_name,
                                                 std::shared_ptr<LedgerRely> ledger,
                                                 contract::Manager* contract);
Result<std::shared_ptr<state::ProposeManager>> NewProposeManager(std::shared_ptr<GovernCtx> ctx);

Result<std::shared_ptr<GovernCtx>> NewTimerTaskCtx(std::string_view bc_name,
                                                   std::shared_ptr<LedgerRely> ledger,
                                                   contract::Manager* contract);
// Registers "Add" and "Do" of "$timer_task".
Result<std::shared_ptr<state::TimerManager>> NewTimerTaskManager(std::shared_ptr<GovernCtx> ctx);

}  // namespace qchain::proposal
