#include "lib/storage/kvdb/leveldb/leveldb.h"

#include <leveldb/write_batch.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <unordered_set>
#include <vector>

#include "lib/metrics/metrics.h"
#include "lib/storage/kvdb/leveldb/iterator.h"
#include "lib/storage/mstorage/mstorage.h"
#include "lib/storage/s3/s3_storage.h"
#include "lib/utils/hex.h"
#include "lib/utils/utils.h"
#include "lib/workpool/workpool.h"

namespace qchain::storage::leveldb {
namespace {

// 64 bits wide, so that sizes of 2 GiB and more do not overflow an int.
constexpr int64_t kMiB = int64_t{1} << 20;

// The engine's series, looked up once so no operation hashes label strings.
struct EngineMetrics {
  prometheus::Counter& put;
  prometheus::Counter& has;
  prometheus::Counter& get;
  prometheus::Counter& del;
  prometheus::Counter& batch_put;
  prometheus::Counter& batch_delete;
  prometheus::Counter& batch_exist;
  prometheus::Counter& batch_write;
  prometheus::Counter& put_key_bytes;
  prometheus::Counter& put_value_bytes;
  prometheus::Counter& batch_put_key_bytes;
  prometheus::Counter& batch_put_value_bytes;
};

const EngineMetrics& Metrics() {
  // Built on first use, which the language makes thread-safe, and never deleted, so a batch
  // destroyed during process exit can still reach the struct.
  static const EngineMetrics* const kMetrics = [] {
    constexpr std::string_view kModule = "levelDB";
    auto& calls = metrics::CallMethodCounter();
    auto& bytes = metrics::BytesCounter();
    auto call = [&](std::string_view method) -> prometheus::Counter& {
      return calls.WithLabelValues({kModule, method, "OK"});
    };
    return new EngineMetrics{
        call("Put"),
        call("Has"),
        call("Get"),
        call("Delete"),
        call("BatchPut"),
        call("BatchDelete"),
        call("BatchExist"),
        call("BatchWrite"),
        bytes.WithLabelValues({kModule, "Put", "key"}),
        bytes.WithLabelValues({kModule, "Put", "value"}),
        bytes.WithLabelValues({kModule, "BatchPut", "key"}),
        bytes.WithLabelValues({kModule, "BatchPut", "value"}),
    };
  }();
  return *kMetrics;
}

::leveldb::Slice ToSlice(std::string_view s) { return ::leveldb::Slice(s.data(), s.size()); }

// Every read verifies the checksums of the blocks it touches: a flipped bit is reported, never
// read as other data.
::leveldb::ReadOptions Verified() {
  ::leveldb::ReadOptions o;
  o.verify_checksums = true;
  return o;
}

// An absent key becomes the shared kErrNotFound, so callers need not know the engine. Other
// failures keep the store's own text under a code that tells corruption from the rest.
Status FromStore(const ::leveldb::Status& s) {
  if (s.ok()) return Status::OK();
  if (s.IsNotFound()) return kvdb::kErrNotFound;
  if (s.IsCorruption()) return Status::Coded(kErrCorruption, s.ToString());
  return Status::Coded(kErrStore, s.ToString());
}

// A key that is present but holds an empty std::any counts as missing too.
bool IsEmpty(const kvdb::Options& options, const char* key) {
  auto it = options.find(key);
  return it == options.end() || !it->second.has_value();
}

// Writes into the caller's map. Both Open and the single variants run it; the second pass finds
// the values set and changes nothing. ReadCount and ReadPaths rely on it, since options.at()
// throws for a missing key.
void FillDefaults(kvdb::Options& options) {
  if (IsEmpty(options, kOptCache)) options[kOptCache] = kDefaultCache;
  if (IsEmpty(options, kOptFds)) options[kOptFds] = kDefaultFds;
  if (IsEmpty(options, kOptDataPaths)) options[kOptDataPaths] = std::vector<std::string>{};
}

// A non-negative integer of any of the usual integer types.
Result<int64_t> ReadCount(const kvdb::Options& options, const char* key) {
  // std::any_cast matches the exact stored type and does not convert, so each type is tried in
  // turn. Both long and long long are listed because int64_t is one or the other depending on the
  // platform. A string "16" is refused with "cache must be an integer".
  const std::any& v = options.at(key);
  int64_t n;
  if (const auto* p = std::any_cast<int>(&v)) {
    n = *p;
  } else if (const auto* p = std::any_cast<long>(&v)) {
    n = *p;
  } else if (const auto* p = std::any_cast<long long>(&v)) {
    n = *p;
  } else if (const auto* p = std::any_cast<unsigned>(&v)) {
    n = *p;
  } else {
    return Status::Error(kErrBadOption, std::string(key) + " must be an integer");
  }
  if (n < 0) return Status::Error(kErrBadOption, std::string(key) + " must not be negative");
  return n;
}

Result<std::vector<std::string>> ReadPaths(const kvdb::Options& options) {
  // The pointer form of any_cast gives null on a wrong type instead of throwing, which lets a bad
  // option become a Status.
  const auto* p = std::any_cast<std::vector<std::string>>(&options.at(kOptDataPaths));
  if (p == nullptr) {
    return Status::Error(kErrBadOption, std::string(kOptDataPaths) + " must be a list of strings");
  }
  return *p;
}

struct ReadOptionsResult {
  StoreSettings settings;
  std::vector<std::string> data_paths;
};

// With with_paths false, "dataPaths" is not looked at, so even a value of the wrong type there is
// no error.
Result<ReadOptionsResult> ReadStoreOptions(kvdb::Options& options, bool with_paths) {
  FillDefaults(options);
  QC_ASSIGN_OR_RETURN(int64_t cache, ReadCount(options, kOptCache));
  QC_ASSIGN_OR_RETURN(int64_t fds, ReadCount(options, kOptFds));
  ReadOptionsResult r{SettingsFor(cache, fds), {}};
  if (with_paths) {
    QC_ASSIGN_OR_RETURN(r.data_paths, ReadPaths(options));
  }
  return r;
}

// Counts its operations itself and adds them to the engine's series when it is written, reset
// or dropped; a batch that joins another hands it the count of what it brought. A batch
// belongs to one thread, the series to every thread: adding to them on each operation made
// the posting threads wait for one another's cache lines, while the batches they hand to one
// writer are counted there.
class LDBBatch final : public kvdb::Batch {
 public:
  explicit LDBBatch(LDBDatabase* db) : db_(db) {}
  // A batch dropped without being written still reports the operations it took.
  ~LDBBatch() override { Count(); }

