/*
 * Keeps a LevelDB-format database in one main directory while its tables can be spread by number
 * over extra directories. OpenFile takes the locks, opens LOG and prepares the extra folders
 * before it constructs the storage. Calls by reference and the router's calls then share the same
 * helpers: TablePath computes a table's place and OpenForRead also searches the others. mu_ guards
 * the open state, the lock flag and the log. open_ counts live file wrappers and is negative once
 * closed, and wrappers and loggers call back into the storage, so it must outlive them.
 */
#include "lib/storage/mstorage/mstorage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/utils/mutex.h"
#include "lib/utils/utils.h"

namespace qchain::storage::mstorage {
namespace {

using ::leveldb::Slice;
using ::leveldb::Status;

constexpr int64_t kLogRotateBytes = 1048576;

// ENOENT must stay apart from other failures: the search for old table names and the choice
// between CURRENT files go on after NotFound but stop at an I/O error.
Status PosixError(const std::string& context, int err) {
  if (err == ENOENT) return Status::NotFound(context, std::strerror(err));
  return Status::IOError(context, std::strerror(err));
}

std::string DirName(const std::string& fname) {
  size_t slash = fname.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return fname.substr(0, slash);
}

// Creates `dir` and its parents with mode 0755.
Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return Status::IOError("mkdir " + dir, std::strerror(ENOTDIR));
  }
  // Parents are made first, so "a/b/c" creates "a", "a/b" and then "a/b/c". EEXIST is accepted
  // because another process may create the directory after the stat, and because for "a/" the
  // recursion has already made "a".
  std::string parent = DirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    Status s = MkdirAll(parent);
    if (!s.ok()) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return PosixError("mkdir " + dir, errno);
  return Status::OK();
}

// All entry names of a directory but "." and "..", in directory order.
Status ReadDirNames(const std::string& dir, std::vector<std::string>* names, bool* open_failed,
                    std::string* close_error) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (open_failed) *open_failed = true;
    return PosixError("open " + dir, errno);
  }
  Status s;
  // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
  // cleared here and after each stored name, since the allocation may change it.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
    errno = 0;
  }
  if (errno != 0) s = PosixError("readdir " + dir, errno);
  if (::closedir(d) != 0 && close_error) *close_error = std::strerror(errno);
  return s;
}

