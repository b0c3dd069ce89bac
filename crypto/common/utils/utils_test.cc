#include "crypto/common/utils/utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include "lib/testing/testing.h"

namespace qchain::crypto::utils {
namespace {

TEST(UtilsTest, BytesHelpers) {
  EXPECT_EQ(BytesCombine({}), "");
  EXPECT_EQ(BytesCombine({"ab", "", "c"}), "abc");
  std::string p16 = BytesPKCS5Padding(std::string(16, 'a'), 16);
  EXPECT_EQ(p16.size(), 32u);
  EXPECT_EQ(p16.substr(16), std::string(16, '\x10'));
  EXPECT_EQ(BytesPKCS5Padding(std::string(15, 'a'), 16).back(), '\x01');
  EXPECT_EQ(BytesPKCS5Padding("", 16), std::string(16, '\x10'));
  EXPECT_FALSE(StringInSlice("a", {}));
  EXPECT_TRUE(StringInSlice("a", {"b", "a"}));
  EXPECT_EQ(FormatByteList(std::string("\x30\x00\xff", 3)), "[48 0 255]");
}

TEST(UtilsTest, FilesAreReplacedWholeWithTheirMode) {
  qchain::testing::TempDir tmp("qcutils");
  std::string dir = tmp.path() + "/a/b";
  ASSERT_TRUE(EnsurePrivateDir(dir).ok());
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string f = dir + "/secret";
  ASSERT_TRUE(WriteFileAtomic(f, "one", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(f, "two", 0600).ok());
  EXPECT_EQ(*ReadFile(f), "two");
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto missing = ReadFile(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(DirWithSlash("x"), "x/");
  EXPECT_EQ(DirWithSlash("x/"), "x/");
  EXPECT_EQ(DirWithSlash(""), "");
  EXPECT_EQ(DirWithSlash("/"), "/");
}

}  // namespace
}  // namespace qchain::crypto::utils
