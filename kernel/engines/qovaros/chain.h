// A loaded chain: its context with every component, its miner, its factory of components and
// the ids of the transactions it admitted recently; and the chain manager that keeps the
// loaded chains by name.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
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
#include "lib/workpool/workpool.h"

namespace qchain::qovaros {

inline constexpr ErrorCode kErrLoadChain{"load chain failed"};
inline constexpr ErrorCode kErrInvalidChainName{"chain name is not one plain path component"};

class ChainImpl : public common::Chain {
 public:
  ~ChainImpl() override;

  common::ChainCtx* Context() override;
  Result<common::ChainUse> Use() override;
  std::stop_token StopToken() override { return stop_.get_token(); }
  Result<protos::InvokeResponse> PreExec(const qcontext::QContext* ctx,
                                         const std::vector<protos::InvokeRequest>& reqs,
                                         const std::string& initiator,
                                         const std::vector<std::string>& auth_requires) override;
  Status ProcBlock(const qcontext::QContext* ctx, const qldgpb::InternalBlock* block) override;
  Status SetRelyAgent(std::shared_ptr<common::ChainRelyAgent> agent) override;
  void Start() override;
  void Stop() override;
  Status SubmitTx(const qcontext::QContext* ctx, std::shared_ptr<qldgpb::Transaction> tx) override;
  Status Admit(const qcontext::QContext* ctx, std::shared_ptr<qldgpb::Transaction> tx,
               common::TxOrigin origin) override;

  miner::Miner* miner() { return miner_.get(); }
  // On the root chain, once its task worker is in the context: registers the "$parachain"
  // methods and task handlers.
  Status CreateParaChain();

 private:
  friend Result<std::shared_ptr<ChainImpl>> LoadChain(common::EngineCtx* eng_ctx,
                                                      std::string_view name);
  ChainImpl() = default;
  Status InitChainCtx();
  void Close();
  // Admission of a transaction of a cut block (TxOrigin::kRepost).
  Status Repost(const qcontext::QContext* ctx, const std::shared_ptr<qldgpb::Transaction>& tx);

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

  // Every call from outside holds a use; Stop closes the gate, which waits for them, before
  // the databases close.
  common::LifeGate gate_;
  std::stop_source stop_;
  utils::Mutex stop_mu_;
  bool stop_done_ GUARDED_BY(stop_mu_) = false;
};

// Builds the chain from its directory under the engine's chain directory, every component in
// its fixed order. A failure closes whatever was opened. The chain is in no manager yet.
Result<std::shared_ptr<ChainImpl>> LoadChain(common::EngineCtx* eng_ctx, std::string_view name);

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
  // Joins the miner thread of a run-time load of `chain` (stopped already), if any.
  void JoinLoaded(const ChainImpl* chain) EXCLUDES(threads_mu_);

  common::EngineCtx* eng_ctx_;
  std::shared_ptr<logs::Logger> log_;
  utils::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<ChainImpl>, std::less<>> chains_ GUARDED_BY(mu_);
  // The miner threads of run-time loads, by chain; each joined when its chain stops.
  utils::Mutex threads_mu_;
  std::map<const ChainImpl*, workpool::Thread> loaded_ GUARDED_BY(threads_mu_);
};

}  // namespace qchain::qovaros
