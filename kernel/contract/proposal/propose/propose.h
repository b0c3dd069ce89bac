// "$proposal": governance-token holders propose a contract call that the chain makes on its
// own at a later height when enough tokens vote for it. The vote count and the call run as
// "$timer_task" tasks; votes and the deposit are "ordinary" locks, released when the proposal
// ends.
#pragma once

#include <string>

#include "kernel/contract/contract.h"
#include "kernel/contract/proposal/utils/utils.h"
#include "protos/proposal.pb.h"

namespace qchain::proposal::propose {

inline constexpr char kContract[] = "$proposal";
inline constexpr char kBucket[] = "proposal";
inline constexpr char kIdKey[] = "id";
inline constexpr char kDeposit[] = "1000";
inline constexpr int64_t kFee = 100;

inline constexpr char kVoting[] = "voting";
inline constexpr char kCancelled[] = "cancelled";
inline constexpr char kRejected[] = "rejected";
inline constexpr char kPassed[] = "passed";
inline constexpr char kCompletedSuccess[] = "completed_success";
inline constexpr char kCompletedFailure[] = "completed_failure";

// "lock_<id>_<address>": what the address has locked for the proposal.
std::string LockKey(std::string_view id, std::string_view address);

class KernMethod {
 public:
  explicit KernMethod(std::string bc_name) : bc_name_(std::move(bc_name)) {}
  Result<contract::Response> Propose(contract::KContext& k) const;
  Result<contract::Response> Vote(contract::KContext& k) const;
  Result<contract::Response> Thaw(contract::KContext& k) const;
  Result<contract::Response> CheckVoteResult(contract::KContext& k) const;
  Result<contract::Response> Trigger(contract::KContext& k) const;
  Result<contract::Response> Query(contract::KContext& k) const;

 private:
  std::string bc_name_;
};

void Register(contract::KernRegistry& reg, std::shared_ptr<const KernMethod> m);

// The stored record as the read side answers it.
Result<protos::Proposal> ToProto(const utils::Proposal& p);

}  // namespace qchain::proposal::propose
