#include "lib/testing/testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace qchain::testing {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(TempDirTest, RemovedWhenItGoesOutOfScope) {
  std::string path;
  {
    TempDir dir("qchain-tempdir");
    path = dir.path();
    ASSERT_FALSE(path.empty());
    WriteFile(dir / "f", "x");
    ASSERT_TRUE(Exists(dir / "f"));
  }
  EXPECT_FALSE(Exists(path));
}

// A process that leaves through exit() unwinds nothing, as a death test's child does: the
// folders it made go with it, and those of the process it was forked from stay.
TEST(TempDirTest, AProcessThatExitsRemovesItsOwnFoldersOnly) {
  GTEST_FLAG_SET(death_test_style, "fast");  // a forked child that shares `outer`
  TempDir outer("qchain-tempdir");
  EXPECT_EXIT(
      {
        TempDir inner("qchain-tempdir");
        WriteFile(outer / "inner", inner.path());
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  const std::string inner = ReadFile(outer / "inner");
  ASSERT_FALSE(inner.empty());
  EXPECT_FALSE(Exists(inner));
  EXPECT_TRUE(Exists(outer.path()));
}

}  // namespace
}  // namespace qchain::testing
