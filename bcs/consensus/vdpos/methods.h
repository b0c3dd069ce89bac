// The election's kernel methods "nominateCandidate", "revokeNominate", "voteCandidate",
// "revokeVote" and "getVdposInfos", bound under the schedule's contract name ("$vdpos", or
// "$qpos" with chained BFT). They lock and unlock governance tokens through "$govern_token"
// and keep their records in the bucket of that same name. They run on the tasks of contract
// calls and read only the schedule's fixed names and logger.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bcs/consensus/vdpos/schedule.h"
#include "kernel/contract/contract.h"

namespace qchain::consensus::vdpos {

inline constexpr char kGovernTokenContract[] = "$govern_token";
inline constexpr char kLockType[] = "vdpos";
inline constexpr int64_t kMethodFee = 1000;

Result<contract::Response> RunNominateCandidate(const VdposSchedule& s, contract::KContext& k);
Result<contract::Response> RunRevokeNominate(const VdposSchedule& s, contract::KContext& k);
Result<contract::Response> RunVote(const VdposSchedule& s, contract::KContext& k);
Result<contract::Response> RunRevokeVote(const VdposSchedule& s, contract::KContext& k);
Result<contract::Response> RunGetVdposInfos(const VdposSchedule& s, contract::KContext& k);

// The five methods by name, holding the schedule weakly (a call after the kind is gone fails).
std::vector<std::pair<std::string, contract::KernMethod>> KernelMethods(
    const std::shared_ptr<VdposSchedule>& s);

}  // namespace qchain::consensus::vdpos
