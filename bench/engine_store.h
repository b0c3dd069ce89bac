// A store of our LevelDB engine opened as the state and the ledger open theirs: the side that
// the storage benchmarks set beside their raw LevelDB baseline (bench/raw_leveldb.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/storage/kvdb/kvdb.h"
#include "lib/storage/kvdb/leveldb/leveldb.h"

namespace qchain::bench {

// The state's cache budget in MB (64 MiB block cache, 32 MiB write buffer).
inline constexpr int64_t kStateBudgetMb = 128;

// Opens (creating) the store in `path` with a cache budget of `budget_mb` and 1024 open files.
inline Result<std::unique_ptr<storage::kvdb::Database>> OpenEngineStore(const std::string& path,
                                                                        int64_t budget_mb) {
  storage::leveldb::RegisterEngine();
  return storage::kvdb::CreateKVInstance(
      storage::kvdb::KVParameter{.db_path = path,
                                 .kv_engine_type = "leveldb",
                                 .storage_type = "single",
                                 .mem_cache_size = budget_mb,
                                 .file_handlers_cache_size = 1024});
}

}  // namespace qchain::bench
