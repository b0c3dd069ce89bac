#include "lib/cache/lru_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

namespace qchain::cache {
namespace {

using Evicted = std::vector<std::pair<std::string, int>>;

std::vector<std::string> SortedKeys(const LRUCache<std::string, int>& c) {
  auto k = c.Keys();
  std::sort(k.begin(), k.end());
  return k;
}

TEST(LRUCacheTest, EvictsLeastRecentlyUsed) {
  Evicted ev;
  LRUCache<std::string, int> c(2,
                               [&](const std::string& k, const int& v) { ev.emplace_back(k, v); });
  EXPECT_FALSE(c.Add("a", 1));
  EXPECT_FALSE(c.Add("b", 2));
  EXPECT_EQ(c.Get("a"), 1);  // a becomes the most recent
  EXPECT_TRUE(c.Add("c", 3));
  EXPECT_EQ(ev, (Evicted{{"b", 2}}));
  EXPECT_EQ(SortedKeys(c), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(c.Get("b"), std::nullopt);

  // Replacing an existing key in a full cache never evicts, and refreshes it.
  EXPECT_FALSE(c.Add("a", 10));
  EXPECT_EQ(c.Len(), 2u);
  EXPECT_TRUE(c.Add("d", 4));  // c is now the oldest
  EXPECT_EQ(ev.back(), (std::pair<std::string, int>{"c", 3}));
  EXPECT_EQ(c.Get("a"), 10);

  c.Del("a");
  c.Del("missing");
  EXPECT_EQ(SortedKeys(c), (std::vector<std::string>{"d"}));
  EXPECT_EQ(ev.size(), 2u);  // Del is not an eviction
}

TEST(LRUCacheTest, CapacityZeroKeepsNothing) {
  Evicted ev;
  LRUCache<std::string, int> c(0,
                               [&](const std::string& k, const int& v) { ev.emplace_back(k, v); });
  EXPECT_TRUE(c.Add("a", 1));
  EXPECT_TRUE(c.Add("b", 2));
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(ev, (Evicted{{"a", 1}, {"b", 2}}));
}

TEST(LRUCacheTest, EnlargeCapacityNeverShrinks) {
  LRUCache<std::string, int> c(10);
  Status st = c.EnlargeCapacity(5);
  EXPECT_TRUE(st.Is(kErrCapacityShrink));
  EXPECT_EQ(st.message(), "newCapacity[5] must be larger than current[10]");
  EXPECT_EQ(c.Capacity(), 10);
  EXPECT_TRUE(c.EnlargeCapacity(10).ok());
  EXPECT_TRUE(c.EnlargeCapacity(12).ok());
  EXPECT_EQ(c.Capacity(), 12);

  LRUCache<std::string, int> small(1);
  small.Add("a", 1);
  ASSERT_TRUE(small.EnlargeCapacity(2).ok());
  EXPECT_FALSE(small.Add("b", 2));
  EXPECT_EQ(small.Len(), 2u);
}

TEST(LRUCacheTest, KeysOfDifferentTypesDiffer) {
  // Typed keys: the text "1" and the number 1 live in different caches by construction; a
  // fixed-size byte array works as a key with a hash.
  struct ArrHash {
    size_t operator()(const std::array<uint8_t, 4>& a) const {
      return std::hash<std::string_view>()(
          std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
    }
  };
  LRUCache<std::array<uint8_t, 4>, std::string, ArrHash> c(4);
  c.Add({1, 2, 3, 4}, "x");
  EXPECT_EQ(c.Get({1, 2, 3, 4}), "x");
  EXPECT_EQ(c.Get({1, 2, 3, 5}), std::nullopt);
}

TEST(LRUCacheTest, SharedValuesAndCallbackMayUseTheCache) {
  LRUCache<int, std::shared_ptr<int>>* self = nullptr;
  int reentered = 0;
  LRUCache<int, std::shared_ptr<int>> c(1, [&](const int&, const std::shared_ptr<int>&) {
    reentered += int(self->Len());  // would deadlock if called under the lock
  });
  self = &c;
  c.Add(1, std::make_shared<int>(5));
  **c.Get(1) = 6;  // callers share a stored pointer's target
  EXPECT_EQ(**c.Get(1), 6);
  EXPECT_TRUE(c.Add(2, std::make_shared<int>(7)));
  EXPECT_EQ(reentered, 1);
}

TEST(LRUCacheTest, ConcurrentUseKeepsTheBound) {
  LRUCache<int, int> c(64);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        int k = (i * 7 + t) % 200;
        c.Add(k, i);
        c.Get((k + 1) % 200);
        if (i % 50 == 0) c.Del(k);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(c.Len(), 64u);
  EXPECT_EQ(c.Keys().size(), c.Len());
}

}  // namespace
}  // namespace qchain::cache
