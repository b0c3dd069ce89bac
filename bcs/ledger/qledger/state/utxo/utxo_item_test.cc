#include "bcs/ledger/qledger/state/utxo/utxo_item.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "bcs/ledger/qledger/state/utxo/utxo_cache.h"
#include "bcs/ledger/qledger/state/utxo/utxo_testing.h"

namespace qchain::state {
namespace {

TEST(UtxoItemTest, StoredBytes) {
  EXPECT_EQ((UtxoItem{100, 0}).Dumps(), std::string("{\"Amount\":100,\"FrozenHeight\":0}\n"));
  EXPECT_EQ((UtxoItem{100, 0}).Dumps().size(), 32u);  // 31 bytes of JSON and the newline
  EXPECT_EQ((UtxoItem{100, -1}).Dumps(), "{\"Amount\":100,\"FrozenHeight\":-1}\n");
  auto big = *bigint::BigInt::FromDecimal("123456789012345678901234567890");
  EXPECT_EQ((UtxoItem{big, 7}).Dumps(),
            "{\"Amount\":123456789012345678901234567890,\"FrozenHeight\":7}\n");
}

TEST(UtxoItemTest, Loads) {
  struct Case {
    std::string data;
    bool ok;
    std::string amount;
    int64_t frozen;
  } cases[] = {
      {"{\"Amount\":100,\"FrozenHeight\":0}\n", true, "100", 0},
      {"{\"Amount\":5,\"FrozenHeight\":-1}", true, "5", -1},        // no newline
      {"{ \"amount\" : 7 , \"frozenheight\" : 3 }", true, "7", 3},  // spaces, any case
      {"{\"FrozenHeight\":2,\"Amount\":9}", true, "9", 2},          // other order
      {"{}", true, "0", 0},                                         // missing members
      {"{\"Amount\":\"100\",\"FrozenHeight\":0}", false, "", 0},    // quoted amount
      {"{\"Amount\":-1,\"FrozenHeight\":0}", false, "", 0},         // negative amount
      {"{\"Amount\":1.5,\"FrozenHeight\":0}", false, "", 0},
      {"{\"Amount\":1,\"FrozenHeight\":1e3}", false, "", 0},
      {"[1,2]", false, "", 0},
      {"", false, "", 0},
      {"{\"Amount\":1,", false, "", 0},
  };
  for (const auto& c : cases) {
    UtxoItem it{42, 42};
    Status st = it.Loads(c.data);
    ASSERT_EQ(st.ok(), c.ok) << c.data << ": " << st.ToString();
    if (c.ok) {
      EXPECT_EQ(it.amount.ToDecimal(), c.amount) << c.data;
      EXPECT_EQ(it.frozen_height, c.frozen) << c.data;
    } else {
      EXPECT_TRUE(st.Is(kErrUtxoItemDecode)) << c.data;
    }
  }
}

TEST(UtxoKeyTest, Texts) {
  EXPECT_EQ(MakeUtxoKeyText("addr", "\xab\x01", 10), "Uaddr_ab01_10");
  // Every byte value in hexadecimal, and indexes of any sign and size.
  EXPECT_EQ(MakeUtxoKeyText("", std::string("\x00\x0f\xf0\xff", 4), 0), "U_000ff0ff_0");
  EXPECT_EQ(MakeUtxoKeyText("a", "", -7), "Ua__-7");
  EXPECT_EQ(MakeUtxoKeyText("a", "\x10", INT64_MIN), "Ua_10_-9223372036854775808");
  EXPECT_EQ(MakeUtxoKeyText("a", "\x10", INT64_MAX), "Ua_10_9223372036854775807");
  EXPECT_EQ(AddressPrefix("a_b"), "Ua_b_");
}

TEST(UtxoCacheTest, EvictionViewsAndReinsertion) {
  UtxoCache c(2);
  EXPECT_EQ(c.shard_count(), 1u);  // a small cache evicts in the order of the whole
  c.Insert("a", "k1", {1, 0});
  c.Insert("a", "k2", {2, 0});
  c.Insert("b", "k3", {3, 0});  // evicts k1, the earliest
  UtxoItem got;
  EXPECT_FALSE(c.Find("a", "k1", &got));
  EXPECT_FALSE(c.IsAvailable("a", "k1"));
  c.Use("a", "k2");
  c.Use("nobody", "k2");  // no map: nothing changes
  EXPECT_FALSE(c.IsAvailable("a", "k2"));
  ASSERT_TRUE(c.Find("a", "k2", &got));  // still found by the input check
  EXPECT_EQ(got.amount, bigint::BigInt(2));
  EXPECT_EQ(c.ListSize(), 2u);
  c.Remove("b", "k3");  // the last output of b drops b from both views
  EXPECT_EQ(c.CountAll("b"), 0u);
  EXPECT_TRUE(c.WithAvailable("b", [](UtxoCache::AddrMap* m) { return m == nullptr; }));

  // Re-inserting one key many times keeps one pair for it, so eviction still works.
  UtxoCache r(2);
  for (int i = 0; i < 5; ++i) r.Insert("a", "same", {i, 0});
  r.Insert("a", "x", {9, 0});
  r.Insert("a", "y", {9, 0});  // evicts "same"
  EXPECT_EQ(r.ListSize(), 2u);
  r.Insert("a", "z", {9, 0});  // evicts "x"
  EXPECT_EQ(r.ListSize(), 2u);
  EXPECT_EQ(r.CountAll("a"), 2u);
  EXPECT_TRUE(r.Find("a", "y", &got));
}

// Random inserts, re-inserts, removals and hand-outs on a small cache against a plain model:
// insertion-ordered eviction, "all" and "available" views per address.
TEST(UtxoCacheTest, RandomOperationsMatchAModel) {
  struct Item {
    int64_t amount;
    bool available;
  };
  using Key = std::pair<std::string, std::string>;  // address, utxo key
  const int64_t limit = 7;
  UtxoCache c(limit);
  std::list<Key> order;  // newest first
  std::map<Key, Item> items;
  auto forget = [&](Key k) {  // a copy: `k` may be an element of `order`
    order.remove(k);
    items.erase(k);
  };
  std::mt19937 rng(33);
  for (int step = 0; step < 4000; ++step) {
    const Key k{"a" + std::to_string(rng() % 3), "k" + std::to_string(rng() % 6)};
    switch (rng() % 4) {
      case 0:
      case 1: {
        const int64_t amount = static_cast<int64_t>(rng() % 1000);
        c.Insert(k.first, k.second, {amount, amount % 3});
        forget(k);
        order.push_front(k);
        items[k] = {amount, true};
        if (static_cast<int64_t>(order.size()) > limit) forget(order.back());
        break;
      }
      case 2:
        c.Remove(k.first, k.second);
        forget(k);
        break;
      default:
        c.Use(k.first, k.second);
        if (auto it = items.find(k); it != items.end()) it->second.available = false;
        break;
    }
    ASSERT_EQ(c.ListSize(), order.size()) << step;
    for (int a = 0; a < 3; ++a) {
      const std::string addr = "a" + std::to_string(a);
      size_t all = 0, available = 0;
      for (int n = 0; n < 6; ++n) {
        const Key q{addr, "k" + std::to_string(n)};
        auto it = items.find(q);
        UtxoItem got;
        ASSERT_EQ(c.Find(q.first, q.second, &got), it != items.end()) << step;
        ASSERT_EQ(c.IsAvailable(q.first, q.second), it != items.end() && it->second.available);
        if (it == items.end()) continue;
        EXPECT_EQ(got.amount, bigint::BigInt(it->second.amount));
        EXPECT_EQ(got.frozen_height, it->second.amount % 3);
        ++all;
        available += it->second.available ? 1 : 0;
      }
      ASSERT_EQ(c.CountAll(addr), all) << step;
      // The address's view exists exactly while it has a cached output.
      const size_t listed = c.WithAvailable(addr, [&](UtxoCache::AddrMap* m) {
        EXPECT_EQ(m != nullptr, all > 0) << step;
        return m ? m->size() : 0;
      });
      ASSERT_EQ(listed, available) << step;
    }
  }
}

// A large cache is sharded by address: each shard evicts its own oldest item, the whole
// stays within the limit (rounded up per shard), and one address's outputs share a shard.
TEST(UtxoCacheTest, ShardedCacheKeepsTheLimitAndAddressViews) {
  const int64_t limit = 16 * UtxoCache::kMinShardItems;
  UtxoCache c(limit);
  ASSERT_EQ(c.shard_count(), UtxoCache::kMaxShards);
  for (int64_t i = 0; i < 2 * limit; ++i) {
    c.Insert("addr" + std::to_string(i % 97), "k" + std::to_string(i), {i, 0});
  }
  EXPECT_LE(c.ListSize(), static_cast<size_t>(limit) + UtxoCache::kMaxShards);
  EXPECT_GE(c.ListSize(), static_cast<size_t>(limit) / 2);
  // The newest output of every address is kept, the oldest are gone.
  UtxoItem got;
  for (int64_t i = 2 * limit - 97; i < 2 * limit; ++i) {
    EXPECT_TRUE(c.Find("addr" + std::to_string(i % 97), "k" + std::to_string(i), &got)) << i;
  }
  EXPECT_FALSE(c.Find("addr0", "k0", &got));
  size_t listed = 0;
  for (int a = 0; a < 97; ++a) {
    const std::string addr = "addr" + std::to_string(a);
    listed += c.WithAvailable(addr, [](UtxoCache::AddrMap* m) { return m ? m->size() : 0; });
  }
  EXPECT_EQ(listed, c.ListSize());
}

using UtxoKeyParseTest = testing::UtxoFixture;

TEST_F(UtxoKeyParseTest, ParseUtxoKeys) {
  struct Case {
    std::string key;
    bool ok;
    std::string txid;
    int64_t index;
  } cases[] = {
      {"Uaddr_ab01_3", true, "\xab\x01", 3},
      {"Ua_b_c_ab01_12", true, "\xab\x01", 12},  // "_" inside the address
      {"Uab01_3", true, "\xab\x01", 3},          // two fields are enough
      {"Uaddr", false, "", 0},                   // one field
      {"Uaddr_abc_3", false, "", 0},             // odd hexadecimal
      {"Uaddr_zz_3", false, "", 0},
      {"Uaddr_ab_x", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = vm_->ParseUtxoKeys(c.key);
    ASSERT_EQ(r.ok(), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(r->first, c.txid);
      EXPECT_EQ(r->second, c.index);
    }
  }
  EXPECT_TRUE(vm_->ParseUtxoKeys("Uaddr").status().Is(kErrUnexpected));
}

TEST_F(UtxoKeyParseTest, PrefixScanOrdersIndexesAsText) {
  AddOutput("a", "\x01", 2, 1);
  AddOutput("a", "\x01", 10, 1);
  AddOutput("ab", "\x01", 0, 1);  // another address that begins with "a"
  auto it = vm_->ScanWithPrefix(AddressPrefix("a"));
  std::vector<std::string> keys;
  while (it->Next()) keys.emplace_back(it->Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Ua_01_10", "Ua_01_2"}));
}

}  // namespace
}  // namespace qchain::state
