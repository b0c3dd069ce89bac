// "$timer_task": contract calls scheduled for a block height, run in the block's timer
// transaction as nested calls made by "$timer_task".
#pragma once

#include <string>

#include "kernel/contract/contract.h"

namespace qchain::proposal::timer {

inline constexpr char kContract[] = "$timer_task";
inline constexpr char kBucket[] = "timer";
inline constexpr char kIdKey[] = "id";

inline constexpr ErrorCode kErrAddArgs{
    "add timer task failed, block_height, task_id or trigger is nil"};
inline constexpr ErrorCode kErrDoArgs{"do timer tasks failed, blockHeightBuf is nil"};
inline constexpr ErrorCode kErrIterator{"do timer tasks failed, generate proposals iterator error"};
inline constexpr ErrorCode kErrAddCaller{"add timer task failed, caller has no authority"};
inline constexpr ErrorCode kErrDoCaller{
    "do timer tasks failed, only the chain's own timer transaction may run them"};

class KernMethod {
 public:
  explicit KernMethod(std::string bc_name) : bc_name_(std::move(bc_name)) {}
  // Stores a task; only system contracts schedule calls.
  Result<contract::Response> Add(contract::KContext& k) const;
  // Runs the tasks of a height; only the state's own invocation (no initiator, no caller).
  Result<contract::Response> Do(contract::KContext& k) const;

 private:
  std::string bc_name_;
};

void Register(contract::KernRegistry& reg, std::shared_ptr<const KernMethod> m);

}  // namespace qchain::proposal::timer
