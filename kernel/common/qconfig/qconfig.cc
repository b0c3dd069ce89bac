#include "kernel/common/qconfig/qconfig.h"

#include "kernel/common/qutils/qutils.h"
#include "lib/utils/utils.h"

namespace qchain::qconfig {

void EnvConf::Bind(config::Binder<EnvConf>& b) {
  b.Field("rootPath", &EnvConf::root_path);
  b.Field("confDir", &EnvConf::conf_dir);
  b.Field("dataDir", &EnvConf::data_dir);
  b.Field("logDir", &EnvConf::log_dir);
  b.Field("tlsDir", &EnvConf::tls_dir);
  b.Field("keyDir", &EnvConf::key_dir);
  b.Field("chainDir", &EnvConf::chain_dir);
  b.Field("engineConf", &EnvConf::engine_conf);
  b.Field("logConf", &EnvConf::log_conf);
  b.Field("servConf", &EnvConf::serv_conf);
  b.Field("netConf", &EnvConf::net_conf);
  b.Field("ledgerConf", &EnvConf::ledger_conf);
  b.Field("metricSwitch", &EnvConf::metric_switch);
}

std::string EnvConf::GenDirAbsPath(const std::string& dir) const {
  return utils::JoinPath({root_path, dir});
}

std::string EnvConf::GenDataAbsPath(const std::string& name) const {
  return utils::JoinPath({root_path, data_dir, name});
}

std::string EnvConf::GenConfFilePath(const std::string& name) const {
  return utils::JoinPath({root_path, conf_dir, name});
}

EnvConf GetDefEnvConf() {
  EnvConf c;
  c.root_path = qutils::GetCurRootDir();
  return c;
}

Result<EnvConf> LoadEnvConf(const std::string& cfg_file) {
  EnvConf conf = GetDefEnvConf();
  Status st = config::OverlayFile(cfg_file, &conf);
  if (!st.ok()) return Status::Coded(kErrLoadEnvConf, "load env config failed.err:" + st.message());
  std::string root = qutils::GetQRootPath();
  if (!root.empty()) conf.root_path = root;
  return conf;
}

}  // namespace qchain::qconfig
