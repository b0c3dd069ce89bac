#include "crypto/core/hash/hash.h"

#include <gtest/gtest.h>

#include "crypto/core/base58/base58.h"
#include "crypto/core/testdata/test_util.h"

namespace qchain::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

TEST(HashTest, KnownDigests) {
  EXPECT_EQ(Hex(hash::HashUsingSha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hash::DoubleSha256(""), hash::HashUsingSha256(hash::HashUsingSha256("")));
  EXPECT_EQ(Hex(hash::HashUsingRipemd160("abc")), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  EXPECT_EQ(Hex(hash::HashUsingRipemd160("")), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
  // HMAC-SHA512 of the well-known "Jefe" case.
  EXPECT_EQ(Hex(hash::HashUsingHmac512("what do ya want for nothing?", "Jefe")),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  EXPECT_EQ(hash::HashUsingHmac512("data", "").size(), 64u);
}

TEST(Base58Test, EncodeDecodeTable) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {std::string("\0\0\x01", 3), "112"},
      {std::string("\0", 1), "1"},
      {std::string("\0\0\0", 3), "111"},
      {"Hello World!", "2NEpo7TZRRrLZSi2U"},
      {Unhex("00eb15231dfceb60925886b67d065299925915aeb172c06647"),
       "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {std::string(1, '\xff'), "5Q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58::Encode(c.bytes), c.text) << Hex(c.bytes);
    EXPECT_EQ(base58::Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base58Test, ForeignCharactersDecodeToEmpty) {
  for (const char* bad : {"0", "O", "I", "l", "11l", "2NEpo7TZ RRrLZSi2U", "abc+", "\xc3\xa9"}) {
    EXPECT_EQ(base58::Decode(bad), "") << bad;
  }
}

}  // namespace
}  // namespace qchain::crypto
