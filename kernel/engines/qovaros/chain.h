// A loaded chain: its context with every component, its miner, its factory of components and
// the ids of the transactions it admitted recently; and the chain manager that keeps the
// loaded chains by name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel/engines/qovaros/common/context.h"
#include "kernel/engines/qovaros/common/expiry_cache.h"
#include "kernel/engines/qovaros/miner/miner.h"
#include "lib/metrics/metrics.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::qovaros {

inline constexpr ErrorCode kErrChainNotFound{"target chainName doesn't exist"};
inline constexpr ErrorCode kErrLoadChain{"load chain failed"};
inline constexpr ErrorCode kErrInvalidChainName{"chain name is not one plain path component"};

class ChainImpl : public common::Chain {
 public:
  ~ChainImpl() override;

  common::ChainCtx* Context() override;
  Result<protos::InvokeResponse> PreExec(const qcontext::QContext* ctx,
                                         const std::vector<protos::InvokeRequest>& reqs,
                                         const std::string& initiator,
                                         const std::vector<std::string>& auth_requires) override;
  Status ProcBlock(const qcontext::QContext* ctx, const qldgpb::InternalBlock* block) override;
  Status SetRelyAgent(std::shared_ptr<common::ChainRelyAgent> agent) override;
  void Start() override;
  void Stop() override;
  Status SubmitTx(const qcontext::QContext* ctx, std::shared_ptr<qldgpb::Transaction> tx) override;

  miner::Miner* miner() { return miner_.get(); }

 private:
  friend Result<std::shared_ptr<ChainImpl>> LoadChain(common::EngineCtx* eng_ctx,
                                                      std::string_view name);
  ChainImpl() = default;
  Status InitChainCtx();
  void Close();

  std::unique_ptr<common::ChainCtx> ctx_;
  std::shared_ptr<logs::Logger> log_;
  std::unique_ptr<miner::Miner> miner_;
  std::shared_ptr<common::ChainRelyAgent> rely_agent_;
  std::unique_ptr<common::ExpiryCache> tx_id_cache_;
  std::shared_ptr<qtoken::QTokenManager> qtoken_;
  // The admission counters of this chain by outcome, looked up once.
  prometheus::Counter* submit_ok_ = nullptr;
  prometheus::Counter* submit_verify_failed_ = nullptr;
  prometheus::Counter* submit_failed_ = nullptr;

  // Held shared by every call that reaches the databases, exclusively while they are closed.
  utils::SharedMutex life_mu_;
  utils::Mutex stop_mu_;
  // Both set once, together: stopped_ for the calls that hold the life lock, stop_done_ for Stop.
  bool stopped_ GUARDED_BY(life_mu_) = false;
  bool stop_done_ GUARDED_BY(stop_mu_) = false;
};

// Builds the chain from its directory under the engine's chain directory, every component in
// its fixed order. A failure closes whatever was opened. The chain is in no manager yet.
Result<std::shared_ptr<ChainImpl>> LoadChain(common::EngineCtx* eng_ctx, std::string_view name);

// Relays an admitted transaction to the chain's peers as POSTTX, under the request's log id, on
// a bounded pool of relay workers; returns at once. Peers that fail are only logged by the network.
void RelayTx(common::EngineCtx* eng_ctx, const qcontext::QContext& ctx, const std::string& bc_name,
             std::shared_ptr<const qldgpb::Transaction> tx);

class ChainManagerImpl : public common::ChainManager {
 public:
  ChainManagerImpl(common::EngineCtx* eng_ctx, std::shared_ptr<logs::Logger> log)
      : eng_ctx_(eng_ctx), log_(std::move(log)) {}
  ~ChainManagerImpl() override;

  Result<std::shared_ptr<common::Chain>> Get(std::string_view name) override EXCLUDES(mu_);
  std::vector<std::string> GetChains() override EXCLUDES(mu_);
  // Refuses a name that is loaded already with kErrChainExist; the running chain stays.
  Status LoadChain(std::string_view name) override EXCLUDES(mu_);
  Status Stop(std::string_view name) override EXCLUDES(mu_);

  void Put(std::string_view name, std::shared_ptr<ChainImpl> chain) EXCLUDES(mu_);
  // Runs every chain's miner on a thread of its own and returns when all have ended.
  void StartChains() EXCLUDES(mu_);
  // Stops every chain in turn; the entries stay.
  void StopChains() EXCLUDES(mu_);

 private:
  std::vector<std::pair<std::string, std::shared_ptr<ChainImpl>>> Snapshot() EXCLUDES(mu_);

  common::EngineCtx* eng_ctx_;
  std::shared_ptr<logs::Logger> log_;
  utils::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<ChainImpl>, std::less<>> chains_ GUARDED_BY(mu_);
  utils::Mutex threads_mu_;
  std::vector<std::thread> loaded_ GUARDED_BY(threads_mu_);  // miners of run-time loads
};

}  // namespace qchain::qovaros
