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

}  // namespace
}  // namespace qchain
