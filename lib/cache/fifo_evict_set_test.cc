#include "lib/cache/fifo_evict_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace qchain::cache {
namespace {

std::string Key(int i) { return "k" + std::to_string(i); }

// Every key stays for exactly the bound's puts of new keys after its own, whatever comes by:
// the look-ahead pattern (put now, looked up a bounded number of puts later) never misses.
TEST(FifoEvictSetTest, EachKeyStaysForTheBoundsPutsThenGoes) {
  constexpr int kBound = 5;
  FifoEvictSet<kBound> s;
  for (int i = 0; i < 100; ++i) {
    s.Put(Key(i));
    EXPECT_EQ(s.size(), static_cast<size_t>(std::min(i + 1, kBound)));
    for (int j = 0; j <= i; ++j) {
      EXPECT_EQ(s.Contains(Key(j)), j > i - kBound) << "key " << j << " after put " << i;
    }
  }
  // An evicted key comes back as the newest.
  s.Put(Key(0));
  EXPECT_TRUE(s.Contains(Key(0)));
  EXPECT_FALSE(s.Contains(Key(95)));
  EXPECT_TRUE(s.Contains(Key(96)));
  s.Clear();
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(s.Contains(Key(99)));
  for (int i = 0; i < kBound; ++i) s.Put(Key(i));  // the ring starts again from empty
  for (int i = 0; i < kBound; ++i) EXPECT_TRUE(s.Contains(Key(i)));
}

TEST(FifoEvictSetTest, HeldKeyPutAgainKeepsItsPlace) {
  FifoEvictSet<3> s;
  s.Put(Key(0));
  s.Put(Key(1));
  s.Put(Key(2));
  s.Put(Key(0));  // held: evicts nothing and is not made newer
  EXPECT_EQ(s.size(), 3u);
  s.Put(Key(3));
  EXPECT_FALSE(s.Contains(Key(0)));
  EXPECT_TRUE(s.Contains(Key(1)));
  EXPECT_TRUE(s.Contains(Key(3)));
  // Binary keys as the signature cache uses: NUL bytes count, and a prefix is another key.
  FifoEvictSet<8> b;
  b.Put(std::string(2, '\0'));
  b.Put("ab");
  EXPECT_TRUE(b.Contains(std::string(2, '\0')));
  EXPECT_FALSE(b.Contains(std::string(1, '\0')));
  const char buf[] = "abc";
  EXPECT_TRUE(b.Contains(std::string_view(buf, 2)));
  EXPECT_FALSE(b.Contains(std::string_view(buf, 1)));
}

}  // namespace
}  // namespace qchain::cache
