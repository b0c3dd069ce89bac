// Mutexes the compiler's thread-safety analysis understands (clang -Wthread-safety): the
// standard ones are no capability, so a GUARDED_BY naming one is never checked.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "lib/utils/thread_annotations.h"

#define QC_CAPABILITY(x) QC_THREAD_ANNOTATION_(capability(x))
#define QC_SCOPED_CAPABILITY QC_THREAD_ANNOTATION_(scoped_lockable)
#define QC_ACQUIRE(...) QC_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define QC_ACQUIRE_SHARED(...) QC_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define QC_RELEASE(...) QC_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define QC_RELEASE_SHARED(...) QC_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define QC_RELEASE_GENERIC(...) QC_THREAD_ANNOTATION_(release_generic_capability(__VA_ARGS__))
#define QC_TRY_ACQUIRE(...) QC_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define QC_ASSERT_CAPABILITY(x) QC_THREAD_ANNOTATION_(assert_capability(x))

namespace qchain::utils {

class CondVar;

class QC_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QC_ACQUIRE() { mu_.lock(); }
  void Unlock() QC_RELEASE() { mu_.unlock(); }
  bool TryLock() QC_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For a lock each holder keeps well under a microsecond: a taker that finds it held tries
  // again for a short while before it sleeps, which costs far more than the wait.
  void LockBriefly() QC_ACQUIRE() {
    for (int i = 0; i < 64; ++i) {
      if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__)
      asm volatile("yield");
#endif
    }
    mu_.lock();
  }
  // Tells the analysis the caller holds the lock where it cannot see it taken.
  void AssertHeld() const QC_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Selects the SharedMutex whose writers go first: once a writer waits, new shared holders
// wait behind it, so that a stream of overlapping shared holds cannot keep it out for good. A
// shared holder of such a mutex must not take it shared again (it would wait for the writer,
// which waits for it).
inline constexpr struct WritersFirstTag {
} kWritersFirst;

class QC_CAPABILITY("shared mutex") SharedMutex {
 public:
  // Shared holders go first, as std::shared_mutex.
  SharedMutex() { pthread_rwlock_init(&mu_, nullptr); }
  explicit SharedMutex(WritersFirstTag) {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&mu_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~SharedMutex() { pthread_rwlock_destroy(&mu_); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() QC_ACQUIRE() { pthread_rwlock_wrlock(&mu_); }
  void Unlock() QC_RELEASE() { pthread_rwlock_unlock(&mu_); }
  void LockShared() QC_ACQUIRE_SHARED() { pthread_rwlock_rdlock(&mu_); }
  void UnlockShared() QC_RELEASE_SHARED() { pthread_rwlock_unlock(&mu_); }

 private:
  pthread_rwlock_t mu_;
};

// Selects the MutexLock that takes its mutex with Mutex::LockBriefly.
inline constexpr struct BriefTag {
} kBrief;

// Holds `mu` for its scope; Unlock lets it go early and Lock takes it again (briefly when
// made with kBrief).
class QC_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) QC_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  MutexLock(Mutex* mu, BriefTag) QC_ACQUIRE(mu) : mu_(mu), brief_(true) { mu_->LockBriefly(); }
  ~MutexLock() QC_RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() QC_RELEASE() {
    held_ = false;
    mu_->Unlock();
  }
  void Lock() QC_ACQUIRE() {
    if (brief_) {
      mu_->LockBriefly();
    } else {
      mu_->Lock();
    }
    held_ = true;
  }

 private:
  Mutex* const mu_;
  const bool brief_ = false;
  bool held_ = true;
};

// Holds `mu` exclusively for its scope; Unlock lets it go early.
class QC_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex* mu) QC_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterLock() QC_RELEASE() {
    if (held_) mu_->Unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void Unlock() QC_RELEASE() {
    held_ = false;
    mu_->Unlock();
  }

 private:
  SharedMutex* const mu_;
  bool held_ = true;
};

// Holds `mu` shared for its scope.
class QC_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mu) QC_ACQUIRE_SHARED(mu) : mu_(mu) { mu_->LockShared(); }
  ~ReaderLock() QC_RELEASE_GENERIC() { mu_->UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// A condition variable over a Mutex; the caller of a wait holds it (the analysis cannot name
// the mutex through this object, so the waits carry no annotation), and each wait releases
// and retakes it.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait() {
    std::unique_lock<std::mutex> l(mu_->mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // False when `timeout` passed first.
  bool WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> l(mu_->mu_, std::adopt_lock);
    const bool woken = cv_.wait_for(l, timeout) == std::cv_status::no_timeout;
    l.release();
    return woken;
  }
  // False when `deadline` passed first.
  template <class Clock, class Duration>
  bool WaitUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> l(mu_->mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(l, deadline) == std::cv_status::no_timeout;
    l.release();
    return woken;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

// Sleeps for `d` unless `stop` is requested first; true when it was.
inline bool SleepUnlessStopped(std::chrono::nanoseconds d, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(mu);
  return cv.wait_for(l, stop, d, [] { return false; }) || stop.stop_requested();
}

}  // namespace qchain::utils
