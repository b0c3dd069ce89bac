#include "bcs/ledger/qledger/ledger/id_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qchain::ledger {
namespace {

std::string Id(const char* kind, size_t i) { return std::string(kind) + std::to_string(i); }

TEST(IdFilterTest, ExcludesOnlyIdsNeverAdded) {
  IdFilter f(/*first_ids=*/1024, /*max_ids=*/1 << 20);
  f.Add("a");
  EXPECT_FALSE(f.Excludes("b"));  // not complete yet: nothing is excluded
  f.SetComplete(true);
  // Across several segments: every added id stays in, and few others look added.
  constexpr size_t kN = 50000;
  for (size_t i = 0; i < kN; ++i) f.Add(Id("in", i));
  EXPECT_FALSE(f.Excludes("a"));
  for (size_t i = 0; i < kN; ++i) ASSERT_FALSE(f.Excludes(Id("in", i))) << i;
  size_t excluded = 0;
  for (size_t i = 0; i < kN; ++i) excluded += f.Excludes(Id("out", i));
  EXPECT_GT(excluded, kN * 97 / 100);
  EXPECT_GT(f.Bytes(), kN);  // about 2 bytes an id
  EXPECT_LT(f.Bytes(), kN * 4);
  f.SetComplete(false);
  EXPECT_FALSE(f.Excludes("out0"));
}

TEST(IdFilterTest, PastItsBoundItExcludesNothing) {
  IdFilter f(/*first_ids=*/16, /*max_ids=*/100);
  f.SetComplete(true);
  for (size_t i = 0; i < 100; ++i) f.Add(Id("in", i));
  EXPECT_FALSE(f.Full());
  EXPECT_TRUE(f.Excludes("out"));
  f.Add("one too many");
  EXPECT_TRUE(f.Full());
  EXPECT_FALSE(f.Excludes("out"));
  EXPECT_FALSE(f.Excludes("one too many"));
}

TEST(IdFilterTest, ConcurrentAddsAndLookups) {
  IdFilter f(/*first_ids=*/256, /*max_ids=*/1 << 20);
  f.SetComplete(true);
  constexpr size_t kThreads = 4, kPer = 5000;
  std::vector<std::thread> ts;
  for (size_t t = 0; t < kThreads; ++t) {
    ts.emplace_back([&f, t] {
      for (size_t i = 0; i < kPer; ++i) {
        const std::string id = Id("t", t * kPer + i);
        f.Add(id);
        // An add is seen by every lookup after it.
        if (f.Excludes(id)) ADD_FAILURE() << id;
        (void)f.Excludes(Id("other", i));
      }
    });
  }
  for (auto& t : ts) t.join();
  for (size_t i = 0; i < kThreads * kPer; ++i) ASSERT_FALSE(f.Excludes(Id("t", i))) << i;
}

}  // namespace
}  // namespace qchain::ledger
