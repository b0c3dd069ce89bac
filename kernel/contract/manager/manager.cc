/*
 * Keeps a process-wide table from kind name to constructor function, and implements the default
 * kind of contract manager. CreateManager looks a kind up and calls its constructor, which checks
 * the configuration, builds the manager on the heap and lets Init wire it to a bridge. The bridge
 * gets pointers to driver settings held inside the manager, so the manager has to stay at one
 * address. Deploy and upgrade are registered as kernel methods of the manager's own registry, and
 * both hand the real work to the bridge.
 */
#include "kernel/contract/manager/manager.h"

#include <cstdio>
#include <cstdlib>

#include "kernel/contract/kernel/kernel.h"
#include "kernel/contract/sandbox/sandbox.h"
#include "lib/utils/mutex.h"

namespace qchain::contract::manager {
namespace {

constexpr char kContractKernel[] = "$contract";

struct Kinds {
  utils::Mutex mu;
  // The transparent comparator lets find and count take a string_view without building a
  // std::string.
  std::map<std::string, NewManagerFunc, std::less<>> managers GUARDED_BY(mu);
};

Kinds& ManagerKinds() {
  // Built on first call, so registration during static initialization works in whatever order
  // source files are initialized. It is never deleted and therefore stays usable during process
  // exit.
  static Kinds* k = new Kinds();
  return *k;
}

// Null means the key is absent; a key with an empty value still gives a non-null pointer. The
// pointer refers into args and is valid no longer than that entry.
const std::string* Arg(const Args& args, const char* name) {
  auto it = args.find(name);
  return it == args.end() ? nullptr : &it->second;
}

class ManagerImpl : public Manager {
 public:
  KernRegistry& GetKernRegistry() override { return kregistry_; }
  Result<std::unique_ptr<Context>> NewContext(const ContextConfig& cfg) override {
    return qbridge_->NewContext(cfg);
  }
  Result<std::unique_ptr<StateSandbox>> NewStateSandbox(const SandboxConfig& cfg) override {
    return std::unique_ptr<StateSandbox>(sandbox::NewQModelCache(cfg));
  }

  // Settings come from contract.yaml when env_conf is set, even if cfg.config is given too;
  // otherwise cfg.config is dereferenced, which relies on the null checks in NewManagerImpl.
  Status Init(const ManagerConfig& cfg) {
    ContractConfig conf;
    if (cfg.env_conf != nullptr) {
      auto loaded = LoadConfig(cfg.env_conf->GenConfFilePath("contract.yaml"));
      if (!loaded.ok()) {
        return Status::Coded(kErrLoadConfig,
                             "error while load contract config:" + loaded.status().message());
      }
      conf = std::move(*loaded);
    } else {
      conf = *cfg.config;
    }
    core_ = cfg.core;
    // The log driver is taken from the caller's config and replaces whatever was loaded; with
    // env_conf alone it becomes null.
    conf.log_driver = cfg.config ? cfg.config->log_driver : nullptr;
    // config_ must be filled before its members' addresses go into vm_configs below.
    config_ = conf;
    qkernel_.driver = config_.qkernel.driver;
    qkernel_.enable = config_.qkernel.enable;
    qkernel_.registry = &kregistry_;
    bridge::QBridgeConfig bc;
    bc.basedir = cfg.basedir;
    bc.vm_configs = {{bridge::kTypeWasm, &config_.wasm},
                     {bridge::kTypeNative, &config_.native},
                     {bridge::kTypeEvm, &config_.evm},
                     {bridge::kTypeKernel, &qkernel_}};
    bc.qmodel = cfg.qm_reader;
    bc.config = config_;
    bc.log_driver = config_.log_driver;
    bc.core = cfg.core;
    // The bridge has to exist before the handlers below are registered, because they dereference
    // qbridge_ when called.
    QC_ASSIGN_OR_RETURN(qbridge_, bridge::QBridge::New(std::move(bc)));
    kregistry_.RegisterKernMethod(kContractKernel, "deployContract",
                                  [this](KContext& k) { return DeployContract(k); });
    kregistry_.RegisterKernMethod(kContractKernel, "upgradeContract",
                                  [this](KContext& k) { return UpgradeContract(k); });
    // A lookup of "Deploy" with an empty contract name now resolves to deployContract of
    // $contract.
    kregistry_.RegisterShortcut("Deploy", kContractKernel, "deployContract");
    kregistry_.RegisterShortcut("Upgrade", kContractKernel, "upgradeContract");
    return Status::OK();
  }

