// Wakes tasks that wait for the state to reach a height.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::state {

// Safe for any number of waiters and announcers.
class BlockHeightNotifier {
 public:
  // Sets the height (also to a lower one) and wakes every waiter.
  void UpdateHeight(int64_t height) EXCLUDES(mutex_) {
    std::vector<std::function<void()>> due;
    {
      utils::MutexLock l(&mutex_);
      height_ = height;
      for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->second.first <= height) {
          due.push_back(std::move(it->second.second));
          it = watches_.erase(it);
        } else {
          ++it;
        }
      }
    }
    cond_.SignalAll();
    for (auto& fn : due) fn();
  }

  // Calls `fn` once the height is at least `target`: at once on this thread when it is, else
  // on the thread of the UpdateHeight that reaches it, never under the notifier's lock. The id
  // is for CancelWatch; 0 when `fn` ran already.
  uint64_t Watch(int64_t target, std::function<void()> fn) EXCLUDES(mutex_) {
    {
      utils::MutexLock l(&mutex_);
      if (height_ < target) {
        const uint64_t id = ++last_watch_;
        watches_.emplace(id, std::make_pair(target, std::move(fn)));
        return id;
      }
    }
    fn();
    return 0;
  }
  // Drops a watch whose call was not made yet; a call in progress may still be running.
  void CancelWatch(uint64_t id) EXCLUDES(mutex_) {
    utils::MutexLock l(&mutex_);
    watches_.erase(id);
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
  uint64_t last_watch_ GUARDED_BY(mutex_) = 0;
  std::map<uint64_t, std::pair<int64_t, std::function<void()>>> watches_ GUARDED_BY(mutex_);
};

}  // namespace qchain::state
