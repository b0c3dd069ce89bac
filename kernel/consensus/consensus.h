// The interfaces of a chain's consensus: what a consensus kind implements
// (ConsensusImplInterface, ConsensusStatus), what the chain engine holds
// (PluggableConsensusInterface), the step record ConsensusConfig, the consensus context the
// engine builds (ConsensusCtx with its LedgerRely, crypto client, contract manager and network),
// the fixed errors and the process-wide registry of kinds.
//
//   // at process start, once per kind
//   consensus::Register("single", &NewSingleConsensus);
//   // per chain, after its contract manager
//   QC_ASSIGN_OR_RETURN(auto pc, consensus::NewPluggableConsensus(ctx));
//   QC_ASSIGN_OR_RETURN(auto turn, pc->CompeteMaster(tip + 1));
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/common/qaddress/qaddress.h"
#include "kernel/common/qcontext/qcontext.h"
#include "kernel/contract/contract.h"
#include "kernel/ledger/block_handle.h"
#include "kernel/ledger/types.h"
#include "lib/crypto/client/base/crypto_client.h"
#include "lib/utils/status.h"

namespace qchain::network {
// The node's peer network (kernel/network); the consensus only passes it on to its kinds.
class Network;
}  // namespace qchain::network

namespace qchain::consensus {

inline constexpr ErrorCode kEmptyConsensusListErr{"Consensus list of PluggableConsensus is empty."};
inline constexpr ErrorCode kEmptyConsensusName{"Consensus name can not be empty"};
inline constexpr ErrorCode kEmptyConfig{"Config name can not be empty"};
inline constexpr ErrorCode kUpdateTriggerError{"Update trigger height invalid"};
inline constexpr ErrorCode kBeginBlockIdErr{"Consensus begin blockid err"};
inline constexpr ErrorCode kBuildConsensusError{"Build consensus Error"};
inline constexpr ErrorCode kConsensusNotRegister{
    "Consensus hasn't been register. Please use consensus.Register({NAME},{FUNCTION_POINTER}) to "
    "register in consensusMap"};
inline constexpr ErrorCode kContractMngErr{"Contract manager is empty."};
inline constexpr ErrorCode kErrInvalidVersion{
    "version should be an upper one when upgrading a new one"};
// ProcessBeforeMiner: the chain has gone on past the local tip; the miner syncs before it makes
// a block, and ends this cycle without one.
inline constexpr ErrorCode kErrSyncBeforeMining{"a block above the tip is proposed, sync first"};

// A block as the consensus sees it: the state's block handle.
using BlockInterface = ledger::BlockHandle;
// The chain's crypto client.
using CryptoClient = crypto::base::CryptoClient;
// The node's peer network under the name the kinds hold it by.
using P2pCtxInConsensus = network::Network;

// One step of the consensus history; also the form of the genesis consensus.
struct ConsensusConfig {
  std::string consensus_name;  // "name": key of the kind registry
  std::string config;          // "config": the kind's configuration object as JSON text
  int64_t start_height = 0;    // "height", left out when 0: first height the step serves
  int64_t index = 0;           // "index", left out when 0: position in the history

  friend bool operator==(const ConsensusConfig&, const ConsensusConfig&) = default;
};

// The JSON of one step: {"name","config","height","index"}, the last two left out when 0.
std::string MarshalConsensusConfig(const ConsensusConfig& cfg);
// Reads a step: "config" may be a JSON string (as stored) or an object (re-encoded compactly).
Result<ConsensusConfig> UnmarshalConsensusConfig(std::string_view text);

// What a chain's consensus may read of the chain; implemented by the chain engine's ledger
// agent. Safe for concurrent use.
class LedgerRely {
 public:
  virtual ~LedgerRely() = default;
  // The versioned state as of a block the ledger holds.
  virtual Result<std::shared_ptr<ledger::QMReader>> CreateSnapshot(std::string_view blockid) = 0;
  // The genesis consensus as ConsensusConfig JSON with "name" and "config" only.
  virtual Result<std::string> GetConsensusConf() = 0;
  virtual std::shared_ptr<BlockInterface> GetTipBlock() = 0;
  virtual Result<std::shared_ptr<ledger::QMReader>> GetTipSnapshot() = 0;
  // Values as of the state's latest played block.
  virtual Result<std::shared_ptr<ledger::QMSnapshotReader>> GetTipQMSnapshotReader() = 0;
  virtual Result<std::shared_ptr<BlockInterface>> QueryBlockHeader(std::string_view blockid) = 0;
  // The trunk block at a height; an error above the tip.
  virtual Result<std::shared_ptr<BlockInterface>> QueryBlockHeaderByHeight(int64_t height) = 0;
  virtual std::shared_ptr<BlockInterface> QueryTipBlockHeader() = 0;
};

// The context of a chain's consensus, built by the chain engine and copied to every kind
// instance. The base carries the logger (sub-module "consensus") and the timer; the logger may
// be absent. Borrowed pointers (contract, network) outlive the chain's consensus.
//
// `address` holds the node's private key: never hand the context or the address record to a
// logger; log `address->address` alone.
class ConsensusCtx : public qcontext::BaseCtx {
 public:
  explicit ConsensusCtx(qcontext::BaseCtx base) : qcontext::BaseCtx(std::move(base)) {}

