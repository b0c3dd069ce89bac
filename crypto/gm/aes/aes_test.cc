#include "crypto/gm/aes/aes.h"

#include <gtest/gtest.h>

#include "lib/testing/testing.h"
#include "lib/utils/hex.h"

namespace qchain::gm::aes {
namespace {

TEST(GmAesTest, CbcWithKeyAsIv) {
  std::string key = "0123456789abcdef0123456789abcdef";
  auto ct = *Encrypt(std::string(16, 'p'), key);
  EXPECT_EQ(ct.size(), 32u);
  EXPECT_EQ(*Decrypt(ct, key), std::string(16, 'p'));
  // Independent check: openssl with the same key and IV.
  testing::TempDir dir("gmaes");
  testing::WriteFile(dir / "ct", ct);
  int rc = 0;
  std::string out = testing::Run(
      "openssl enc -d -aes-256-cbc -K " + utils::HexEncode(key) + " -iv " +
          utils::HexEncode(key.substr(0, 16)) + " -in " + testing::ShellQuote(dir / "ct"),
      &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, std::string(16, 'p'));

  // The empty text encrypts to one block whose padding (16) is not below its length.
  auto empty = *Encrypt("", key);
  EXPECT_EQ(empty.size(), 16u);
  EXPECT_EQ(Decrypt(empty, key).status().message(), "password is wrong");
  for (size_t len : {size_t{0}, size_t{15}, size_t{17}})
    EXPECT_EQ(Decrypt(std::string(len, 'c'), key).status().message(), kErrCipherLength.text);
  EXPECT_FALSE(Decrypt(ct, "short").ok());
}

}  // namespace
}  // namespace qchain::gm::aes
