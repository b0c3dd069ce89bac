#include "kernel/engines/qovaros/common/expiry_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace qchain::qovaros::common {
namespace {

using std::chrono::seconds;

TEST(ExpiryCacheTest, KeysExpireAfterTheirTime) {
  auto clock = std::make_shared<logvane::ManualClock>();
  ExpiryCache c(seconds(120), 1024, clock);
  c.Add("a");
  EXPECT_TRUE(c.Contains("a"));
  EXPECT_FALSE(c.Contains("b"));
  clock->Advance(seconds(119));
  EXPECT_TRUE(c.Contains("a"));
  clock->Advance(seconds(1));
  EXPECT_FALSE(c.Contains("a"));
  // Renewal restarts the time; deletion forgets at once.
  c.Add("b");
  clock->Advance(seconds(100));
  c.Add("b");
  clock->Advance(seconds(100));
  EXPECT_TRUE(c.Contains("b"));
  c.Delete("b");
  EXPECT_FALSE(c.Contains("b"));
}

TEST(ExpiryCacheTest, ExpiredKeysAreSweptOnLaterWrites) {
  auto clock = std::make_shared<logvane::ManualClock>();
  ExpiryCache c(seconds(120), 1 << 20, clock);
  for (int i = 0; i < 1000; ++i) c.Add("k" + std::to_string(i));
  EXPECT_EQ(c.Size(), 1000u);
  clock->Advance(seconds(60));
  for (int i = 0; i < 1000; ++i) c.Add("m" + std::to_string(i));
  clock->Advance(seconds(61));
  // Each write sweeps what expired in its shard: the "k" keys, not the younger "m" keys.
  for (int i = 0; i < 1000; ++i) c.Add("n" + std::to_string(i));
  EXPECT_EQ(c.Size(), 2000u);
  EXPECT_FALSE(c.Contains("k0"));
  EXPECT_TRUE(c.Contains("m0"));
}

// Keys added faster than they expire stay within the capacity, the oldest pushed out first
// and a renewed key counted as new.
TEST(ExpiryCacheTest, HoldsAtMostItsCapacityOldestOutFirst) {
  auto clock = std::make_shared<logvane::ManualClock>();
  constexpr size_t kCapacity = 64;  // 4 a shard
  ExpiryCache c(seconds(120), kCapacity, clock);
  c.Add("kept");
  for (int i = 0; i < 100000; ++i) {
    c.Add("k" + std::to_string(i));
    if (i % 3 == 0) c.Add("kept");  // at most three other keys come between
    EXPECT_LE(c.Size(), kCapacity);
  }
  EXPECT_EQ(c.Size(), kCapacity);
  EXPECT_TRUE(c.Contains("kept"));
  EXPECT_TRUE(c.Contains("k99999"));
  EXPECT_FALSE(c.Contains("k0"));
  // Pushed-out and expired keys alike are gone, and the cache takes keys again.
  clock->Advance(seconds(120));
  EXPECT_FALSE(c.Contains("k99999"));
  c.Add("k0");
  EXPECT_TRUE(c.Contains("k0"));
}

}  // namespace
}  // namespace qchain::qovaros::common
