/*
 * Builds the environment configuration and the file paths derived from it. Loading starts from the
 * defaults, overlays the YAML file and lets the environment variable replace the root last.
 * ResolveOwnRoot is a separate step on the loaded record; the path builders join names to whatever
 * root the record then holds.
 */
#include "kernel/common/qconfig/qconfig.h"

#include <filesystem>
#include <system_error>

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
  // Writes over the filled-in defaults, so a key missing from the file keeps its default.
  Status st = config::OverlayFile(cfg_file, &conf);
  if (!st.ok()) return Status::Coded(kErrLoadEnvConf, "load env config failed.err:" + st.message());
  std::string root = qutils::GetQRootPath();
  // An unset variable or a missing path comes back as "", which leaves the file's root in force.
  if (!root.empty()) conf.root_path = root;
  return conf;
}

Status ResolveOwnRoot(const std::string& cfg_file, EnvConf* conf) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path given = conf->root_path.empty() ? fs::path(".") : fs::path(conf->root_path);
  // Both paths are brought to one form before they are compared: with working directory /srv/run,
  // root "." becomes /srv/run and conf/env.yaml becomes /srv/run/conf/env.yaml.
  fs::path root = fs::weakly_canonical(fs::absolute(given, ec), ec);
  fs::path file = fs::weakly_canonical(fs::absolute(cfg_file, ec), ec);
  if (ec) return Status::Error(kErrRootNotOwn, ec.message());
  const fs::path dir = file.parent_path();
  // Trailing separators aside: "/x/run/" is "/x/run".
  if (root.has_relative_path() && root.filename().empty()) root = root.parent_path();
  const fs::path conf_dir = (root / conf->conf_dir).lexically_normal();
  // Whole paths are compared, so /srv/ru does not pass for /srv/run.
  if (dir != root && dir != conf_dir) {
    return Status::Coded(kErrRootNotOwn,
                         "the root path " + root.string() + " (rootPath: " + conf->root_path +
                             ") is not this node's folder: its configuration " + file.string() +
                             " lies elsewhere; write \"rootPath: .\" and start the node from "
                             "its folder");
  }
  // Written only on success; a refused root leaves the record unchanged.
  conf->root_path = root.string();
  return Status::OK();
}

}  // namespace qchain::qconfig
