// The LevelDB environment both file-storage layers are: it tells a database's own files from
// every other path and hands each to the layer's operation for it, the rest to the default Env.
//
// A path is the database's when it names an entry directly in the database folder (see
// ClassifyFile). Per role:
//   CURRENT    read: GetMeta, served as its one-line content; exists: GetMeta finds one;
//              a rename onto it: InstallCurrent
//   LOCK       LockFile/UnlockFile: LockDb/UnlockDb
//   LOG        NewLogger: NewDbLogger; its rename to LOG.old is absorbed
//   *.dbtmp    with drafts: the layer's drafts (NewDraft, DraftExists, RemoveDraft)
//   db files   OpenSequential, OpenRandom, Create, AppendDbFile, DbFileExists, DbFileSize,
//              Remove, Rename (between two database files)
//   the folder GetChildren: ListDb
// What a role leaves unserved goes to the default Env when the layer keeps the folder on the
// platform, and is refused (missing, or not supported) when it does not.
#pragma once

#include <leveldb/env.h>
#include <leveldb/status.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/storage/mstorage/file_desc.h"

namespace qchain::storage::mstorage {

// The one-line content of a CURRENT file ("MANIFEST-000005\n") back to its reference.
std::optional<FileDesc> ParseCurrentContent(std::string_view content);

class DbFileRouter : public ::leveldb::EnvWrapper {
 public:
  struct Options {
    // The folder lives on the platform: *.dbtmp files are platform files, and paths of the
    // folder the layer does not serve go to the default Env. Otherwise the layer keeps the
    // drafts, refuses what it does not serve and the folder is never created or removed.
    bool local_folder = true;
    // Writes, removals and renames the default Env would make are refused.
    bool read_only = false;
  };

  // The layer's operations on database files.
  virtual ::leveldb::Status GetMeta(FileDesc* fd) = 0;
  virtual ::leveldb::Status SetMeta(const FileDesc& fd) = 0;
  virtual ::leveldb::Status OpenSequential(const FileDesc& fd,
                                           ::leveldb::SequentialFile** result) = 0;
  virtual ::leveldb::Status OpenRandom(const FileDesc& fd,
                                       ::leveldb::RandomAccessFile** result) = 0;
  virtual ::leveldb::Status Create(const FileDesc& fd, ::leveldb::WritableFile** result) = 0;
  virtual ::leveldb::Status Remove(const FileDesc& fd) = 0;
  virtual ::leveldb::Status Rename(const FileDesc& from, const FileDesc& to) = 0;

  // leveldb::Env: the routing.
  ::leveldb::Status NewSequentialFile(const std::string& f, ::leveldb::SequentialFile** r) final;
  ::leveldb::Status NewRandomAccessFile(const std::string& f,
                                        ::leveldb::RandomAccessFile** r) final;
  ::leveldb::Status NewWritableFile(const std::string& f, ::leveldb::WritableFile** r) final;
  ::leveldb::Status NewAppendableFile(const std::string& f, ::leveldb::WritableFile** r) final;
  bool FileExists(const std::string& f) final;
  ::leveldb::Status GetChildren(const std::string& dir, std::vector<std::string>* r) final;
  ::leveldb::Status RemoveFile(const std::string& f) final;
  ::leveldb::Status DeleteFile(const std::string& f) final { return RemoveFile(f); }
  ::leveldb::Status CreateDir(const std::string& d) final;
  ::leveldb::Status RemoveDir(const std::string& d) final;
  ::leveldb::Status DeleteDir(const std::string& d) final { return RemoveDir(d); }
  ::leveldb::Status GetFileSize(const std::string& f, uint64_t* size) final;
  ::leveldb::Status RenameFile(const std::string& src, const std::string& dst) final;
  ::leveldb::Status LockFile(const std::string& f, ::leveldb::FileLock** lock) final;
  ::leveldb::Status UnlockFile(::leveldb::FileLock* lock) final;
  ::leveldb::Status NewLogger(const std::string& f, ::leveldb::Logger** r) final;

 protected:
  // The lock LockDb hands out; UnlockFile gives every lock of this type to UnlockDb.
  class DbLock : public ::leveldb::FileLock {};

  // `db_dir` is the database folder as the store is opened with it.
  DbFileRouter(std::string_view db_dir, Options options);

  // What `fname` names, with *.dbtmp files as platform files for a local folder.
  ClassifiedFile Classify(const std::string& fname) const;
  const std::string& DbDir() const { return db_dir_; }

  // The rest of the layer's part (see the table above). `f` is the path the store used.
  virtual ::leveldb::Status AppendDbFile(const std::string& f, const FileDesc& fd,
                                         ::leveldb::WritableFile** result) = 0;
  virtual bool DbFileExists(const FileDesc& fd) = 0;
  virtual ::leveldb::Status DbFileSize(const FileDesc& fd, uint64_t* size) = 0;
  virtual ::leveldb::Status ListDb(std::vector<std::string>* names) = 0;
  // The store renames `src` (its new CURRENT content) onto CURRENT.
  virtual ::leveldb::Status InstallCurrent(const std::string& src, const ClassifiedFile& from) = 0;
  virtual ::leveldb::Status LockDb(::leveldb::FileLock** lock) = 0;
  virtual ::leveldb::Status UnlockDb(DbLock* lock) = 0;
  virtual ::leveldb::Status NewDbLogger(::leveldb::Logger** result) = 0;
  // Drafts, for a folder that is not local; `name` is the last element.
  virtual ::leveldb::Status NewDraft(const std::string& name, ::leveldb::WritableFile** result);
  virtual bool DraftExists(const std::string& name);
  virtual void RemoveDraft(const std::string& name);

 private:
  // A path of the folder the layer does not serve, for a folder that is not local.
  bool Refused(const ClassifiedFile& c) const {
    return !options_.local_folder && c.role != FileRole::kOther;
  }

  const std::string db_dir_;  // cleaned
  const Options options_;
};

}  // namespace qchain::storage::mstorage
