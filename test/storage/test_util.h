#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lib/storage/kvdb/kvdb.h"
#include "lib/testing/testing.h"

namespace qchain::storage::testing {

using qchain::testing::TempDir;

// One LevelDB database at `path`: a 128 MB cache and 1024 open files.
inline kvdb::KVParameter SingleLevelDbParam(const std::string& path) {
  return kvdb::KVParameter{.db_path = path,
                           .kv_engine_type = "leveldb",
                           .storage_type = "single",
                           .mem_cache_size = 128,
                           .file_handlers_cache_size = 1024};
}

}  // namespace qchain::storage::testing
