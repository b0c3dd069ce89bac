// A fixed set of worker threads draining a bounded queue of tasks, and a parallel-for over it.
//
//   workpool::Pool pool("relay", 4, 10000);
//   if (!pool.TrySubmit([msg] { Send(msg); })) log->Warn("relay queue full");
//   workpool::ParallelFor(n, [&](size_t i) { Check(i); });   // on the shared pool
//
// Tasks must not throw; one that does ends the process (as an escaping exception would).
// Destruction stops taking tasks, runs the queued ones and joins the workers.
//
// A long-running loop of its own is a Thread: named, owned by one object, stopped by its stop
// token and joined by its owner's destructor at the latest.
//
//   workpool::Thread loop("netevent", [this](std::stop_token st) { Run(st); });
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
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
  // Queues `task` behind every task the calls above queue: a worker takes it only when none of
  // those waits. Not bounded by `max_queue`; false when the pool is stopping.
  bool TrySubmitBehind(std::function<void()> task);
  // Whether a task of TrySubmit or Submit waits for a worker: a long task queued behind may
  // queue its rest behind again and hand its worker over.
  bool AheadWaiting() const { return ahead_waiting_.load(std::memory_order_relaxed) != 0; }
  // What destruction does, ahead of it: no more tasks are taken, the queued ones run, the
  // workers are joined (not from one of them). Idempotent; the pool stays valid for refusals.
  void Stop();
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
  std::deque<std::function<void()>> behind_ GUARDED_BY(mu_);
  // queue_.size(), read without the lock.
  std::atomic<size_t> ahead_waiting_{0};
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

// One named thread. Its owner may move it but not share it: RequestStop, Join and destruction
// come from the owner's thread. Destruction (and assigning another thread) requests a stop and
// joins, so nothing the body uses may end before its Thread does.
class Thread {
 public:
  Thread() = default;
  // Starts `body` on a new thread named `name` (the kernel keeps 15 bytes of it).
  Thread(std::string name, std::function<void(std::stop_token)> body);
  Thread(std::string name, std::function<void()> body);
  ~Thread();
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;

  bool joinable() const { return t_.joinable(); }
  std::stop_token stop_token() const { return t_.get_stop_token(); }
  // Sets the body's stop token; the body ends at its next look at it.
  void RequestStop() { t_.request_stop(); }
  // Waits for the body to end (without asking it to); nothing when not joinable.
  void Join();

 private:
  std::jthread t_;
};

// The process's pool for parallel-for, one worker per hardware thread; made on first use.
Pool& Shared();

// Runs fn(0) … fn(n-1) on the shared pool and the calling thread, and returns when all are done.
// Calls from inside a shared-pool task run on the calling thread alone (no deadlock).
void ParallelFor(size_t n, const std::function<void(size_t)>& fn);

// Runs fn(0) … fn(n-1) on `exec` and the calling thread, and returns when all are done. For
// calls that block on the network: the pool's threads are the bound on how many run at once,
// and a call from inside one of its tasks still ends (the caller does whatever is left).
void RunEach(Pool& exec, size_t n, const std::function<void(size_t)>& fn);

// fn(0) … fn(n-1) started on the shared pool, roughly in index order, while the caller goes on;
// Wait() runs what no worker has taken yet and returns as soon as every call is done. The
// destructor waits too. Started from inside a shared-pool task, every call runs in Wait().
// At most `max_helpers` workers take part besides the waiter. A job `behind` others (work done
// ahead of need) queues its helpers behind every other task of the pool, and a helper hands
// its worker back between calls while such a task waits: the work a caller waits for now is
// not held up by a batch of it.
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
  enum class Lane { kFirst, kBehind };
  ParallelJob(size_t n, std::function<void(size_t)> fn, size_t max_helpers = SIZE_MAX,
              Lane lane = Lane::kFirst);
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
  // A helper's run: the next helper queued, then calls until none is left (or, behind, until
  // a task ahead waits: the helper is queued behind again).
  static void Help(const std::shared_ptr<JobState>& s);
  std::shared_ptr<JobState> s_;
};

}  // namespace qchain::workpool
