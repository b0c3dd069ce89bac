/*
 * The table checks each pair in both directions, including a zero byte and bytes above 0x7f;
 * upper-case input is decoded separately because encoding yields lower case.
 */
#include "lib/utils/hex.h"

#include <gtest/gtest.h>

namespace qchain::utils {
namespace {

TEST(HexTest, EncodeDecodeTable) {
  struct Case {
    std::string bytes;
    std::string hex;
  } cases[] = {
      {"", ""},
      {std::string("\x00", 1), "00"},
      {"\x01\xab\xff", "01abff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(c.bytes), c.hex);
    auto back = HexDecode(c.hex);
    ASSERT_TRUE(back.ok()) << c.hex;
    EXPECT_EQ(*back, c.bytes);
  }
  EXPECT_EQ(*HexDecode("01ABFF"), "\x01\xab\xff");
}

TEST(HexTest, BadInputIsAnError) {
  EXPECT_TRUE(HexDecode("abc").status().Is(kErrHexLength));
  EXPECT_TRUE(HexDecode("zz").status().Is(kErrHex));
  // Here the second digit is the bad one, while "zz" already fails on its first.
  EXPECT_TRUE(HexDecode("0g").status().Is(kErrHex));
}

}  // namespace
}  // namespace qchain::utils