  std::string bc_name;
  std::shared_ptr<const qaddress::Address> address;
  std::shared_ptr<CryptoClient> crypto;
  contract::Manager* contract = nullptr;
  std::shared_ptr<LedgerRely> ledger;
  P2pCtxInConsensus* network = nullptr;
};

// A kind's report of itself. Safe for concurrent use.
class ConsensusStatus {
 public:
  virtual ~ConsensusStatus() = default;
  // The step's start height.
  virtual int64_t GetConsensusBeginInfo() const = 0;
  virtual std::string GetConsensusName() const = 0;
  virtual int64_t GetCurrentTerm() const = 0;
  // JSON object whose "validators" lists the current validators' addresses.
  virtual std::string GetCurrentValidatorsInfo() const = 0;
  virtual int64_t GetStepConsensusIndex() const = 0;
  // The version of the kind's configuration.
  virtual int64_t GetVersion() const = 0;
};

// The answer of CompeteMaster.
struct MasterResult {
  bool is_miner = false;
  bool need_sync = false;
};

// The answer of ProcessBeforeMiner: a block id to cut the ledger back to (empty for none) and
// the consensus storage JSON for the new block (empty for none).
struct BeforeMinerResult {
  std::string truncate_target;
  std::string storage;
};

// One instance of a consensus kind: one step of the history. GetConsensusStatus may be called
// from any task while the miner task is inside another operation.
class ConsensusImplInterface {
 public:
  virtual ~ConsensusImplInterface() = default;
  // Completes a packed block before it is confirmed; an error abandons the block.
  virtual Status CalculateBlock(const std::shared_ptr<BlockInterface>& block) = 0;
  // Whether a received block came from the node entitled to it with valid consensus data. An
  // error means not valid.
  virtual Result<bool> CheckMinerMatch(const qcontext::QContext& ctx,
                                       const std::shared_ptr<BlockInterface>& block) = 0;
  // Whether this node proposes the block at `height`; may wait (the miner loop is paced here).
  virtual Result<MasterResult> CompeteMaster(int64_t height) = 0;
  virtual Result<std::shared_ptr<ConsensusStatus>> GetConsensusStatus() = 0;
  // The block's consensus storage decoded into the kind's own record; empty for none.
  virtual Result<std::any> ParseConsensusStorage(const std::shared_ptr<BlockInterface>& block) = 0;
  // Before the block at `height` is packed at `timestamp` (ns of Unix time).
  virtual Result<BeforeMinerResult> ProcessBeforeMiner(int64_t height, int64_t timestamp) = 0;
  // After a block, own or received, is confirmed and played.
  virtual Status ProcessConfirmBlock(const std::shared_ptr<BlockInterface>& block) = 0;
  // Begins and ends the kind's work while its step is in force.
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

// A chain's consensus as the chain engine holds it. The miner task calls CompeteMaster,
// ProcessBeforeMiner, CalculateBlock, CheckMinerMatch, ProcessConfirmBlock and SwitchConsensus
// one at a time; GetConsensusStatus may come from any task.
class PluggableConsensusInterface {
 public:
  virtual ~PluggableConsensusInterface() = default;
  virtual Status CalculateBlock(const std::shared_ptr<BlockInterface>& block) = 0;
  virtual Result<bool> CheckMinerMatch(const qcontext::QContext& ctx,
                                       const std::shared_ptr<BlockInterface>& block) = 0;
  virtual Result<MasterResult> CompeteMaster(int64_t height) = 0;
  // The status of the step in force at the ledger tip's height + 1.
  virtual Result<std::shared_ptr<ConsensusStatus>> GetConsensusStatus() = 0;
  virtual Result<BeforeMinerResult> ProcessBeforeMiner(int64_t height, int64_t timestamp) = 0;
  virtual Status ProcessConfirmBlock(const std::shared_ptr<BlockInterface>& block) = 0;
  // Called with the height of each block just confirmed and played: takes up the consensus
  // history that block stored and starts a step that serves from the next height.
  virtual Status SwitchConsensus(int64_t height) = 0;
  // The chain is stopping: the step in force ends its waits (a CompeteMaster returns soon).
  // From any task.
  virtual void Stop() {}
};

// The constructor of a kind: none when the kind refuses the configuration (it logs why).
using NewStepConsensus =
    std::function<std::shared_ptr<ConsensusImplInterface>(ConsensusCtx, ConsensusConfig)>;

// Adds a kind at process start. A second registration of a name stops the process.
void Register(std::string_view name, NewStepConsensus constructor);
// The registered constructor, or null.
const NewStepConsensus* LookupKind(std::string_view name);

// Checks a step and calls its kind's constructor; the instance may be none.
Result<std::shared_ptr<ConsensusImplInterface>> NewPluginConsensus(const ConsensusCtx& ctx,
                                                                   const ConsensusConfig& cfg);

// The chain's pluggable consensus: registers "$consensus" "updateConsensus" in the contract
// manager's kernel-method registry and builds the steps from the stored consensus history, or
// from the genesis consensus when none is stored.
Result<std::shared_ptr<PluggableConsensusInterface>> NewPluggableConsensus(ConsensusCtx ctx);

}  // namespace qchain::consensus
