#include "cmd/qchain/startup.h"

#include <grpc/support/log.h>

#include "cmd/qchain/supervisor.h"
#include "kernel/common/qconfig/qconfig.h"
#include "kernel/engines/engine.h"
#include "lib/logs/logs.h"
#include "service/config/serv_conf.h"
#include "service/rpc/serv_mg.h"

namespace qchain::cmd {

namespace {

// The gRPC library's own messages go to the node's log instead of standard error, which
// carries only the node's one line about why it stopped.
void GrpcLogToNodeLog(gpr_log_func_args* args) {
  static const std::shared_ptr<logs::Logger>* log = [] {
    Result<std::shared_ptr<logs::LogFitter>> l = logs::NewLogger("", "grpc");
    return new std::shared_ptr<logs::Logger>(
        l.ok() ? std::shared_ptr<logs::Logger>(std::move(*l))
               : std::make_shared<logs::LogFitter>());  // lives as long as the process
  }();
  const std::string where =
      std::string(args->file ? args->file : "") + ":" + std::to_string(args->line);
  if (args->severity == GPR_LOG_SEVERITY_ERROR) {
    (*log)->Error(args->message ? args->message : "", "at", where);
  } else {
    (*log)->Debug(args->message ? args->message : "", "at", where);
  }
}

}  // namespace

Status StartupQchain(const std::string& env_cfg_path, const rpc::RpcServOptions& opts) {
  // Before any thread exists, so that every later thread leaves the signals to the supervisor.
  sigset_t signals = BlockStopSignals();

  QC_ASSIGN_OR_RETURN(qconfig::EnvConf env, qconfig::LoadEnvConf(env_cfg_path));
  QC_RETURN_IF_ERROR(qconfig::ResolveOwnRoot(env_cfg_path, &env));
  QC_ASSIGN_OR_RETURN(servconf::ServConf serv,
                      servconf::LoadServConf(env.GenConfFilePath(env.serv_conf)));
  QC_RETURN_IF_ERROR(logs::InitLog(env.GenConfFilePath(env.log_conf), env.GenDirAbsPath(env.log_dir)));
  gpr_set_log_function(GrpcLogToNodeLog);

  QC_ASSIGN_OR_RETURN(std::shared_ptr<engines::BCEngine> engine,
                      engines::CreateBCEngine("qchain", &env));
  QC_ASSIGN_OR_RETURN(std::unique_ptr<rpc::ServMG> servmg,
                      rpc::ServMG::New(serv, engine.get(), opts));
  // Every port of the services is had before anything runs: one taken by another process
  // ends the start here (the peer port is opened by the engine's Run, whose failure ends
  // the node through the supervisor).
  if (Status st = servmg->Listen(); !st.ok()) {
    engine->Exit();
    servmg.reset();
    (void)logs::FlushLog();
    return st;
  }

  NodeHalves halves;
  halves.engine_run = [&] { return engine->Run(); };
  halves.engine_exit = [&] { engine->Exit(); };
  halves.serv_run = [&] { return servmg->Run(); };
  halves.serv_exit = [&] { servmg->Exit(); };
  Status st = Supervise(halves, signals);
  servmg.reset();
  (void)logs::FlushLog();
  return st;
}

}  // namespace qchain::cmd
