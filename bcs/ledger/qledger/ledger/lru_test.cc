#include "bcs/ledger/qledger/ledger/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qchain::ledger {
namespace {

using Cache = LruCache<std::string>;

Cache::Ptr V(const std::string& s) { return std::make_shared<const std::string>(s); }

std::vector<std::string> Present(Cache& c, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (c.Get(k) != nullptr) out.push_back(k);
  }
  return out;
}

// Each case adds (key, stated bytes) in order; then the count, the bytes and the keys left.
TEST(LruCacheTest, CountAndByteBounds) {
  struct Case {
    const char* name;
    size_t capacity, max_bytes;
    std::vector<std::pair<std::string, size_t>> adds;
    std::vector<std::string> kept;
    size_t bytes;
  };
  const std::vector<Case> cases = {
      {"count only", 2, 0, {{"a", 100}, {"b", 100}, {"c", 100}}, {"b", "c"}, 200},
      {"bytes evict the oldest", 10, 250, {{"a", 100}, {"b", 100}, {"c", 100}}, {"b", "c"}, 200},
      {"bytes evict several", 10, 250, {{"a", 100}, {"b", 100}, {"c", 240}}, {"c"}, 240},
      {"the newest stays whatever its size", 10, 50, {{"a", 10}, {"b", 500}}, {"b"}, 500},
      {"replacing restates the size", 10, 250, {{"a", 200}, {"b", 10}, {"a", 20}}, {"b", "a"}, 30},
      {"no bound at zero bytes", 10, 0, {{"a", 1u << 30}, {"b", 1u << 30}}, {"a", "b"}, 2u << 30},
      {"capacity zero keeps none", 0, 0, {{"a", 1}}, {}, 0},
  };
  for (const Case& c : cases) {
    Cache cache(c.capacity, c.max_bytes);
    std::vector<std::string> keys;
    for (const auto& [k, b] : c.adds) {
      cache.Add(k, V(k), b);
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    EXPECT_EQ(cache.Usage(), std::make_pair(c.kept.size(), c.bytes)) << c.name;
    std::vector<std::string> kept = Present(cache, keys);
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> want = c.kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(kept, want) << c.name;
  }
}

TEST(LruCacheTest, ReadsRefreshAndDeletesFreeBytes) {
  Cache cache(10, 300);
  cache.Add("a", V("a"), 100);
  cache.Add("b", V("b"), 100);
  cache.Add("c", V("c"), 100);
  ASSERT_NE(cache.Get("a"), nullptr);  // b is now the least recent
  cache.Add("d", V("d"), 100);
  EXPECT_EQ(cache.Get("b"), nullptr);
  EXPECT_EQ(*cache.Get("a"), "a");
  cache.Del("c");
  EXPECT_EQ(cache.Usage(), std::make_pair(size_t{2}, size_t{200}));
  cache.Del("absent");
  cache.Add("e", V("e"), 100);
  EXPECT_EQ(cache.Usage(), std::make_pair(size_t{3}, size_t{300}));
  // A record handed out outlives its eviction.
  Cache::Ptr held = cache.Get("e");
  cache.Add("f", V("f"), 300);
  EXPECT_EQ(cache.Usage(), std::make_pair(size_t{1}, size_t{300}));
  EXPECT_EQ(*held, "e");
}

// A record keyed by its own id, as the tx cache holds them.
struct Rec {
  std::string id, body;
  const std::string& txid() const { return id; }
};
using Recent = RecentCache<Rec>;
Recent::Ptr R(const std::string& id, const std::string& body = "") {
  return std::make_shared<const Rec>(Rec{id, body});
}

TEST(RecentCacheTest, StagedRecordsAreSeenOnlyOncePublished) {
  Recent cache(4);
  std::vector<Recent::Ptr> gone;
  cache.Add(R("a", "old"));
  cache.Add(R("b"));
  const std::vector<Recent::Ptr> block = {R("a", "new"), R("c"), R("d")};
  cache.Stage(block.size(), [&](size_t i) { return block[i]; }, &gone);
  // Unseen while staged: the new ids miss, the replaced one still gives its old record.
  EXPECT_EQ(cache.Get("c"), nullptr);
  ASSERT_NE(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.Get("a")->body, "old");
  cache.Unstage();
  EXPECT_EQ(cache.Get("c"), nullptr);
  ASSERT_NE(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.Get("a")->body, "old");

  cache.Stage(block.size(), [&](size_t i) { return block[i]; }, &gone);
  cache.Publish(&gone);
  ASSERT_NE(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.Get("a")->body, "new");
  EXPECT_NE(cache.Get("b"), nullptr);
  EXPECT_NE(cache.Get("c"), nullptr);
  EXPECT_NE(cache.Get("d"), nullptr);
  // Staging makes room at once: the oldest, b, leaves and is handed to the caller to release.
  gone.clear();
  cache.Stage(1, [&](size_t) { return R("e"); }, &gone);
  EXPECT_EQ(cache.Get("b"), nullptr);
  EXPECT_TRUE(std::any_of(gone.begin(), gone.end(),
                          [](const Recent::Ptr& p) { return p != nullptr && p->id == "b"; }));
  // A record deleted after staging stays deleted once published.
  cache.Del("e");
  cache.Publish(&gone);
  EXPECT_EQ(cache.Get("e"), nullptr);
  EXPECT_NE(cache.Get("a"), nullptr);
}

// The bound in bytes holds through replacements, deletions and failed stagings: the bytes
// counted are those of the records held, and the oldest leave once they pass the bound.
TEST(RecentCacheTest, BytesBoundEvictsTheOldest) {
  Recent cache(100, 10, [](const Rec& r) { return r.body.size(); });
  std::vector<Recent::Ptr> gone;
  cache.Add(R("a", "1234"));
  cache.Add(R("b", "1234"));
  EXPECT_EQ(cache.bytes(), 8u);
  cache.Add(R("a", "12"));  // replaced: its old size no longer counts
  EXPECT_EQ(cache.bytes(), 6u);
  cache.Add(R("c", "123456"));  // 12 > 10: b, the oldest live one, leaves
  EXPECT_EQ(cache.Get("b"), nullptr);
  EXPECT_NE(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.bytes(), 8u);
  const std::vector<Recent::Ptr> block = {R("d", "123"), R("e", "1")};
  cache.Stage(block.size(), [&](size_t i) { return block[i]; }, &gone);
  EXPECT_EQ(cache.bytes(), 12u - 2u);  // a left to make room: c, d, e
  EXPECT_EQ(cache.Get("a"), nullptr);
  cache.Unstage();
  EXPECT_EQ(cache.bytes(), 6u);
  cache.Del("c");
  EXPECT_EQ(cache.bytes(), 0u);
  // One record above the bound alone stays.
  cache.Add(R("big", "123456789012345"));
  EXPECT_NE(cache.Get("big"), nullptr);
  EXPECT_EQ(cache.bytes(), 15u);
}

}  // namespace
}  // namespace qchain::ledger
