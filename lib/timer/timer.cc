#include "lib/timer/timer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

namespace qchain::timer {
namespace {

// ":<ms with two decimals>ms", the text printf's "%.2f" gives: std::to_chars writes the same
// digits without printf's format parsing and locale (snprintf was ~2 µs of a post's access line).
void AppendMs(const std::string& tag, double ns, std::string* out) {
  char buf[64];
  buf[0] = ':';
  auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf - 2, ns / 1e6,
                                 std::chars_format::fixed, 2);
  out->append(tag);
  if (ec != std::errc()) {  // no room: an int64 of nanoseconds never comes near it
    char wide[400];  // any double's digits
    const int n = std::snprintf(wide, sizeof wide, ":%.2fms", ns / 1e6);
    out->append(wide, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof wide) - 1)));
    return;
  }
  *end++ = 'm';
  *end++ = 's';
  out->append(buf, static_cast<size_t>(end - buf));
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