 private:
  // Arguments, name and account are checked before the bridge runs, and the two index records are
  // written after it succeeds, so a failed deployment returns without adding either record.
  Result<Response> DeployContract(KContext& ctx) {
    const std::string* account = Arg(ctx.GetArgs(), "account_name");
    const std::string* name = Arg(ctx.GetArgs(), "contract_name");
    if (account == nullptr || name == nullptr) return kErrDeployArgs;
    if (Status st = ValidContractName(*name); !st.ok()) {
      return Status::Coded(kErrIllegalName,
                           "deploy failed, contract `" + *name +
                               "` contains illegal character, error: " + st.message());
    }
    // The value read is dropped; what matters is that the read succeeds.
    if (auto acc = ctx.Get("QVAccount", *account); !acc.ok()) {
      return Status::Coded(kErrGetAccount,
                           "get account `" + *account + "` error: " + acc.status().message());
    }
    QC_ASSIGN_OR_RETURN(auto out, qbridge_->DeployContract(ctx));
    ctx.AddResourceUsed(out.second);
    QC_RETURN_IF_ERROR(ctx.Put("QVContract2Account", *name, *account));
    // The separator keeps pairs apart that would otherwise join to the same text: accounts "ab"
    // and "a" with contracts "c" and "bc" give "ab\x01c" and "a\x01bc".
    std::string key = *account;
    key.push_back('\x01');
    key += *name;
    QC_RETURN_IF_ERROR(ctx.Put("QVAccount2Contract", key, "true"));
    // out.first is a member, not a whole local variable, so it would be copied without the
    // explicit move.
    return std::move(out.first);
  }

  // Ownership is verified against the signers in AuthRequire before the bridge is touched. The
  // index records from deployment are left as they are, since neither name nor account changes
  // here.
  Result<Response> UpgradeContract(KContext& ctx) {
    const std::string* name = Arg(ctx.GetArgs(), "contract_name");
    if (name == nullptr) return kErrUpgradeArgs;
    QC_RETURN_IF_ERROR(core_->VerifyContractOwnerPermission(*name, ctx.AuthRequire()));
    QC_ASSIGN_OR_RETURN(auto out, qbridge_->UpgradeContract(ctx));
    ctx.AddResourceUsed(out.second);
    return std::move(out.first);
  }

  ChainCore* core_ = nullptr;
  std::unique_ptr<bridge::QBridge> qbridge_;
  RegistryImpl kregistry_;
  ContractConfig config_;  // the drivers' configurations live here with the manager
  QkernelConfig qkernel_;
};

// Runs during static initialization, so the default kind is already taken by the time main starts.
const bool kRegistered = [] {
  kernel::RegisterDriver();
  Register(kDefaultKind, NewManagerImpl);
  return true;
}();

}  // namespace

void Register(std::string_view kind, NewManagerFunc fn) {
  Kinds& k = ManagerKinds();
  std::string msg;
  {
    // The inner scope releases the lock before the message is printed and the process aborts.
    utils::MutexLock l(&k.mu);
    if (k.managers.count(kind) == 0) {
      k.managers.emplace(std::string(kind), std::move(fn));
      return;
    }
    msg = "contract manager of type " + std::string(kind) + " exists";
  }
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::abort();
}

Result<std::unique_ptr<Manager>> CreateManager(std::string_view kind, const ManagerConfig& cfg) {
  (void)kRegistered;
  NewManagerFunc fn;
  {
    Kinds& k = ManagerKinds();
    utils::MutexLock l(&k.mu);
    auto it = k.managers.find(kind);
    if (it == k.managers.end()) {
      return Status::Coded(kErrManagerNotExists,
                           "contract manager of type " + std::string(kind) + " not exists");
    }
    // The function is copied out so that it runs without the lock; a slow constructor does not
    // hold up other lookups.
    fn = it->second;
  }
  return fn(cfg);
}

Result<std::unique_ptr<Manager>> NewManagerImpl(const ManagerConfig& cfg) {
  // The emptiness test comes first so that the first character is read only if there is one.
  // "/data" passes, "data" does not.
  if (cfg.basedir.empty() || cfg.basedir[0] != '/') return kErrBasedir;
  if (cfg.bcname.empty()) return kErrEmptyChain;
  if (cfg.core == nullptr) return kErrNilCore;
  if (cfg.qm_reader == nullptr) return kErrNilReader;
  if (cfg.env_conf == nullptr && cfg.config == nullptr) return kErrNilConfig;
  // If Init fails, the unique_ptr destroys the half-built manager on return. On success just the
  // pointer moves, so the addresses taken in Init stay valid.
  auto m = std::make_unique<ManagerImpl>();
  QC_RETURN_IF_ERROR(m->Init(cfg));
  return std::unique_ptr<Manager>(std::move(m));
}

}  // namespace qchain::contract::manager
