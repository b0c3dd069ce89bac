// The adapters through which a chain's components reach back into the chain, and the
// factories that make the engine's network and a chain's components.
//
// The adapters hold no data of their own: every call reads the parts of the chain context they
// are handed (an AgentView, never the whole context) at that moment, so a component sees the
// ledger, state and managers the context holds then. They take no locks; any thread may call
// them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/ledger/qledger/state/context/block_agent.h"
#include "bcs/ledger/qledger/state/engine/rely.h"
#include "kernel/consensus/consensus.h"
#include "kernel/contract/contract.h"
#include "kernel/contract/proposal/managers.h"
#include "kernel/engines/qovaros/common/context.h"
#include "kernel/network/network.h"
#include "kernel/permission/acl/context/context.h"
#include "lib/utils/status.h"

namespace qchain::qovaros::agent {

inline constexpr ErrorCode kErrConsensusUnsetName{"consensus config set error,unset name"};
inline constexpr ErrorCode kErrConsensusUnsetConfig{"consensus config set error,unset config"};
inline constexpr ErrorCode kErrConsensusName{"consensus name set error"};
inline constexpr ErrorCode kErrNoBlock{"block not found", ErrorCategory::kNotFound};

// The parts of a chain context the adapters read: the context's own fields, so that a call
// reads what they hold then (the chain fills them in as it loads, after making the adapters).
struct AgentView {
  const std::shared_ptr<ledger::Ledger>* ledger = nullptr;
  state::State* const* state = nullptr;
  const std::shared_ptr<acl::AclManager>* acl = nullptr;

  ledger::Ledger& Ledger() const { return **ledger; }
  state::State& State() const { return **state; }
  acl::AclManager& Acl() const { return **acl; }
};
AgentView AgentViewOf(common::ChainCtx* ctx);

// The chain's ledger and state as its consensus, ACL and governance managers read them.
class LedgerAgent {
 public:
  explicit LedgerAgent(AgentView chain) : chain_(chain) {}

  int64_t GetNewAccountGas();
  int64_t GetNewGovGas() { return GetNewAccountGas(); }
  std::vector<proposal::Predistribution> GetGenesisPreDistribution();
  // {"name":<name>,"config":<the config object as compact JSON text, keys sorted>}.
  Result<std::string> GetConsensusConf();
  // The genesis crypto kind, "default" when empty.
  std::string GetCryptoType();
  Result<std::shared_ptr<state::BlockHandle>> QueryBlock(std::string_view blockid);
  Result<std::shared_ptr<state::BlockHandle>> QueryBlockByHeight(int64_t height);
  Result<std::shared_ptr<state::BlockHandle>> QueryBlockHeader(std::string_view blockid);
  Result<std::shared_ptr<state::BlockHandle>> QueryBlockHeaderByHeight(int64_t height);
  // Null when the tip cannot be read.
  std::shared_ptr<state::BlockHandle> QueryTipBlockHeader();
  Result<int64_t> QueryTipBlockHeight();
  std::shared_ptr<state::BlockHandle> GetTipBlock();
  Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader();
  Result<std::shared_ptr<ledger::QMReader>> CreateSnapshot(std::string_view blockid);
  Result<std::shared_ptr<ledger::QMReader>> GetTipSnapshot();
  ledger::QMReader* CreateQMReader();

 private:
  AgentView chain_;
};

// The same operations under the interface each component expects.
std::shared_ptr<consensus::LedgerRely> NewConsensusLedgerRely(common::ChainCtx* ctx);
std::shared_ptr<acl::LedgerRely> NewAclLedgerRely(common::ChainCtx* ctx);
std::shared_ptr<proposal::LedgerRely> NewGovernLedgerRely(common::ChainCtx* ctx);

// What contracts ask of the chain, forwarded to its ACL manager and state.
class ChainCoreAgent : public contract::ChainCore {
 public:
  explicit ChainCoreAgent(AgentView chain) : chain_(chain) {}
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view account) override;
  Result<std::shared_ptr<contract::BlockHandle>> QueryBlock(std::string_view blockid) override;
  // The confirmed transaction as contracts see it: ids and amounts in hexadecimal.
  Result<contract::sdk::Transaction> QueryTransaction(std::string_view txid) override;
  Status VerifyContractOwnerPermission(std::string_view contract,
                                       const std::vector<std::string>& auth_require) override;
  Result<bool> VerifyContractPermission(std::string_view initiator,
                                        const std::vector<std::string>& auth_require,
                                        std::string_view contract,
                                        std::string_view method) override;

 private:
  AgentView chain_;
};

// The contract manager as the state runs contracts through it (replay, timer tasks).
std::shared_ptr<state::ContractRunner> NewContractRunner(contract::Manager* m);

// A chain's component factory.
class ChainRelyAgentImpl : public common::ChainRelyAgent {
 public:
  explicit ChainRelyAgentImpl(common::Chain* chain) : chain_(chain) {}

  Result<std::shared_ptr<acl::AclManager>> CreateAcl() override;
  Result<std::shared_ptr<consensus::PluggableConsensusInterface>> CreateConsensus() override;
  Result<std::shared_ptr<contract::Manager>> CreateContract(ledger::QMReader* reader) override;
  Result<std::shared_ptr<crypto::base::CryptoClient>> CreateCrypto(
      const std::string& kind) override;
  Result<std::shared_ptr<state::GovManager>> CreateGovernToken() override;
  Result<std::shared_ptr<ledger::Ledger>> CreateLedger() override;
  Result<std::shared_ptr<state::ProposeManager>> CreateProposal() override;
  Result<std::shared_ptr<state::ChainState>> CreateState(
      ledger::Ledger* ledger, std::shared_ptr<crypto::base::CryptoClient> crypto) override;
  Result<std::shared_ptr<state::TimerManager>> CreateTimerTask() override;
  Result<std::shared_ptr<qtoken::QTokenManager>> CreateQToken() override;

 private:
  common::Chain* chain_;
};

// The engine's network factory: the network of the node's network.yaml, not started.
class EngineRelyAgentImpl : public common::EngineRelyAgent {
 public:
  Result<std::shared_ptr<network::Network>> CreateNetwork(const qconfig::EnvConf& env) override;
};

}  // namespace qchain::qovaros::agent
