#include "lib/cache/random_evict_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace qchain::cache {
namespace {

std::string Key(int i) { return "k" + std::to_string(i); }

// The keys of `keys` that `m` holds.
template <typename M>
std::vector<std::string> Held(M& m, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (m.Find(k) != nullptr) out.push_back(k);
  }
  return out;
}

TEST(RandomEvictMapTest, NewKeyInFullMapEvictsExactlyOneOther) {
  RandomEvictMap<int, 4> m;
  std::vector<std::string> held;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(m.Put(Key(i), i), i);
    held.push_back(Key(i));
  }
  EXPECT_EQ(Held(m, held), held);
  for (int i = 4; i < 200; ++i) {
    EXPECT_EQ(m.Put(Key(i), i), i);
    EXPECT_EQ(m.size(), 4u);
    ASSERT_NE(m.Find(Key(i)), nullptr);  // the new key never evicts itself
    EXPECT_EQ(*m.Find(Key(i)), i);
    const std::vector<std::string> kept = Held(m, held);
    ASSERT_EQ(kept.size(), 3u) << "at key " << i;
    for (const auto& k : kept) EXPECT_EQ(*m.Find(k), std::stoi(k.substr(1)));  // values intact
    // The one evicted is gone for good, until put again.
    for (const auto& k : held) {
      if (std::find(kept.begin(), kept.end(), k) == kept.end()) {
        EXPECT_EQ(m.Find(k), nullptr);
      }
    }
    held = kept;
    held.push_back(Key(i));
  }
  // An evicted key comes back with its new value, in place of another.
  ASSERT_EQ(m.Find(Key(0)), nullptr);
  EXPECT_EQ(m.Put(Key(0), 1000), 1000);
  EXPECT_EQ(*m.Find(Key(0)), 1000);
  EXPECT_EQ(m.size(), 4u);
}

TEST(RandomEvictMapTest, PutOnHeldKeyReplacesAndEvictsNothing) {
  RandomEvictMap<std::unique_ptr<int>, 3> m;  // move-only values, as the key caches hold
  for (int i = 0; i < 3; ++i) m.Put(Key(i), std::make_unique<int>(i));
  std::unique_ptr<int>& v = m.Put(Key(1), std::make_unique<int>(10));
  EXPECT_EQ(*v, 10);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(Held(m, {Key(0), Key(1), Key(2)}).size(), 3u);
  *v = 11;  // the returned reference is the held value
  EXPECT_EQ(**m.Find(Key(1)), 11);
  // The replaced key is held once: the map still evicts only when a fourth key comes.
  m.Put(Key(3), std::make_unique<int>(3));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(Held(m, {Key(0), Key(1), Key(2), Key(3)}).size(), 3u);
}

TEST(RandomEvictMapTest, FindsByTheViewedBytesAlone) {
  RandomEvictMap<int, 8> m;
  // Binary keys as the signature cache uses: NUL bytes count, and a prefix is another key.
  const std::string keys[] = {"", std::string(1, '\0'), std::string(2, '\0'), "ab",
                              std::string("a\0b", 3)};
  for (int i = 0; i < 5; ++i) m.Put(keys[i], i);
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(m.Find(keys[i]), nullptr) << i;
    EXPECT_EQ(*m.Find(keys[i]), i);
  }
  const char buf[] = "abcdef";
  EXPECT_EQ(*m.Find(std::string_view(buf, 2)), 3);  // a view into a longer buffer
  EXPECT_EQ(m.Find(std::string_view(buf, 1)), nullptr);
  EXPECT_EQ(m.Find(std::string_view(buf, 3)), nullptr);
}

// Each held entry is as likely to go as any other whatever its age, so a key looked up between
// every two others stays nearly always, and a ring of twice the bound still hits, where a
// least-recently-used or first-in order would never.
TEST(RandomEvictMapTest, VictimIsDrawnUniformlySoHotEntriesSurvive) {
  constexpr size_t kBound = 16;
  {
    RandomEvictMap<int, kBound> m;
    std::vector<std::string> by_age;  // oldest first
    for (size_t i = 0; i < kBound; ++i) {
      m.Put(Key(static_cast<int>(i)), 0);
      by_age.push_back(Key(static_cast<int>(i)));
    }
    std::vector<int> victims_by_age(kBound, 0);
    constexpr int kDraws = 16000;
    for (int n = 0; n < kDraws; ++n) {
      const std::string k = "new" + std::to_string(n);
      m.Put(k, 0);
      auto gone = std::find_if(by_age.begin(), by_age.end(),
                               [&](const std::string& h) { return m.Find(h) == nullptr; });
      ASSERT_NE(gone, by_age.end());
      ++victims_by_age[gone - by_age.begin()];
      by_age.erase(gone);
      by_age.push_back(k);
    }
    const int mean = kDraws / static_cast<int>(kBound);
    for (size_t age = 0; age < kBound; ++age) {
      EXPECT_GT(victims_by_age[age], mean * 85 / 100) << "age rank " << age;
      EXPECT_LT(victims_by_age[age], mean * 115 / 100) << "age rank " << age;
    }
  }
  {
    RandomEvictMap<int, kBound> m;
    auto touch = [&](const std::string& k) {
      if (m.Find(k) != nullptr) return true;
      m.Put(k, 0);
      return false;
    };
    int hot_hits = 0, ring_hits = 0;
    constexpr int kSteps = 20000;
    for (int n = 0; n < kSteps; ++n) {
      ring_hits += touch(Key(n % static_cast<int>(2 * kBound)));
      hot_hits += touch("hot");
    }
    EXPECT_GT(hot_hits, kSteps * 9 / 10);
    EXPECT_GT(ring_hits, kSteps / 10);  // about a sixth; none in least-recently-used order
  }
}

}  // namespace
}  // namespace qchain::cache
