#include "bcs/ledger/qledger/ledger/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qchain::ledger {
namespace {

TEST(BackgroundTest, EveryCallRunsOnceBeforeWaitReturns) {
  for (size_t n : {0, 1, 7, 1000}) {
    for (size_t helpers : {size_t{0}, size_t{1}, SIZE_MAX}) {
      std::vector<std::atomic<int>> calls(n);
      Background job(n, [&](size_t i) { ++calls[i]; }, helpers);
      job.Wait();
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(calls[i].load(), 1) << n << " " << helpers;
      job.Wait();  // a second wait returns at once
    }
  }
}

// The caller goes on while the calls run, and a wait covers calls still running elsewhere.
TEST(BackgroundTest, WaitCoversCallsStillRunning) {
  std::atomic<int> finished{0};
  {
    Background job(4, [&](size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++finished;
    });
    job.Wait();
    EXPECT_EQ(finished.load(), 4);
  }
}

// Started from inside a task of the shared pool it still finishes (the caller takes part).
TEST(BackgroundTest, StartedFromAPoolTask) {
  std::atomic<int> sum{0};
  std::atomic<bool> done{false};
  ASSERT_TRUE(workpool::Shared().Submit([&] {
    Background job(100, [&](size_t i) { sum += static_cast<int>(i); });
    job.Wait();
    done = true;
  }));
  for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done.load());
  EXPECT_EQ(sum.load(), 4950);
}

}  // namespace
}  // namespace qchain::ledger
