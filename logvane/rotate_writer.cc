/*
 * Appends log data to a file and, once the due time has come, renames that file with a local-time
 * suffix and starts a new one. A write opens the file if it is closed, checks the clock, rotates
 * if due, then writes. mu_ guards the descriptor and the due time together, and fd_ == -1 means
 * closed. The due time moves on after the rename succeeds, so the next write retries a failed
 * rotation.
 */
#include "logvane/rotate_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "lib/utils/mutex.h"

namespace qchain::logvane {
namespace {

// localtime_r fills a local buffer, whereas localtime shares a static one between threads.
std::tm LocalTm(int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// "<base>.<twelve digits>" and nothing else.
bool IsBackupName(const std::string& name, const std::string& base) {
  // 13 is the dot plus twelve digits. Checking the size first keeps name[base.size()] and the
  // digit range inside the string.
  if (name.size() != base.size() + 13) return false;
  if (name.compare(0, base.size(), base) != 0 || name[base.size()] != '.') return false;
  return std::all_of(name.begin() + base.size() + 1, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

TimeRotateWriter::TimeRotateWriter(std::string filename, int interval, int backups,
                                   std::shared_ptr<const Clock> clock)
    : filename_(std::move(filename)),
      max_backups_(backups),
      rotate_interval_(interval),
      interval_seconds_(static_cast<int64_t>(interval) * 60),
      clock_(std::move(clock)) {}

Result<std::unique_ptr<TimeRotateWriter>> TimeRotateWriter::New(
    const std::string& filename, int interval_minutes, int backup_count,
    std::shared_ptr<const Clock> clock) {
  // An absolute name keeps later reopens and renames on the same file if the process changes its
  // working directory.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(filename, ec);
  if (ec) return Status::Error(ec.message());
  std::unique_ptr<TimeRotateWriter> w(
      new TimeRotateWriter(abs.string(), interval_minutes, backup_count, std::move(clock)));
  // ComputeRotateAt and Open require mu_. The lock is declared after w, so on a failed Open it is
  // released before w destroys the mutex.
  utils::MutexLock lock(&w->mu_);
  w->ComputeRotateAt();
  QC_RETURN_IF_ERROR(w->Open());
  return w;
}

int64_t TimeRotateWriter::NowSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

int64_t TimeRotateWriter::rotate_at() const {
  utils::MutexLock lock(&mu_);
  return rotate_at_;
}

void TimeRotateWriter::ComputeRotateAt() {
  int64_t now = NowSeconds();
  std::tm tm = LocalTm(now);
  // Whole-hour intervals count from the start of the current hour, others from the current minute.
  // At 10:37:20, 60 gives 11:00:00 and 120 gives 12:00:00, but 90 gives 12:07:00.
  if (rotate_interval_ % 60 == 0) {
    rotate_at_ = now - tm.tm_min * 60 - tm.tm_sec + interval_seconds_;
  } else {
    rotate_at_ = now - tm.tm_sec + interval_seconds_;
  }
}

Status TimeRotateWriter::Open() {
  size_t slash = filename_.rfind('/');
  std::string dir = filename_.substr(0, slash + 1);
  struct stat st;
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    // chmod follows because the umask can cut mkdir's mode. One level is created, and a mkdir
    // failure is not reported here, since the open below decides the result.
    if (::mkdir(dir.c_str(), 0755) == 0) ::chmod(dir.c_str(), 0755);
  }
  // O_APPEND keeps what an earlier run wrote and puts new data at the end.
  int fd = ::open(filename_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open", filename_, errno);
  fd_ = fd;
  return Status();
}

WriteResult TimeRotateWriter::Write(std::string_view data) {
  utils::MutexLock lock(&mu_);
  // Rotate closes fd_, so the file must be open before the rotation check.
  if (fd_ < 0) {
    if (Status st = Open(); !st.ok()) return {0, st};
  }
  if (NowSeconds() >= rotate_at_) {
    if (Status st = Rotate(); !st.ok()) return {0, st};
  }
  ssize_t n = ::write(fd_, data.data(), data.size());
  if (n < 0) return {0, SysError("write", filename_, errno)};
  if (static_cast<size_t>(n) < data.size()) {
    return {static_cast<size_t>(n), Status::Error("write " + filename_ + ": short write")};
  }
  return {data.size(), Status()};
}

Status TimeRotateWriter::Close() {
  utils::MutexLock lock(&mu_);
  if (fd_ < 0) return SysError("close", filename_, EBADF);
  if (::close(fd_) != 0) return SysError("close", filename_, errno);
  fd_ = -1;
  return Status();
}

Status TimeRotateWriter::Rotate() {
  // The descriptor is gone even when close reports an error; the next write reopens.
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return SysError("close", filename_, errno);
  // The suffix comes from the due time, not the clock: due at 11:00 with a 60-minute interval
  // gives 10:00, even when the write arrives at 14:20.
  std::tm start = LocalTm(rotate_at_ - interval_seconds_);
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%04d%02d%02d%02d%02d", start.tm_year + 1900,
                start.tm_mon + 1, start.tm_mday, start.tm_hour, start.tm_min);
  std::string rotated = filename_ + suffix;
  struct stat st;
  if (::lstat(rotated.c_str(), &st) == 0) ::unlink(rotated.c_str());
  if (::rename(filename_.c_str(), rotated.c_str()) != 0) {
    return SysError("rename " + filename_, rotated, errno);
  }
  if (max_backups_ > 0) DeleteExpired();
  ComputeRotateAt();
  return Open();
}

void TimeRotateWriter::DeleteExpired() {
  namespace fs = std::filesystem;
  size_t slash = filename_.rfind('/');
  std::string dir = filename_.substr(0, slash + 1);
  std::string base = filename_.substr(slash + 1);
  std::vector<std::string> backups;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    std::printf("walk error! err= %s\n", ec.message().c_str());
    std::fflush(stdout);
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      std::printf("walk error! err= %s\n", ec.message().c_str());
      std::fflush(stdout);
      break;
    }
    std::error_code tec;
    if (it->symlink_status(tec).type() == fs::file_type::directory || tec) continue;
    std::string name = it->path().filename().string();
    if (IsBackupName(name, base)) backups.push_back(dir + name);
  }
  if (backups.size() <= static_cast<size_t>(max_backups_)) return;
  // Fixed-width digits after a common base make text order time order, so the oldest come first.
  std::sort(backups.begin(), backups.end());
  size_t expired = backups.size() - static_cast<size_t>(max_backups_);
  for (size_t i = 0; i < expired; ++i) {
    if (::unlink(backups[i].c_str()) != 0) {
      std::printf("remove file failed!, file= %s\n", backups[i].c_str());
      std::fflush(stdout);
    }
  }
}

}  // namespace qchain::logvane
