// Timing marks for one unit of work, printed into a log field:
//
//   auto t = timer::NewQTimer();
//   ...; t->Mark("verify");
//   ...; t->Mark("apply");
//   log->Info("confirm block finish", "costs", t->Print());  //
//   verify:1.23ms,apply:0.50ms,total:4.56ms
//
// Not thread-safe: a timer belongs to one unit of work, marked by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logvane/clock.h"

namespace qchain::timer {

struct MarkPoint {
  std::string tag;
  double delta = 0;  // nanoseconds since the previous mark (or the timer's creation)
};

class QTimer {
 public:
  explicit QTimer(std::shared_ptr<const logvane::Clock> clock = logvane::SystemClock());

  // Appends a mark with the time since the previous one.
  void Mark(std::string tag);
  // "tag:1.23ms,...,total:4.56ms", the total running from creation to now. Changes nothing.
  std::string Print() const;

  int64_t born_time() const { return born_time_; }      // Unix nanoseconds
  int64_t latest_time() const { return latest_time_; }  // Unix nanoseconds of the last mark
  const std::vector<MarkPoint>& points() const { return points_; }

 private:
  int64_t Now() const;

  std::shared_ptr<const logvane::Clock> clock_;
  int64_t born_time_;
  int64_t latest_time_;
  std::vector<MarkPoint> points_;
};

std::shared_ptr<QTimer> NewQTimer(
    std::shared_ptr<const logvane::Clock> clock = logvane::SystemClock());

}  // namespace qchain::timer
