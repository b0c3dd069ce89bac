// The environment configuration: where the node keeps its configuration files, data, logs,
// keys and chains, and the names of its other configuration files.
//
//   QC_ASSIGN_OR_RETURN(qconfig::EnvConf env, qconfig::LoadEnvConf("conf/env.yaml"));
//   std::string log_conf = env.GenConfFilePath(env.log_conf);
//
// The record is built once at start-up and read-only afterwards; share one instance.
#pragma once

#include <string>

#include "lib/config/config.h"
#include "lib/utils/status.h"

namespace qchain::qconfig {

inline constexpr ErrorCode kErrLoadEnvConf{"load env config failed"};
inline constexpr ErrorCode kErrRootNotOwn{"the root path is not this node's folder"};

struct EnvConf {
  std::string root_path;                    // root of all node files
  std::string conf_dir = "conf";            // relative to the root
  std::string data_dir = "data";            // relative to the root
  std::string log_dir = "logs";             // relative to the root
  std::string tls_dir = "tls";              // under the data directory
  std::string key_dir = "keys";             // under the data directory
  std::string chain_dir = "blockchain";     // under the data directory, one folder a chain
  std::string engine_conf = "engine.yaml";  // file names under the configuration directory
  std::string log_conf = "log.yaml";
  std::string serv_conf = "server.yaml";
  std::string net_conf = "network.yaml";
  std::string ledger_conf = "ledger.yaml";
  bool metric_switch = false;  // the peer network records its message metrics

  // rootPath/dir
  std::string GenDirAbsPath(const std::string& dir) const;
  // rootPath/dataDir/name
  std::string GenDataAbsPath(const std::string& name) const;
  // rootPath/confDir/name
  std::string GenConfFilePath(const std::string& name) const;

  static void Bind(config::Binder<EnvConf>& b);
};

// The defaults, the root being the parent of the executable's directory.
EnvConf GetDefEnvConf();

// The defaults overlaid by the YAML file, then by Q_ROOT_PATH. Errors are kErrLoadEnvConf with
// the texts "load env config failed.err:<inner>".
Result<EnvConf> LoadEnvConf(const std::string& cfg_file);

// Makes the root path absolute (a relative one is taken from the working directory) and checks
// that the configuration file `cfg_file` lies in it or in its configuration directory, so that
// a copied or moved folder never runs on the files of the folder it came from. kErrRootNotOwn
// naming both paths otherwise.
Status ResolveOwnRoot(const std::string& cfg_file, EnvConf* conf);

}  // namespace qchain::qconfig
