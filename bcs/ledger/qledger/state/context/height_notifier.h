// Wakes tasks that wait for the state to reach a height.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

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

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int64_t height_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qchain::state
