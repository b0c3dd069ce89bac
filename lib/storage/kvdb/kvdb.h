// Ordered key-value databases: the interface every storage engine implements, and the
// registry through which engines are chosen by name.
//
// Keys and values are byte strings ordered bytewise. A Database and its views are safe
// for concurrent use; a Batch or an Iterator belongs to one thread at a time.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/storage/kvdb/errors.h"
#include "lib/utils/status.h"

namespace qchain::storage::kvdb {

// Engine-specific options: a name to a value of any type.
using Options = std::map<std::string, std::any>;

// A walk over entries in ascending key order. A new iterator stands before its first
// entry, so the first Next() moves to the first entry. The moving operations return
// whether an entry is there. Key() and Value() stay valid only until the iterator moves;
// a caller that keeps them copies them. The destructor releases the iterator.
class Iterator {
 public:
  virtual ~Iterator() = default;
  // The first read failure, or OK.
  virtual Status Error() const = 0;
  virtual bool First() = 0;
  virtual std::string_view Key() const = 0;
  virtual bool Last() = 0;
  virtual bool Next() = 0;
  virtual bool Prev() = 0;
  // Frees the underlying resources early; later moves return false.
  virtual void Release() = 0;
  virtual std::string_view Value() const = 0;
};

// A write batch bound to the database that made it; applied atomically by Write().
class Batch {
 public:
  virtual ~Batch() = default;
  virtual Status Delete(std::string_view key) = 0;
  // Whether PutIfAbsent queued `key` since the batch was made or last reset.
  virtual bool Exist(std::string_view key) const = 0;
  virtual Status Put(std::string_view key, std::string_view value) = 0;
  // Queues a write unless PutIfAbsent already queued the same key.
  virtual Status PutIfAbsent(std::string_view key, std::string_view value) = 0;
  virtual void Reset() = 0;
  // Bytes queued: lengths of the values put and of the keys deleted.
  virtual int64_t ValueSize() const = 0;
  // Applies every queued operation at once, in the order queued. The batch keeps its
  // content, so writing it again applies it again.
  virtual Status Write() = 0;
  // Queues every operation of `other`, a batch of the same database, after this batch's own,
  // in their order; `other` is left as it was. An engine that cannot join its batches, or an
  // `other` of another database or engine, gives an error and this batch is left as it was.
  virtual Status Append(const Batch& other);
};

class Database {
 public:
  virtual ~Database() = default;
  virtual void Close() = 0;
  // Removing an absent key succeeds.
  virtual Status Delete(std::string_view key) = 0;
  // A missing key gives kErrNotFound (see ErrNotFound).
  virtual Result<std::string> Get(std::string_view key) = 0;
  virtual Result<bool> Has(std::string_view key) = 0;
  virtual std::unique_ptr<Batch> NewBatch() = 0;
  // All keys that begin with `prefix`.
  virtual std::unique_ptr<Iterator> NewIteratorWithPrefix(std::string_view prefix) = 0;
  // Keys k with start <= k < limit; std::nullopt as limit means no upper end, while an
  // empty limit gives an empty range.
  virtual std::unique_ptr<Iterator> NewIteratorWithRange(std::string_view start,
                                                         std::optional<std::string_view> limit) = 0;
  // Opens the database at `path`; the engine fills its defaults into `options`.
  virtual Status Open(std::string_view path, Options& options) = 0;
  virtual Status Put(std::string_view key, std::string_view value) = 0;
};

// Arguments of opening a database, built by the caller; the engine keeps no reference.
struct KVParameter {
  std::string db_path;                   // directory of the database
  std::string kv_engine_type;            // name of the registered engine
  std::string storage_type;              // "single", "multi" or "cloud"
  int64_t mem_cache_size = 0;            // memory budget in megabytes
  int64_t file_handlers_cache_size = 0;  // open files the engine may keep cached
  std::vector<std::string> other_paths;  // extra data directories ("multi")
  Options options;                       // free-form engine options

  const std::string& GetDBPath() const { return db_path; }
  const std::string& GetKVEngineType() const { return kv_engine_type; }
  const std::string& GetStorageType() const { return storage_type; }
  int64_t GetMemCacheSize() const { return mem_cache_size; }
  int64_t GetFileHandlersCacheSize() const { return file_handlers_cache_size; }
  const std::vector<std::string>& GetOtherPaths() const { return other_paths; }
};

// An engine factory.
using NewStorageFunc = std::function<Result<std::unique_ptr<Database>>(const KVParameter&)>;

// Adds an engine under `name`. Called once per engine while the program starts; a
// missing factory or a name registered before stops the process.
void Register(std::string_view name, NewStorageFunc f);

// Opens a database with the engine named by param.kv_engine_type; the caller owns it.
// Fails with "get kvInstance fail" for an unknown engine, and with "get kvInstance fail:"
// followed by the engine's error text when the engine fails; that error carries the
// engine's fixed error when it has one (else kErrGetKVInstance).
Result<std::unique_ptr<Database>> CreateKVInstance(const KVParameter& param);

// Whether an error from Get means the key is missing: it is of the category kNotFound, as the
// store's kErrNotFound is (wrapped or not). Texts are never compared.
bool ErrNotFound(const Status& err);

// The smallest byte string above every string that begins with `prefix`, or nullopt
// when there is none (empty prefix, or only FF bytes).
std::optional<std::string> PrefixUpperBound(std::string_view prefix);

}  // namespace qchain::storage::kvdb
