// The "leveldb" storage engine: kvdb::Database on a LevelDB store.
//
//   storage::leveldb::RegisterEngine();  // once at start-up (later calls do nothing)
//   kvdb::KVParameter p{.db_path = dir, .kv_engine_type = "leveldb",
//                       .storage_type = "single", .mem_cache_size = 128,
//                       .file_handlers_cache_size = 1024};
//   QC_ASSIGN_OR_RETURN(std::unique_ptr<kvdb::Database> db, kvdb::CreateKVInstance(p));
#pragma once

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/storage/config/cloud_config.h"
#include "lib/storage/kvdb/kvdb.h"
#include "lib/storage/kvdb/leveldb/errors.h"

namespace qchain::storage::leveldb {

inline constexpr char kEngineName[] = "leveldb";

// Keys of the options map of Open and their defaults.
inline constexpr char kOptCache[] = "cache";              // megabytes, default 16
inline constexpr char kOptFds[] = "fds";                  // open files, default 16
inline constexpr char kOptDataPaths[] = "dataPaths";      // std::vector<std::string>
inline constexpr char kOptStorageType[] = "storageType";  // std::string, required
// config::CloudStorageConfig for "cloud"; the defaults when absent.
inline constexpr char kOptCloudConfig[] = "cloudConfig";
inline constexpr int64_t kDefaultCache = 16;
inline constexpr int64_t kDefaultFds = 16;

// What the store is opened with, derived from "cache" and "fds".
struct StoreSettings {
  size_t block_cache_bytes = 0;   // cache / 2 megabytes
  size_t write_buffer_bytes = 0;  // cache / 4 megabytes
  int max_open_files = 0;         // fds
  friend bool operator==(const StoreSettings&, const StoreSettings&) = default;
};
StoreSettings SettingsFor(int64_t cache_mb, int64_t fds);

class LDBDatabase final : public kvdb::Database {
 public:
  LDBDatabase() = default;
  ~LDBDatabase() override { Close(); }
  LDBDatabase(const LDBDatabase&) = delete;
  LDBDatabase& operator=(const LDBDatabase&) = delete;

  // Fills the defaults into `options`, then opens by "storageType": "single", "multi"
  // (one directory when "dataPaths" is empty) or "cloud".
  Status Open(std::string_view path, kvdb::Options& options) override;
  Status OpenSingle(std::string_view path, kvdb::Options& options);
  Status OpenMulti(std::string_view path, kvdb::Options& options);
  Status OpenCloud(std::string_view path, kvdb::Options& options);
  // Opens the store on a replaceable file-storage layer. The database keeps `env` and
  // drops it after the store is closed. A null `env` means the built-in directory
  // storage. On failure nothing stays open.
  Status OpenOnEnv(std::string_view path, const StoreSettings& settings,
                   std::unique_ptr<::leveldb::Env> env);

  // Closes the store, then its file-storage layer. Later operations fail with
  // "leveldb: closed". Batches and iterators made before are not used after this.
  void Close() override;
  Status Delete(std::string_view key) override;
  Result<std::string> Get(std::string_view key) override;
  Result<bool> Has(std::string_view key) override;
  std::unique_ptr<kvdb::Batch> NewBatch() override;
  std::unique_ptr<kvdb::Iterator> NewIteratorWithPrefix(std::string_view prefix) override;
  std::unique_ptr<kvdb::Iterator> NewIteratorWithRange(
      std::string_view start, std::optional<std::string_view> limit) override;
  Status Put(std::string_view key, std::string_view value) override;

  // The path given to a successful open.
  const std::string& Path() const { return fn_; }
  // The store handle, or null when not open.
  ::leveldb::DB* LDB() const { return db_.get(); }
  // An iterator over the whole store.
  std::unique_ptr<kvdb::Iterator> NewIterator();
  // The settings of the open store.
  const StoreSettings& Settings() const { return settings_; }

  // Applies a store batch; used by the engine's batches.
  Status WriteBatch(::leveldb::WriteBatch* b);

 private:
  std::string fn_;
  StoreSettings settings_;
  // Destroyed in reverse order: the store first, then what it uses.
  std::unique_ptr<const ::leveldb::FilterPolicy> filter_;
  std::unique_ptr<::leveldb::Cache> cache_;
  std::unique_ptr<::leveldb::Env> layer_;  // the file-storage layer, if any
  std::unique_ptr<::leveldb::Env> env_;    // the store's, over layer_ or the default one
  std::unique_ptr<::leveldb::DB> db_;
};

// The engine factory: opens a new LDBDatabase from the parameter's path, memory budget,
// file handles, extra paths and storage type. KVParameter::options is not read.
Result<std::unique_ptr<kvdb::Database>> NewKVDBInstance(const kvdb::KVParameter& param);

// Registers NewKVDBInstance under "leveldb". Safe to call more than once.
void RegisterEngine();

}  // namespace qchain::storage::leveldb
