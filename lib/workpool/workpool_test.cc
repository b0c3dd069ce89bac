#include "lib/workpool/workpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "lib/utils/mutex.h"

namespace qchain::workpool {
namespace {

TEST(WorkPoolTest, BoundedQueueRefusesWhenFullAndRunsEverythingItTook) {
  utils::Mutex gate;
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};
  {
    Pool pool("test", 1, 2);
    // Let go before the pool drains, also when an assertion below returns early.
    utils::MutexLock closed(&gate);
    ASSERT_TRUE(pool.TrySubmit([&] {
      started = true;
      utils::MutexLock l(&gate);
      ++ran;
    }));
    while (!started) std::this_thread::yield();
    // The worker is busy: two tasks may wait, the third is refused.
    EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));
    EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));
    EXPECT_FALSE(pool.TrySubmit([&] { ++ran; }));
    closed.Unlock();
  }  // destruction drains the queue
  EXPECT_EQ(ran.load(), 3);
}

TEST(WorkPoolTest, ParallelForVisitsEveryIndexOnceAndNests) {
  for (size_t n : {0u, 1u, 7u, 1000u}) {
    std::vector<std::atomic<int>> seen(n);
    ParallelFor(n, [&](size_t i) {
      seen[i]++;
      ParallelFor(3, [](size_t) {});  // nested calls run inline
    });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << "n=" << n << " i=" << i;
  }
}

TEST(WorkPoolTest, ParallelJobRunsBesideTheCallerAndWaitEndsItAllInAndOutOfThePool) {
  constexpr size_t kN = 500;
  std::vector<std::atomic<int>> seen(kN);
  {
    ParallelJob job(kN, [&](size_t i) { seen[i]++; });
    // The caller is free meanwhile; the workers may or may not have started.
    job.Wait();
    for (size_t i = 0; i < kN; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    job.Wait();  // a second wait returns at once
  }
  // Inside a shared-pool task nothing is queued: Wait() runs every call.
  std::atomic<int> inner{0};
  ParallelFor(2, [&](size_t) {
    ParallelJob job(10, [&](size_t) { ++inner; });
    job.Wait();
  });
  EXPECT_EQ(inner.load(), 20);
  // The destructor waits as well.
  std::atomic<int> ran{0};
  { ParallelJob job(100, [&](size_t) { ++ran; }); }
  EXPECT_EQ(ran.load(), 100);
}

// Every shared worker is busy, so the helpers a job queues start late: the waiter runs every
// call itself and returns without waiting for them, and what the job's function holds goes
// with the job, not with a helper that starts later.
TEST(WorkPoolTest, ParallelJobDoesNotWaitForHelpersThatStartLate) {
  Pool& pool = Shared();
  utils::Mutex gate;
  std::atomic<size_t> blocked{0};
  std::atomic<size_t> released{0};
  utils::MutexLock closed(&gate);
  for (size_t i = 0; i < pool.threads(); ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++blocked;
      { utils::MutexLock l(&gate); }
      ++released;
    }));
  }
  while (blocked.load() < pool.threads()) std::this_thread::yield();

  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  auto waited = std::async(std::launch::async, [&, held = std::weak_ptr<int>(token)] {
    {
      ParallelJob job(50, [&, token = held.lock()](size_t) { ++ran; });
      job.Wait();
    }
    return held.use_count();
  });
  const bool ended = waited.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "Wait() waited for helpers that had not started";
  closed.Unlock();  // the workers go on (and the late helpers find nothing left)
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(waited.get(), 1) << "the job's function outlived the job";
  // The blocked tasks use `gate` and the counters, which live on this frame.
  while (released.load() < pool.threads()) std::this_thread::yield();
}

}  // namespace
}  // namespace qchain::workpool
