// The network configuration file ("network.yaml") and its defaults.
//
//   QC_ASSIGN_OR_RETURN(network::NetConf conf,
//   network::LoadP2PConf(env.GenConfFilePath("network.yaml")));
//
// The record is read once at start-up and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/config/config.h"
#include "lib/utils/status.h"

namespace qchain::network {

inline constexpr ErrorCode kErrLoadP2PConf{"load p2p config failed"};

inline constexpr char kModuleP2PV1[] = "p2pv1";
inline constexpr char kModuleP2PV2[] = "p2pv2";

struct NetConf {
  std::string module = kModuleP2PV2;                 // transport to create
  int32_t port = 47101;                              // read by nothing; the port is in `address`
  std::string address = "/ip4/127.0.0.1/tcp/47101";  // listening multiaddress
  std::string key_path = "netkeys";  // key and certificate directory, under the data directory
  bool is_nat = true;
  bool is_hidden = false;
  std::vector<std::string> boot_nodes;
  // Chain name (lower case, as every configuration key) to its fixed peers.
  std::map<std::string, std::vector<std::string>> static_nodes;
  bool is_broad_cast = true;
  int32_t max_stream_limits = 1024;
  int64_t max_message_size = 128;  // MiB
  int64_t timeout = 30;            // seconds, one exchange with one peer
  int64_t stream_ip_limit_size = 10;
  int64_t max_broadcast_peers = 20;
  bool is_tls = false;
  std::string service_name = "localhost";

  // `max_message_size` in bytes, 0 for a value below 1 and saturated for one too large.
  uint64_t MaxMessageBytes() const;

  static void Bind(config::Binder<NetConf>& b);
};

NetConf GetDefP2PConf();

// The defaults overlaid by the file. Errors read "load p2p config failed.err:<reason>", the
// reason being "config file set error.path:<p>", "read config failed.path:<p>,err:<e>" or
// "unmatshal config failed.path:<p>,err:<e>". Chain names under staticNodes are folded to lower
// case; negative limits are refused as conversion errors.
Result<NetConf> LoadP2PConf(const std::string& path);

}  // namespace qchain::network