  Status Delete(std::string_view key) override {
    ++counts_.del;
    b_.Delete(ToSlice(key));
    // Deletes add their key length and puts their value length: putting a 10-byte value and
    // deleting a 3-byte key gives a ValueSize of 13.
    size_ += static_cast<int64_t>(key.size());
    return Status::OK();
  }
  bool Exist(std::string_view key) const override {
    // Knows only the keys taken by PutIfAbsent, here or in a batch that joined this one; Put and
    // Delete do not touch keys_.
    ++counts_.exist;
    return keys_.count(std::string(key)) > 0;
  }
  Status Put(std::string_view key, std::string_view value) override {
    ++counts_.put;
    counts_.put_key_bytes += key.size();
    counts_.put_value_bytes += value.size();
    b_.Put(ToSlice(key), ToSlice(value));
    size_ += static_cast<int64_t>(value.size());
    return Status::OK();
  }
  Status PutIfAbsent(std::string_view key, std::string_view value) override {
    // Recording the key and testing for it are one step, done before b_ changes, so a refused key
    // leaves the batch as it was. A second "ab" fails with "duplicated key in batch, (HEX) 6162".
    auto [it, inserted] = keys_.emplace(key);
    if (!inserted) {
      return Status::Coded(kErrDuplicatedKey, kErrDuplicatedKey.text + utils::HexEncode(key));
    }
    b_.Put(ToSlice(key), ToSlice(value));
    size_ += static_cast<int64_t>(value.size());
    return Status::OK();
  }
  void Reset() override {
    // Must come before the contents are dropped from view: the operations were made, so they are
    // reported even if never written.
    Count();
    b_.Clear();
    size_ = 0;
    keys_.clear();
  }
  int64_t ValueSize() const override { return size_; }
  // Leaves the operations in b_, so a second Write() applies them again; call Reset() before
  // reusing the batch. The counts are cleared by the first call, so a repeat adds only to the
  // write counter. Counting precedes the store's answer, so failed writes are included.
  Status Write() override {
    Metrics().batch_write.Increment();
    Count();
    return db_->WriteBatch(&b_);
  }
  // `other`'s operations not yet counted are counted with this batch's.
  Status Append(const kvdb::Batch& other) override {
    const auto* o = dynamic_cast<const LDBBatch*>(&other);
    // Also refuses batches of another engine, for which the cast gives null.
    if (o == nullptr || o->db_ != db_) {
      return Status::Error("a batch joins only a batch of its own database");
    }
    // Joining itself would erase the counts just added and pass insert() a range from the same
    // set, which the standard library does not allow.
    if (o == this) return Status::Error("a batch cannot join itself");
    // The joined operations come after this batch's own, and the store applies a batch in order,
    // so for a key in both the joined one wins.
    b_.Append(o->b_);
    size_ += o->size_;
    keys_.insert(o->keys_.begin(), o->keys_.end());
    counts_.Add(o->counts_);
    // Stops the other batch from reporting the same operations again. With 3 puts here and 2
    // there, this batch now holds 5 and the other 0, while its operations stay in place.
    o->counts_ = Counts{};
    return Status::OK();
  }

