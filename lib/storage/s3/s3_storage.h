// Object-storage file storage: a LevelDB file-storage layer (a leveldb::Env) that keeps a
// database in one bucket under a key prefix, one object per file, read and written whole.
//
// Objects under <Path>/: "CURRENT" ("%d %d": kind and number of the current manifest),
// "LOCK" ("%d %d": random number and holder pid), and each database file by its name.
// Manifests and journals being written are mirrored in the local cache directory
// (<LocalCacheDir>/<Path>) so that what a crashed process wrote is uploaded at the next
// Lock. A RAM cache of up to 500 files spares repeated downloads.
//
// The layer's operations and the Env calls the store makes for them (files under the
// database path; any other path goes to the default Env):
//   Lock/Unlock   LockFile/UnlockFile of LOCK
//   Log           NewLogger of LOG (text discarded); RenameFile of LOG to LOG.old absorbed
//   SetMeta       RenameFile of the store's "%06d.dbtmp" (held in memory) onto CURRENT
//   GetMeta       FileExists and NewSequentialFile of CURRENT
//   List          GetChildren of the database path
//   Open          NewSequentialFile/NewRandomAccessFile of a database file; a reader
//                 is closed when the store deletes it
//   Create        NewWritableFile of a database file; Close (or deletion) uploads it
//   Remove        RemoveFile of a database file
//   Rename        RenameFile between database files: checked, nothing moved
//   Close         destruction of the Env after the store is closed
#pragma once

#include <leveldb/env.h>

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/storage/mstorage/file_desc.h"
#include "lib/storage/mstorage/router.h"
#include "lib/storage/s3/client.h"
#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::storage::s3 {

using mstorage::FileDesc;

struct OpenOption {
  std::string bucket;
  std::string path;  // key prefix, without a trailing slash
  std::string ak;
  std::string sk;
  std::string region;
  std::string endpoint;
  std::string local_cache_dir;
};

// A file held in memory: its bytes and whether a reader or writer has it open.
struct MemFile {
  std::shared_ptr<std::string> data = std::make_shared<std::string>();
  bool open = true;
  bool writing = true;
};

class S3Storage final : public mstorage::DbFileRouter {
 public:
  // Builds the client (credentials, head bucket) and checks the options. `db_path` is the
  // path the store will be opened with; files under it are the database's.
  static Result<std::unique_ptr<S3Storage>> NewS3Storage(const OpenOption& options,
                                                         std::string db_path);
  ~S3Storage() override;

  ::leveldb::Status Lock() EXCLUDES(mu_);
  void Unlock() EXCLUDES(mu_);
  ::leveldb::Status SetMeta(const FileDesc& fd) override EXCLUDES(mu_);
  ::leveldb::Status GetMeta(FileDesc* fd) override EXCLUDES(mu_);
  ::leveldb::Status List(int kinds, std::vector<FileDesc>* out) EXCLUDES(mu_);
  // The bytes of a file (shared with the RAM cache) and its cache entry.
  ::leveldb::Status Open(const FileDesc& fd, std::shared_ptr<MemFile>* file,
                         std::shared_ptr<const std::string>* bytes) EXCLUDES(mu_);
  ::leveldb::Status OpenSequential(const FileDesc& fd, ::leveldb::SequentialFile** r) override
      EXCLUDES(mu_);
  ::leveldb::Status OpenRandom(const FileDesc& fd, ::leveldb::RandomAccessFile** r) override
      EXCLUDES(mu_);
  ::leveldb::Status Create(const FileDesc& fd, ::leveldb::WritableFile** w) override EXCLUDES(mu_);
  ::leveldb::Status Remove(const FileDesc& fd) override EXCLUDES(mu_);
  ::leveldb::Status Rename(const FileDesc& from, const FileDesc& to) override;
  void ReaderClosed(const FileDesc& fd, const std::shared_ptr<MemFile>& file) EXCLUDES(mu_);

  const std::string& CacheDir() const { return cache_dir_; }
  S3Client& Client() { return *client_; }

  // Used by the writers.
  ::leveldb::Status Upload(const std::string& name, std::string_view bytes);

 private:
  class StorageLock;
  S3Storage(std::unique_ptr<S3Client> client, OpenOption options, std::string db_path);

  // The router's part of the layer.
  ::leveldb::Status AppendDbFile(const std::string& f, const FileDesc& fd,
                                 ::leveldb::WritableFile** result) override;
  bool DbFileExists(const FileDesc& fd) override EXCLUDES(mu_);
  ::leveldb::Status DbFileSize(const FileDesc& fd, uint64_t* size) override EXCLUDES(mu_);
  ::leveldb::Status ListDb(std::vector<std::string>* names) override EXCLUDES(mu_);
  ::leveldb::Status InstallCurrent(const std::string& src,
                                   const mstorage::ClassifiedFile& from) override EXCLUDES(mu_);
  ::leveldb::Status LockDb(::leveldb::FileLock** lock) override EXCLUDES(mu_);
  ::leveldb::Status UnlockDb(DbLock* lock) override EXCLUDES(mu_);
  ::leveldb::Status NewDbLogger(::leveldb::Logger** result) override;
  ::leveldb::Status NewDraft(const std::string& name, ::leveldb::WritableFile** result) override
      EXCLUDES(mu_);
  bool DraftExists(const std::string& name) override EXCLUDES(mu_);
  void RemoveDraft(const std::string& name) override EXCLUDES(mu_);
  ::leveldb::Status UploadLeftovers() REQUIRES(mu_);
  void CachePut(const std::string& name, std::shared_ptr<MemFile> f) REQUIRES(mu_);
  std::shared_ptr<MemFile> CacheGet(const std::string& name) REQUIRES(mu_);
  void CacheDrop(const std::string& name) REQUIRES(mu_);

  std::unique_ptr<S3Client> client_;
  const OpenOption options_;
  const std::string cache_dir_;

  utils::Mutex mu_;
  StorageLock* held_ GUARDED_BY(mu_) = nullptr;
  FileDesc meta_ GUARDED_BY(mu_);  // kind 0 number 0: not known yet
  // LRU: most recent at the front.
  std::list<std::pair<std::string, std::shared_ptr<MemFile>>> lru_ GUARDED_BY(mu_);
  std::unordered_map<std::string, decltype(lru_)::iterator> index_ GUARDED_BY(mu_);
  // The store's CURRENT drafts ("%06d.dbtmp"), waiting for their rename.
  std::unordered_map<std::string, std::shared_ptr<std::string>> drafts_ GUARDED_BY(mu_);
};

inline constexpr size_t kRamCacheFiles = 500;

}  // namespace qchain::storage::s3
