// What the state and the chain read of the governance managers, which the governance
// contracts implement above them; the chain holds each for its life. Reads come from any
// thread: each answers through a fresh tip snapshot, outside any transaction.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/utils/status.h"
#include "protos/proposal.pb.h"

namespace qchain::ledger {

class GovManager {
 public:
  virtual ~GovManager() = default;
  // True once "Init" has run.
  virtual Result<bool> DetermineGovTokenIfInitialized() = 0;
  // The account's record with only total_balance filled.
  virtual Result<protos::GovernTokenBalance> GetGovTokenBalance(std::string_view account) = 0;
};

class ProposeManager {
 public:
  virtual ~ProposeManager() = default;
  virtual Result<protos::Proposal> GetProposalByID(std::string_view id) = 0;
};

class TimerManager {
 public:
  virtual ~TimerManager() = default;
  // Reads the timer bucket at the key of the height alone; answers 0.
  virtual Result<uint64_t> GetTimerTasks(int64_t height) = 0;
};


}  // namespace qchain::ledger
