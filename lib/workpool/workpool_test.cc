#include "lib/workpool/workpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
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
  {
    ParallelJob job(100, [&](size_t) { ++ran; });
  }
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

// A job behind the others holds every shared worker in one of its calls: a task queued then
// runs as soon as one call ends, not after the job's last call (as a task behind it in a plain
// queue would), and the job still makes every call once.
TEST(WorkPoolTest, TaskQueuedAheadRunsBetweenTheCallsOfAJobBehind) {
  Pool& pool = Shared();
  const size_t kN = 4 * pool.threads();
  utils::Mutex gate;
  utils::MutexLock closed(&gate);
  std::atomic<size_t> started{0};
  std::vector<std::atomic<int>> seen(kN);
  ParallelJob job(
      kN,
      [&](size_t i) {
        ++started;
        { utils::MutexLock l(&gate); }
        seen[i]++;
      },
      SIZE_MAX, ParallelJob::Lane::kBehind);
  while (started.load() < pool.threads()) std::this_thread::yield();
  std::atomic<bool> ran{false};
  std::atomic<size_t> started_before{0};
  ASSERT_TRUE(pool.TrySubmit([&] {
    started_before = started.load();
    ran = true;
  }));
  closed.Unlock();
  while (!ran.load()) std::this_thread::yield();
  // Each worker ends the call it holds; the one that takes the task may have let the others
  // start one more each.
  EXPECT_LT(started_before.load(), 2 * pool.threads());
  job.Wait();
  for (size_t i = 0; i < kN; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
}

// The names of this process's threads, as the kernel shows them.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    names.push_back(name);
  }
  return names;
}

TEST(ThreadTest, NamedStoppedByItsTokenAndJoinedByItsOwner) {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> ended{false};
  {
    Thread t("a-long-thread-name", [&](std::stop_token st) {
      {
        std::lock_guard l(mu);
        started = true;
      }
      cv.notify_all();
      // A wait cut by the stop token, not a poll.
      std::mutex m;
      std::condition_variable_any wait;
      std::unique_lock l(m);
      wait.wait(l, st, [] { return false; });
      ended = true;
    });
    std::unique_lock l(mu);
    cv.wait(l, [&] { return started; });
    const auto names = ThreadNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "a-long-thread-n"), names.end());
    EXPECT_FALSE(ended.load());
  }
  EXPECT_TRUE(ended.load());  // the destructor stopped and joined it

  // Assigning another thread ends the first; a plain body runs to its end.
  std::atomic<int> runs{0};
  Thread t("first", [&](std::stop_token st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    runs++;
  });
  t = Thread("second", [&] { runs++; });
  EXPECT_GE(runs.load(), 1);  // the first has ended
  t.Join();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_FALSE(t.joinable());
}

}  // namespace
}  // namespace qchain::workpool
