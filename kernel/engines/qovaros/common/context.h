// The engine's shared records and interfaces: the engine context (one per engine), the chain
// context (one per loaded chain), and the interfaces through which the node service, the
// peer-message handlers and the governance contracts reach the engine and its chains.
//
// Contexts are filled while their engine or chain is built, before any other thread can see
// them, and are read without locking afterwards. A chain owns what its context holds; the
// agents and components handed a context only borrow it.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bcs/ledger/qledger/ledger/ledger.h"
#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "bcs/ledger/qledger/state/engine/chain_state.h"
#include "kernel/common/qaddress/qaddress.h"
#include "kernel/common/qconfig/qconfig.h"
#include "kernel/common/qcontext/qcontext.h"
#include "kernel/contract/contract.h"
#include "kernel/engines/engine.h"
#include "kernel/engines/qovaros/common/chain_use.h"
#include "kernel/engines/qovaros/config/engine_conf.h"
#include "kernel/ledger/governance.h"
#include "kernel/permission/acl/utils/utils.h"
#include "lib/crypto/client/base/crypto_client.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "protos/contract.pb.h"

namespace qchain::network {
class Network;
}  // namespace qchain::network

namespace qchain::consensus {
class PluggableConsensusInterface;
}  // namespace qchain::consensus

namespace qchain::state {
// The governance managers' interfaces; the state and the chain hold them.
using ledger::GovManager;
using ledger::ProposeManager;
using ledger::TimerManager;
}  // namespace qchain::state

namespace qchain::qtoken {
class QTokenManager;
}  // namespace qchain::qtoken

namespace qchain::qovaros::common {

class ChainManager;
class ChainRelyAgent;

// Where a transaction offered to a chain comes from.
enum class TxOrigin {
  kClient,     // the node's API
  kPeer,       // a peer's POSTTX
  kPeerBatch,  // one of a peer's BATCHPOSTTX: its handler relays the batch as one
  kRepost,     // of a block a fork cut off: admitted once already, so the id cache and the
               // ledger's copy of the cut block do not count; the trunk and the state decide
};

// Hears what the chains announce. Called on the announcing thread, which it must not hold up:
// work beyond a queue push belongs on the listener's own executor.
class ChainListener {
 public:
  virtual ~ChainListener() = default;
  // "admitted": `tx` was admitted into the pool of chain `bc_name` on behalf of `ctx`'s request.
  virtual void OnAdmitted(const qcontext::QContext& ctx, const std::string& bc_name,
                          const std::shared_ptr<const qldgpb::Transaction>& tx,
                          TxOrigin origin) {}
  // "connected": the trunk of chain `bc_name` as the state played it now ends at `blockid`
  // of `height` (a block connected, or the tip walked back to an earlier one).
  virtual void OnConnected(const std::string& bc_name, std::string_view blockid,
                           int64_t height) {}
};

// The listeners of every chain of an engine. Safe for concurrent use; Remove returns once no
// announcement reaches the listener any more, so a listener may be destroyed right after.
class ChainEvents {
 public:
  void Add(ChainListener* l) EXCLUDES(mu_) {
    utils::WriterLock w(&mu_);
    listeners_.push_back(l);
  }
  void Remove(ChainListener* l) EXCLUDES(mu_) {
    utils::WriterLock w(&mu_);
    std::erase(listeners_, l);
  }
  void Admitted(const qcontext::QContext& ctx, const std::string& bc_name,
                const std::shared_ptr<const qldgpb::Transaction>& tx, TxOrigin origin)
      EXCLUDES(mu_) {
    utils::ReaderLock r(&mu_);
    for (ChainListener* l : listeners_) l->OnAdmitted(ctx, bc_name, tx, origin);
  }
  void Connected(const std::string& bc_name, std::string_view blockid, int64_t height)
      EXCLUDES(mu_) {
    utils::ReaderLock r(&mu_);
    for (ChainListener* l : listeners_) l->OnConnected(bc_name, blockid, height);
  }

 private:
  utils::SharedMutex mu_;
  std::vector<ChainListener*> listeners_ GUARDED_BY(mu_);
};

class EngineCtx : public qcontext::BaseCtx {
 public:
  using BaseCtx::BaseCtx;

  std::shared_ptr<const qconfig::EnvConf> env_cfg;
  std::shared_ptr<const config::EngineConf> eng_cfg;
  std::shared_ptr<network::Network> net;  // the node's one network, shared by every chain
  ChainManager* chain_m = nullptr;        // the engine's; set right after the context is built
  // What the chains announce, to the relay and whoever else listens.
  std::shared_ptr<ChainEvents> events = std::make_shared<ChainEvents>();
};

// One handler of an asynchronous task emitted by a kernel contract.
class TaskContext {
 public:
  virtual ~TaskContext() = default;
  // The task's arguments (the event body) decoded into `out`.
  virtual Status ParseArgs(nlohmann::json* out) = 0;
  virtual int RetryTimes() = 0;
};
using TaskHandler = std::function<Status(TaskContext&)>;

class AsyncworkerAgent {
 public:
  virtual ~AsyncworkerAgent() = default;
  virtual void RegisterHandler(std::string_view contract, std::string_view event,
                               TaskHandler handler) = 0;
};

class ChainCtx : public qcontext::BaseCtx {
 public:
  using BaseCtx::BaseCtx;