 private:
  struct Counts {
    uint64_t put = 0, del = 0, exist = 0, put_key_bytes = 0, put_value_bytes = 0;
    void Add(const Counts& o) {
      put += o.put;
      del += o.del;
      exist += o.exist;
      put_key_bytes += o.put_key_bytes;
      put_value_bytes += o.put_value_bytes;
    }
  };
  // Adds the operations not yet counted to the engine's series.
  void Count() const {
    // Byte counts need no test of their own, as they grow only together with put.
    if (counts_.put == 0 && counts_.del == 0 && counts_.exist == 0) return;
    const EngineMetrics& m = Metrics();
    if (counts_.put != 0) {
      m.batch_put.Increment(static_cast<double>(counts_.put));
      m.batch_put_key_bytes.Increment(static_cast<double>(counts_.put_key_bytes));
      m.batch_put_value_bytes.Increment(static_cast<double>(counts_.put_value_bytes));
    }
    if (counts_.del != 0) m.batch_delete.Increment(static_cast<double>(counts_.del));
    if (counts_.exist != 0) m.batch_exist.Increment(static_cast<double>(counts_.exist));
    // Makes repeated calls harmless: Write() followed by the destructor reports each operation
    // once.
    counts_ = Counts{};
  }

  // Not owned. Write() follows this pointer, so the database object must still exist then.
  LDBDatabase* const db_;
  ::leveldb::WriteBatch b_;
  int64_t size_ = 0;
  std::unordered_set<std::string> keys_;
  mutable Counts counts_;  // Exist and a joining batch change it too
};

// The store's flushes and compactions on a thread of its own. The default environment runs
// those of every store of the process on one thread, where one store's compaction holds back
// another's flush while that store's writers wait for room. The rest is the wrapped one's.
class OwnBackgroundEnv final : public ::leveldb::EnvWrapper {
 public:
  explicit OwnBackgroundEnv(::leveldb::Env* target)
      : EnvWrapper(target), pool_("leveldb-bg", 1, 0) {}

