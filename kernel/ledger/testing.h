// Governance managers that hold nothing, for tests of a state or chain without the governance
// contracts: every read fails.
#pragma once

#include <cstdint>
#include <string_view>

#include "kernel/ledger/governance.h"

namespace qchain::ledger::testing {

class NoGovManager final : public GovManager {
 public:
  Result<bool> DetermineGovTokenIfInitialized() override { return Status::Error("no governance"); }
  Result<protos::GovernTokenBalance> GetGovTokenBalance(std::string_view) override {
    return Status::Error("no governance");
  }
};

class NoProposeManager final : public ProposeManager {
 public:
  Result<protos::Proposal> GetProposalByID(std::string_view) override {
    return Status::Error("no proposals");
  }
};

class NoTimerManager final : public TimerManager {
 public:
  Result<uint64_t> GetTimerTasks(int64_t) override { return Status::Error("no timer tasks"); }
};

}  // namespace qchain::ledger::testing
