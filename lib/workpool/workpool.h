// A fixed set of worker threads draining a bounded queue of tasks, and a parallel-for over it.
//
//   workpool::Pool pool("relay", 4, 10000);
//   if (!pool.TrySubmit([msg] { Send(msg); })) log->Warn("relay queue full");
//   workpool::ParallelFor(n, [&](size_t i) { Check(i); });   // on the shared pool
//
// Tasks must not throw; one that does ends the process (as an escaping exception would).
// Destruction stops taking tasks, runs the queued ones and joins the workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/utils/mutex.h"
#include "lib/utils/thread_annotations.h"

namespace qchain::workpool {

class Pool {
 public:
  // `threads` workers (at least one); at most `max_queue` tasks wait (0: no bound).
  Pool(std::string name, size_t threads, size_t max_queue);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues `task`; false when the queue is full or the pool is stopping.
  bool TrySubmit(std::function<void()> task);
  // Queues `task`, waiting for room; false only when the pool is stopping.
  bool Submit(std::function<void()> task);
  size_t threads() const { return workers_.size(); }
  const std::string& name() const { return name_; }

 private:
  void Loop();

  const std::string name_;
  const size_t max_queue_;
  utils::Mutex mu_;
  utils::CondVar ready_{&mu_};  // a task or stop
  utils::CondVar room_{&mu_};   // room in the queue
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

// The process's pool for parallel-for, one worker per hardware thread; made on first use.
Pool& Shared();

// Runs fn(0) … fn(n-1) on the shared pool and the calling thread, and returns when all are done.
// Calls from inside a shared-pool task run on the calling thread alone (no deadlock).
void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

// fn(0) … fn(n-1) started on the shared pool, roughly in index order, while the caller goes on;
// Wait() runs what no worker has taken yet and returns as soon as every call is done. The
// destructor waits too. Started from inside a shared-pool task, every call runs in Wait().
// At most `max_helpers` workers take part besides the waiter.
//
//   workpool::ParallelJob checks(n, [&](size_t i) { ok[i] = Check(i); });
//   ApplyMeanwhile();
//   checks.Wait();
//
// Wait() does not wait for helpers a loaded machine starts late: they find nothing left and
// never call fn, so fn may refer to the caller's stack. The caller queues one helper and each
// helper the next while calls are left, so a short job does not wake every worker, and the
// caller does not sleep on the pool's lock held by a woken worker that lost its core.
class ParallelJob {
 public:
  ParallelJob(size_t n, std::function<void(size_t)> fn, size_t max_helpers = SIZE_MAX);
  ~ParallelJob();
  ParallelJob(const ParallelJob&) = delete;
  ParallelJob& operator=(const ParallelJob&) = delete;

  void Wait();
  // Runs one call no worker has taken yet on the caller; false when none is left. For callers
  // that wait for some of the calls and help meanwhile.
  bool RunOne();

 private:
  struct JobState;
  // Queues one more helper while the job allows one.
  static void Spawn(const std::shared_ptr<JobState>& s);
  std::shared_ptr<JobState> s_;
};

}  // namespace qchain::workpool
