#include "bench/trunk_watch.h"

#include <gtest/gtest.h>

namespace qchain::bench {
namespace {

struct Blk {
  std::string id, pre;
  std::vector<int> holds;
};

// A walk-back over the last block before the posts: the block that replaces it holds posted
// transfers, which count once it is read, as do those of the dropped blocks held again above.
TEST(TrunkWatch, ASwitchBelowTheFirstBlockReadReadsFurtherDown) {
  // Heights 0 to 3 as the node first serves them, then after its walk back to a1.
  const std::vector<Blk> before = {{"g", "", {}}, {"a1", "g", {}}, {"a2", "a1", {}},
                                   {"a3", "a2", {0}}};
  const std::vector<Blk> after = {{"g", "", {}},      {"a1", "g", {}},       {"b2", "a1", {0, 3}},
                                  {"b3", "b2", {1, 2}}, {"b4", "b3", {4}}};
  TrunkWatch w(2, 6);
  int64_t now = 0;
  auto read = [&](const std::vector<Blk>& trunk) {
    while (w.Next() < static_cast<int64_t>(trunk.size())) {
      const Blk& b = trunk[static_cast<size_t>(w.Next())];
      ++now;
      w.Take(b.id, b.pre, b.holds, now, static_cast<double>(now));
    }
  };
  read(before);
  EXPECT_EQ(w.count, 1);
  EXPECT_EQ(w.confirmed, (std::vector<int64_t>{2, 0, 0, 0, 0, 0}));
  read(after);
  EXPECT_EQ(w.switches, 2);  // a3, then a2
  EXPECT_EQ(w.count, 5);
  // a3 at 2 dropped; read again: b4 at 3 (drops a3), b3 at 4 (drops a2), a1 at 5, b2 at 6 ...
  EXPECT_EQ(w.confirmed, (std::vector<int64_t>{6, 7, 7, 6, 8, 0}));
  EXPECT_EQ(w.SlotMs(), (std::vector<double>{6, 7, 8}));
  EXPECT_EQ(w.last, 8);
}

// Posted transfers already held by the first block read count too, and a transfer held again
// by a later block keeps its first time.
TEST(TrunkWatch, TheFirstBlockReadCountsAndRepeatsDoNot) {
  TrunkWatch w(5, 3);
  w.Take("x5", "x4", {2}, 100, 0);
  w.Take("x6", "x5", {2, 1}, 200, 40);
  EXPECT_EQ(w.count, 2);
  EXPECT_EQ(w.confirmed, (std::vector<int64_t>{0, 200, 100}));
  EXPECT_EQ(w.SlotMs(), (std::vector<double>{40}));
}

}  // namespace
}  // namespace qchain::bench
