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
    auto pos = BucketsWithFactorPositions(c.n, c.factor, [](size_t step) { return step - 1; });
    EXPECT_EQ(pos.size(), c.want) << c.n << " " << c.factor;
  }
  auto all = BucketsWithFactorPositions(7, 1, [](size_t) { return 0; });
  EXPECT_EQ(all, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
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
      if (f > 0 && f < 1e-3) {
        EXPECT_EQ(pos.size(), (n + 1) / 2) << f << " " << n;  // no group, every second peer
      }
    }
  }
}

}  // namespace
}  // namespace qchain::network::p2p
