// Calls spread over the shared worker pool while the caller goes on with other work.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "lib/utils/mutex.h"
#include "lib/workpool/workpool.h"

namespace qchain::ledger {

// fn(0) … fn(n-1) started on the shared pool at once; Wait() runs what no worker has taken yet
// and returns as soon as every call is done. Unlike a wait for the helpers themselves, it does
// not wait for helpers that a loaded machine starts late: those find nothing left and never
// call fn, so fn may refer to the caller's stack. The destructor waits too.
// The caller queues one helper and each helper the next: on a loaded machine the caller would
// otherwise sleep on the pool's lock held by a woken worker that lost its core.
class Background {
 public:
  Background(size_t n, std::function<void(size_t)> fn, size_t max_helpers = SIZE_MAX)
      : s_(std::make_shared<State>(n, std::move(fn))) {
    if (n == 0) return;
    s_->helpers_left = static_cast<int64_t>(std::min({n, workpool::Shared().threads(), max_helpers}));
    Spawn(s_);
  }
  ~Background() { Wait(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  void Wait() {
    s_->Drain();
    utils::MutexLock l(&s_->mu);
    while (s_->done.load() != s_->n) s_->finished.Wait();
  }

 private:
  struct State;
  static void Spawn(const std::shared_ptr<State>& s) {
    if (s->helpers_left.fetch_sub(1) <= 0) return;
    workpool::Shared().TrySubmit([s] {
      if (s->next.load() < s->n) Spawn(s);
      s->Drain();
    });
  }
  struct State {
    State(size_t n, std::function<void(size_t)> fn) : n(n), fn(std::move(fn)) {}
    void Drain() {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        fn(i);
        if (done.fetch_add(1) + 1 == n) {
          utils::MutexLock l(&mu);
          finished.SignalAll();
        }
      }
    }
    const size_t n;
    const std::function<void(size_t)> fn;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::atomic<int64_t> helpers_left{0};
    utils::Mutex mu;
    utils::CondVar finished{&mu};
  };
  std::shared_ptr<State> s_;
};

}  // namespace qchain::ledger
