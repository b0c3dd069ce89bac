// The settings of the node's network services, read once from "server.yaml" at start-up and
// read-only afterwards.
//
//   QC_ASSIGN_OR_RETURN(servconf::ServConf sc,
//                       servconf::LoadServConf(env.GenConfFilePath(env.serv_conf)));
//
// gRPC C++ has no per-connection read or write buffer settings and its window settings are
// channel arguments; the service manager maps them (service/rpc/server_options.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/config/config.h"
#include "lib/utils/status.h"

namespace qchain::servconf {

inline constexpr ErrorCode kErrLoadServConf{"load server config failed"};

struct ServConf {
  int64_t rpc_port = 38101;     // gRPC server, all interfaces; the gateway's loopback target
  int64_t gw_port = 38102;      // HTTP gateway
  int64_t metric_port = 38100;  // "/metrics" and the loopback-only "/debug/" pages
  bool enable_metric = true;    // metrics interceptor and endpoint
  bool enable_tls = false;      // TLS with required client certificates on the gRPC server
  bool enable_endorser = false;
  bool enable_event = true;  // the event service accepts subscriptions
  std::vector<std::string> endorser_hosts;
  std::string endorser_module = "default";  // "default" (local) or "proxy" (forwarding)
  bool adapter_allow_cros = false;          // cross-origin headers on the gateway
  int64_t max_recv_msg_size = 134217728;    // bytes
  int64_t read_buf_size = 32768;            // bytes
  int64_t write_buf_size = 32768;           // bytes
  int32_t init_window_size = 131072;        // bytes, per HTTP/2 stream
  int32_t init_conn_window_size = 65536;    // bytes, per HTTP/2 connection
  std::string tls_server_name = "localhost";
  int64_t event_addr_max_conn = 5;  // subscriptions per client address; 0 means no limit

  static void Bind(config::Binder<ServConf>& b);
};

// The defaults above.
ServConf GetDefServConf();

// The defaults overlaid by the file; only keys present in the file change a field. Errors read
// "load server config failed.err:" followed by one of "config file set error.path:<p>",
// "read config failed.path:<p>,err:<e>" (also for an extension other than yaml or yml) or
// "unmatshal config failed.path:<p>,err:<e>".
Result<ServConf> LoadServConf(const std::string& cfg_file);

}  // namespace qchain::servconf
