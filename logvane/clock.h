// The source of wall-clock time for everything that logs, rotates or measures.
// Production code uses SystemClock(); tests inject a ManualClock and move it by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace qchain::logvane {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time. Safe to call from any thread.
  virtual TimePoint Now() const = 0;
};

// The process's real clock (a shared singleton that is never destroyed).
std::shared_ptr<const Clock> SystemClock();

// A clock that only moves when told to. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{}) : ns_(ToNs(start)) {}
  TimePoint Now() const override {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::nanoseconds(ns_.load(std::memory_order_acquire))));
  }
  void Set(TimePoint t) { ns_.store(ToNs(t), std::memory_order_release); }
  void Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  static int64_t ToNs(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  std::atomic<int64_t> ns_;
};

}  // namespace qchain::logvane