  EngineCtx* eng_ctx = nullptr;
  std::string bc_name;
  std::shared_ptr<ledger::Ledger> ledger;
  // The state with the view of the ledger it reads through; `state` points into it.
  std::shared_ptr<state::ChainState> chain_state;
  state::State* state = nullptr;
  std::shared_ptr<contract::Manager> contract;
  std::shared_ptr<consensus::PluggableConsensusInterface> consensus;
  std::shared_ptr<crypto::base::CryptoClient> crypto;
  std::shared_ptr<acl::AclManager> acl;
  std::shared_ptr<state::GovManager> govern_token;
  std::shared_ptr<state::ProposeManager> proposal;
  std::shared_ptr<state::TimerManager> timer_task;
  std::shared_ptr<const qaddress::Address> address;  // holds the node's private key: never log it
  AsyncworkerAgent* asyncworker = nullptr;           // the root chain's only
};

// One loaded chain. Safe for concurrent use from any thread. After Stop every call fails with
// kErrChainNotExist or does nothing; the object itself lives as long as its last holder. It
// announces to the engine's listeners "admitted" (Admit) and "connected" (each move of its
// state's tip).
class Chain {
 public:
  virtual ~Chain() = default;
  // The chain's context, for the chain's own components and miner, which end before Stop
  // closes anything. Callers from outside the chain take a Use instead.
  virtual ChainCtx* Context() = 0;
  // A use of the chain's components (see ChainUse), or kErrChainNotExist once Stop began.
  virtual Result<ChainUse> Use() = 0;
  // Requested when Stop begins: waits for heights, peers or clients end on it.
  virtual std::stop_token StopToken() = 0;
  // Runs the chain's contract calls against its current state and tells what a transaction
  // carrying them must declare; changes nothing.
  virtual Result<protos::InvokeResponse> PreExec(const qcontext::QContext* ctx,
                                                 const std::vector<protos::InvokeRequest>& reqs,
                                                 const std::string& initiator,
                                                 const std::vector<std::string>& auth_requires) = 0;
  // A block announced by a peer: checked for form and logged, never stored.
  virtual Status ProcBlock(const qcontext::QContext* ctx, const qldgpb::InternalBlock* block) = 0;
  virtual Status SetRelyAgent(std::shared_ptr<ChainRelyAgent> agent) = 0;
  // Runs the miner loop on the calling thread until Stop.
  virtual void Start() = 0;
  // Stops the miner, waits for its loop and closes the chain's databases.
  virtual void Stop() = 0;
  // Admits one transaction into the chain's pool: checks, the id cache, the state, counters;
  // announces nothing.
  virtual Status SubmitTx(const qcontext::QContext* ctx,
                          std::shared_ptr<qldgpb::Transaction> tx) = 0;
  // The one door for a transaction offered to the chain by a client or a peer: SubmitTx, then
  // on success the engine's listeners hear "admitted" (the relay sends it on to peers).
  virtual Status Admit(const qcontext::QContext* ctx, std::shared_ptr<qldgpb::Transaction> tx,
                       TxOrigin origin) = 0;
};

class ChainManager {
 public:
  virtual ~ChainManager() = default;
  virtual Result<std::shared_ptr<Chain>> Get(std::string_view name) = 0;
  virtual std::vector<std::string> GetChains() = 0;
  // Loads a chain while the node runs and starts its miner on a thread of its own.
  virtual Status LoadChain(std::string_view name) = 0;
  // Removes the chain and stops it.
  virtual Status Stop(std::string_view name) = 0;
};

// Makes the engine's network.
class EngineRelyAgent {
 public:
  virtual ~EngineRelyAgent() = default;
  virtual Result<std::shared_ptr<network::Network>> CreateNetwork(const qconfig::EnvConf& env) = 0;
};

// Makes a chain's components; each reads the chain's context at the moment of the call.
class ChainRelyAgent {
 public:
  virtual ~ChainRelyAgent() = default;
  virtual Result<std::shared_ptr<acl::AclManager>> CreateAcl() = 0;
  virtual Result<std::shared_ptr<consensus::PluggableConsensusInterface>> CreateConsensus() = 0;
  virtual Result<std::shared_ptr<contract::Manager>> CreateContract(ledger::QMReader* reader) = 0;
  virtual Result<std::shared_ptr<crypto::base::CryptoClient>> CreateCrypto(
      const std::string& kind) = 0;
  virtual Result<std::shared_ptr<state::GovManager>> CreateGovernToken() = 0;
  virtual Result<std::shared_ptr<ledger::Ledger>> CreateLedger() = 0;
  virtual Result<std::shared_ptr<state::ProposeManager>> CreateProposal() = 0;
  virtual Result<std::shared_ptr<state::ChainState>> CreateState(
      ledger::Ledger* ledger, std::shared_ptr<crypto::base::CryptoClient> crypto) = 0;
  virtual Result<std::shared_ptr<state::TimerManager>> CreateTimerTask() = 0;
  virtual Result<std::shared_ptr<qtoken::QTokenManager>> CreateQToken() = 0;
};

// The chain engine as the node service and the governance contracts use it.
class Engine : public engines::BCEngine {
 public:
  virtual EngineCtx* Context() = 0;
  // The loaded chain of that name, or kErrChainNotExist.
  virtual Result<std::shared_ptr<Chain>> Get(std::string_view name) = 0;
  virtual std::vector<std::string> GetChains() = 0;
  virtual Status LoadChain(std::string_view name) = 0;
  virtual Status SetRelyAgent(std::shared_ptr<EngineRelyAgent> agent) = 0;
  virtual Status Stop(std::string_view name) = 0;
};

}  // namespace qchain::qovaros::common
