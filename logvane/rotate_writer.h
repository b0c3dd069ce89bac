// A log file writer that moves the file aside at fixed local-time boundaries.
//
// Live file: `filename`. Rotated files: `filename` + "." + YYYYMMDDHHMM, the local time at
// which the rotated period began. After a rotation only the newest `max_backups` rotated files
// of this log are kept (0 or less keeps all).
#pragma once

#include <memory>
#include <string>

#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "logvane/clock.h"
#include "logvane/writer.h"

namespace qchain::logvane {

class TimeRotateWriter : public WriteCloser {
 public:
  // Makes `filename` absolute, computes the first rotation time and opens the file.
  static Result<std::unique_ptr<TimeRotateWriter>> New(
      const std::string& filename, int interval_minutes, int backup_count,
      std::shared_ptr<const Clock> clock = SystemClock());

  // Rotates first when the rotation time has come; then writes `data` in one call. Errors of
  // opening, closing and renaming are returned and the data is not written.
  WriteResult Write(std::string_view data) EXCLUDES(mu_) override;
  // Closes the file; the next Write reopens it for appending.
  Status Close() EXCLUDES(mu_) override;

  const std::string& filename() const { return filename_; }
  // Unix seconds of the next rotation.
  int64_t rotate_at() const EXCLUDES(mu_);

 private:
  TimeRotateWriter(std::string filename, int interval, int backups,
                   std::shared_ptr<const Clock> clock);
  int64_t NowSeconds() const;
  void ComputeRotateAt() REQUIRES(mu_);
  Status Open() REQUIRES(mu_);
  Status Rotate() REQUIRES(mu_);
  void DeleteExpired() REQUIRES(mu_);

  const std::string filename_;
  const int max_backups_;
  const int rotate_interval_;
  const int64_t interval_seconds_;
  const std::shared_ptr<const Clock> clock_;
  mutable utils::Mutex mu_;
  int64_t rotate_at_ GUARDED_BY(mu_) = 0;
  int fd_ GUARDED_BY(mu_) = -1;
};

}  // namespace qchain::logvane
