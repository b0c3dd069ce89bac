// The ledger configuration file ("ledger.yaml"): key-value engine and storage layout of a
// chain's two databases, cache sizes, temporary UTXO lock lifetime and pool capacity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/config/config.h"
#include "lib/storage/config/cloud_config.h"
#include "lib/utils/status.h"

namespace qchain::ledger_config {

struct UtxoConfig {
  int64_t cache_size = 100000;    // entries of the UTXO cache
  int64_t tmp_lock_seconds = 60;  // lifetime of a temporary UTXO lock

  static void Bind(config::Binder<UtxoConfig>& b) {
    b.Field("cachesize", &UtxoConfig::cache_size);
    b.Field("tmplockSeconds", &UtxoConfig::tmp_lock_seconds);
  }
};

// The memory budget of a chain database, in megabytes, when the configuration names none.
inline constexpr int64_t kDefaultDBMemCacheSize = 128;

struct QLedgerConf {
  std::string kv_engine_type = "leveldb";
  std::vector<std::string> other_paths;  // further data directories (multi-disk storage)
  std::string storage_type;              // "single", "multi" or "cloud"
  UtxoConfig utxo;
  int64_t block_cache_size = 0;   // block and header caches; 0 means 1000
  int64_t block_cache_bytes = 0;  // bytes the block cache holds; 0 means 256 MiB
  int64_t tx_cache_size = 0;      // transactions of the tx cache; 0 means 100000
  int64_t tx_cache_bytes = 0;     // bytes the tx cache holds; 0 means 64 MiB
  int64_t mempool_tx_limit = 0;  // pool capacity; below 1 means 100000
  // Megabytes of block cache and write buffers of each of the chain's two databases (ledger
  // and state; half of it caches blocks, a quarter is each of the two write buffers LevelDB
  // may hold); 0 means kDefaultDBMemCacheSize.
  int64_t db_mem_cache_size = 0;
  // The object store of the "cloud" storage type (key "cloud"); keys left out keep the
  // defaults of CloudStorageConfig.
  storage::config::CloudStorageConfig cloud = [] {
    storage::config::CloudStorageConfig c;
    c.defaultCloudStorageConfig();
    return c;
  }();

  static void Bind(config::Binder<QLedgerConf>& b) {
    b.Field("kvEngineType", &QLedgerConf::kv_engine_type);
    b.Field("otherPaths", &QLedgerConf::other_paths);
    b.Field("storageType", &QLedgerConf::storage_type);
    b.Field("utxo", &QLedgerConf::utxo);
    b.Field("blockCacheSize", &QLedgerConf::block_cache_size);
    b.Field("blockCacheBytes", &QLedgerConf::block_cache_bytes);
    b.Field("txCacheSize", &QLedgerConf::tx_cache_size);
    b.Field("txCacheBytes", &QLedgerConf::tx_cache_bytes);
    b.Field("mempoolTxLimit", &QLedgerConf::mempool_tx_limit);
    b.Field("dbMemCacheSize", &QLedgerConf::db_mem_cache_size);
    b.Field("cloud", &QLedgerConf::cloud);
  }

  // The database memory budget in megabytes, the default filled in.
  int64_t DBMemCacheSize() const {
    return db_mem_cache_size > 0 ? db_mem_cache_size : kDefaultDBMemCacheSize;
  }

  // Overlays the record with the file's keys.
  Status LoadConf(const std::string& cfg_file);
};

// The defaults overlaid with the file; errors are "load ledger config failed.err:<cause>".
Result<QLedgerConf> LoadLedgerConf(const std::string& cfg_file);

}  // namespace qchain::ledger_config
