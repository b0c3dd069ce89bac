/*
 * Sends each LevelDB Env call to one of the layer's virtual operations or to the default Env,
 * depending on the role Classify gives the path. Where a method consults Refused, it first tests
 * the roles the layer serves: Refused is true for each role but kOther when the folder is not
 * local, so a served role tested later would be turned away. The router's own state is the cleaned
 * folder path and the options, both const.
 */
#include "lib/storage/mstorage/router.h"

#include "lib/utils/utils.h"

namespace qchain::storage::mstorage {

using ::leveldb::Status;

std::optional<FileDesc> ParseCurrentContent(std::string_view content) {
  // The emptiness test must come first, as back() on an empty view is undefined. For
  // "MANIFEST-000005\n", 16 bytes, the first 15 go to FsParseName.
  if (content.empty() || content.back() != '\n') return std::nullopt;
  return FsParseName(content.substr(0, content.size() - 1));
}

DbFileRouter::DbFileRouter(std::string_view db_dir, Options options)
    : EnvWrapper(::leveldb::Env::Default()), db_dir_(utils::CleanPath(db_dir)), options_(options) {}

ClassifiedFile DbFileRouter::Classify(const std::string& fname) const {
  ClassifiedFile c = ClassifyFile(fname, db_dir_);
  // Turning kTemp into kOther here sends local drafts down the platform path in each method,
  // including its read-only check where it has one. So "000005.dbtmp" reaches NewDraft only when
  // the folder is not local.
  if (options_.local_folder && c.role == FileRole::kTemp) c.role = FileRole::kOther;
  return c;
}

Status DbFileRouter::NewSequentialFile(const std::string& f, ::leveldb::SequentialFile** r) {
  ClassifiedFile c = Classify(f);
  // CURRENT is made up from GetMeta on each read, so no such file needs to exist. LevelDB rejects
  // a CURRENT without a final newline, hence the one added.
  if (c.role == FileRole::kCurrent) {
    FileDesc fd;
    Status s = GetMeta(&fd);
    if (!s.ok()) return s;
    *r = NewStringSequentialFile(FsGenName(fd) + "\n");
    return s;
  }
  if (c.role == FileRole::kDbFile) return OpenSequential(c.fd, r);
  if (Refused(c)) return Status::NotFound(f, kErrNotExist);
  return target()->NewSequentialFile(f, r);
}

Status DbFileRouter::NewRandomAccessFile(const std::string& f, ::leveldb::RandomAccessFile** r) {
  ClassifiedFile c = Classify(f);
  if (c.role == FileRole::kDbFile) return OpenRandom(c.fd, r);
  if (Refused(c)) return Status::NotFound(f, kErrNotExist);
  return target()->NewRandomAccessFile(f, r);
}

Status DbFileRouter::NewWritableFile(const std::string& f, ::leveldb::WritableFile** r) {
  ClassifiedFile c = Classify(f);
  if (c.role == FileRole::kDbFile) return Create(c.fd, r);
  if (c.role == FileRole::kTemp) return NewDraft(c.name, r);
  if (Refused(c)) return Status::NotSupported(f, "not writable on object storage");
  if (options_.read_only) return Status::IOError(kErrReadOnly);
  return target()->NewWritableFile(f, r);
}

Status DbFileRouter::NewAppendableFile(const std::string& f, ::leveldb::WritableFile** r) {
  ClassifiedFile c = Classify(f);
  if (c.role == FileRole::kDbFile) return AppendDbFile(f, c.fd, r);
  if (Refused(c)) return Status::NotSupported(f, "append");
  return target()->NewAppendableFile(f, r);
}

bool DbFileRouter::FileExists(const std::string& f) {
  ClassifiedFile c = Classify(f);
  switch (c.role) {
    case FileRole::kCurrent: {
      FileDesc fd;
      Status s = GetMeta(&fd);
      // LevelDB takes a missing CURRENT for a missing database and may then create a new one, so
      // only a definite NotFound may answer false.
      return s.ok() || !s.IsNotFound();  // a failure is reported when CURRENT is read
    }
    case FileRole::kDbFile:
      return DbFileExists(c.fd);
    case FileRole::kTemp:
      return DraftExists(c.name);
    default:
      if (Refused(c)) return false;
      return target()->FileExists(f);
  }
}

Status DbFileRouter::GetChildren(const std::string& dir, std::vector<std::string>* r) {
  // Both sides are cleaned, so a trailing slash on `dir` still matches the database folder.
  if (utils::CleanPath(dir) != db_dir_) return target()->GetChildren(dir, r);
  return ListDb(r);
}

Status DbFileRouter::RemoveFile(const std::string& f) {
  ClassifiedFile c = Classify(f);
  if (c.role == FileRole::kDbFile) return Remove(c.fd);
  if (c.role == FileRole::kTemp) {
    RemoveDraft(c.name);
    return Status::OK();
  }
  // Files the layer does not keep, such as LOG or LOCK, count as already removed, so a cleanup
  // over them does not fail.
  if (Refused(c)) return Status::OK();
  if (options_.read_only) return Status::IOError(kErrReadOnly);
  return target()->RemoveFile(f);
}

Status DbFileRouter::CreateDir(const std::string& d) {
  if (!options_.local_folder && utils::CleanPath(d) == db_dir_) return Status::OK();
  return target()->CreateDir(d);
}

Status DbFileRouter::RemoveDir(const std::string& d) {
  if (!options_.local_folder && utils::CleanPath(d) == db_dir_) return Status::OK();
  return target()->RemoveDir(d);
}

Status DbFileRouter::GetFileSize(const std::string& f, uint64_t* size) {
  ClassifiedFile c = Classify(f);
  if (c.role == FileRole::kDbFile) return DbFileSize(c.fd, size);
  if (Refused(c)) return Status::NotFound(f, kErrNotExist);
  return target()->GetFileSize(f, size);
}

Status DbFileRouter::RenameFile(const std::string& src, const std::string& dst) {
  ClassifiedFile from = Classify(src), to = Classify(dst);
  // This comes before the Refused test, which would reject any rename onto CURRENT in a folder
  // that is not local. `from` may be a draft or, for a local folder, a plain platform file.
  if (to.role == FileRole::kCurrent) return InstallCurrent(src, from);
  // The layer keeps LOG itself.
  if (from.role == FileRole::kLog && to.role == FileRole::kLogOld) return Status::OK();
  if (from.role == FileRole::kDbFile && to.role == FileRole::kDbFile) {
    return Rename(from.fd, to.fd);
  }
  if (Refused(from) || Refused(to)) return Status::NotSupported(src, "rename on object storage");
  if (options_.read_only) return Status::IOError(kErrReadOnly);
  return target()->RenameFile(src, dst);
}

Status DbFileRouter::LockFile(const std::string& f, ::leveldb::FileLock** lock) {
  if (Classify(f).role != FileRole::kLock) return target()->LockFile(f, lock);
  return LockDb(lock);
}

Status DbFileRouter::UnlockFile(::leveldb::FileLock* lock) {
  // A FileLock carries no path to classify, so its dynamic type tells whether LockDb made it.
  auto* l = dynamic_cast<DbLock*>(lock);
  if (l == nullptr) return target()->UnlockFile(lock);
  return UnlockDb(l);
}

Status DbFileRouter::NewLogger(const std::string& f, ::leveldb::Logger** r) {
  if (Classify(f).role != FileRole::kLog) return target()->NewLogger(f, r);
  return NewDbLogger(r);
}

// These three defaults suit a layer without drafts: creating one fails, none exists, and removing
// one does nothing, though RemoveFile still returns OK.
Status DbFileRouter::NewDraft(const std::string& name, ::leveldb::WritableFile**) {
  return Status::NotSupported(name, "drafts");
}

bool DbFileRouter::DraftExists(const std::string&) { return false; }

void DbFileRouter::RemoveDraft(const std::string&) {}

}  // namespace qchain::storage::mstorage
