/*
 * Ties the keys of the engine file to the fields of EngineConf, loads the file over the defaults,
 * and reports which keys without effect were changed. The names pushed by IgnoredKeysSet repeat
 * the spellings given in Bind, so the two lists have to be changed together.
 */
#include "kernel/engines/qovaros/config/engine_conf.h"

#include "lib/config/config.h"

namespace qchain::qovaros::config {

void EngineConf::Bind(qchain::config::Binder<EngineConf>& b) {
  b.Field("rootChain", &EngineConf::root_chain);
  b.Field("blockBroadcastMode", &EngineConf::block_broadcast_mode);
  b.Field("txidCacheExpiredTime", &EngineConf::tx_id_cache_expired_time);
  b.Field("txIdCacheGCInterval", &EngineConf::tx_id_cache_gc_interval);
  b.Field("maxBlockQueueSize", &EngineConf::max_block_queue_size);
  b.Field("syncBlockFilterMode", &EngineConf::sync_block_filter_mode);
  b.Field("SyncFactorForFactorBucketMode", &EngineConf::sync_factor_for_factor_bucket_mode);
}

Result<EngineConf> LoadEngineConf(const std::string& path) {
  EngineConf conf;
  // conf starts out with the member defaults, so a key absent from the file keeps its default.
  Status st = qchain::config::OverlayFile(path, &conf);
  if (!st.ok()) {
    return Status::Coded(kErrLoadEngineConf, "load engine config failed.err:" + st.message());
  }
  return conf;
}

std::vector<std::string> IgnoredKeysSet(const EngineConf& c) {
  // A default-constructed copy is the yardstick, so a key written out with its default value, such
  // as 180s for txidCacheExpiredTime, is not reported.
  const EngineConf d;
  std::vector<std::string> keys;
  if (c.tx_id_cache_expired_time != d.tx_id_cache_expired_time) {
    keys.push_back("txidCacheExpiredTime");
  }
  if (c.tx_id_cache_gc_interval != d.tx_id_cache_gc_interval) {
    keys.push_back("txIdCacheGCInterval");
  }
  if (c.max_block_queue_size != d.max_block_queue_size) keys.push_back("maxBlockQueueSize");
  return keys;
}

}  // namespace qchain::qovaros::config