Status ReadWholeFile(const std::string& fname, std::string* out) {
  int fd = ::open(fname.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError(fname, errno);
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return PosixError(fname, err);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Status::OK();
}

// The fsync comes before the close, so a caller that renames the file afterwards publishes content
// already synced. On failure the file stays behind, perhaps incomplete; a damaged CURRENT.<n> left
// this way is passed over by GetMetaLocked.
Status WriteFileSynced(const std::string& fname, std::string_view data, mode_t mode) {
  int fd = ::open(fname.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PosixError(fname, errno);
  Status s;
  ssize_t n = ::write(fd, data.data(), data.size());
  if (n < 0) {
    s = PosixError(fname, errno);
  } else if (static_cast<size_t>(n) < data.size()) {
    s = Status::IOError(fname, kErrShortWrite);
  }
  if (s.ok() && ::fsync(fd) != 0) s = PosixError(fname, errno);
  if (::close(fd) != 0 && s.ok()) s = PosixError(fname, errno);
  return s;
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PosixError(dir, errno);
  Status s;
  // EINVAL means that the file system cannot sync a directory, which is not treated as a failure.
  if (::fsync(fd) != 0 && errno != EINVAL) s = PosixError(dir, errno);
  ::close(fd);
  return s;
}

Status StatFile(const std::string& fname) {
  struct stat st;
  if (::stat(fname.c_str(), &st) != 0) return PosixError(fname, errno);
  return Status::OK();
}

Status RemovePath(const std::string& fname) {
  if (::unlink(fname.c_str()) != 0) return PosixError(fname, errno);
  return Status::OK();
}

// Go-style quoting of a short text for log lines.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof(b), "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// File wrappers that keep the layer's count of open files.
class CountedSequential final : public ::leveldb::SequentialFile {
 public:
  CountedSequential(::leveldb::SequentialFile* f, MultiDiskStorage* s) : f_(f), s_(s) {}
  // The opener has already counted this file, so the destructor takes it off again. The storage
  // must still exist at this point, even if it was closed before.
  ~CountedSequential() override { s_->FileClosed(); }
  Status Read(size_t n, Slice* r, char* scratch) override { return f_->Read(n, r, scratch); }
  Status Skip(uint64_t n) override { return f_->Skip(n); }

 private:
  std::unique_ptr<::leveldb::SequentialFile> f_;
  MultiDiskStorage* const s_;
};

class CountedRandom final : public ::leveldb::RandomAccessFile {
 public:
  CountedRandom(::leveldb::RandomAccessFile* f, MultiDiskStorage* s) : f_(f), s_(s) {}
  ~CountedRandom() override { s_->FileClosed(); }
  Status Read(uint64_t off, size_t n, Slice* r, char* scratch) const override {
    return f_->Read(off, n, r, scratch);
  }

 private:
  std::unique_ptr<::leveldb::RandomAccessFile> f_;
  MultiDiskStorage* const s_;
};

class CountedWritable final : public ::leveldb::WritableFile {
 public:
  CountedWritable(::leveldb::WritableFile* f, MultiDiskStorage* s) : f_(f), s_(s) {}
  ~CountedWritable() override {
    if (!closed_) (void)f_->Close();
    s_->FileClosed();
  }
  Status Append(const Slice& data) override { return f_->Append(data); }
  Status Flush() override { return f_->Flush(); }
  // The default Env also syncs the directory after syncing a manifest.
  Status Sync() override { return f_->Sync(); }
  Status Close() override {
    if (closed_) return Status::IOError(kErrClosed);
    // Set before the inner close, so a failed close is not tried again by a second call or by the
    // destructor.
    closed_ = true;
    return f_->Close();
  }

 private:
  std::unique_ptr<::leveldb::WritableFile> f_;
  MultiDiskStorage* const s_;
  bool closed_ = false;
};

class LogForwarder final : public ::leveldb::Logger {
 public:
  explicit LogForwarder(MultiDiskStorage* s) : s_(s) {}
  void Logv(const char* format, std::va_list ap) override {
    char buf[1024];
    std::va_list copy;
    // Formatting consumes an argument list, so it works on a copy and the caller's list stays
    // usable. For text over 1023 bytes vsnprintf returns the full length, hence the min below.
    // Trailing newlines are dropped because LogLocked adds its own.
    va_copy(copy, ap);
    int n = std::vsnprintf(buf, sizeof(buf), format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string_view msg(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
    while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    s_->Log(msg);
  }

 private:
  MultiDiskStorage* const s_;
};

// The folder of this database on every extra directory. Several databases whose main
// directories end in the same name (every chain's "ledger") would share E and overwrite each
// other's tables, so a new database takes E plus a random suffix; the name is kept in
// M/EXTRAFOLDER and moves with M. A database that existed before the file did keeps E.
constexpr char kExtraFolderFile[] = "EXTRAFOLDER";

// The stored name wins when the file can be read. Otherwise a main directory that has a CURRENT
// gets the plain last element, and a new one gets that element plus 16 hex digits from 8 random
// bytes. A read-only opening without the file uses the plain element and writes nothing.
Status ExtraFolderName(const std::string& path, bool read_only, std::string* name) {
  const std::string file = path + "/" + kExtraFolderFile;
  const std::string last = BaseName(path);
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    char buf[256] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string got(buf, n);
    while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
    // The name is joined to each extra directory, so a slash, "." or ".." would lead out of the
    // intended folder.
    if (got.empty() || got.find('/') != std::string::npos || got == "." || got == "..") {
      return Status::Corruption("leveldb/storage: " + file + ": invalid folder name");
    }
    *name = got;
    return Status::OK();
  }
  struct stat st;
  const bool existing = ::stat((path + "/CURRENT").c_str(), &st) == 0;
  if (existing || read_only) {
    *name = last;
    if (read_only) return Status::OK();
  } else {
    unsigned char rnd[8] = {0};
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, rnd, sizeof rnd) != static_cast<ssize_t>(sizeof rnd)) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      return PosixError("/dev/urandom", err);
    }
    ::close(fd);
    char hex[17];
    for (size_t k = 0; k < sizeof rnd; ++k) std::snprintf(hex + 2 * k, 3, "%02x", rnd[k]);
    *name = last + "-" + hex;
  }
  // The text is written and synced under a temporary name and then renamed, so an interrupted
  // write cannot leave a half-written name under the real one, which later openings rely on to
  // find the tables.
  const std::string tmp = file + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return PosixError(tmp, errno);
  const std::string text = *name + "\n";
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (std::fflush(f) == 0) && ok;
  ok = (::fsync(::fileno(f)) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return PosixError(file, err);
  }
  return Status::OK();
}

}  // namespace

class MultiDiskStorage::StorageLock final : public DbLock {
 public:
  explicit StorageLock(MultiDiskStorage* fs) : fs_(fs) {}
  MultiDiskStorage* fs() const { return fs_; }

