// LevelDB opened through its own API with the options our engine gives a store of a cache
// budget (half of it block cache, a quarter write buffer, a Bloom filter, paranoid checks
// unless asked without): the raw baseline the storage benchmarks set our figures beside.
#pragma once

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace qchain::bench {

struct RawLevelDB {
  std::unique_ptr<leveldb::Cache> cache;
  std::unique_ptr<const leveldb::FilterPolicy> filter;
  std::unique_ptr<leveldb::DB> db;

  // Opens (creating) the database in `path`; aborts if LevelDB refuses.
  RawLevelDB(const std::string& path, int64_t budget_mb, bool paranoid_checks = true)
      : cache(leveldb::NewLRUCache(static_cast<size_t>(budget_mb / 2) << 20)),
        filter(leveldb::NewBloomFilterPolicy(10)) {
    leveldb::Options o;
    o.create_if_missing = true;
    o.paranoid_checks = paranoid_checks;
    o.max_open_files = 1024;
    o.block_cache = cache.get();
    o.write_buffer_size = static_cast<size_t>(budget_mb / 4) << 20;
    o.filter_policy = filter.get();
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(o, path, &raw).ok()) std::abort();
    db.reset(raw);
  }
};

}  // namespace qchain::bench
