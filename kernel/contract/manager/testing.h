// Helpers for tests and benchmarks that run the contract manager: a chain core that lets every
// call through, the configuration with kernel contracts only, and a manager of the default kind.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/contract/contract.h"
#include "kernel/contract/manager/manager.h"
#include "lib/logs/logs.h"

namespace qchain::contract::testing {

// No accounts, blocks or transactions; every permission check passes, and a contract-owner
// check answers `owner_check`.
class OpenCore : public ChainCore {
 public:
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view) override {
    return std::vector<std::string>();
  }
  Result<std::shared_ptr<BlockHandle>> QueryBlock(std::string_view) override {
    return Status::Error("no blocks");
  }
  Result<sdk::Transaction> QueryTransaction(std::string_view) override {
    return Status::Error("no txs");
  }
  Status VerifyContractOwnerPermission(std::string_view, const std::vector<std::string>&) override {
    return owner_check;
  }
  Result<bool> VerifyContractPermission(std::string_view, const std::vector<std::string>&,
                                        std::string_view, std::string_view) override {
    return true;
  }

  Status owner_check;
};

// The default configuration with the WebAssembly, native and EVM drivers off, logging nowhere.
inline ContractConfig KernelOnlyConfig() {
  ContractConfig cfg = DefaultContractConfig();
  cfg.wasm.enable = false;
  cfg.native.enable = false;
  cfg.evm.enable = false;
  cfg.log_driver = std::make_shared<logs::LogFitter>();
  return cfg;
}

// A manager of the default kind for chain `bcname` with its data under `basedir`; `core`,
// `reader` and `cfg` are borrowed and outlive it.
inline Result<std::unique_ptr<Manager>> NewManager(std::string basedir, std::string bcname,
                                                   ChainCore* core, ledger::QMReader* reader,
                                                   const ContractConfig* cfg) {
  ManagerConfig mc;
  mc.basedir = std::move(basedir);
  mc.bcname = std::move(bcname);
  mc.core = core;
  mc.qm_reader = reader;
  mc.config = cfg;
  return manager::CreateManager(manager::kDefaultKind, mc);
}

}  // namespace qchain::contract::testing
