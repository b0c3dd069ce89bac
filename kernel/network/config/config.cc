/*
 * Builds the network configuration by laying a file over the built-in defaults. Bind ties the
 * file's keys to the fields, LoadP2PConf runs the load, refuses negative limits and then folds the
 * chain names, and its failures leave under one error code. MaxMessageBytes later turns the
 * configured size into bytes.
 */
#include "kernel/network/config/config.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace qchain::network {

uint64_t NetConf::MaxMessageBytes() const {
  if (max_message_size <= 0) return 0;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // Tests by division because the product itself could wrap. The quotient is 2^44 - 1, so 128
  // passes and gives 134217728, while 2^44 saturates.
  if (static_cast<uint64_t>(max_message_size) > std::numeric_limits<uint64_t>::max() / kMiB) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(max_message_size) * kMiB;
}

void NetConf::Bind(config::Binder<NetConf>& b) {
  b.Field("module", &NetConf::module);
  b.Field("port", &NetConf::port);
  b.Field("address", &NetConf::address);
  b.Field("keyPath", &NetConf::key_path);
  b.Field("isNat", &NetConf::is_nat);
  b.Field("isHidden", &NetConf::is_hidden);
  b.Field("bootNodes", &NetConf::boot_nodes);
  b.Field("staticNodes", &NetConf::static_nodes);
  b.Field("isBroadCast", &NetConf::is_broad_cast);
  b.Field("maxStreamLimits", &NetConf::max_stream_limits);
  b.Field("maxMessageSize", &NetConf::max_message_size);
  b.Field("timeout", &NetConf::timeout);
  b.Field("streamIPLimitSize", &NetConf::stream_ip_limit_size);
  b.Field("maxBroadcastPeers", &NetConf::max_broadcast_peers);
  b.Field("isTls", &NetConf::is_tls);
  b.Field("serviceName", &NetConf::service_name);
}

NetConf GetDefP2PConf() { return NetConf{}; }

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Limits that count things or time; a negative value has no meaning.
Status CheckLimits(const NetConf& c) {
  struct Limit {
    const char* key;
    int64_t value;
  };
  // Fields of 32 and 64 bits are widened to int64_t here. The names repeat those in Bind, so an
  // error quotes the key as bound there.
  const Limit limits[] = {
      {"maxStreamLimits", c.max_stream_limits},
      {"maxMessageSize", c.max_message_size},
      {"timeout", c.timeout},
      {"streamIPLimitSize", c.stream_ip_limit_size},
      {"maxBroadcastPeers", c.max_broadcast_peers},
  };
  for (const Limit& l : limits) {
    if (l.value < 0) {
      return Status::Error(config::kErrConvert, std::string("key \"") + l.key + "\": " +
                                                    std::to_string(l.value) + " is negative");
    }
  }
  return Status::OK();
}

}  // namespace

Result<NetConf> LoadP2PConf(const std::string& path) {
  auto fail = [](const std::string& reason) {
    return Status::Coded(kErrLoadP2PConf, "load p2p config failed.err:" + reason);
  };
  if (Status st = config::CheckFileSet(path); !st.ok()) return fail(st.message());
  NetConf conf = GetDefP2PConf();
  // Loads onto the defaults, so a key absent from the file keeps its default value.
  Status st = config::LoadFile(path, &conf);
  // Runs only on a successful load; its conversion error then passes through LoadFailure like one
  // from the loader.
  if (st.ok()) st = CheckLimits(conf);
  if (!st.ok()) return fail(config::LoadFailure(path, st).message());
  // Configuration keys are case-insensitive, chain names included: two spellings of one chain
  // join their lists.
  std::map<std::string, std::vector<std::string>> folded;
  for (auto& [chain, nodes] : conf.static_nodes) {
    auto& into = folded[Lower(chain)];
    // Appends, so peers listed twice stay twice. "Qovar: [a:1, b:2]" and "qovar: [c:3]" become
    // "qovar" with a:1, b:2, c:3.
    into.insert(into.end(), nodes.begin(), nodes.end());
  }
  conf.static_nodes = std::move(folded);
  return conf;
}

}  // namespace qchain::network
