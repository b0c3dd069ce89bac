// Helpers for tests and benchmarks that run the contract manager: a chain core that lets every
// call through, the configuration with kernel contracts only, a manager of the default kind and
// a manager over an in-memory chain state that runs calls one by one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/contract/contract.h"
#include "kernel/contract/manager/manager.h"
#include "kernel/contract/sandbox/fake_model.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "lib/logs/logs.h"
#include "lib/testing/testing.h"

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

// A contract manager of chain "qc" over an in-memory state in which the account
// kAccount exists. Each call runs in a sandbox of its own; the writes of one that succeeds are
// applied to the state as transaction "tx<n>", so chains given the same calls can be compared
// call by call.
struct ManagerChain {
  static constexpr char kAccount[] = "QV1234567890123456@qc";

  explicit ManagerChain(std::string_view dir_tag) : dir(dir_tag) {
    state.Set("QVAccount", kAccount, "{}");
  }

  // A new manager over the same directory and state, as after a restart; `mgr` stays empty
  // when that fails.
  Status Open() {
    mgr.reset();
    auto m = NewManager(dir.path(), "qc", &core, &state, &cfg);
    if (!m.ok()) return m.status();
    mgr = std::move(*m);
    return Status::OK();
  }

  // A sandbox over the state and a context of `module`/`contract` on it, initiated by "alice".
  std::unique_ptr<StateSandbox> Sandbox() { return std::move(*mgr->NewStateSandbox({&state, nullptr})); }
  Result<std::unique_ptr<Context>> NewContext(StateSandbox* sb, const std::string& module,
                                              const std::string& contract, Limits limits) {
    ContextConfig cc;
    cc.state = sb;
    cc.initiator = "alice";
    cc.module = module;
    cc.contract_name = contract;
    cc.resource_limits = limits;
    return mgr->NewContext(cc);
  }

  // Flushes the sandbox of a successful call and applies its writes to the state; gives the
  // read and write sets in *rw and the events the call emitted in *events.
  Status Commit(StateSandbox* sb, RWSet* rw = nullptr,
                std::vector<protos::ContractEvent>* events = nullptr) {
    QC_RETURN_IF_ERROR(sb->Flush());
    RWSet got = sb->GetRWSet();
    if (events) {
      for (const auto& w : got.wset) {
        if (w.bucket == sandbox::kTransientBucket && w.key == sandbox::kContractEventKey) {
          QC_RETURN_IF_ERROR(sandbox::UnmarshalMessages(w.value, events));
        }
      }
    }
    state.Apply(got, "tx" + std::to_string(++txs));
    if (rw) *rw = std::move(got);
    return Status::OK();
  }

  // One call: its answer, and what it used in *used.
  Result<Response> Run(const std::string& module, const std::string& contract,
                       const std::string& method, const Args& args, Limits limits = kMaxLimits,
                       Limits* used = nullptr, RWSet* rw = nullptr,
                       std::vector<protos::ContractEvent>* events = nullptr) {
    auto sb = Sandbox();
    QC_ASSIGN_OR_RETURN(auto ctx, NewContext(sb.get(), module, contract, limits));
    auto r = ctx->Invoke(method, args);
    if (used) *used = ctx->ResourceUsed();
    (void)ctx->Release();
    if (!r.ok()) return r;
    QC_RETURN_IF_ERROR(Commit(sb.get(), rw, events));
    return r;
  }

  qchain::testing::TempDir dir;
  ContractConfig cfg;
  sandbox::FakeModel state{"genesis", 0};
  OpenCore core;
  std::unique_ptr<Manager> mgr;
  int txs = 0;
};

}  // namespace qchain::contract::testing
