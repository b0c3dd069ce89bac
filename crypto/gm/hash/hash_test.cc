/*
 * Compares the digest helpers with openssl and checks the edge cases of the Base58 codec, above
 * all leading zeros and refused characters.
 */
#include "crypto/gm/hash/hash.h"

#include <gtest/gtest.h>

#include "crypto/gm/base58/base58.h"
#include "lib/testing/testing.h"
#include "lib/utils/hex.h"

namespace qchain::gm::hash {
namespace {

// HMAC-SHA512 keys with its second argument and hashes its first, as openssl does.
TEST(GmHashTest, HelpersMatchOpenssl) {
  testing::TempDir dir("gmhash");
  testing::WriteFile(dir / "seed", "the seed bytes");
  int rc = 0;
  std::string out = testing::Run(
      "openssl dgst -sha512 -hmac 'Bitcoin seed' -r " + testing::ShellQuote(dir / "seed"), &rc);
  ASSERT_EQ(rc, 0);
  // The 64-byte HMAC prints as 128 hex digits, which cuts off the file name after them.
  EXPECT_EQ(utils::HexEncode(HashUsingHmac512("the seed bytes", "Bitcoin seed")), out.substr(0, 128));
  out = testing::Run("openssl dgst -sm3 -r " + testing::ShellQuote(dir / "seed"), &rc);
  EXPECT_EQ(utils::HexEncode(HashUsingSM3("the seed bytes")), out.substr(0, 64));
  EXPECT_EQ(HashUsingRipemd160("x").size(), 20u);
}

TEST(GmHashTest, Base58Edges) {
  // Each leading zero byte is written as one "1", so the byte count survives the round trip.
  EXPECT_EQ(base58::Encode(std::string(2, '\0')), "11");
  EXPECT_EQ(base58::Decode("11"), std::string(2, '\0'));
  for (const char* bad : {"0", "O", "I", "l", "1l"}) EXPECT_EQ(base58::Decode(bad), "") << bad;
  // The explicit length 7 keeps the two zero bytes, at which a plain C string would end.
  EXPECT_EQ(base58::Decode(base58::Encode(std::string("\0\0hello", 7))), std::string("\0\0hello", 7));
}

}  // namespace
}  // namespace qchain::gm::hash
