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

// CBC blocks decrypt on their own: the first two blocks of a 48-byte ciphertext are the text's
// 32 bytes without their padding block, so the text's tail stands for the padding.
TEST(GmAesTest, PaddingOtherThanWrittenMeansAWrongPassword) {
  std::string key = "0123456789abcdef";
  auto head = [&](const std::string& text) { return Encrypt(text, key)->substr(0, 32); };
  EXPECT_EQ(*Decrypt(head(std::string(29, 'a') + "\x03\x03\x03"), key), std::string(29, 'a'));
  for (const std::string& tail : {std::string("\x05\x05\x05\x04\x05"), std::string(1, '\0'),
                                  std::string(17, '\x11')}) {
    std::string text = std::string(32 - tail.size(), 'a') + tail;
    EXPECT_EQ(Decrypt(head(text), key).status().message(), "password is wrong");
  }
  // A wrong key over a key-sized text: never garbage reported as the text.
  std::string secret(300, 's');
  auto ct = *Encrypt(secret, key);
  int accepted = 0;
  for (char c = 'A'; c <= 'Z'; ++c) {
    auto r = Decrypt(ct, std::string(15, c) + "!");
    if (r.ok()) ++accepted;
    EXPECT_TRUE(!r.ok() || *r != secret);
  }
  EXPECT_LE(accepted, 1);  // a random last block passes the padding check about once in 256
}

}  // namespace
}  // namespace qchain::gm::aes
