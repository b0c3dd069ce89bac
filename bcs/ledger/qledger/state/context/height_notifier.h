// Wakes tasks that wait for the state to reach a height.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::state {

// Safe for any number of waiters and announcers.
class BlockHeightNotifier {
 public:
  // Sets the height (also to a lower one) and wakes every waiter.
  void UpdateHeight(int64_t height) EXCLUDES(mutex_) {
    {
      utils::MutexLock l(&mutex_);
      height_ = height;
    }
    cond_.SignalAll();
  }
  // Blocks until the height is at least `target`; returns the height then, which may exceed it.
  int64_t WaitHeight(int64_t target) EXCLUDES(mutex_) {
    utils::MutexLock l(&mutex_);
    while (height_ < target) cond_.Wait();
    return height_;
  }
  // The same wait, ended early by a stop request on `stop`: then no height. With a stop
  // already requested it returns at once (the height when already reached).
  std::optional<int64_t> WaitHeight(int64_t target, std::stop_token stop) EXCLUDES(mutex_) {
    // The request wakes the waiters under the mutex, so none misses it between its check
    // and its wait.
    std::stop_callback wake(stop, [this] {
      utils::MutexLock l(&mutex_);
      cond_.SignalAll();
    });
    utils::MutexLock l(&mutex_);
    while (height_ < target) {
      if (stop.stop_requested()) return std::nullopt;
      cond_.Wait();
    }
    return height_;
  }

 private:
  utils::Mutex mutex_;
  utils::CondVar cond_{&mutex_};
  int64_t height_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qchain::state
