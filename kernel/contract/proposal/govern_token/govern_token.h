// "$govern_token": the governance token of a chain, its supply fixed once from the genesis
// pre-distribution, with transfers and the locks that votes place on balances.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/contract/contract.h"
#include "kernel/contract/proposal/managers.h"
#include "kernel/contract/proposal/utils/utils.h"

namespace qchain::proposal::govern_token {

inline constexpr char kContract[] = "$govern_token";
inline constexpr char kBucket[] = "governToken";
inline constexpr char kDistributedKey[] = "distributed";
inline constexpr char kTotalSupplyKey[] = "totalSupply";
inline constexpr char kBalancePrefix[] = "balanceOf_";

// The kernel methods of one chain; read-only once made.
class KernMethod {
 public:
  KernMethod(std::string bc_name, int64_t new_gov_resource_amount,
             std::vector<Predistribution> predistribution);

  Result<contract::Response> InitGovernTokens(contract::KContext& k) const;
  Result<contract::Response> TransferGovernTokens(contract::KContext& k) const;
  Result<contract::Response> LockGovernTokens(contract::KContext& k) const;
  Result<contract::Response> UnLockGovernTokens(contract::KContext& k) const;
  Result<contract::Response> QueryAccountGovernTokens(contract::KContext& k) const;
  Result<contract::Response> TotalSupply(contract::KContext& k) const;

  // The fee of a transfer, a lock and an unlock: the new-account amount / 1000, truncated.
  int64_t TransferFee() const { return new_gov_resource_amount_ / 1000; }

 private:
  std::string bc_name_;
  int64_t new_gov_resource_amount_;
  std::vector<Predistribution> predistribution_;
};

// Registers the six methods under kContract.
void Register(contract::KernRegistry& reg, std::shared_ptr<const KernMethod> m);

}  // namespace qchain::proposal::govern_token
