/*
 * Builds the service settings by laying a YAML file over the built-in defaults. The path is
 * checked, then its extension, then the file is loaded through the key table in Bind, and the
 * first failure ends the load with a message that LoadServConf wraps under its own error code.
 */
#include "service/config/serv_conf.h"

#include <algorithm>
#include <cctype>

namespace qchain::servconf {

// Ties each file key to its field. A new setting needs a line here as well as a member, or the
// file can't change it.
void ServConf::Bind(config::Binder<ServConf>& b) {
  b.Field("rpcPort", &ServConf::rpc_port);
  b.Field("GWPort", &ServConf::gw_port);
  b.Field("metricPort", &ServConf::metric_port);
  b.Field("enableMetric", &ServConf::enable_metric);
  b.Field("enableTls", &ServConf::enable_tls);
  b.Field("enableEndorser", &ServConf::enable_endorser);
  b.Field("enableEvent", &ServConf::enable_event);
  b.Field("endorserHosts", &ServConf::endorser_hosts);
  b.Field("endorserModule", &ServConf::endorser_module);
  b.Field("adapterAllowCROS", &ServConf::adapter_allow_cros);
  b.Field("maxRecvMsgSize", &ServConf::max_recv_msg_size);
  b.Field("readBufSize", &ServConf::read_buf_size);
  b.Field("writeBufSize", &ServConf::write_buf_size);
  b.Field("initWindowSize", &ServConf::init_window_size);
  b.Field("initConnWindowSize", &ServConf::init_conn_window_size);
  b.Field("tlsServerName", &ServConf::tls_server_name);
  b.Field("eventAddrMaxConn", &ServConf::event_addr_max_conn);
}

ServConf GetDefServConf() { return ServConf{}; }

namespace {

// The syntaxes the reader knows, by extension.
bool KnownSyntax(const std::string& path) {
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of('/');
  // A dot before the last slash belongs to a directory: "conf.d/server" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == "yaml" || ext == "yml";
}

Status LoadInto(const std::string& path, ServConf* conf) {
  // This check comes first so that an empty or absent path is reported as such and not as a wrong
  // extension.
  QC_RETURN_IF_ERROR(config::CheckFileSet(path));
  if (!KnownSyntax(path)) {
    return Status::Error("read config failed.path:" + path +
                         ",err:unsupported config type: the extension is not yaml or yml");
  }
  // The copy starts from the current values, so keys absent from the file keep them, and a load
  // that fails leaves *conf untouched.
  ServConf tmp = *conf;
  Status st = config::LoadFile(path, &tmp);
  if (!st.ok()) return config::LoadFailure(path, st);
  *conf = std::move(tmp);
  return Status::OK();
}

}  // namespace

Result<ServConf> LoadServConf(const std::string& cfg_file) {
  ServConf conf = GetDefServConf();
  Status st = LoadInto(cfg_file, &conf);
  if (!st.ok()) {
    return Status::Coded(kErrLoadServConf, "load server config failed.err:" + st.message());
  }
  return conf;
}

}  // namespace qchain::servconf
