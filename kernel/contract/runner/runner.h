// The state's contract seam over a chain's contract manager: the state's sandboxes and calls,
// each made by the manager.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "bcs/ledger/qledger/state/engine/rely.h"
#include "bcs/ledger/qledger/state/utxo/utxo.h"
#include "kernel/contract/contract.h"
#include "lib/utils/status.h"

namespace qchain::contract {

class ManagerRunner : public state::ContractRunner {
 public:
  // `m` is borrowed and outlives the runner.
  explicit ManagerRunner(Manager* m) : m_(m) {}

  // A sandbox of the manager, holding the reader and UTXO inputs a replay sandbox reads.
  class Sandbox : public state::StateSandbox {
   public:
    std::unique_ptr<ledger::QMReader> reader;
    std::unique_ptr<contract::UtxoReader> utxo;
    std::unique_ptr<contract::StateSandbox> sb;
    Status Flush() override;
    std::vector<ledger::PureData> WriteSet() const override;
    state::SandboxRWSet RWSet() const override;
  };

  // One call of the manager.
  class Context : public state::ReplayContext {
   public:
    explicit Context(std::unique_ptr<contract::Context> c) : c_(std::move(c)) {}
    Result<state::ReplayResponse> Invoke(
        std::string_view method,
        const google::protobuf::Map<std::string, std::string>& args) override;
    Status Release() override;

   protected:
    contract::Context& call() { return *c_; }

   private:
    std::unique_ptr<contract::Context> c_;
  };

  Result<std::unique_ptr<state::ReplaySandbox>> NewReplaySandbox(
      std::vector<ledger::VersionedData> reads, std::vector<protos::TxInput> inputs) override;
  Result<std::unique_ptr<state::ReplaySandbox>> NewQuerySandbox(ledger::QMReader* reader) override;
  Result<std::unique_ptr<state::StateSandbox>> NewStateSandbox(ledger::QMReader* reader,
                                                               state::UtxoReader* utxo) override;
  // `sandbox` is one this runner made.
  Result<std::unique_ptr<state::ReplayContext>> NewContext(state::ReplaySandbox* sandbox,
                                                           const state::ReplayCall& call) override;

 protected:
  // The state's view of a call the manager made: a Context.
  virtual std::unique_ptr<state::ReplayContext> WrapContext(std::unique_ptr<contract::Context> c);

 private:
  Manager* m_;
};

}  // namespace qchain::contract
