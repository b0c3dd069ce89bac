/*
 * Keeps a LevelDB database in an S3 bucket: a database file is one object, read whole into memory
 * on open and uploaded whole when its writer closes. Readers, writers and a small LRU cache share
 * the content through MemFile, and mu_ guards that cache, the CURRENT drafts, the remembered
 * manifest and the held lock. Manifests and journals are also written to a local cache directory,
 * from which the next Lock uploads what an ended process left behind. Lock has to come before
 * Create, because it makes that directory. A new CURRENT starts as a draft in memory, which
 * InstallCurrent parses and SetMeta stores.
 */
#include "lib/storage/s3/s3_storage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "lib/storage/s3/errors.h"
#include "lib/utils/mutex.h"
#include "lib/utils/utils.h"

namespace qchain::storage::s3 {
namespace {

namespace fs = std::filesystem;
using ::leveldb::Slice;
using ::leveldb::Status;
using mstorage::FsGenName;
using mstorage::FsParseName;
using mstorage::kTypeJournal;
using mstorage::kTypeManifest;

// One line on standard error: local date and time, then the words.
void Trace(std::initializer_list<std::string_view> words) {
  static utils::Mutex mu;
  // The line is built before the mutex is taken and written with one fwrite, so lines from several
  // threads do not mix.
  std::string line = utils::LocalDateTime();
  for (std::string_view w : words) {
    line += ' ';
    line += w;
  }
  line += '\n';
  utils::MutexLock l(&mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// FsGenName aborts on an undefined kind, so the check lets operations trace a reference before
// they reject it: kind 3 gives "<invalid 3>".
std::string RefText(const FileDesc& fd) {
  return mstorage::FileDescOk(fd) ? FsGenName(fd) : "<invalid " + std::to_string(fd.kind) + ">";
}

// The text of the CURRENT object, which ParsePair reads back in GetMeta: manifest 5 is kind 1,
// number 5, so "1 5".
std::string MetaText(const FileDesc& fd) {
  return std::to_string(fd.kind) + " " + std::to_string(fd.num);
}

// Only a missing object becomes NotFound. Every other failure stays an IOError, because the store
// may take NotFound to mean that there is no such file.
Status ToStore(const qchain::Status& s) {
  if (s.ok()) return Status::OK();
  if (s.Is(kErrNoSuchKey)) return Status::NotFound(s.message());
  return Status::IOError(s.message());
}

Status PosixError(const std::string& context, int err) {
  if (err == ENOENT) return Status::NotFound(context, std::strerror(err));
  return Status::IOError(context, std::strerror(err));
}

// False when the path is missing, is not a regular file or fails while being read. After a read
// error `out` may hold a part of the file, so callers must not use it then.
bool ReadLocal(const std::string& path, std::string* out) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out->append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

Status WriteLocal(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PosixError(path, errno);
  ssize_t n = ::write(fd, data.data(), data.size());
  // Saved here because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return PosixError(path, err);
  if (static_cast<size_t>(n) != data.size()) return Status::IOError(path, mstorage::kErrShortWrite);
  return Status::OK();
}

// Two decimal numbers separated by a space.
bool ParsePair(const std::string& text, int64_t* a, int64_t* b) {
  // The outputs are set only when both numbers parse, and text after them is ignored: "1 5" gives
  // 1 and 5, while "1" or an empty text gives false.
  long long x = 0, y = 0;
  if (std::sscanf(text.c_str(), "%lld %lld", &x, &y) != 2) return false;
  *a = x;
  *b = y;
  return true;
}

struct SharedRandom {
  utils::Mutex mu;
  std::mt19937_64 gen GUARDED_BY(mu);
};

SharedRandom& Random() {
  static SharedRandom r;
  return r;
}

void SeedRandom() {
  SharedRandom& r = Random();
  utils::MutexLock l(&r.mu);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count() %
            1000000000;
  r.gen.seed(static_cast<uint64_t>(ns));
}

int64_t NextRandom() {
  SharedRandom& r = Random();
  utils::MutexLock l(&r.mu);
  // The shift clears the top bit, so the largest result is 2^63 - 1. The number is never negative
  // and fits the signed pair that ParsePair reads from LOCK.
  return static_cast<int64_t>(r.gen() >> 1);
}

// What a reader of an in-memory file holds; the store hears when the reader goes.
class MemReader {
 public:
  MemReader(S3Storage* s, FileDesc fd, std::shared_ptr<MemFile> f,
            std::shared_ptr<const std::string> bytes)
      : s_(s), fd_(fd), f_(std::move(f)), bytes_(std::move(bytes)) {}

 protected:
  // ReaderClosed takes mu_, so a reader must not be destroyed by code that holds it. The storage
  // has to outlive its readers.
  ~MemReader() { s_->ReaderClosed(fd_, f_); }

  S3Storage* const s_;
  const FileDesc fd_;
  const std::shared_ptr<MemFile> f_;
  const std::shared_ptr<const std::string> bytes_;
};

class MemSequential final : public ::leveldb::SequentialFile, private MemReader {
 public:
  using MemReader::MemReader;
  Status Read(size_t n, Slice* result, char* scratch) override {
    // pos_ never passes the size, so the subtraction cannot wrap. With 10 bytes and pos_ at 8, a
    // read of 5 returns 2; the next returns an empty slice, which LevelDB takes as the end of the
    // file.
    size_t k = std::min(n, bytes_->size() - pos_);
    std::memcpy(scratch, bytes_->data() + pos_, k);
    pos_ += k;
    *result = Slice(scratch, k);
    return Status::OK();
  }
  Status Skip(uint64_t n) override {
    // The result is capped at the size, which keeps the subtraction in Read valid.
    pos_ = static_cast<size_t>(std::min<uint64_t>(bytes_->size(), pos_ + n));
    return Status::OK();
  }

 private:
  size_t pos_ = 0;
};

class MemRandom final : public ::leveldb::RandomAccessFile, private MemReader {
 public:
  using MemReader::MemReader;
  Status Read(uint64_t offset, size_t n, Slice* result, char* scratch) const override {
    // An offset equal to the size is allowed and gives an empty slice; only one past it is an
    // error. In a file of 100 bytes, 20 bytes at offset 90 give 10.
    if (offset > bytes_->size()) return Status::IOError(FsGenName(fd_), "read beyond the end");
    size_t k = std::min<uint64_t>(n, bytes_->size() - offset);
    *result = Slice(bytes_->data() + offset, k);  // the bytes live as long as the reader
    return Status::OK();
  }
};

// Collects a new file in memory and, for manifests and journals, in a cache file as well;
// cache_fd_ is -1 for the other kinds. Nothing reaches the bucket before Close.
class MemWriter final : public ::leveldb::WritableFile {
 public:
  MemWriter(S3Storage* s, FileDesc fd, std::shared_ptr<MemFile> f, int cache_fd,
            std::string cache_path)
      : s_(s), fd_(fd), f_(std::move(f)), cache_fd_(cache_fd), cache_path_(std::move(cache_path)) {}
  // The store deletes some writers without closing them; their content is uploaded then.
  ~MemWriter() override {
    if (!closed_) (void)Close();
  }
  Status Append(const Slice& data) override {
    f_->data->append(data.data(), data.size());
    if (cache_fd_ >= 0) {
      const char* p = data.data();
      size_t left = data.size();
      // write may take only a part of the data or be interrupted by a signal, so the loop goes on
      // until nothing is left.
      while (left > 0) {
        ssize_t n = ::write(cache_fd_, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          return PosixError(cache_path_, errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    return Status::OK();
  }
  // Append has already passed the bytes to memory and to the cache file, so no buffer is left to
  // flush.
  Status Flush() override { return Status::OK(); }
  Status Sync() override {
    Trace({"writer Sync", FsGenName(fd_), "len", std::to_string(f_->data->size())});
    if (fd_.kind == kTypeManifest && cache_fd_ >= 0 && ::fsync(cache_fd_) != 0) {
      return PosixError(cache_path_, errno);
    }
    return Status::OK();
  }
  Status Close() override {
    // closed_ is set only after a successful upload. After a failure a second Close, or the
    // destructor, therefore tries the upload again; after a success it gets the "closed" error.
    if (closed_) return Status::IOError(mstorage::kErrClosed);
    Trace({"writer Close", FsGenName(fd_), "len", std::to_string(f_->data->size())});
    if (cache_fd_ >= 0) {
      int rc = ::close(cache_fd_);
      // Cleared before the result is checked, so a repeated Close does not close a descriptor
      // number that may by then belong to another file.
      cache_fd_ = -1;
      if (rc != 0) return PosixError(cache_path_, errno);
    }
    Status s = s_->Upload(FsGenName(fd_), *f_->data);
    if (!s.ok()) return s;  // the cache file stays for the next Lock
    closed_ = true;
    f_->writing = false;
    f_->open = false;
    // The local copy may go only now that the bucket holds the content. Removing it earlier would
    // leave nothing to recover if the upload failed.
    if (!cache_path_.empty()) ::unlink(cache_path_.c_str());
    return s;
  }

 private:
  S3Storage* const s_;
  const FileDesc fd_;
  const std::shared_ptr<MemFile> f_;
  int cache_fd_;
  const std::string cache_path_;
  bool closed_ = false;
};

// The store's CURRENT draft, kept in memory until it is renamed onto CURRENT.
class DraftWriter final : public ::leveldb::WritableFile {
 public:
  // The string is shared with drafts_, so InstallCurrent can read the text after the writer is
  // gone, and the writer stays valid after RemoveDraft.
  explicit DraftWriter(std::shared_ptr<std::string> d) : d_(std::move(d)) {}
  Status Append(const Slice& data) override {
    d_->append(data.data(), data.size());
    return Status::OK();
  }
  Status Flush() override { return Status::OK(); }
  Status Sync() override { return Status::OK(); }
  Status Close() override { return Status::OK(); }

 private:
  std::shared_ptr<std::string> d_;
};

// Drops LevelDB's info log lines, so no LOG object is made.
class NullLogger final : public ::leveldb::Logger {
 public:
  void Logv(const char*, std::va_list) override {}
};

}  // namespace

// The type by which UnlockDb knows this layer's lock. The storage owns the object through held_;
// LevelDB only gets a pointer to it.
class S3Storage::StorageLock final : public DbLock {
 public:
  explicit StorageLock(S3Storage* s) : s_(s) {}
  S3Storage* storage() const { return s_; }

 private:
  S3Storage* const s_;
};

Result<std::unique_ptr<S3Storage>> S3Storage::NewS3Storage(const OpenOption& options,
                                                           std::string db_path) {
  SeedRandom();
  // The values are positional and must follow the field order of ClientOptions. The two timeouts
  // are not given and keep their defaults of 10 and 60 seconds.
  ClientOptions co{options.bucket, options.path,   options.ak,
                   options.sk,     options.region, options.endpoint};
  QC_ASSIGN_OR_RETURN(std::unique_ptr<S3Client> client, S3Client::Connect(co));
  if (options.local_cache_dir.empty()) return kErrNoCacheDir;
  return std::unique_ptr<S3Storage>(new S3Storage(std::move(client), options, std::move(db_path)));
}

// With local_folder false the router sends *.dbtmp files to the draft methods here and refuses
// paths of the folder that this layer does not serve. cache_dir_ reads the members client_ and
// options_, since the parameters are already moved from, so both must be declared before it.
S3Storage::S3Storage(std::unique_ptr<S3Client> client, OpenOption options, std::string db_path)
    : DbFileRouter(db_path, Options{.local_folder = false}),
      client_(std::move(client)),
      options_(std::move(options)),
      cache_dir_(utils::JoinPath({options_.local_cache_dir, client_->Path()})) {}

S3Storage::~S3Storage() {
  Trace({"storage Close"});
  utils::MutexLock l(&mu_);
  delete held_;  // a lock left by a failed open
  held_ = nullptr;
}

// ---- RAM cache ----

void S3Storage::CachePut(const std::string& name, std::shared_ptr<MemFile> f) {
  // Any older entry goes first; otherwise its list node would stay behind with no index entry
  // pointing to it. Like the other cache helpers, this runs with mu_ held.
  CacheDrop(name);
  lru_.emplace_front(name, std::move(f));
  index_[name] = lru_.begin();
  while (lru_.size() > kRamCacheFiles) {
    // The index entry is erased first because its key is read from the node that pop_back
    // destroys.
    index_.erase(lru_.back().first);
    lru_.pop_back();  // eviction only forgets the entry
  }
}

std::shared_ptr<MemFile> S3Storage::CacheGet(const std::string& name) {
  auto it = index_.find(name);
  if (it == index_.end()) return nullptr;
  // splice moves the node to the front without invalidating iterators, so the index entry stays
  // correct and the file counts as the most recently used.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

// Removes the name from the list and the index together, which keeps them in step. A reader or
// writer that still holds the MemFile keeps it alive.
void S3Storage::CacheDrop(const std::string& name) {
  auto it = index_.find(name);
  if (it == index_.end()) return;
  lru_.erase(it->second);
  index_.erase(it);
}

// ---- lock ----

Status S3Storage::Lock() {
  Trace({"Lock"});
  utils::MutexLock l(&mu_);
  if (held_ != nullptr) return Status::IOError(mstorage::kErrLocked);

  std::error_code ec;
  if (fs::is_directory(cache_dir_, ec) && !fs::is_empty(cache_dir_, ec)) {
    Result<std::string> cur = client_->GetBytes("CURRENT");
    // Only a missing or empty CURRENT makes the cache stale; a failing service must not
    // cost the leftovers of a crashed writer.
    if (!cur.ok() && !cur.status().Is(kErrNoSuchKey)) return ToStore(cur.status());
    // With no CURRENT the bucket names no manifest, so the cached files belong to no database
    // there and must not be uploaded into a new one.
    if (!cur.ok() || cur->empty()) {
      Trace({"remove dirty cache files"});
      fs::remove_all(cache_dir_, ec);
    }
  }
  fs::create_directories(cache_dir_, ec);
  if (ec || !fs::is_directory(cache_dir_)) {
    Trace({"LOCK fail", ec ? ec.message() : "not a directory"});
    return Status::IOError(mstorage::kErrLocked);
  }
  const std::string local_lock = cache_dir_ + "/LOCK";
  std::string remote, local;
  Result<std::string> r = client_->GetBytes("LOCK");
  if (r.ok()) {
    remote = std::move(r).value();
  } else if (!r.status().Is(kErrNoSuchKey)) {
    return ToStore(r.status());  // an unknown holder is not taken as no holder
  }
  if (!ReadLocal(local_lock, &local)) local.clear();
  // The lock counts as this host's own when the bucket's text equals the local copy. With "77
  // 1200" in the bucket and no local file, the lock is refused; an empty or missing object means
  // that nobody holds it there.
  if (remote != local && !remote.empty()) {
    Trace({"miss match", remote, local});
    return Status::IOError(mstorage::kErrLocked);
  }
  if (!local.empty()) {
    int64_t rnd, pid;
    // Signal 0 only tests whether the process exists, and EPERM means it does but belongs to
    // another user. For "77 1200" the lock is refused while process 1200 runs and taken over once
    // it has ended. The test pid > 0 matters because kill treats zero and negative values as
    // process groups.
    if (ParsePair(local, &rnd, &pid) && pid != ::getpid() && pid > 0 &&
        (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
      Trace({"locked by another process", "pid", std::to_string(pid)});
      return Status::IOError(mstorage::kErrLocked);
    }
  }
  // The random number tells this holder from one on another host that happens to have the same
  // process id.
  const std::string text = std::to_string(NextRandom()) + " " + std::to_string(::getpid());
  qchain::Status put = client_->PutBytes("LOCK", text);
  if (!put.ok()) {
    Trace({"LOCK fail", put.message()});
    return Status::IOError(mstorage::kErrLocked);
  }
  // The local copy must be the same text as the object, since the next Lock compares the two.
  Status w = WriteLocal(local_lock, text, 0644);
  if (!w.ok()) {
    Trace({"LOCK fail", w.ToString()});
    return Status::IOError(mstorage::kErrLocked);
  }
  held_ = new StorageLock(this);
  // held_ is already set here, so when an upload fails, the lock object stays until Unlock or the
  // destructor frees it.
  return UploadLeftovers();
}

Status S3Storage::UploadLeftovers() {
  std::error_code ec;
  std::vector<fs::path> entries;
  // The paths are collected first because the loop below removes files from the same directory.
  for (const auto& e : fs::directory_iterator(cache_dir_, ec)) entries.push_back(e.path());
  if (ec) return Status::IOError(cache_dir_, ec.message());
  for (const fs::path& p : entries) {
    const std::string name = p.filename().string();
    if (name == "LOCK") continue;
    std::string data;
    if (!ReadLocal(p.string(), &data)) return Status::IOError(p.string(), "cannot read");
    Trace({"Upload", p.string()});
    std::optional<FileDesc> fd = FsParseName(name);
    if (!fd) continue;
    // The object name is built again from the reference, so a file found as "000012.sst" is stored
    // as "000012.ldb", the name that Open asks for.
    qchain::Status s = client_->PutBytes(FsGenName(*fd), data);
    if (!s.ok()) return ToStore(s);
    // Removed only after its upload succeeded; a file whose upload failed stays for the next Lock.
    fs::remove(p, ec);
  }
  return Status::OK();
}

// The LOCK object is removed while held_ is still set. In the other order a new Lock on this
// storage could write its text in between and have it deleted here. The lock pointer given to
// LevelDB is invalid afterwards.
void S3Storage::Unlock() {
  Trace({"Unlock"});
  (void)client_->Remove("LOCK");
  utils::MutexLock l(&mu_);
  delete held_;
  held_ = nullptr;
}

// ---- CURRENT ----

Status S3Storage::SetMeta(const FileDesc& fd) {
  Trace({"SetMeta", RefText(fd)});
  if (!mstorage::FileDescOk(fd)) return Status::InvalidArgument(mstorage::kErrInvalidFile);
  utils::MutexLock l(&mu_);
  meta_ = fd;
  return ToStore(client_->PutBytes("CURRENT", MetaText(fd)));
}

Status S3Storage::GetMeta(FileDesc* fd) {
  Trace({"GetMeta"});
  utils::MutexLock l(&mu_);
  // A default reference means "not read yet". Its kind 0 is not a valid kind, so no real manifest
  // can equal it, and once one is known no further request is made.
  if (meta_ == FileDesc{}) {
    Result<std::string> r = client_->GetBytes("CURRENT");
    if (!r.ok()) {
      // A failing service is not a missing database: the store would create a new one.
      if (!r.status().Is(kErrNoSuchKey)) return ToStore(r.status());
      return Status::NotFound(mstorage::kErrNotExist);
    }
    int64_t kind, num;
    if (!ParsePair(*r, &kind, &num)) {
      return Status::Corruption(mstorage::kErrCorruptCurrent, *r);
    }
    FileDesc got{static_cast<int>(kind), num};
    // "1 5" is accepted as manifest 5. "4 5" is a valid reference too, but to a table, which
    // CURRENT cannot name.
    if (!mstorage::FileDescOk(got) || got.kind != kTypeManifest) {
      return Status::Corruption(mstorage::kErrCorruptCurrent, *r);
    }
    Trace({"GetMeta Remote", RefText(got)});
    meta_ = got;
  }
  if (meta_ == FileDesc{}) return Status::NotFound(mstorage::kErrNotExist);
  Trace({"GetMeta", RefText(meta_)});
  *fd = meta_;
  return Status::OK();
}

// ---- files ----

Status S3Storage::List(int kinds, std::vector<FileDesc>* out) {
  Trace({"List", std::to_string(kinds)});
  utils::MutexLock l(&mu_);
  Result<std::vector<std::string>> keys = client_->ListKeys();
  if (!keys.ok()) return ToStore(keys.status());
  out->clear();
  for (const std::string& k : *keys) {
    size_t slash = k.rfind('/');
    // Keys carry the path prefix, so "db/000007.log" is cut to "000007.log". CURRENT and LOCK do
    // not parse as database files and drop out.
    std::optional<FileDesc> fd = FsParseName(slash == std::string::npos ? k : k.substr(slash + 1));
    // Kinds are single bits: a request for 3 (manifests and journals) keeps a journal, as 2 & 3 is
    // 2, and drops a table, as 4 & 3 is 0.
    if (fd && (fd->kind & kinds) != 0) out->push_back(*fd);
  }
  return Status::OK();
}

// Looks in the RAM cache, then the bucket, then the local cache directory. `file` identifies the
// entry for ReaderClosed and `bytes` is the content to read. Each success must be matched by one
// ReaderClosed call, from a reader's destructor or directly.
Status S3Storage::Open(const FileDesc& fd, std::shared_ptr<MemFile>* file,
                       std::shared_ptr<const std::string>* bytes) {
  Trace({"Open", RefText(fd)});
  if (!mstorage::FileDescOk(fd)) return Status::InvalidArgument(mstorage::kErrInvalidFile);
  const std::string name = FsGenName(fd);
  utils::MutexLock l(&mu_);
  if (std::shared_ptr<MemFile> f = CacheGet(name)) {
    f->open = true;
    *file = f;
    // A file still being written is read as it stands now.
    *bytes = f->writing ? std::make_shared<const std::string>(*f->data) : f->data;
    return Status::OK();
  }
  auto f = std::make_shared<MemFile>();
  // Marks the content as complete, so later opens share these bytes instead of copying them.
  f->writing = false;
  Result<std::string> r = client_->GetBytes(name);
  if (r.ok()) {
    *f->data = std::move(r).value();
  } else if (!ReadLocal(cache_dir_ + "/" + name, f->data.get())) {
    // Neither place had the file, and the bucket's answer decides the error: a missing key is
    // NotFound, a failing service is an IOError.
    if (r.status().Is(kErrNoSuchKey)) return Status::NotFound(name, mstorage::kErrNotExist);
    return ToStore(r.status());
  }
  CachePut(name, f);
  *file = f;
  *bytes = f->data;
  return Status::OK();
}

void S3Storage::ReaderClosed(const FileDesc& fd, const std::shared_ptr<MemFile>& file) {
  const std::string name = FsGenName(fd);
  Trace({"reader Close", name});
  utils::MutexLock l(&mu_);
  file->open = false;
  auto it = index_.find(name);
  // Compares the MemFile and not only the name: when the file was created again meanwhile, the
  // entry belongs to the new content and must stay.
  if (it != index_.end() && it->second->second == file) CacheDrop(name);
}

Status S3Storage::Create(const FileDesc& fd, ::leveldb::WritableFile** w) {
  Trace({"Create", RefText(fd)});
  if (!mstorage::FileDescOk(fd)) return Status::InvalidArgument(mstorage::kErrInvalidFile);
  const std::string name = FsGenName(fd);
  auto f = std::make_shared<MemFile>();
  int cache_fd = -1;
  std::string cache_path;
  // Only these two kinds get a local copy; journal 7 becomes 000007.log in cache_dir_. For tables
  // and temporaries the path stays empty and the descriptor -1, which the writer takes as "memory
  // only".
  if (fd.kind == kTypeManifest || fd.kind == kTypeJournal) {
    cache_path = cache_dir_ + "/" + name;
    cache_fd = ::open(cache_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (cache_fd < 0) return PosixError(cache_path, errno);
  }
  {
    utils::MutexLock l(&mu_);
    // Cached before the first byte is written, so the file can be opened while it is still being
    // written. Readers of an older file of this name keep their own bytes.
    CachePut(name, f);
  }
  *w = new MemWriter(this, fd, std::move(f), cache_fd, std::move(cache_path));
  return Status::OK();
}

Status S3Storage::Upload(const std::string& name, std::string_view bytes) {
  return ToStore(client_->PutBytes(name, bytes));
}

Status S3Storage::Remove(const FileDesc& fd) {
  Trace({"Remove", RefText(fd)});
  if (!mstorage::FileDescOk(fd)) return Status::InvalidArgument(mstorage::kErrInvalidFile);
  const std::string name = FsGenName(fd);
  utils::MutexLock l(&mu_);
  // The file has to go from all three places. A local copy left behind would be uploaded by the
  // next Lock and bring the file back.
  CacheDrop(name);
  ::unlink((cache_dir_ + "/" + name).c_str());
  return ToStore(client_->Remove(name));
}

Status S3Storage::Rename(const FileDesc& from, const FileDesc& to) {
  Trace({"Rename", RefText(from), RefText(to)});
  if (!mstorage::FileDescOk(from) || !mstorage::FileDescOk(to)) {
    return Status::InvalidArgument(mstorage::kErrInvalidFile);
  }
  return Status::OK();  // the store never renames database files on this layer
}

// ---- the router's part ----

Status S3Storage::OpenSequential(const FileDesc& fd, ::leveldb::SequentialFile** r) {
  std::shared_ptr<MemFile> file;
  std::shared_ptr<const std::string> bytes;
  // On success the reader takes both pointers, and its destructor makes the ReaderClosed call that
  // matches this Open.
  Status s = Open(fd, &file, &bytes);
  if (!s.ok()) return s;
  *r = new MemSequential(this, fd, std::move(file), std::move(bytes));
  return s;
}

Status S3Storage::OpenRandom(const FileDesc& fd, ::leveldb::RandomAccessFile** r) {
  std::shared_ptr<MemFile> file;
  std::shared_ptr<const std::string> bytes;
  Status s = Open(fd, &file, &bytes);
  if (!s.ok()) return s;
  *r = new MemRandom(this, fd, std::move(file), std::move(bytes));
  return s;
}

// An object is written whole, so nothing can be added to one. leveldb::Env allows an
// implementation to refuse appending in this way.
Status S3Storage::AppendDbFile(const std::string& f, const FileDesc&, ::leveldb::WritableFile**) {
  return Status::NotSupported(f, "append");
}

bool S3Storage::DbFileExists(const FileDesc& fd) {
  std::shared_ptr<MemFile> file;
  std::shared_ptr<const std::string> bytes;
  if (!Open(fd, &file, &bytes).ok()) return false;
  // No reader object exists here to do it, so the entry is released by hand.
  ReaderClosed(fd, file);
  return true;
}

Status S3Storage::DbFileSize(const FileDesc& fd, uint64_t* size) {
  std::shared_ptr<MemFile> file;
  std::shared_ptr<const std::string> bytes;
  Status s = Open(fd, &file, &bytes);
  if (!s.ok()) return s;
  *size = bytes->size();
  // `bytes` still holds the content, but the size is already taken, so the entry can be released.
  ReaderClosed(fd, file);
  return s;
}

Status S3Storage::ListDb(std::vector<std::string>* r) {
  std::vector<FileDesc> fds;
  Status s = List(mstorage::kTypeAll, &fds);
  if (!s.ok()) return s;
  r->clear();
  // Names are built from the references, so a table stored as .sst is listed as .ldb.
  for (const FileDesc& fd : fds) r->push_back(FsGenName(fd));
  return s;
}

Status S3Storage::InstallCurrent(const std::string& src, const mstorage::ClassifiedFile& from) {
  if (from.role != mstorage::FileRole::kTemp) {
    return Status::NotSupported(src, "rename on object storage");
  }
  std::shared_ptr<std::string> draft;
  {
    // The lock ends with this block because SetMeta takes mu_ itself.
    utils::MutexLock l(&mu_);
    auto it = drafts_.find(from.name);
    if (it == drafts_.end()) return Status::NotFound(src, mstorage::kErrNotExist);
    draft = it->second;
    // A rename uses up its source, so the draft is gone whether or not its text turns out to be
    // valid.
    drafts_.erase(it);
  }
  // The draft "MANIFEST-000005\n" parses to kind 1, number 5, and SetMeta stores it as "1 5".
  std::optional<FileDesc> fd = mstorage::ParseCurrentContent(*draft);
  if (!fd || fd->kind != kTypeManifest) return Status::Corruption(mstorage::kErrCorruptCurrent);
  return SetMeta(*fd);
}

Status S3Storage::LockDb(::leveldb::FileLock** lock) {
  Status s = Lock();
  if (!s.ok()) return s;
  // Lock has released mu_ on return, so it is taken again to read held_.
  utils::MutexLock l(&mu_);
  *lock = held_;
  return s;
}

Status S3Storage::UnlockDb(DbLock* lock) {
  // The router passes on any DbLock; one that is not a StorageLock goes to the wrapped Env and
  // leaves this storage's lock alone.
  if (dynamic_cast<StorageLock*>(lock) == nullptr) return target()->UnlockFile(lock);
  Unlock();
  return Status::OK();
}

Status S3Storage::NewDbLogger(::leveldb::Logger** r) {
  *r = new NullLogger();
  return Status::OK();
}

Status S3Storage::NewDraft(const std::string& name, ::leveldb::WritableFile** r) {
  auto d = std::make_shared<std::string>();
  utils::MutexLock l(&mu_);
  // A draft of the same name is replaced by an empty one, while an earlier writer keeps its own
  // string.
  drafts_[name] = d;
  *r = new DraftWriter(std::move(d));
  return Status::OK();
}

bool S3Storage::DraftExists(const std::string& name) {
  utils::MutexLock l(&mu_);
  return drafts_.count(name) > 0;
}

void S3Storage::RemoveDraft(const std::string& name) {
  utils::MutexLock l(&mu_);
  // Erasing an unknown name does nothing.
  drafts_.erase(name);
}

}  // namespace qchain::storage::s3
