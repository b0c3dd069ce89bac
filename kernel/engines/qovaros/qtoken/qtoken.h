// The token contract's set-up on a chain: its context, the configured administrators and fees
// (from the genesis, else from engine.yaml) and the registration of its 22 methods. The chain
// engine calls NewQTokenCtx and NewManager as the last step of building a chain; an error
// stops the chain from loading.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kernel/common/qcontext/qcontext.h"
#include "kernel/contract/contract.h"
#include "kernel/engines/qovaros/qtoken/contract.h"
#include "lib/utils/status.h"

namespace qchain::qovaros::common {
class ChainCtx;
}  // namespace qchain::qovaros::common
namespace qchain::ledger {
class Ledger;
}  // namespace qchain::ledger
namespace qchain::qconfig {
struct EnvConf;
}  // namespace qchain::qconfig
namespace qchain::crypto::base {
class CryptoClient;
}  // namespace qchain::crypto::base

namespace qchain::qtoken {

inline constexpr ErrorCode kErrQTokenCtx{"new qtoken ctx failed because chain ctx is nil"};
inline constexpr ErrorCode kErrQTokenLogger{"new qtoken ctx failed because logger not made"};
inline constexpr ErrorCode kErrCtxSet{"qtoken contract ctx set error"};
// Carry "read config failed.path:<p>,err:<e>" and "unmatshal config failed.path:<p>,err:<e>".
inline constexpr ErrorCode kErrReadConfig{"read config failed"};
inline constexpr ErrorCode kErrUnmarshalConfig{"unmatshal config failed"};
// Carries the method and the fee.
inline constexpr ErrorCode kErrNegativeFee{"negative qtoken fee configured"};

// The contract's part of engine.yaml.
struct QTokenConfig {
  AdminTable qtoken_admins;
  std::map<std::string, int64_t> qtoken_fee;
  std::string qtoken_contract_name;  // accepted, without effect
};

// Reads engine.yaml at `path`; its keys match without regard to case.
Result<QTokenConfig> LoadConfig(const std::string& path);

// The parts of a chain the set-up reads: its genesis, the engine's settings and its crypto.
struct ChainView {
  ledger::Ledger* ledger = nullptr;              // borrowed
  const qconfig::EnvConf* env_cfg = nullptr;     // borrowed
  std::shared_ptr<crypto::base::CryptoClient> crypto;
};

// The context of the contract on one chain; what it borrows (the contract manager, the chain's
// ledger and settings) outlives it.
struct Context : qcontext::BaseCtx {
  using BaseCtx::BaseCtx;
  std::string bc_name;
  contract::Manager* contract = nullptr;
  ChainView chain;
};

// The handle through which the chain holds the contract; it has no operations.
class QTokenManager {
 public:
  virtual ~QTokenManager() = default;
};

class Manager : public QTokenManager {
 public:
  explicit Manager(std::shared_ptr<Context> ctx) : ctx_(std::move(ctx)) {}

 private:
  std::shared_ptr<Context> ctx_;
};

Result<std::shared_ptr<Context>> NewQTokenCtx(qovaros::common::ChainCtx* chain_ctx);

// What the contract is made of on one chain.
struct ContractSetup {
  // The genesis tables ("qtoken_admins", "qtoken_fee").
  AdminTable genesis_admins;
  std::map<std::string, int64_t> genesis_fees;
  // engine.yaml, read only when both genesis tables are empty.
  std::string engine_conf_path;
  Contract::AddressCheck is_address;
};

// The contract of `setup`; fails when engine.yaml is needed and does not load, and when a
// configured fee is negative.
Result<std::shared_ptr<const Contract>> BuildContract(const ContractSetup& setup,
                                                      std::shared_ptr<logs::Logger> log);

// Builds the contract from the chain's genesis and engine.yaml and registers its methods in
// the chain's kernel registry, each only when absent: a second call registers nothing.
Result<std::shared_ptr<QTokenManager>> NewManager(std::shared_ptr<Context> ctx);

}  // namespace qchain::qtoken