 private:
  MultiDiskStorage* const fs_;  // null for the lock of a read-only storage
};

// The order matters: the main directory must exist before LOCK can be made in it, and both locks
// are held before LOG is opened or the extra folder name is chosen, so a second opener is turned
// away before it touches either. Each failure closes the descriptors opened so far, and *out is
// set only on success.
Status MultiDiskStorage::OpenFile(const std::string& path, bool read_only,
                                  const std::vector<std::string>& data_paths,
                                  std::unique_ptr<MultiDiskStorage>* out, Clock clock) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || read_only) return PosixError(path, errno);
    Status s = MkdirAll(path);
    if (!s.ok()) return s;
  } else if (!S_ISDIR(st.st_mode)) {
    return Status::IOError("leveldb/storage: open " + path + ": not a directory");
  }

  const std::string lock_name = path + "/LOCK";
  // A write record lock needs a writable descriptor, while a shared one needs only reading. If
  // LOCK is missing it is created even for a read-only opening, because there must be a file to
  // lock.
  int lock_fd = ::open(lock_name.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (lock_fd < 0 && errno == ENOENT) {
    lock_fd = ::open(lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }
  if (lock_fd < 0) return PosixError(lock_name, errno);
  // flock keeps out a second opening in this process too; the record lock is the one
  // the default Env takes, so a plain LevelDB opener is kept out as well.
  if (::flock(lock_fd, (read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock_fd);
    return PosixError("lock " + lock_name, err);
  }
  struct ::flock rl {};
  rl.l_type = read_only ? F_RDLCK : F_WRLCK;
  rl.l_whence = SEEK_SET;
  if (::fcntl(lock_fd, F_SETLK, &rl) != 0) {
    int err = errno;
    ::close(lock_fd);
    return PosixError("lock " + lock_name, err);
  }

  int log_fd = -1;
  int64_t log_size = 0;
  if (!read_only) {
    const std::string log_name = path + "/LOG";
    log_fd = ::open(log_name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Starting from the present end of LOG makes the rotation limit count what earlier runs wrote.
    off_t end = log_fd < 0 ? -1 : ::lseek(log_fd, 0, SEEK_END);
    if (end < 0) {
      int err = errno;
      if (log_fd >= 0) ::close(log_fd);
      ::close(lock_fd);  // releases both locks
      return PosixError(log_name, err);
    }
    log_size = end;
  }

  std::vector<std::string> dirs;
  std::string last;
  if (!data_paths.empty()) {
    if (Status s = ExtraFolderName(path, read_only, &last); !s.ok()) {
      if (log_fd >= 0) ::close(log_fd);
      ::close(lock_fd);
      return s;
    }
  }
  // The order of data_paths matters, because TablePath picks a directory by its index. After a
  // change of order or number, older tables are found only through the search in GuessTable.
  for (const std::string& d : data_paths) {
    std::string dir = utils::JoinPath({d, last});
    Status s = MkdirAll(dir);
    if (!s.ok()) {
      if (log_fd >= 0) ::close(log_fd);
      ::close(lock_fd);
      return s;
    }
    dirs.push_back(std::move(dir));
  }
  out->reset(new MultiDiskStorage(path, read_only, std::move(dirs), lock_fd, log_fd, log_size,
                                  std::move(clock)));
  return Status::OK();
}

// The base class is initialized before the members, so it receives `path` before path_ moves from
// it. An empty clock is replaced by the system clock.
MultiDiskStorage::MultiDiskStorage(std::string path, bool read_only,
                                   std::vector<std::string> data_paths, int lock_fd, int log_fd,
                                   int64_t log_size, Clock clock)
    : DbFileRouter(path, Options{.local_folder = true, .read_only = read_only}),
      path_(std::move(path)),
      data_paths_(std::move(data_paths)),
      read_only_(read_only),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      lock_fd_(lock_fd),
      log_fd_(log_fd),
      log_size_(log_size) {}

MultiDiskStorage::~MultiDiskStorage() { (void)Close(); }

// With three extra directories, table 7 goes to index 7 % 3 = 1, the second one, as 000007.ldb.
// Without extra directories every table lies in the main one.
std::string MultiDiskStorage::TablePath(int64_t num) const {
  const std::string name = FsGenName({kTypeTable, num});
  if (data_paths_.empty()) return path_ + "/" + name;
  size_t j = static_cast<size_t>(static_cast<uint64_t>(num) % data_paths_.size());
  return data_paths_[j] + "/" + name;
}

Status MultiDiskStorage::CheckOpen() const {
  if (open_ < 0) return Status::IOError(kErrClosed);
  return Status::OK();
}

void MultiDiskStorage::FileClosed() {
  utils::MutexLock l(&mu_);
  // After Close open_ is -1, and a file destroyed later must not move it, so only a positive count
  // goes down.
  if (open_ > 0) --open_;
}

// ---- LOG ----

void MultiDiskStorage::Log(std::string_view message) {
  utils::MutexLock l(&mu_);
  if (open_ < 0) return;
  LogLocked(message);
}

// The caller must hold mu_, unlike with Log, which takes it. Text over 1023 bytes is cut.
void MultiDiskStorage::Logf(const char* fmt, ...) {
  char buf[1024];
  std::va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  LogLocked(std::string_view(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1)));
}

void MultiDiskStorage::LogLocked(std::string_view message) {
  if (read_only_) return;
  // The size is tested before writing, so LOG may pass the limit by its last entry. Rotation
  // replaces the previous LOG.old. If the new LOG cannot be opened, this message is dropped and
  // the next call tries again.
  if (log_size_ > kLogRotateBytes) {
    if (log_fd_ >= 0) ::close(log_fd_);
    log_fd_ = -1;
    log_size_ = 0;
    (void)::rename((path_ + "/LOG").c_str(), (path_ + "/LOG.old").c_str());
  }
  if (log_fd_ < 0) {
    log_fd_ = ::open((path_ + "/LOG").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd_ < 0) return;
    // Days of the month start at 1, so 0 forces a date header at the top of the new file.
    day_ = 0;
  }
  const auto now = clock_();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  buf_.clear();
  if (tm.tm_mday != day_) {
    char month[16], zone[16];
    std::strftime(month, sizeof(month), "%b", &tm);
    std::strftime(zone, sizeof(zone), "%Z", &tm);
    char line[96];
    std::snprintf(line, sizeof(line), "=============== %s %d, %04d (%s) ===============\n", month,
                  tm.tm_mday, tm.tm_year + 1900, zone);
    buf_ += line;
    day_ = tm.tm_mday;
  }
  // The remainder is negative for a clock before 1970; adding a million turns -1 into 999999 and
  // keeps the field at six digits.
  char stamp[32];
  std::snprintf(stamp, sizeof(stamp), "%02d:%02d:%02d.%06d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(micros < 0 ? micros + 1000000 : micros));
  buf_ += stamp;
  buf_ += message;
  buf_ += '\n';
  ssize_t n = ::write(log_fd_, buf_.data(), buf_.size());
  if (n > 0) log_size_ += n;
}

// ---- lock ----

Status MultiDiskStorage::Lock() {
  utils::MutexLock l(&mu_);
  Status s = CheckOpen();
  if (!s.ok()) return s;
  // A read-only storage grants the lock to any number of callers and records nothing. Otherwise
  // slock_held_ admits one holder at a time within this object; other processes are kept out by
  // lock_fd_, held since OpenFile.
  if (read_only_) return Status::OK();
  if (slock_held_) return Status::IOError(kErrLocked);
  slock_held_ = true;
  return Status::OK();
}

void MultiDiskStorage::Unlock() {
  utils::MutexLock l(&mu_);
  slock_held_ = false;
}

// ---- CURRENT ----

Status MultiDiskStorage::SetMeta(const FileDesc& fd) {
  if (!FileDescOk(fd)) return Status::InvalidArgument(kErrInvalidFile);
  if (read_only_) return Status::IOError(kErrReadOnly);
  utils::MutexLock l(&mu_);
  Status s = CheckOpen();
  if (!s.ok()) return s;
  return SetMetaLocked(fd);
}

// Replaces CURRENT in steps that GetMetaLocked can recover from. For manifest 12 the old content
// goes to CURRENT.bak, "MANIFEST-000012" goes to CURRENT.12, and a rename puts that over CURRENT.
// Stopping before the rename leaves the old CURRENT in place. Equal content returns early without
// any write, and a missing CURRENT just means no backup. The caller holds mu_.
Status MultiDiskStorage::SetMetaLocked(const FileDesc& fd) {
  const std::string content = FsGenName(fd) + "\n";
  const std::string current = path_ + "/CURRENT";
  std::string old;
  Status s = ReadWholeFile(current, &old);
  if (s.ok()) {
    if (old == content) return Status::OK();
    s = WriteFileSynced(path_ + "/CURRENT.bak", old, 0644);
    if (!s.ok()) {
      Logf("backup CURRENT: %s", s.ToString().c_str());
      return s;
    }
  } else if (!s.IsNotFound()) {
    Logf("backup CURRENT: %s", s.ToString().c_str());
    return s;
  }
  char pending[64];
  std::snprintf(pending, sizeof(pending), "/CURRENT.%" PRId64, fd.num);
  const std::string pending_name = path_ + pending;
  s = WriteFileSynced(pending_name, content, 0644);
  if (!s.ok()) {
    Logf("create CURRENT.%" PRId64 ": %s", fd.num, s.ToString().c_str());
    return s;
  }
  if (::rename(pending_name.c_str(), current.c_str()) != 0) {
    s = PosixError(pending_name, errno);
    Logf("rename CURRENT.%" PRId64 ": %s", fd.num, s.ToString().c_str());
    return s;
  }
  // The rename has already taken effect here, so an error from the directory sync is returned
  // although CURRENT shows the new content.
  s = SyncDir(path_);
  if (!s.ok()) Logf("syncDir: %s", s.ToString().c_str());
  return s;
}

// Accepts a CURRENT-like file only if its content parses and the manifest it names exists. A
// missing file and a missing manifest both give NotFound, so the caller moves on to its next
// candidate in either case. *out is written only on success.
Status MultiDiskStorage::TryCurrent(const std::string& name, MetaTry* out) {
  std::string content;
  Status s = ReadWholeFile(path_ + "/" + name, &content);
  if (!s.ok()) return s.IsNotFound() ? Status::NotFound(kErrNotExist) : s;
  std::optional<FileDesc> fd = ParseCurrentContent(content);
  if (!fd) {
    Logf("%s: corrupted content: %s", name.c_str(), Quote(content).c_str());
    return Status::Corruption(kErrCorruptCurrent);
  }
  const std::string target = FsGenName(*fd);
  s = OpenForRead(*fd, [](const std::string& p) { return StatFile(p); });
  if (!s.ok()) {
    if (s.IsNotFound()) {
      Logf("%s: missing target file: %s", name.c_str(), target.c_str());
      return Status::NotFound(kErrNotExist);
    }
    return s;
  }
  *out = MetaTry{name, *fd};
  return Status::OK();
}

// The first usable name wins. Missing and corrupt candidates are passed over, but a corruption is
// remembered and returned in preference to NotFound if nothing is usable. Any other error ends the
// search at once, since a later candidate could be older than the unreadable one.
Status MultiDiskStorage::TryCurrentList(const std::vector<std::string>& names, MetaTry* out) {
  Status corrupt;
  for (const std::string& name : names) {
    Status s = TryCurrent(name, out);
    if (s.ok()) return s;
    if (s.IsNotFound()) continue;
    if (s.IsCorruption()) {
      corrupt = s;
      continue;
    }
    return s;
  }
  if (!corrupt.ok()) return corrupt;
  return Status::NotFound(kErrNotExist);
}

Status MultiDiskStorage::GetMeta(FileDesc* fd) {
  utils::MutexLock l(&mu_);
  Status s = CheckOpen();
  if (!s.ok()) return s;
  return GetMetaLocked(fd);
}

// Chooses the manifest from three sources: CURRENT.<n> files left by an unfinished SetMetaLocked,
// CURRENT itself, and CURRENT.bak. The backup is consulted only when CURRENT is missing, corrupt
// or names a missing manifest. The caller holds mu_, and a writable storage may be repaired on the
// way.
Status MultiDiskStorage::GetMetaLocked(FileDesc* out) {
  std::vector<std::string> names;
  std::string close_error;
  Status s = ReadDirNames(path_, &names, nullptr, &close_error);
  if (!close_error.empty()) Logf("close dir: %s", close_error.c_str());
  if (!s.ok()) return s;

  std::vector<int64_t> nums;
  for (const std::string& n : names) {
    if (n.rfind("CURRENT.", 0) != 0 || n == "CURRENT.bak") continue;
    const std::string rest = n.substr(8);
    if (rest.empty()) continue;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(rest.c_str(), &end, 10);
    // The whole rest must be a number, so "CURRENT.12" counts and "CURRENT.12x" does not.
    if (errno != 0 || end == rest.c_str() || *end != '\0') continue;
    nums.push_back(v);
  }
  // Highest number first, compared as numbers: 12 comes before 9, which a text sort would reverse.
  std::sort(nums.rbegin(), nums.rend());
  std::vector<std::string> pending;
  for (int64_t v : nums) pending.push_back("CURRENT." + std::to_string(v));

  MetaTry pend, cur;
  bool have_pend = false, have_cur = false;
  Status pend_err, cur_err;
  if (!pending.empty()) {
    pend_err = TryCurrentList(pending, &pend);
    if (pend_err.ok()) {
      have_pend = true;
    } else if (!pend_err.IsNotFound() && !pend_err.IsCorruption()) {
      return pend_err;
    }
  }
  cur_err = TryCurrentList({"CURRENT", "CURRENT.bak"}, &cur);
  if (cur_err.ok()) {
    have_cur = true;
  } else if (!cur_err.IsNotFound() && !cur_err.IsCorruption()) {
    return cur_err;
  }

  const MetaTry* result = nullptr;
  // The manifest numbers inside the files decide. A pending file naming 12 beats a CURRENT naming
  // 9; on a tie CURRENT is kept.
  if (have_pend && (!have_cur || pend.fd.num > cur.fd.num)) {
    result = &pend;
  } else if (have_cur) {
    result = &cur;
  }
  if (result == nullptr) return pend_err.IsCorruption() ? pend_err : cur_err;
  // The choice is made permanent in CURRENT, and the pending files are deleted only after that
  // succeeds, since until then one of them may be the sole good reference. SetMetaLocked may
  // itself have renamed one away, so a failed removal is merely logged. A failed repair does not
  // fail the read: the chosen reference is still returned.
  if (!read_only_ && (result->name != "CURRENT" || !pending.empty())) {
    if (SetMetaLocked(result->fd).ok()) {
      for (const std::string& p : pending) {
        Status r = RemovePath(path_ + "/" + p);
        if (!r.ok()) Logf("remove %s: %s", p.c_str(), r.ToString().c_str());
      }
    }
  }
  *out = result->fd;
  return Status::OK();
}

// ---- listing ----

Status MultiDiskStorage::List(int kinds, std::vector<FileDesc>* out) {
  utils::MutexLock l(&mu_);
  Status s = CheckOpen();
  if (!s.ok()) return s;
  out->clear();
  std::vector<std::string> names;
  std::string close_error;
  s = ReadDirNames(path_, &names, nullptr, &close_error);
  if (!close_error.empty()) Logf("close dir: %s", close_error.c_str());
  if (!s.ok()) return s;
  // `kinds` is a bit set: 6 selects journals (2) and tables (4). Duplicates are not removed, so a
  // table present in two directories is listed twice.
  auto keep = [&](const std::vector<std::string>& ns) {
    for (const std::string& n : ns) {
      std::optional<FileDesc> fd = FsParseName(n);
      if (fd && (fd->kind & kinds) != 0) out->push_back(*fd);
    }
  };
  keep(names);
  for (const std::string& dir : data_paths_) {
    std::vector<std::string> extra;
    bool open_failed = false;
    close_error.clear();
    s = ReadDirNames(dir, &extra, &open_failed, &close_error);
    if (!close_error.empty()) Logf("close dir: %s", close_error.c_str());
    // An extra directory that cannot be opened fails the listing, because its tables would
    // otherwise seem not to exist.
    if (open_failed) return s;
    if (!s.ok()) continue;  // an unreadable directory contributes nothing
    keep(extra);
  }
  return Status::OK();
}

// ---- opening, creating, removing ----

Status MultiDiskStorage::GuessTable(const FileDesc& fd, const char* verb,
                                    const std::function<Status(const std::string&)>& at) {
  // Tries the main directory and then each extra one, logging every attempt, and stops at the
  // first success. If none succeeds, the last candidate's error is returned. The caller holds mu_.
  const std::string name = FsGenName(fd);
  std::vector<std::string> candidates{path_ + "/" + name};
  for (const std::string& d : data_paths_) candidates.push_back(d + "/" + name);
  Status last;
  for (const std::string& c : candidates) {
    Logf("guess %s %s", verb, c.c_str());
    last = at(c);
    if (last.ok()) return last;
  }
  return last;
}

// Runs `at` on the possible paths of a file until one works, so opening, checking and sizing share
// one search. A table is tried at its computed place, then in every directory, and last under its
// old ".sst" name in the main directory. With no extra directories the middle step is skipped.
Status MultiDiskStorage::OpenForRead(const FileDesc& fd,
                                     const std::function<Status(const std::string&)>& at) {
  Status s;
  if (fd.kind == kTypeTable && !data_paths_.empty()) {
    s = at(TablePath(fd.num));
    if (!s.ok()) s = GuessTable(fd, "open", at);
  } else {
    s = at(path_ + "/" + FsGenName(fd));
  }
  if (!s.ok() && fd.kind == kTypeTable && s.IsNotFound()) {
    Status old = at(path_ + "/" + FsGenOldName(fd));
    // The old name's result counts unless it too is missing; then the error for the current name
    // is returned.
    if (old.ok() || !old.IsNotFound()) return old;
  }
  return s;
}

Status MultiDiskStorage::OpenRandom(const FileDesc& fd, ::leveldb::RandomAccessFile** result) {
  if (!FileDescOk(fd)) return Status::InvalidArgument(kErrInvalidFile);
  utils::MutexLock l(&mu_);
  Status s = CheckOpen();
  if (!s.ok()) return s;
  ::leveldb::RandomAccessFile* f = nullptr;
  s = OpenForRead(fd, [&](const std::string& p) { return target()->NewRandomAccessFile(p, &f); });
  if (!s.ok()) return s;
  // Counted only after a successful open, since the wrapper's destructor does the matching
  // decrement; a failed open has no wrapper to undo it.
  ++open_;
  *result = new CountedRandom(f, this);
  return s;
}

Status MultiDiskStorage::OpenSequential(const FileDesc& fd, ::leveldb::SequentialFile** result) {
  if (!FileDescOk(fd)) return Status::InvalidArgument(kErrInvalidFile);
  utils::MutexLock l(&mu_);
  Status s = CheckOpen();
  if (!s.ok()) return s;
  ::leveldb::SequentialFile* f = nullptr;
  s = OpenForRead(fd, [&](const std::string& p) { return target()->NewSequentialFile(p, &f); });
  if (!s.ok()) return s;
  ++open_;
  *result = new CountedSequential(f, this);
  return s;
}

Status MultiDiskStorage::Create(const FileDesc& fd, ::leveldb::WritableFile** result) {
  if (!FileDescOk(fd)) return Status::InvalidArgument(kErrInvalidFile);
  if (read_only_) return Status::IOError(kErrReadOnly);
  utils::MutexLock l(&mu_);
  Status s = CheckOpen();
  if (!s.ok()) return s;
  // A new table goes straight to its computed place; nothing is searched, unlike when reading.
  const std::string p = fd.kind == kTypeTable ? TablePath(fd.num) : path_ + "/" + FsGenName(fd);
  ::leveldb::WritableFile* f = nullptr;
  s = target()->NewWritableFile(p, &f);
  if (!s.ok()) return s;
  ++open_;
  *result = new CountedWritable(f, this);
  return s;
}

// Looks in the same places as OpenForRead, with unlink as the action: computed place, every
// directory, then the old ".sst" name. A file found nowhere gives NotFound without a log line. The
// caller holds mu_.
Status MultiDiskStorage::RemoveLocked(const FileDesc& fd) {
  Status s;
  if (fd.kind == kTypeTable && !data_paths_.empty()) {
    s = RemovePath(TablePath(fd.num));
    if (!s.ok()) s = GuessTable(fd, "remove", RemovePath);
  } else {
    s = RemovePath(path_ + "/" + FsGenName(fd));
  }
  if (s.ok()) return s;
  const std::string name = FsGenName(fd);
  if (fd.kind == kTypeTable && s.IsNotFound()) {
    Status old = RemovePath(path_ + "/" + FsGenOldName(fd));
    if (old.IsNotFound()) return s;
    Logf("remove %s: %s (old name)", name.c_str(), s.ToString().c_str());
    return old;
  }
  Logf("remove %s: %s", name.c_str(), s.ToString().c_str());
  return s;
}

Status MultiDiskStorage::Remove(const FileDesc& fd) {
  if (!FileDescOk(fd)) return Status::InvalidArgument(kErrInvalidFile);
  if (read_only_) return Status::IOError(kErrReadOnly);
  utils::MutexLock l(&mu_);
  Status s = CheckOpen();
  if (!s.ok()) return s;
  return RemoveLocked(fd);
}

Status MultiDiskStorage::Rename(const FileDesc& from, const FileDesc& to) {
  if (!FileDescOk(from) || !FileDescOk(to)) return Status::InvalidArgument(kErrInvalidFile);
  // Equal references succeed even on a read-only or closed storage, as this comes before those
  // checks.
  if (from == to) return Status::OK();
  if (read_only_) return Status::IOError(kErrReadOnly);
  utils::MutexLock l(&mu_);
  Status s = CheckOpen();
  if (!s.ok()) return s;
  const std::string a = path_ + "/" + FsGenName(from);
  if (::rename(a.c_str(), (path_ + "/" + FsGenName(to)).c_str()) != 0) {
    return PosixError(a, errno);
  }
  return Status::OK();
}

Status MultiDiskStorage::Close() {
  utils::MutexLock l(&mu_);
  if (open_ < 0) return Status::IOError(kErrClosed);
  // The warning must come before LOG is closed, because LogLocked opens the file again when
  // log_fd_ is negative. Open files do not prevent closing; once open_ is -1, FileClosed ignores
  // their later destruction.
  if (open_ > 0) Logf("close: warning, %d files still open", open_);
  open_ = -1;
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
  if (lock_fd_ >= 0) {
    if (::flock(lock_fd_, LOCK_UN | LOCK_NB) != 0) return PosixError(path_ + "/LOCK", errno);
    ::close(lock_fd_);  // also drops the record lock
    lock_fd_ = -1;
  }
  return Status::OK();
}

// ---- the router's part ----

Status MultiDiskStorage::AppendDbFile(const std::string&, const FileDesc& fd,
                                      ::leveldb::WritableFile** r) {
  if (read_only_) return Status::IOError(kErrReadOnly);
  utils::MutexLock l(&mu_);
  Status s = CheckOpen();
  if (!s.ok()) return s;
  ::leveldb::WritableFile* w = nullptr;
  const std::string p = fd.kind == kTypeTable ? TablePath(fd.num) : path_ + "/" + FsGenName(fd);
  s = target()->NewAppendableFile(p, &w);
  if (!s.ok()) return s;
  ++open_;
  *r = new CountedWritable(w, this);
  return s;
}

bool MultiDiskStorage::DbFileExists(const FileDesc& fd) {
  utils::MutexLock l(&mu_);
  if (!CheckOpen().ok()) return false;
  // Any failure counts as absent, not just a missing file.
  return OpenForRead(fd, [](const std::string& p) { return StatFile(p); }).ok();
}

Status MultiDiskStorage::DbFileSize(const FileDesc& fd, uint64_t* size) {
  utils::MutexLock l(&mu_);
  Status s = CheckOpen();
  if (!s.ok()) return s;
  return OpenForRead(fd, [&](const std::string& p) { return target()->GetFileSize(p, size); });
}

Status MultiDiskStorage::ListDb(std::vector<std::string>* r) {
  // M's own entries (the store skips what it does not know), then the database files of
  // each extra directory.
  utils::MutexLock l(&mu_);
  Status s = CheckOpen();
  if (!s.ok()) return s;
  r->clear();
  std::string close_error;
  s = ReadDirNames(path_, r, nullptr, &close_error);
  if (!close_error.empty()) Logf("close dir: %s", close_error.c_str());
  if (!s.ok()) return s;
  for (const std::string& d : data_paths_) {
    std::vector<std::string> names;
    bool open_failed = false;
    close_error.clear();
    s = ReadDirNames(d, &names, &open_failed, &close_error);
    if (!close_error.empty()) Logf("close dir: %s", close_error.c_str());
    if (open_failed) return s;
    if (!s.ok()) continue;
    for (std::string& n : names) {
      // The bare name is returned without its directory; a later open finds the place again from
      // the number.
      if (FsParseName(n)) r->push_back(std::move(n));
    }
  }
  return Status::OK();
}

Status MultiDiskStorage::InstallCurrent(const std::string& src, const ClassifiedFile&) {
  // The store writes the new CURRENT content to a temporary file first.
  std::string content;
  Status s = ReadWholeFile(src, &content);
  if (!s.ok()) return s;
  std::optional<FileDesc> fd = ParseCurrentContent(content);
  if (!fd) return Status::Corruption(kErrCorruptCurrent);
  // SetMeta is used instead of renaming `src`, so the backup and the pending file are written here
  // too. It takes mu_ itself, so this method must not hold it. `src` is removed only after
  // success, and a failure to remove it is ignored.
  s = SetMeta(*fd);
  if (!s.ok()) return s;
  (void)RemovePath(src);
  return s;
}

Status MultiDiskStorage::LockDb(::leveldb::FileLock** lock) {
  Status s = Lock();
  if (!s.ok()) return s;
  *lock = new StorageLock(read_only_ ? nullptr : this);
  return s;
}

// A lock that LockDb did not make belongs to the underlying environment and is passed on to it.
// For a read-only storage fs() is null, as Lock recorded nothing that would need clearing. The
// lock object is deleted here and must not be used again.
Status MultiDiskStorage::UnlockDb(DbLock* lock) {
  auto* l = dynamic_cast<StorageLock*>(lock);
  if (l == nullptr) return target()->UnlockFile(lock);
  if (l->fs() != nullptr) Unlock();
  delete l;
  return Status::OK();
}

// The logger writes through Log, so its messages share LOG and its rotation with the storage's
// own, and are dropped once the storage is closed.
Status MultiDiskStorage::NewDbLogger(::leveldb::Logger** r) {
  *r = new LogForwarder(this);
  return Status::OK();
}

}  // namespace qchain::storage::mstorage
