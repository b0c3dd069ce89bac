// The engine configuration file ("engine.yaml").
//
//   QC_ASSIGN_OR_RETURN(EngineConf c, LoadEngineConf(env.GenConfFilePath(env.engine_conf)));
//
// Read once while the engine is built, then shared read-only by every chain.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/config/config.h"
#include "lib/utils/status.h"

namespace qchain::qovaros::config {

// Carries "load engine config failed.err:<reason>".
inline constexpr ErrorCode kErrLoadEngineConf{"load engine config failed"};

inline constexpr char kDefaultRootChain[] = "qovar";

struct EngineConf {
  std::string root_chain = kDefaultRootChain;
  uint8_t block_broadcast_mode = 0;  // 0 relays whole blocks, other values only their ids
  // Decoded and kept; every chain's id cache uses its own fixed times.
  std::chrono::nanoseconds tx_id_cache_expired_time = std::chrono::seconds(180);
  std::chrono::nanoseconds tx_id_cache_gc_interval = std::chrono::seconds(300);
  int64_t max_block_queue_size = 100;  // read by nothing
  int64_t sync_block_filter_mode = 0;  // 1: peers by buckets with the factor below
  double sync_factor_for_factor_bucket_mode = 0.5;

  static void Bind(qchain::config::Binder<EngineConf>& b);
};

// The defaults overlaid by the file at `path`. The reasons: "config file set error.path:<p>"
// for an empty path or a missing file, "read config failed.path:<p>,err:<e>" for a file that
// cannot be read or parsed, "unmatshal config failed.path:<p>,err:<e>" for a value that does
// not convert.
Result<EngineConf> LoadEngineConf(const std::string& path);

// The keys of `c` that are decoded but read by nothing ("txidCacheExpiredTime",
// "txIdCacheGCInterval", "maxBlockQueueSize") and hold something other than their defaults:
// the engine warns about each, since setting them changes nothing.
std::vector<std::string> IgnoredKeysSet(const EngineConf& c);

}  // namespace qchain::qovaros::config
