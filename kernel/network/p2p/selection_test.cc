/*
 * Checks the two calculations of peer selection: which positions the bucket rule picks, and which
 * replies a collection keeps. The draw function is passed in, so fixed draws replace chance and
 * exact positions can be compared. The reply tests build real envelopes and spoil the checksum of
 * some, then compare the ids that remain, in order.
 */
#include "kernel/network/p2p/selection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace qchain::network::p2p {
namespace {

TEST(BucketsWithFactor, WorkedCounts) {
  struct Case {
    size_t n;
    double factor;
    size_t want;
  };
  const Case cases[] = {
      {10, 0.5, 5},              // one of each pair
      {7, 0.5, 4},               // three picks from the first six, then the seventh
      {7, 0.25, 3},              // one of the first four, then 4 and 6
      {7, 0.1, 4},               // no group: 0, 2, 4, 6
      {7, 1, 7},                 // everyone once
      {0, 0.5, 0},  {10, 0, 5},  // outside (0, 1]: 0.5
      {10, 1.5, 5}, {10, -1, 5},
  };
  for (const Case& c : cases) {
    // Drawing step - 1 takes the last peer of each group, the highest draw the rule allows.
    auto pos = BucketsWithFactorPositions(c.n, c.factor, [](size_t step) { return step - 1; });
    EXPECT_EQ(pos.size(), c.want) << c.n << " " << c.factor;
  }
  auto all = BucketsWithFactorPositions(7, 1, [](size_t) { return 0; });
  EXPECT_EQ(all, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
  // Factor 0.25 gives groups of four, and 7 / 4 leaves room for one. The draw picks 2 from it,
  // then every second position from 4 on follows: 4 and 6.
  auto quarter = BucketsWithFactorPositions(7, 0.25, [](size_t) { return 2; });
  EXPECT_EQ(quarter, (std::vector<size_t>{2, 4, 6}));
}

// Factors whose inverse is far outside the integer range, and values that are not numbers.
TEST(BucketsWithFactor, TinyAndOddFactorsStayInRange) {
  const double factors[] = {1e-300,
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::min(),
                            1e-19,
                            std::nan(""),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (double f : factors) {
    for (size_t n : {size_t{1}, size_t{2}, size_t{9}, size_t{1000}}) {
      auto pos = BucketsWithFactorPositions(n, f, [](size_t step) { return step - 1; });
      std::set<size_t> unique(pos.begin(), pos.end());
      EXPECT_EQ(unique.size(), pos.size()) << f << " " << n;
      for (size_t p : pos) EXPECT_LT(p, n) << f << " " << n;
      // Selects the four tiny factors; NaN fails the comparison and the infinities fall outside.
      // Their inverse exceeds even n = 1000, so no group forms: n = 9 gives 0, 2, 4, 6, 8, which
      // is (9 + 1) / 2 = 5.
      if (f > 0 && f < 1e-3) {
        EXPECT_EQ(pos.size(), (n + 1) / 2) << f << " " << n;  // no group, every second peer
      }
    }
  }
}

}  // namespace
}  // namespace qchain::network::p2p

#include "kernel/network/p2p/message.h"

namespace qchain::network::p2p {
namespace {

TEST(CollectReplies, ThresholdsAndChecksums) {
  auto good = [](const char* id) {
    protos::PeerInfo p;
    p.set_id(id);
    return NewMessage(QovarMessage::GET_BLOCK_RES, &p);
  };
  auto bad = [&](const char* id) {
    auto m = good(id);
    // Flipping the lowest bit guarantees a different checksum while the body stays intact.
    m->mutable_header()->set_datachecksum(m->header().datachecksum() ^ 1);
    return m;
  };
  struct Case {
    const char* name;
    std::vector<MessagePtr> arrived;
    size_t n;
    float percent;
    std::vector<std::string> want;  // ids kept, in order
  };
  auto ids = [](const std::vector<MessagePtr>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) {
      protos::PeerInfo p;
      // Unmarshal verifies the checksum again, so a spoiled reply that was kept would fail here
      // too.
      EXPECT_TRUE(Unmarshal(*m, &p).ok());
      out.push_back(p.id());
    }
    return out;
  };
  // The threshold is the truncated product of n and percent. For 3 and 0.5 it is 1, so the bad
  // first reply does not count and the second ends the collection. For 2 and 0.4 it is 0, which is
  // already met after the first reply, kept or not.
  const Case cases[] = {
      {"every reply examined at percent 1", {good("a"), bad("b"), good("c")}, 3, 1, {"a", "c"}},
      {"one of three replies bad", {good("a"), bad("b")}, 3, 1, {"a"}},
      {"both bad: empty, no error", {bad("a"), bad("b")}, 2, 1, {}},
      {"N=3, 0.5: first valid ends it", {bad("a"), good("b"), good("c")}, 3, 0.5f, {"b"}},
      {"N=2, 0.4: T=0, first taken ends it", {bad("a"), good("b")}, 2, 0.4f, {}},
      {"N=2, 0.4: T=0, first kept when valid", {good("a"), good("b")}, 2, 0.4f, {"a"}},
      {"unreachable peer still counts in N", {good("a"), good("b")}, 3, 1, {"a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(CollectReplies(c.arrived, c.n, c.percent)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qchain::network::p2p
