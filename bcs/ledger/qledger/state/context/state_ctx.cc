/*
 * Builds a state context in steps that each may fail: check the arguments, load the ledger
 * configuration, make the logger. The context is allocated only after all of them succeed, so
 * callers never get a half-filled one. The managers stay null until the setters run.
 */
#include "bcs/ledger/qledger/state/context/state_ctx.h"

#include "lib/logs/logs.h"
#include "lib/timer/timer.h"

namespace qchain::state {

Result<std::shared_ptr<StateCtx>> StateCtx::NewStateCtx(
    const qconfig::EnvConf* env_cfg, const std::string& bc_name, ledger::Ledger* leg,
    std::shared_ptr<crypto::base::CryptoClient> crypt) {
  if (env_cfg == nullptr || leg == nullptr || crypt == nullptr || bc_name.empty()) {
    return kErrStateCtxNilConf;
  }
  auto conf = ledger_config::LoadLedgerConf(env_cfg->GenConfFilePath(env_cfg->ledger_conf));
  if (!conf.ok()) {
    // Keeps the code, which callers match with Is, and adds the cause to the text.
    return Status::Coded(kErrStateCtxLoadConf,
                         std::string(kErrStateCtxLoadConf.text) + "err:" + conf.status().message());
  }
  auto log = logs::NewLogger("", "state");
  if (!log.ok()) {
    return Status::Coded(kErrStateCtxNewLogger, std::string(kErrStateCtxNewLogger.text) +
                                                    " err:" + log.status().message());
  }
  std::shared_ptr<StateCtx> ctx(new StateCtx(nullptr, std::move(log).value(), timer::NewQTimer()));
  // A copy, so the caller's configuration need not outlive the context.
  ctx->env_cfg = *env_cfg;
  ctx->ledger_cfg = std::move(conf).value();
  ctx->bc_name = bc_name;
  ctx->ledger = leg;
  ctx->crypt = std::move(crypt);
  return ctx;
}

}  // namespace qchain::state
