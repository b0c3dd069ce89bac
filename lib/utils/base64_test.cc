#include "lib/utils/base64.h"

#include <gtest/gtest.h>

namespace qchain {
namespace {

TEST(Base64Test, RoundTripsRfcVectors) {
  struct Case {
    std::string raw, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},  // the two characters past the letters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.raw) << c.text;
    std::string appended = "\"";
    Base64Append(&appended, c.raw);
    EXPECT_EQ(appended, "\"" + c.text) << c.text;
  }
}

TEST(Base64Test, RefusesMalformedText) {
  const char* bad[] = {
      "Zg",        // missing padding
      "Zg=",       // short
      "Z===",      // too much padding
      "Zh==",      // non-zero bits after the last byte
      "Zm9=Yg==",  // padding in the middle
      "Zm9v\n",    // white space
      "Zm-_",      // URL alphabet
  };
  for (const char* t : bad) EXPECT_FALSE(Base64Decode(t).has_value()) << t;
}

// Texts of one group and of many, over every byte value: each decodes to what was encoded, and
// a foreign character or padding at any place of it is refused.
TEST(Base64Test, DecodesEveryLengthAndRefusesAnyBadPlace) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(255 - i);
  for (size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 100, 256}) {
    const std::string raw = all.substr(0, n);
    const std::string text = Base64Encode(raw);
    EXPECT_EQ(Base64Decode(text), raw) << n;
    for (size_t i = 0; i < text.size(); ++i) {
      for (char c : {'-', '=', '\0'}) {
        std::string bad = text;
        if (bad[i] == c) continue;
        bad[i] = c;
        // Padding in place of the last one or two characters may still be a valid text.
        if (c == '=' && i + 2 >= text.size()) continue;
        EXPECT_FALSE(Base64Decode(bad).has_value()) << n << " at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qchain
