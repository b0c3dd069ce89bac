// Multi-disk file storage: a LevelDB file-storage layer (a leveldb::Env) that keeps a
// database in one main directory M but creates its table files in extra data directories.
//
// Layout, for extra directories D0..Dk-1 and E the database's folder name on them (the last
// element of M and a random suffix, recorded in M/EXTRAFOLDER; the bare last element for a
// database made before that file existed):
//   Dj/E/%06d.ldb   table n, j = n mod k (created there; found elsewhere by guessing)
//   M/...           everything else: LOCK, LOG, LOG.old, CURRENT, CURRENT.bak, CURRENT.n,
//                   manifests, journals, temporaries, and tables written there earlier.
//
// The layer's operations and the Env calls the store makes for them:
//   Lock/Unlock     LockFile/UnlockFile of M/LOCK: the in-process lock; the lock file
//                   itself is held from OpenFile to Close.
//   Log             NewLogger of M/LOG: lines go to the layer's own LOG (dated, rotated
//                   at 1 MiB); the store's RenameFile of LOG to LOG.old is absorbed.
//   SetMeta         RenameFile of the store's "%06d.dbtmp" onto M/CURRENT: the content
//                   names a manifest, which is recorded with backup and CURRENT.n files.
//   GetMeta         FileExists and NewSequentialFile of M/CURRENT: CURRENT, pending
//                   CURRENT.n files and CURRENT.bak are consulted, and repaired.
//   List            GetChildren of M: M's entries, then the database files of each
//                   extra directory.
//   Open            NewSequentialFile/NewRandomAccessFile of a database file.
//   Create          NewWritableFile (and NewAppendableFile) of a database file.
//   Remove          RemoveFile of a database file.
//   Rename          RenameFile between two database files (within M).
//   Close           Close(), or destruction of the Env after the store is closed.
// Every other path goes to the default Env unchanged.
#pragma once

#include <leveldb/env.h>
#include <leveldb/status.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/storage/mstorage/file_desc.h"
#include "lib/storage/mstorage/router.h"
#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::storage::mstorage {

class MultiDiskStorage final : public DbFileRouter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens (creating when missing, unless read-only) the main directory `path`, takes its
  // LOCK file and creates each extra directory Di/E. On failure nothing stays open.
  // `clock` dates the LOG lines (the system clock when empty).
  static ::leveldb::Status OpenFile(const std::string& path, bool read_only,
                                    const std::vector<std::string>& data_paths,
                                    std::unique_ptr<MultiDiskStorage>* out, Clock clock = {});
  ~MultiDiskStorage() override;

  // The layer's operations on file references (see the table above).
  ::leveldb::Status Lock();
  void Unlock();
  void Log(std::string_view message) EXCLUDES(mu_);
  ::leveldb::Status SetMeta(const FileDesc& fd) override EXCLUDES(mu_);
  ::leveldb::Status GetMeta(FileDesc* fd) override EXCLUDES(mu_);
  ::leveldb::Status List(int kinds, std::vector<FileDesc>* out) EXCLUDES(mu_);
  ::leveldb::Status OpenRandom(const FileDesc& fd, ::leveldb::RandomAccessFile** result) override
      EXCLUDES(mu_);
  ::leveldb::Status OpenSequential(const FileDesc& fd, ::leveldb::SequentialFile** result) override
      EXCLUDES(mu_);
  ::leveldb::Status Create(const FileDesc& fd, ::leveldb::WritableFile** result) override
      EXCLUDES(mu_);
  ::leveldb::Status Remove(const FileDesc& fd) override EXCLUDES(mu_);
  ::leveldb::Status Rename(const FileDesc& from, const FileDesc& to) override EXCLUDES(mu_);
  // Closes LOG and releases the lock file; later operations fail with "closed".
  ::leveldb::Status Close() EXCLUDES(mu_);

  const std::string& MainPath() const { return path_; }
  // The extra directories Di/E, in configured order.
  const std::vector<std::string>& DataPaths() const { return data_paths_; }
  // Where table `num` is created.
  std::string TablePath(int64_t num) const;

  // Called by the file wrappers when they are destroyed.
  void FileClosed() EXCLUDES(mu_);

 private:
  class StorageLock;

  MultiDiskStorage(std::string path, bool read_only, std::vector<std::string> data_paths,
                   int lock_fd, int log_fd, int64_t log_size, Clock clock);

  // The router's part of the layer.
  ::leveldb::Status AppendDbFile(const std::string& f, const FileDesc& fd,
                                 ::leveldb::WritableFile** result) override EXCLUDES(mu_);
  bool DbFileExists(const FileDesc& fd) override EXCLUDES(mu_);
  ::leveldb::Status DbFileSize(const FileDesc& fd, uint64_t* size) override EXCLUDES(mu_);
  ::leveldb::Status ListDb(std::vector<std::string>* names) override EXCLUDES(mu_);
  ::leveldb::Status InstallCurrent(const std::string& src, const ClassifiedFile& from) override;
  ::leveldb::Status LockDb(::leveldb::FileLock** lock) override;
  ::leveldb::Status UnlockDb(DbLock* lock) override;
  ::leveldb::Status NewDbLogger(::leveldb::Logger** result) override;

  void LogLocked(std::string_view message) REQUIRES(mu_);
  void Logf(const char* fmt, ...) REQUIRES(mu_) __attribute__((format(printf, 2, 3)));
  ::leveldb::Status CheckOpen() const REQUIRES(mu_);
  ::leveldb::Status SetMetaLocked(const FileDesc& fd) REQUIRES(mu_);
  ::leveldb::Status GetMetaLocked(FileDesc* fd) REQUIRES(mu_);
  struct MetaTry {
    std::string name;
    FileDesc fd;
  };
  ::leveldb::Status TryCurrent(const std::string& name, MetaTry* out) REQUIRES(mu_);
  ::leveldb::Status TryCurrentList(const std::vector<std::string>& names, MetaTry* out)
      REQUIRES(mu_);
  // Opens a database file for reading: its computed place, the guessing search, and the
  // older table name in M.
  ::leveldb::Status OpenForRead(const FileDesc& fd,
                                const std::function<::leveldb::Status(const std::string&)>& at)
      REQUIRES(mu_);
  ::leveldb::Status GuessTable(const FileDesc& fd, const char* verb,
                               const std::function<::leveldb::Status(const std::string&)>& at)
      REQUIRES(mu_);
  ::leveldb::Status RemoveLocked(const FileDesc& fd) REQUIRES(mu_);

  const std::string path_;
  const std::vector<std::string> data_paths_;
  const bool read_only_;
  const Clock clock_;

  utils::Mutex mu_;
  int lock_fd_ GUARDED_BY(mu_);
  bool slock_held_ GUARDED_BY(mu_) = false;
  int log_fd_ GUARDED_BY(mu_);
  int64_t log_size_ GUARDED_BY(mu_);
  std::string buf_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;  // -1 once closed
  int day_ GUARDED_BY(mu_) = 0;
};

}  // namespace qchain::storage::mstorage
