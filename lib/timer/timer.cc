/*
 * Marks form a chain: each stores the nanoseconds since latest_time_ and then moves it forward,
 * while born_time_ stays fixed. Printing formats the stored deltas and reads the clock once, for
 * the total.
 */
#include "lib/timer/timer.h"

#include <cstdio>

namespace qchain::timer {
namespace {

void AppendMs(const std::string& tag, double ns, std::string* out) {
  char buf[64];
  // An int64 nanosecond count divided by 1e6 has at most 13 digits before the point, so the text
  // fits buf and n is its full length.
  int n = std::snprintf(buf, sizeof buf, ":%.2fms", ns / 1e6);
  out->append(tag);
  out->append(buf, n);
}

}  // namespace

QTimer::QTimer(std::shared_ptr<const logvane::Clock> clock) : clock_(std::move(clock)) {
  born_time_ = Now();
  latest_time_ = born_time_;
}

int64_t QTimer::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch())
      .count();
}

void QTimer::Mark(std::string tag) {
  // One reading ends this interval and starts the next, so no time is lost between marks.
  int64_t now = Now();
  points_.push_back(MarkPoint{std::move(tag), static_cast<double>(now - latest_time_)});
  latest_time_ = now;
}

std::string QTimer::Print() const {
  std::string out;
  for (const auto& p : points_) {
    AppendMs(p.tag, p.delta, &out);
    out.push_back(',');
  }
  AppendMs("total", static_cast<double>(Now() - born_time_), &out);
  return out;
}

std::shared_ptr<QTimer> NewQTimer(std::shared_ptr<const logvane::Clock> clock) {
  return std::make_shared<QTimer>(std::move(clock));
}

}  // namespace qchain::timer
