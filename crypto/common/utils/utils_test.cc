/*
 * Checks the byte helpers on fixed values, the padding pair both by a table of refusals and by
 * round trips, and the file helpers inside a temporary directory. The padding cases use block size
 * 16 throughout.
 */
#include "crypto/common/utils/utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include "lib/testing/testing.h"

namespace qchain::crypto::utils {
namespace {

TEST(UtilsTest, BytesHelpers) {
  EXPECT_EQ(BytesCombine({}), "");
  // The empty part in the middle adds neither bytes nor a separator.
  EXPECT_EQ(BytesCombine({"ab", "", "c"}), "abc");
  std::string p16 = BytesPKCS5Padding(std::string(16, 'a'), 16);
  EXPECT_EQ(p16.size(), 32u);
  EXPECT_EQ(p16.substr(16), std::string(16, '\x10'));
  EXPECT_EQ(BytesPKCS5Padding(std::string(15, 'a'), 16).back(), '\x01');
  EXPECT_EQ(BytesPKCS5Padding("", 16), std::string(16, '\x10'));
  EXPECT_FALSE(StringInSlice("a", {}));
  EXPECT_TRUE(StringInSlice("a", {"b", "a"}));
  // The explicit length 3 is needed because a plain C string would end at the zero byte.
  EXPECT_EQ(FormatByteList(std::string("\x30\x00\xff", 3)), "[48 0 255]");
}

TEST(UtilsTest, OnlyThePaddingWrittenIsTrimmed) {
  // Expected outcomes of trimming; for refused texts `rest` is not used, since the data must then
  // come back unchanged. In the mixed case the last byte 5 claims five padding bytes, but the one
  // before it is 4. Seventeen bytes of 0x11 agree with each other yet exceed the block.
  struct Case {
    std::string data;
    bool whole_block_ok;
    bool ok;
    std::string rest;
  } cases[] = {
      {"abc" + std::string(13, '\x0d'), false, true, "abc"},
      {std::string(15, 'a') + "\x01", false, true, std::string(15, 'a')},
      {std::string(16, 'a') + std::string(16, '\x10'), false, true, std::string(16, 'a')},
      {std::string(16, '\x10'), true, true, ""},
      {std::string(16, '\x10'), false, false, ""},
      {std::string(15, 'a') + std::string(1, '\0'), true, false, ""},        // no padding
      {std::string(27, 'a') + "\x05\x05\x05\x04\x05", true, false, ""},      // mixed bytes
      {std::string(15, 'a') + std::string(17, '\x11'), true, false, ""},    // above the block
      {"\x05\x05", true, false, ""},                                      // longer than the text
      {"", true, false, ""},
  };
  for (const Case& c : cases) {
    std::string d = c.data;
    EXPECT_EQ(TrimPKCS5Padding(d, 16, c.whole_block_ok), c.ok) << FormatByteList(c.data);
    EXPECT_EQ(d, c.ok ? c.rest : c.data);
  }
  // Lengths 0 to 39 cover each remainder modulo 16 more than once. Length 0 pads to a block of
  // padding alone, which is why whole_block_ok is true here.
  for (size_t n = 0; n < 40; ++n) {
    std::string d = BytesPKCS5Padding(std::string(n, 'x'), 16);
    ASSERT_TRUE(TrimPKCS5Padding(d, 16, true));
    EXPECT_EQ(d, std::string(n, 'x'));
  }
}

TEST(UtilsTest, FilesAreReplacedWholeWithTheirMode) {
  qchain::testing::TempDir tmp("qcutils");
  // Neither "a" nor "b" exists yet, so this also covers the creation of parents.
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
  // The lower-case "no" comes from ErrnoText.
  EXPECT_NE(missing.status().message().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(DirWithSlash("x"), "x/");
  EXPECT_EQ(DirWithSlash("x/"), "x/");
  EXPECT_EQ(DirWithSlash(""), "");
  EXPECT_EQ(DirWithSlash("/"), "/");
}

}  // namespace
}  // namespace qchain::crypto::utils
