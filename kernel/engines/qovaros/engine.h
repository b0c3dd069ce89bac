// The node's chain engine, kind "qchain": builds the engine context with the node's network,
// loads the root chain and every enabled parallel chain from the chain directory, runs the
// network and every chain's miner, and stops all of it once.
//
//   qovaros::RegisterEngine();
//   QC_ASSIGN_OR_RETURN(auto bc, engines::CreateBCEngine("qchain", &env));
//   auto eng = qovaros::AsEngine(bc);             // chains for the API
//   workpool::Thread run("engine", [&] { (void)eng->Run(); });
//   ...; eng->Exit(); run.Join();
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel/engines/qovaros/chain.h"
#include "kernel/engines/qovaros/common/context.h"
#include "kernel/engines/qovaros/net/net_event.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "lib/workpool/workpool.h"

namespace qchain::qovaros {

namespace asyncworker {
class AsyncWorkerImpl;
}  // namespace asyncworker

inline constexpr char kEngineKind[] = "qchain";

inline constexpr ErrorCode kErrReadChainDir{"read blockchain data dir failed"};
inline constexpr ErrorCode kErrCreateParaChain{"create parachain error"};

// Registers the kind "qchain" and the consensus kinds the engine carries ("single"); later
// calls do nothing.
void RegisterEngine();

// The engine behind a created BCEngine of this kind; null for any other.
std::shared_ptr<common::Engine> AsEngine(const std::shared_ptr<engines::BCEngine>& e);

class EngineImpl : public common::Engine {
 public:
  EngineImpl() = default;
  ~EngineImpl() override;

  common::EngineCtx* Context() override { return eng_ctx_.get(); }
  void Exit() override;
  Result<std::shared_ptr<common::Chain>> Get(std::string_view name) override;
  std::vector<std::string> GetChains() override;
  Status Init(const qconfig::EnvConf& env) override;
  Status LoadChain(std::string_view name) override;
  Status Run() override;
  Status SetRelyAgent(std::shared_ptr<common::EngineRelyAgent> agent) override;
  Status Stop(std::string_view name) override;

 private:
  Status CreateEngCtx(const qconfig::EnvConf& env);
  Status LoadChains();

  std::unique_ptr<common::EngineCtx> eng_ctx_;
  std::shared_ptr<logs::Logger> log_;
  std::unique_ptr<ChainManagerImpl> chain_m_;
  std::shared_ptr<common::EngineRelyAgent> rely_agent_;
  std::once_flag exit_once_;

  // The peer-message handlers; their loop runs while the engine runs.
  std::unique_ptr<net::NetEvent> net_event_;
  // The root chain's task worker, started on a thread of its own so that its start delay
  // does not hold up loading; stopped by Exit.
  std::unique_ptr<asyncworker::AsyncWorkerImpl> async_worker_;
  workpool::Thread async_start_;
};

}  // namespace qchain::qovaros
