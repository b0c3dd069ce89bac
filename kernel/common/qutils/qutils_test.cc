#include "kernel/common/qutils/qutils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/utils/utils.h"

namespace qchain::qutils {
namespace {

TEST(QutilsTest, RootPathOverride) {
  char tmpl[] = "/tmp/qchain-qutils-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {tmpl, dir},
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
  rmdir(tmpl);
}

TEST(QutilsTest, RootIsParentOfExecutableDir) {
  std::string exec_dir = utils::GetCurExecDir();
  ASSERT_FALSE(exec_dir.empty());
  EXPECT_EQ(GetCurRootDir() + "/" + exec_dir.substr(exec_dir.rfind('/') + 1), exec_dir);
}

}  // namespace
}  // namespace qchain::qutils
