// The two plain WebAssembly drivers as concrete types, for the tiered driver that is built of
// them and drives their code managers directly.
#pragma once

#include <atomic>
#include <memory>

#include "bcs/contract/qvm/code_manager.h"
#include "kernel/contract/bridge/bridge.h"
#include "kernel/contract/contract.h"

namespace qchain::qvm::internal {

// A driver: one code manager and the instances made from its code. Thread-safe.
class WasmCreator : public contract::bridge::InstanceCreator {
 public:
  WasmCreator(const contract::bridge::InstanceCreatorConfig& config,
              std::unique_ptr<CodeManager> cm)
      : config_(config), cm_(std::move(cm)) {}

  Result<std::unique_ptr<contract::bridge::Instance>> CreateInstance(
      contract::bridge::Context* ctx,
      std::shared_ptr<contract::bridge::ContractCodeProvider> cp) override;
  void RemoveCache(std::string_view name) override { cm_->RemoveCode(name); }

  CodeManager& code_manager() { return *cm_; }

 private:
  contract::bridge::InstanceCreatorConfig config_;
  std::unique_ptr<CodeManager> cm_;
};

// The interpreting driver.
Result<std::unique_ptr<WasmCreator>> NewInterpCreator(
    const contract::bridge::InstanceCreatorConfig& config);

// The compiled driver with the WebAssembly settings `wasm` (the default record when absent).
// When `cancel` is set, translator and compiler runs are killed once it turns true; it must
// outlive the driver.
Result<std::unique_ptr<WasmCreator>> NewCompiledCreator(
    const contract::bridge::InstanceCreatorConfig& config, const contract::WasmConfig* wasm,
    const std::atomic<bool>* cancel = nullptr);

// The WebAssembly settings of a driver's configuration, when it holds them.
const contract::WasmConfig* WasmSettings(const contract::bridge::InstanceCreatorConfig& config);

}  // namespace qchain::qvm::internal
