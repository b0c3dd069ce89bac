#include "cmd/qchain/startup.h"

#include "cmd/qchain/supervisor.h"
#include "kernel/common/qconfig/qconfig.h"
#include "kernel/engines/engine.h"
#include "lib/logs/logs.h"
#include "service/config/serv_conf.h"
#include "service/rpc/serv_mg.h"

namespace qchain::cmd {

Status StartupQchain(const std::string& env_cfg_path, const rpc::RpcServOptions& opts) {
  // Before any thread exists, so that every later thread leaves the signals to the supervisor.
  sigset_t signals = BlockStopSignals();

  QC_ASSIGN_OR_RETURN(qconfig::EnvConf env, qconfig::LoadEnvConf(env_cfg_path));
  QC_ASSIGN_OR_RETURN(servconf::ServConf serv,
                      servconf::LoadServConf(env.GenConfFilePath(env.serv_conf)));
  logs::InitLog(env.GenConfFilePath(env.log_conf), env.GenDirAbsPath(env.log_dir));

  QC_ASSIGN_OR_RETURN(std::shared_ptr<engines::BCEngine> engine,
                      engines::CreateBCEngine("qchain", &env));
  QC_ASSIGN_OR_RETURN(std::unique_ptr<rpc::ServMG> servmg,
                      rpc::ServMG::New(serv, engine.get(), opts));

  NodeHalves halves;
  halves.engine_run = [&] { engine->Run(); };
  halves.engine_exit = [&] { engine->Exit(); };
  halves.serv_run = [&] { (void)servmg->Run(); };
  halves.serv_exit = [&] { servmg->Exit(); };
  Supervise(halves, signals);
  servmg.reset();
  (void)logs::FlushLog();
  return Status::OK();
}

}  // namespace qchain::cmd
