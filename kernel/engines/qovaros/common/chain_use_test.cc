// The chain's lifetime gate: uses nest, closing refuses new ones and waits for those in
// progress, and a use outlives nothing it should not.
#include "kernel/engines/qovaros/common/chain_use.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qchain::qovaros::common {
namespace {

TEST(LifeGateTest, UsesNestAndCloseRefusesNewOnes) {
  LifeGate gate;
  ASSERT_TRUE(gate.Enter());
  ASSERT_TRUE(gate.Enter());  // a second use on the same thread never waits
  gate.Leave();
  gate.Leave();
  EXPECT_FALSE(gate.closed());
  EXPECT_TRUE(gate.Close());
  EXPECT_TRUE(gate.closed());
  EXPECT_FALSE(gate.Enter());
  EXPECT_FALSE(gate.Close());  // only the first close does the work
}

TEST(LifeGateTest, CloseWaitsForTheUsesInProgress) {
  LifeGate gate;
  ASSERT_TRUE(gate.Enter());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(gate.Close());
    closed = true;
  });
  while (!gate.closed()) std::this_thread::yield();
  EXPECT_FALSE(gate.Enter());  // refused while the closer waits
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load());
  gate.Leave();
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST(LifeGateTest, ChainUseReleasesOnceWhenMovedAndDestroyed) {
  LifeGate gate;
  ChainCtx* ctx = reinterpret_cast<ChainCtx*>(&gate);  // never dereferenced
  {
    ASSERT_TRUE(gate.Enter());
    ChainUse a(&gate, ctx);
    ChainUse b(std::move(a));
    EXPECT_EQ(b.get(), ctx);
    ASSERT_TRUE(gate.Enter());
    ChainUse c(&gate, ctx);
    c = std::move(b);  // c's own use is released, b's moves in
    EXPECT_EQ(c.get(), ctx);
  }
  // Every use was released exactly once: the close does not wait.
  EXPECT_TRUE(gate.Close());
}

TEST(LifeGateTest, ManyThreadsEnterWhileOneCloses) {
  LifeGate gate;
  std::atomic<int> inside{0};
  std::atomic<bool> after_close_inside{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> users;
  for (int i = 0; i < 8; ++i) {
    users.emplace_back([&] {
      while (!done.load()) {
        if (!gate.Enter()) continue;
        inside.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
        gate.Leave();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gate.Close());
  // Once Close returned nobody is inside and nobody gets in.
  if (inside.load() != 0) after_close_inside = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (inside.load() != 0) after_close_inside = true;
  done = true;
  for (auto& t : users) t.join();
  EXPECT_FALSE(after_close_inside.load());
}

}  // namespace
}  // namespace qchain::qovaros::common
