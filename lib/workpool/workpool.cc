#include "lib/workpool/workpool.h"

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

Pool::~Pool() {
  {
    utils::MutexLock l(&mu_);
    stopping_ = true;
  }
  ready_.SignalAll();
  room_.SignalAll();
  for (auto& t : workers_) t.join();
}

bool Pool::TrySubmit(std::function<void()> task) {
  {
    utils::MutexLock l(&mu_);
    if (stopping_ || (max_queue_ != 0 && queue_.size() >= max_queue_)) return false;
    queue_.push_back(std::move(task));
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
  }
  ready_.Signal();
  return true;
}

void Pool::Loop() {
  current_pool = this;
  for (;;) {
    std::function<void()> task;
    {
      utils::MutexLock l(&mu_);
      while (!stopping_ && queue_.empty()) ready_.Wait();
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    room_.Signal();
    task();
  }
}

Pool& Shared() {
  static Pool* pool = new Pool("shared", std::max(1u, std::thread::hardware_concurrency()), 0);
  return *pool;
}

// Workers and the waiter take indexes from one counter; the waiter also waits for the helpers
// queued, whether or not they found work.
struct ParallelJob::JobState {
  JobState(size_t n, std::function<void(size_t)> fn) : n(n), fn(std::move(fn)) {}
  void Drain() {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  }
  const size_t n;
  const std::function<void(size_t)> fn;
  std::atomic<size_t> next{0};
  utils::Mutex mu;
  utils::CondVar done{&mu};
  size_t running GUARDED_BY(mu) = 0;
  bool waited GUARDED_BY(mu) = false;
};

ParallelJob::ParallelJob(size_t n, std::function<void(size_t)> fn)
    : s_(std::make_shared<JobState>(n, std::move(fn))) {
  Pool& pool = Shared();
  if (n == 0 || current_pool == &pool) return;
  const size_t helpers = std::min(n, pool.threads());
  for (size_t h = 0; h < helpers; ++h) {
    {
      utils::MutexLock l(&s_->mu);
      ++s_->running;
    }
    bool queued = pool.Submit([s = s_] {
      s->Drain();
      utils::MutexLock l(&s->mu);
      if (--s->running == 0) s->done.SignalAll();
    });
    if (!queued) {
      utils::MutexLock l(&s_->mu);
      --s_->running;
    }
  }
}

void ParallelJob::Wait() {
  {
    utils::MutexLock l(&s_->mu);
    if (s_->waited) return;
  }
  s_->Drain();
  utils::MutexLock l(&s_->mu);
  while (s_->running != 0) s_->done.Wait();
  s_->waited = true;
}

bool ParallelJob::RunOne() {
  const size_t i = s_->next.fetch_add(1);
  if (i >= s_->n) return false;
  s_->fn(i);
  return true;
}

void ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1 || current_pool == &Shared()) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // The caller takes part at once; the job borrows `fn`, which outlives it.
  ParallelJob job(n, [&fn](size_t i) { fn(i); });
  job.Wait();
}

}  // namespace qchain::workpool