  void Schedule(void (*fn)(void*), void* arg) override {
    // Refused only while the pool stops, after the store has closed: run it here then.
    if (!pool_.Submit([fn, arg] { fn(arg); })) fn(arg);
  }

 private:
  // Destroyed after the store, which waits for its background work: runs what is queued still.
  workpool::Pool pool_;
};

}  // namespace

// The default of 16 gives an 8 MiB block cache and a 4 MiB write buffer. Division comes first and
// drops the remainder: 7 gives 3 MiB and 1 MiB, and 3 gives 1 MiB and 0. LevelDB takes the file
// limit as an int, so larger values are capped rather than wrapped.
StoreSettings SettingsFor(int64_t cache_mb, int64_t fds) {
  return StoreSettings{
      .block_cache_bytes = static_cast<size_t>(cache_mb / 2 * kMiB),
      .write_buffer_bytes = static_cast<size_t>(cache_mb / 4 * kMiB),
      .max_open_files = static_cast<int>(std::min<int64_t>(fds, std::numeric_limits<int>::max())),
  };
}

Status LDBDatabase::Open(std::string_view path, kvdb::Options& options) {
  // Done before the type is checked, so the caller's map holds the defaults even when the open is
  // refused.
  FillDefaults(options);
  auto it = options.find(kOptStorageType);
  if (it == options.end() || !it->second.has_value()) return kErrEmptyStorageType;
  // The value must be a std::string; a string literal put straight into the map is stored as const
  // char* and refused.
  const auto* type = std::any_cast<std::string>(&it->second);
  if (type == nullptr) {
    return Status::Error(kErrBadOption, std::string(kOptStorageType) + " must be a string");
  }
  if (*type == "single") return OpenSingle(path, options);
  if (*type == "multi") return OpenMulti(path, options);
  if (*type == "cloud") return OpenCloud(path, options);
  // The code's text ends in a colon and the value follows directly, as in "err:invalid
  // storageType:raid".
  return Status::Coded(kErrInvalidStorageType, kErrInvalidStorageType.text + *type);
}

Status LDBDatabase::OpenSingle(std::string_view path, kvdb::Options& options) {
  QC_ASSIGN_OR_RETURN(ReadOptionsResult r, ReadStoreOptions(options, /*with_paths=*/true));
  if (!r.data_paths.empty()) return kErrMultiDisk;
  return OpenOnEnv(path, r.settings, nullptr);
}

Status LDBDatabase::OpenMulti(std::string_view path, kvdb::Options& options) {
  QC_ASSIGN_OR_RETURN(ReadOptionsResult r, ReadStoreOptions(options, /*with_paths=*/true));
  if (r.data_paths.empty()) return OpenOnEnv(path, r.settings, nullptr);
  std::unique_ptr<mstorage::MultiDiskStorage> layer;
  ::leveldb::Status s = mstorage::MultiDiskStorage::OpenFile(std::string(path), /*read_only=*/false,
                                                             r.data_paths, &layer);
  if (!s.ok()) return FromStore(s);
  // On failure the layer is dropped, which closes it and releases its lock file.
  return OpenOnEnv(path, r.settings, std::move(layer));
}

Status LDBDatabase::OpenCloud(std::string_view path, kvdb::Options& options) {
  QC_ASSIGN_OR_RETURN(ReadOptionsResult r, ReadStoreOptions(options, /*with_paths=*/false));
  config::CloudStorageConfig cfg;
  // The defaults stand only when no config is given. A given one replaces them as a whole; fields
  // are not merged.
  cfg.defaultCloudStorageConfig();
  if (auto it = options.find(kOptCloudConfig); it != options.end() && it->second.has_value()) {
    const auto* given = std::any_cast<config::CloudStorageConfig>(&it->second);
    if (given == nullptr) {
      return Status::Error(kErrBadOption,
                           std::string(kOptCloudConfig) + " must be a CloudStorageConfig");
    }
    cfg = *given;
  }
  // The values are matched by position, so their order must follow the fields of s3::OpenOption.
  s3::OpenOption opt{cfg.bucket,
                     utils::JoinPath({cfg.path, path}),
                     cfg.ak,
                     cfg.sk,
                     cfg.region,
                     cfg.endpoint,
                     cfg.local_cache_dir};
  QC_ASSIGN_OR_RETURN(std::unique_ptr<s3::S3Storage> layer,
                      s3::S3Storage::NewS3Storage(opt, std::string(path)));
  return OpenOnEnv(path, r.settings, std::move(layer));
}

Status LDBDatabase::OpenOnEnv(std::string_view path, const StoreSettings& settings,
                              std::unique_ptr<::leveldb::Env> env) {
  if (db_ != nullptr) return Status::Error(kErrBadOption, "database already open");
  auto filter = std::unique_ptr<const ::leveldb::FilterPolicy>(::leveldb::NewBloomFilterPolicy(10));
  auto cache =
      std::unique_ptr<::leveldb::Cache>(::leveldb::NewLRUCache(settings.block_cache_bytes));
  ::leveldb::Options opts;
  opts.create_if_missing = true;
  // A damaged log record or table is an error at open or on read, never skipped.
  opts.paranoid_checks = true;
  opts.max_open_files = settings.max_open_files;
  opts.block_cache = cache.get();
  opts.write_buffer_size = settings.write_buffer_bytes;
  opts.filter_policy = filter.get();
  // The store's own background thread, over the file-storage layer when there is one (which
  // then lives as long as the wrapper).
  auto own =
      std::make_unique<OwnBackgroundEnv>(env != nullptr ? env.get() : ::leveldb::Env::Default());
  opts.env = own.get();

  ::leveldb::DB* raw = nullptr;
  ::leveldb::Status s = ::leveldb::DB::Open(opts, std::string(path), &raw);
  if (!s.ok()) {
    delete raw;
    return FromStore(s);
  }
  db_.reset(raw);
  layer_ = std::move(env);
  env_ = std::move(own);
  cache_ = std::move(cache);
  filter_ = std::move(filter);
  fn_ = std::string(path);
  settings_ = settings;
  return Status::OK();
}

void LDBDatabase::Close() {
  db_.reset();  // the store first: it flushes through its file-storage layer
  env_.reset();
  layer_.reset();
  cache_.reset();
  filter_.reset();
}

Status LDBDatabase::Put(std::string_view key, std::string_view value) {
  // Calls are counted before the closed check, so the series show what was asked for, not what
  // succeeded.
  const EngineMetrics& m = Metrics();
  m.put.Increment();
  m.put_key_bytes.Increment(static_cast<double>(key.size()));
  m.put_value_bytes.Increment(static_cast<double>(value.size()));
  if (db_ == nullptr) return kErrClosed;
  // Default write options do not wait for a disk sync, so a machine crash can lose the latest
  // writes.
  return FromStore(db_->Put(::leveldb::WriteOptions(), ToSlice(key), ToSlice(value)));
}

Status LDBDatabase::Delete(std::string_view key) {
  Metrics().del.Increment();
  if (db_ == nullptr) return kErrClosed;
  return FromStore(db_->Delete(::leveldb::WriteOptions(), ToSlice(key)));
}

Result<std::string> LDBDatabase::Get(std::string_view key) {
  Metrics().get.Increment();
  if (db_ == nullptr) return kErrClosed;
  std::string value;
  // An absent key returns kErrNotFound here, which keeps it distinct from a key stored with an
  // empty value.
  QC_RETURN_IF_ERROR(FromStore(db_->Get(Verified(), ToSlice(key), &value)));
  return value;
}

Result<bool> LDBDatabase::Has(std::string_view key) {
  Metrics().has.Increment();
  if (db_ == nullptr) return kErrClosed;
  // LevelDB has no call that only asks for existence, so the value is read and dropped; the cost
  // grows with its size.
  std::string value;
  ::leveldb::Status s = db_->Get(Verified(), ToSlice(key), &value);
  // Tested before FromStore, which would turn absence into an error. Corruption and other failures
  // still come back as errors, not as false.
  if (s.IsNotFound()) return false;
  QC_RETURN_IF_ERROR(FromStore(s));
  return true;
}

// The store applies the whole batch or none of it.
Status LDBDatabase::WriteBatch(::leveldb::WriteBatch* b) {
  if (db_ == nullptr) return kErrClosed;
  return FromStore(db_->Write(::leveldb::WriteOptions(), b));
}

std::unique_ptr<kvdb::Batch> LDBDatabase::NewBatch() { return std::make_unique<LDBBatch>(this); }

namespace {
// Stands in for an iterator of a closed database: empty, reporting the closed error.
class ClosedIterator final : public kvdb::Iterator {
 public:
  Status Error() const override { return kErrClosed; }
  bool First() override { return false; }
  std::string_view Key() const override { return {}; }
  bool Last() override { return false; }
  bool Next() override { return false; }
  bool Prev() override { return false; }
  void Release() override {}
  std::string_view Value() const override { return {}; }
};
}  // namespace

std::unique_ptr<kvdb::Iterator> LDBDatabase::NewIteratorWithRange(
    std::string_view start, std::optional<std::string_view> limit) {
  // Callers get a usable object instead of null and learn the reason from Error().
  if (db_ == nullptr) return std::make_unique<ClosedIterator>();
  std::optional<std::string> owned_limit;
  // The iterator outlives this call while the view may not: NewIteratorWithPrefix passes a view of
  // its own local string.
  if (limit.has_value()) owned_limit.emplace(*limit);
  // A LevelDB iterator sees the store as it was when created; later writes do not show up in it.
  return std::make_unique<LDBIterator>(
      std::unique_ptr<::leveldb::Iterator>(db_->NewIterator(Verified())), std::string(start),
      std::move(owned_limit));
}

std::unique_ptr<kvdb::Iterator> LDBDatabase::NewIteratorWithPrefix(std::string_view prefix) {
  std::optional<std::string> bound = kvdb::PrefixUpperBound(prefix);
  // Without a bound the scan is open-ended and still exact: every key from "\xff\xff" on begins
  // with those bytes. Prefix "ab" instead scans from "ab" up to "ac".
  if (!bound.has_value()) return NewIteratorWithRange(prefix, std::nullopt);
  return NewIteratorWithRange(prefix, std::string_view(*bound));
}

std::unique_ptr<kvdb::Iterator> LDBDatabase::NewIterator() {
  // An empty start sorts before every other key, so nothing is left out.
  return NewIteratorWithRange({}, std::nullopt);
}

// Of param.options, only the cloud settings are carried over; the rest of the map comes from the
// parameter's own fields.
Result<std::unique_ptr<kvdb::Database>> NewKVDBInstance(const kvdb::KVParameter& param) {
  kvdb::Options options;
  options[kOptCache] = param.mem_cache_size;
  options[kOptFds] = param.file_handlers_cache_size;
  options[kOptDataPaths] = param.other_paths;
  options[kOptStorageType] = param.storage_type;
  // The settings of the "cloud" type (config::CloudStorageConfig), when the caller gives them.
  if (auto it = param.options.find(kOptCloudConfig); it != param.options.end()) {
    options[kOptCloudConfig] = it->second;
  }
  auto db = std::make_unique<LDBDatabase>();
  // On failure db is destroyed on the way out and the caller gets only the status.
  QC_RETURN_IF_ERROR(db->Open(param.db_path, options));
  return std::unique_ptr<kvdb::Database>(std::move(db));
}

void RegisterEngine() {
  static std::once_flag once;
  // Registering the same name twice aborts the process, so call_once is what makes repeated or
  // concurrent calls harmless.
  std::call_once(once, [] { kvdb::Register(kEngineName, NewKVDBInstance); });
}

}  // namespace qchain::storage::leveldb
