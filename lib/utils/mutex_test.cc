#include "lib/utils/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qchain::utils {
namespace {

class Counter {
 public:
  void Add() {
    MutexLock l(&mu_);
    ++n_;
    cv_.SignalAll();
  }
  // Waits until the count reaches `want`.
  void AwaitAtLeast(int want) {
    MutexLock l(&mu_);
    while (n_ < want) cv_.Wait();
  }
  int Get() {
    MutexLock l(&mu_);
    return n_;
  }
  // Without anyone signalling, a wait ends by its timeout and keeps the lock.
  bool WaitBriefly() {
    MutexLock l(&mu_);
    bool woken = cv_.WaitFor(std::chrono::milliseconds(1));
    ++n_;  // still held
    return woken;
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  int n_ GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, LocksExcludeAndConditionsWake) {
  Counter c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) c.Add();
    });
  }
  c.AwaitAtLeast(8000);
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Get(), 8000);
  EXPECT_FALSE(c.WaitBriefly());
  EXPECT_EQ(c.Get(), 8001);
}

class Shared {
 public:
  void Write() {
    WriterLock l(&mu_);
    ++n_;
  }
  int Read() {
    ReaderLock l(&mu_);
    return n_;
  }
  // A second reader gets in while the first still holds the lock.
  int ReadInsideRead() {
    ReaderLock l(&mu_);
    int inner = 0;
    std::thread([&] { inner = Read(); }).join();
    return inner + n_;
  }

 private:
  SharedMutex mu_;
  int n_ GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, ReadersShareWritersExclude) {
  Shared s;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) s.Write();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.Read(), 8000);
  EXPECT_EQ(s.ReadInsideRead(), 16000);
  Mutex m;
  if (m.TryLock()) {
    m.Unlock();
  } else {
    ADD_FAILURE() << "a free mutex refused TryLock";
  }
}

// A lock let go inside its scope lets another thread in, and is held again after Lock.
struct Relocker {
  Mutex mu;
  CondVar cv{&mu};
  int n GUARDED_BY(mu) = 0;

  void Run() {
    MutexLock l(&mu);
    l.Unlock();
    std::thread([&] {
      MutexLock inner(&mu);
      ++n;
    }).join();
    l.Lock();
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(cv.WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
    EXPECT_EQ(++n, 2);  // held again after the wait
  }
};

TEST(MutexTest, ScopedLockUnlocksAndRelocks) { Relocker().Run(); }

TEST(MutexTest, SleepEndsOnStop) {
  std::stop_source stop;
  EXPECT_FALSE(SleepUnlessStopped(std::chrono::milliseconds(1), stop.get_token()));
  std::thread t([&] { stop.request_stop(); });
  EXPECT_TRUE(SleepUnlessStopped(std::chrono::hours(1), stop.get_token()));
  t.join();
}

}  // namespace
}  // namespace qchain::utils
