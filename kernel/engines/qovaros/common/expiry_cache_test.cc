/*
 * Drives the cache with a manual clock, so that expiry and sweeping are checked at exact moments
 * without waiting.
 */
#include "kernel/engines/qovaros/common/expiry_cache.h"

#include <gtest/gtest.h>

namespace qchain::qovaros::common {
namespace {

using std::chrono::seconds;

TEST(ExpiryCacheTest, KeysExpireAfterTheirTime) {
  auto clock = std::make_shared<logvane::ManualClock>();
  ExpiryCache c(seconds(120), seconds(180), clock);
  c.Add("a");
  EXPECT_TRUE(c.Contains("a"));
  EXPECT_FALSE(c.Contains("b"));
  clock->Advance(seconds(119));
  EXPECT_TRUE(c.Contains("a"));
  // Now 120 seconds have passed, and an entry whose expiry equals the current time already counts
  // as expired.
  clock->Advance(seconds(1));
  EXPECT_FALSE(c.Contains("a"));
  // Renewal restarts the time; deletion forgets at once.
  c.Add("b");
  clock->Advance(seconds(100));
  c.Add("b");
  // 200 seconds after the first Add but 100 after the renewal, so the key has 20 seconds left.
  clock->Advance(seconds(100));
  EXPECT_TRUE(c.Contains("b"));
  c.Delete("b");
  EXPECT_FALSE(c.Contains("b"));
}

TEST(ExpiryCacheTest, ExpiredKeysAreSweptOnLaterWrites) {
  auto clock = std::make_shared<logvane::ManualClock>();
  ExpiryCache c(seconds(120), seconds(180), clock);
  for (int i = 0; i < 1000; ++i) c.Add("k" + std::to_string(i));
  EXPECT_EQ(c.Size(), 1000u);
  clock->Advance(seconds(181));
  // Writes after the purge interval sweep the shards they touch.
  for (int i = 0; i < 1000; ++i) c.Add("n" + std::to_string(i));
  // The 1000 old keys are gone because the new ones reach all 16 shards; a shard that got no write
  // would still hold its expired keys.
  EXPECT_EQ(c.Size(), 1000u);
}

}  // namespace
}  // namespace qchain::qovaros::common
