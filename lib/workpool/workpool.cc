#include "lib/workpool/workpool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace qchain::workpool {
namespace {
thread_local const Pool* current_pool = nullptr;
}  // namespace

Pool::Pool(std::string name, size_t threads, size_t max_queue)
    : name_(std::move(name)), max_queue_(max_queue) {
  threads = std::max<size_t>(threads, 1);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { Loop(); });
}

Pool::~Pool() { Stop(); }

void Pool::Stop() {
  {
    utils::MutexLock l(&mu_);
    stopping_ = true;
  }
  ready_.SignalAll();
  room_.SignalAll();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

bool Pool::TrySubmit(std::function<void()> task) {
  {
    utils::MutexLock l(&mu_);
    if (stopping_ || (max_queue_ != 0 && queue_.size() >= max_queue_)) return false;
    queue_.push_back(std::move(task));
    ahead_waiting_.store(queue_.size(), std::memory_order_relaxed);
  }
  ready_.Signal();
  return true;
}

bool Pool::Submit(std::function<void()> task) {
  {
    utils::MutexLock l(&mu_);
    while (!stopping_ && max_queue_ != 0 && queue_.size() >= max_queue_) room_.Wait();
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    ahead_waiting_.store(queue_.size(), std::memory_order_relaxed);
  }
  ready_.Signal();
  return true;
}

bool Pool::TrySubmitBehind(std::function<void()> task) {
  {
    utils::MutexLock l(&mu_);
    if (stopping_) return false;
    behind_.push_back(std::move(task));
  }
  ready_.Signal();
  return true;
}

void Pool::Loop() {
  current_pool = this;
  // The pool's name shows in profiles and debuggers (the kernel keeps 15 bytes of it).
  (void)pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> task;
    {
      utils::MutexLock l(&mu_);
      while (!stopping_ && queue_.empty() && behind_.empty()) ready_.Wait();
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
        ahead_waiting_.store(queue_.size(), std::memory_order_relaxed);
      } else if (!behind_.empty()) {
        task = std::move(behind_.front());
        behind_.pop_front();
      } else {
        return;  // stopping and drained
      }
    }
    room_.Signal();
    task();
  }
}

namespace {
void SetName(const std::string& name) {
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace

Thread::Thread(std::string name, std::function<void(std::stop_token)> body)
    : t_([name = std::move(name), body = std::move(body)](std::stop_token st) {
        SetName(name);
        body(std::move(st));
      }) {}

Thread::Thread(std::string name, std::function<void()> body)
    : Thread(std::move(name), [body = std::move(body)](std::stop_token) { body(); }) {}

Thread::~Thread() {
  RequestStop();
  Join();
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    RequestStop();
    Join();
    t_ = std::move(other.t_);
  }
  return *this;
}

void Thread::Join() {
  if (t_.joinable()) t_.join();
}

Pool& Shared() {
  static Pool* pool = new Pool("shared", std::max(1u, std::thread::hardware_concurrency()), 0);
  return *pool;
}

// Workers and the waiter take indexes from one counter and count the calls they end; the
// waiter waits for the count, not for the helpers.
struct ParallelJob::JobState {
  JobState(size_t n, std::function<void(size_t)> fn, bool behind)
      : n(n), behind(behind), fn(std::move(fn)) {}
  bool RunOne() {
    const size_t i = next.fetch_add(1);
    if (i >= n) return false;
    fn(i);
    if (done.fetch_add(1) + 1 == n) {
      utils::MutexLock l(&mu);
      finished.SignalAll();
    }
    return true;
  }
  void Drain() {
    while (RunOne()) {
    }
  }
  const size_t n;
  const bool behind;
  std::function<void(size_t)> fn;  // reset by the owner once every call ended
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<int64_t> helpers_left{0};
  utils::Mutex mu;
  utils::CondVar finished{&mu};
};

ParallelJob::ParallelJob(size_t n, std::function<void(size_t)> fn, size_t max_helpers, Lane lane)
    : s_(std::make_shared<JobState>(n, std::move(fn), lane == Lane::kBehind)) {
  Pool& pool = Shared();
  if (n == 0 || current_pool == &pool) return;
  s_->helpers_left = static_cast<int64_t>(std::min({n, pool.threads(), max_helpers}));
  Spawn(s_);
}

ParallelJob::~ParallelJob() {
  Wait();
  // No call is running or will start: what fn holds goes here, not on a late helper.
  s_->fn = nullptr;
}

void ParallelJob::Wait() {
  s_->Drain();
  if (s_->done.load() == s_->n) return;
  utils::MutexLock l(&s_->mu);
  while (s_->done.load() != s_->n) s_->finished.Wait();
}

bool ParallelJob::RunOne() { return s_->RunOne(); }

void ParallelJob::Spawn(const std::shared_ptr<JobState>& s) {
  if (s->helpers_left.fetch_sub(1) <= 0) return;
  Pool& pool = Shared();
  if (s->behind) {
    (void)pool.TrySubmitBehind([s] { Help(s); });
  } else {
    (void)pool.TrySubmit([s] { Help(s); });
  }
}

void ParallelJob::Help(const std::shared_ptr<JobState>& s) {
  if (s->next.load() < s->n) Spawn(s);
  if (!s->behind) {
    s->Drain();
    return;
  }
  Pool& pool = Shared();
  while (s->next.load() < s->n) {
    // The rest waits behind again, for this worker or another, once the task ahead is taken;
    // a stopping pool leaves it to this helper (or the waiter).
    if (pool.AheadWaiting() && pool.TrySubmitBehind([s] { Help(s); })) return;
    if (!s->RunOne()) return;
  }
}

void ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || current_pool == &Shared()) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // The caller takes part at once, beside at most n - 1 helpers; the job borrows `fn`, which
  // outlives it.
  ParallelJob job(
      n, [&fn](size_t i) { fn(i); }, n - 1);
  job.Wait();
}

void RunEach(Pool& exec, size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  struct Job {
    std::atomic<size_t> next{0};
    utils::Mutex mu;
    utils::CondVar cv{&mu};
    size_t done GUARDED_BY(mu) = 0;
  };
  auto job = std::make_shared<Job>();
  // `fn` is only called for an index below n, and the caller returns only once all n calls
  // ended: a helper the pool starts late finds nothing left and never touches `fn`.
  auto run = [job, n, &fn] {
    for (size_t i = job->next.fetch_add(1); i < n; i = job->next.fetch_add(1)) {
      fn(i);
      utils::MutexLock l(&job->mu);
      if (++job->done == n) job->cv.SignalAll();
    }
  };
  for (size_t k = 1; k < n; ++k) {
    if (!exec.TrySubmit(run)) break;
  }
  run();
  utils::MutexLock l(&job->mu);
  while (job->done < n) job->cv.Wait();
}

}  // namespace qchain::workpool
