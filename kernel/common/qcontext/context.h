// A small cancellation context: a signal that is raised once, the reason it was raised, an
// optional deadline and values looked up by key, passed down a chain of parents.
//
//   auto [ctx, cancel] = qcontext::WithCancel(qcontext::Background());
//   auto req = qcontext::WithValue(ctx, &kPeersKey, peers);
//   ... in a worker: if (req->Done()->Raised()) return req->Err();
//   cancel();   // raises ctx and every context made from it
//
// Contexts are immutable apart from their cancellation and safe to share between threads.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "lib/utils/mutex.h"
#include "lib/utils/status.h"
#include "lib/utils/thread_annotations.h"
#include "logvane/clock.h"

namespace qchain::qcontext {

inline constexpr ErrorCode kErrCanceled{"context canceled"};
inline constexpr ErrorCode kErrDeadlineExceeded{"context deadline exceeded"};

// Raised at most once; any number of threads may wait for it.
class DoneSignal {
 public:
  bool Raised() const EXCLUDES(mu_);
  // Returns once the signal is raised; a signal that is never raised never returns.
  void Wait() const EXCLUDES(mu_);
  // Raises the signal and runs the callbacks registered so far; later calls do nothing.
  void Raise() EXCLUDES(mu_);
  // Runs `fn` when the signal is raised (at once when it already is). Returns an id for
  // Forget, 0 when `fn` has already run.
  uint64_t OnRaise(std::function<void()> fn) const EXCLUDES(mu_);
  void Forget(uint64_t id) const EXCLUDES(mu_);

 private:
  mutable utils::Mutex mu_;
  mutable utils::CondVar cv_{&mu_};
  bool raised_ GUARDED_BY(mu_) = false;
  mutable uint64_t next_id_ GUARDED_BY(mu_) = 1;
  mutable std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
};

// Keys are addresses of objects the owner defines (typically a static constant), so that two
// modules never collide.
using ContextKey = const void*;

class Context {
 public:
  virtual ~Context() = default;
  // The deadline and whether there is one.
  virtual std::pair<logvane::TimePoint, bool> Deadline() const = 0;
  // The signal raised when the context ends.
  virtual std::shared_ptr<const DoneSignal> Done() const = 0;
  // Why the context ended: kErrCanceled or kErrDeadlineExceeded; success while it lives.
  virtual Status Err() const = 0;
  // The value stored under `key` here or in a parent; empty when none.
  virtual std::any Value(ContextKey key) const = 0;
};

// A context that never ends, without deadline or values.
std::shared_ptr<Context> Background();

// A signal that is never raised.
std::shared_ptr<const DoneSignal> NeverDone();

// A child that ends when `cancel` is called or when the parent ends (with the parent's error).
struct CancelPair {
  std::shared_ptr<Context> ctx;
  std::function<void()> cancel;
};
CancelPair WithCancel(std::shared_ptr<Context> parent);

// A child that also ends, with kErrDeadlineExceeded, once `clock` reaches `deadline`. The
// deadline is checked whenever Err or Done is asked and whenever CheckDeadline runs; nothing
// runs in the background.
struct DeadlinePair {
  std::shared_ptr<Context> ctx;
  std::function<void()> cancel;
  std::function<void()> check_deadline;
};
DeadlinePair WithDeadline(std::shared_ptr<Context> parent, logvane::TimePoint deadline,
                          std::shared_ptr<const logvane::Clock> clock = logvane::SystemClock());

// A child that carries `value` under `key`.
std::shared_ptr<Context> WithValue(std::shared_ptr<Context> parent, ContextKey key, std::any value);

}  // namespace qchain::qcontext
