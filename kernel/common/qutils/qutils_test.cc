/*
 * Checks how the root path is found, first through the kRootPathEnv environment variable and then
 * from the location of the executable. The variable belongs to the whole process, so the first
 * test clears it again when its cases are done.
 */
#include "kernel/common/qutils/qutils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/utils/utils.h"
#include "lib/testing/testing.h"

namespace qchain::qutils {
namespace {

TEST(QutilsTest, RootPathOverride) {
  testing::TempDir tmp("qchain-qutils");
  const std::string dir = tmp.path();
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {dir.c_str(), dir},
      {"/nonexistent/qchain/root", ""},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv(kRootPathEnv, c.value, 1);
    } else {
      unsetenv(kRootPathEnv);
    }
    EXPECT_EQ(GetQRootPath(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv(kRootPathEnv);
}

TEST(QutilsTest, RootIsParentOfExecutableDir) {
  std::string exec_dir = utils::GetCurExecDir();
  ASSERT_FALSE(exec_dir.empty());
  // With an executable directory of /a/b/bin the text after the last slash is bin, so the root
  // must be /a/b.
  EXPECT_EQ(GetCurRootDir() + "/" + exec_dir.substr(exec_dir.rfind('/') + 1), exec_dir);
}

}  // namespace
}  // namespace qchain::qutils
