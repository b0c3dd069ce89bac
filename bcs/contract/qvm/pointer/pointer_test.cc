// The handle table: tokens count up and are never reused, values come back as kept, and eight
// threads saving, restoring and deleting at once each see only their own values.
#include "bcs/contract/qvm/pointer/pointer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qchain::qvm::pointer {
namespace {

TEST(PointerTest, TokensCountUpAndAreNeverReused) {
  const uintptr_t a = Save(std::string("a"));
  const uintptr_t b = Save(42);
  EXPECT_GT(a, 0u);
  // Exact succession holds only because no other thread saves between the two calls.
  EXPECT_EQ(b, a + 1);
  ASSERT_TRUE(Restore(a).has_value());
  EXPECT_EQ(std::any_cast<std::string>(*Restore(a)), "a");
  EXPECT_EQ(std::any_cast<int>(*Restore(b)), 42);
  Delete(a);
  EXPECT_FALSE(Restore(a).has_value());
  Delete(a);  // again: ignored
  EXPECT_FALSE(Restore(0).has_value());
  const uintptr_t c = Save(1);
  EXPECT_GT(c, b) << "a deleted token is not handed out again";
  Delete(b);
  Delete(c);
}

TEST(PointerTest, EightThreadsAtOnce) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<uintptr_t>> tokens(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The value is unique across threads: thread 3 at i = 5 saves 6005, so a value from
        // another thread would show as a mismatch.
        const uintptr_t k = Save(t * kEach + i);
        tokens[t].push_back(k);
        auto v = Restore(k);
        // Each thread touches only its own slot of `wrong` and `tokens`, both sized before the
        // threads start, so neither needs a lock.
        if (!v || std::any_cast<int>(*v) != t * kEach + i) ++wrong[t];
        // Even entries go now; odd ones stay for the check after the join.
        if (i % 2 == 0) Delete(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uintptr_t> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
    for (size_t i = 0; i < tokens[t].size(); ++i) {
      all.insert(tokens[t][i]);
      auto v = Restore(tokens[t][i]);
      EXPECT_EQ(v.has_value(), i % 2 == 1);
      if (v) {
        // Tokens were pushed in loop order, so index i is also the i that was saved.
        EXPECT_EQ(std::any_cast<int>(*v), t * kEach + static_cast<int>(i));
      }
      // For even entries this is a second delete, which is ignored.
      Delete(tokens[t][i]);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads} * kEach) << "every token distinct";
}

}  // namespace
}  // namespace qchain::qvm::pointer
