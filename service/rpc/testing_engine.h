// A stand-in for the chain engine in tests of the servers: runs until Exit, holds one chain
// name and no chains.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/engines/qovaros/common/context.h"
#include "kernel/engines/qovaros/common/errors.h"
#include "lib/utils/mutex.h"

namespace qchain::rpc::testing {

// Nothing resets stopped_, so a Run that starts after Exit returns at once. Context is null until
// Init.
class StandInEngine : public qovaros::common::Engine {
 public:
  Status Init(const qconfig::EnvConf& env) override {
    // A second Init destroys the earlier context, so pointers from Context must not be kept across
    // it.
    ctx_ = std::make_unique<qovaros::common::EngineCtx>(nullptr, nullptr, nullptr);
    ctx_->env_cfg = std::make_shared<qconfig::EnvConf>(env);
    return Status::OK();
  }
  Status Run() override {
    // Wait releases mu_ while blocked, which lets Exit take it; the loop guards against spurious
    // wakeups.
    utils::MutexLock l(&mu_);
    while (!stopped_) cv_.Wait();
    return Status::OK();
  }
  void Exit() override {
    utils::MutexLock l(&mu_);
    // Set under mu_, so the change cannot slip between Run's check and its wait.
    stopped_ = true;
    cv_.SignalAll();
  }
  qovaros::common::EngineCtx* Context() override { return ctx_.get(); }
  // Fails for every name, even the "qovar" that GetChains lists.
  Result<std::shared_ptr<qovaros::common::Chain>> Get(std::string_view) override {
    return Status(qovaros::common::kErrChainNotExist);
  }
  std::vector<std::string> GetChains() override { return {"qovar"}; }
  Status LoadChain(std::string_view) override { return Status(qovaros::common::kErrForbidden); }
  // Drops the agent yet reports success.
  Status SetRelyAgent(std::shared_ptr<qovaros::common::EngineRelyAgent>) override {
    return Status::OK();
  }
  Status Stop(std::string_view) override { return Status(qovaros::common::kErrForbidden); }

 private:
  std::unique_ptr<qovaros::common::EngineCtx> ctx_;
  utils::Mutex mu_;
  utils::CondVar cv_{&mu_};
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace qchain::rpc::testing
