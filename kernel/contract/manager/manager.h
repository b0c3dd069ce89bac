// The contract manager of a chain, the registry of manager kinds and the chain's kernel-method
// registry.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kernel/contract/bridge/bridge.h"
#include "kernel/contract/contract.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::contract::manager {

inline constexpr ErrorCode kErrManagerNotExists{"contract manager not exists"};
inline constexpr ErrorCode kErrKernContractNotFound{"kernel contract not found",
                                                    ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrKernMethodNotExists{"kernel method not exists"};
inline constexpr ErrorCode kErrShortcutNotFound{"kernel method not found",
                                                ErrorCategory::kNotFound};
inline constexpr ErrorCode kErrBasedir{"base dir of contract manager must be absolute"};
inline constexpr ErrorCode kErrEmptyChain{"empty chain name when init contract manager"};
inline constexpr ErrorCode kErrNilCore{"nil chain core when init contract manager"};
inline constexpr ErrorCode kErrNilReader{"nil qmodel reader when init contract manager"};
inline constexpr ErrorCode kErrNilConfig{"nil contract config when init contract manager"};
inline constexpr ErrorCode kErrLoadConfig{"error while load contract config"};
inline constexpr ErrorCode kErrDeployArgs{
    "invoke DeployMethod error, account name or contract name is nil"};
inline constexpr ErrorCode kErrIllegalName{"deploy failed, contract contains illegal character"};
inline constexpr ErrorCode kErrGetAccount{"get account error"};
inline constexpr ErrorCode kErrUpgradeArgs{"invoke Upgrade error, contract name is nil"};

inline constexpr char kDefaultKind[] = "default";

// Kernel methods by contract and method name, and shortcuts by method name alone.
class RegistryImpl : public KernRegistry {
 public:
  Result<KernMethod> GetKernMethod(std::string_view contract, std::string_view method) override
      EXCLUDES(mu_);
  // A second registration of a pair stops the process.
  void RegisterKernMethod(std::string_view contract, std::string_view method, KernMethod m) override
      EXCLUDES(mu_);
  // A second shortcut under one name stops the process.
  void RegisterShortcut(std::string_view old_method, std::string_view contract,
                        std::string_view method) override EXCLUDES(mu_);
  void UnregisterKernMethod(std::string_view contract, std::string_view method) override
      EXCLUDES(mu_);

 private:
  struct Shortcut {
    std::string old_method, contract, method;
  };
  utils::Mutex mu_;
  std::optional<std::map<std::string, std::map<std::string, KernMethod, std::less<>>, std::less<>>>
      methods_ GUARDED_BY(mu_);
  std::optional<std::map<std::string, Shortcut, std::less<>>> shortcuts_ GUARDED_BY(mu_);
};

// Adds a manager kind; a second registration of a name stops the process.
void Register(std::string_view kind, NewManagerFunc fn);
Result<std::unique_ptr<Manager>> CreateManager(std::string_view kind, const ManagerConfig& cfg);

// The constructor of kind "default".
Result<std::unique_ptr<Manager>> NewManagerImpl(const ManagerConfig& cfg);

}  // namespace qchain::contract::manager
