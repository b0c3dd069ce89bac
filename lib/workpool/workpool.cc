#include "lib/workpool/workpool.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "lib/utils/mutex.h"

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

void ParallelFor(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  Pool& pool = Shared();
  if (n == 1 || current_pool == &pool) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  // Workers and the caller take indexes from one counter; the caller waits for the helpers
  // it queued, whether or not they found work.
  struct Job {
    std::atomic<size_t> next{0};
    utils::Mutex mu;
    utils::CondVar done{&mu};
    size_t running GUARDED_BY(mu) = 0;
  };
  auto job = std::make_shared<Job>();
  auto drain = [job, n, &fn] {
    for (size_t i = job->next.fetch_add(1); i < n; i = job->next.fetch_add(1)) fn(i);
  };
  size_t helpers = std::min(n - 1, pool.threads());
  for (size_t h = 0; h < helpers; ++h) {
    {
      utils::MutexLock l(&job->mu);
      ++job->running;
    }
    bool queued = pool.Submit([job, drain] {
      drain();
      utils::MutexLock l(&job->mu);
      if (--job->running == 0) job->done.SignalAll();
    });
    if (!queued) {
      utils::MutexLock l(&job->mu);
      --job->running;
    }
  }
  drain();
  utils::MutexLock l(&job->mu);
  while (job->running != 0) job->done.Wait();
}

}  // namespace qchain::workpool
