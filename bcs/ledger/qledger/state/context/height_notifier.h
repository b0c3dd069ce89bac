// Wakes tasks that wait for the state to reach a height.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

#include "lib/utils/thread_annotations.h"

namespace qchain::state {

// Safe for any number of waiters and announcers.
class BlockHeightNotifier {
 public:
  // Sets the height (also to a lower one) and wakes every waiter.
  void UpdateHeight(int64_t height) EXCLUDES(mutex_) {
    {
      std::lock_guard<std::mutex> l(mutex_);
      height_ = height;
    }
    cond_.notify_all();
  }
  // Blocks until the height is at least `target`; returns the height then, which may exceed it.
  int64_t WaitHeight(int64_t target) EXCLUDES(mutex_) {
    std::unique_lock<std::mutex> l(mutex_);
    cond_.wait(l, [&]() REQUIRES(mutex_) { return height_ >= target; });
    return height_;
  }
  // The same wait, ended early by a stop request on `stop`: then no height. With a stop
  // already requested it returns at once (the height when already reached).
  std::optional<int64_t> WaitHeight(int64_t target, std::stop_token stop) EXCLUDES(mutex_) {
    std::unique_lock<std::mutex> l(mutex_);
    if (!cond_.wait(l, stop, [&]() REQUIRES(mutex_) { return height_ >= target; })) {
      return std::nullopt;
    }
    return height_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cond_;
  int64_t height_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qchain::state
