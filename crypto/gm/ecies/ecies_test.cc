/*
 * Encrypts and decrypts one message with a generated key, then damages the ciphertext or one key
 * field at a time and expects the matching error.
 */
#include "crypto/gm/ecies/ecies.h"

#include <gtest/gtest.h>

#include "crypto/gm/gmsm/sm2/sm2.h"
#include "crypto/gm/sign/sign.h"

namespace qchain::gm::ecies {
namespace {

TEST(GmEciesTest, RoundTripAndKeyChecks) {
  auto key = *sign::GenerateKeyBySeed("ecies");
  auto ct = *Encrypt(key.pub, "secret");
  // C1 is a 65-byte point and C3 a 32-byte hash, 97 together; C2 is as long as the 6-byte message.
  EXPECT_EQ(ct.size(), 97u + 6u);
  EXPECT_EQ(*Decrypt(key, ct), "secret");
  std::string bad = ct;
  // The last byte belongs to C2, so the recovered text no longer matches the hash in C3.
  bad.back() ^= 1;
  EXPECT_EQ(Decrypt(key, bad).status().message(), "Decrypt: failed to decrypt");

  const std::string p256 = "This cryptography curve[P-256] has not been supported yet.";
  auto nist = key;
  nist.pub.curve = "P-256";
  EXPECT_EQ(Encrypt(nist.pub, "m").status().message(), p256);
  EXPECT_EQ(Decrypt(nist, ct).status().message(), p256);
  auto no_d = key;
  no_d.d.reset();
  EXPECT_EQ(Decrypt(no_d, ct).status().message(), "Param D cannot be nil.");
  auto off = key;
  off.pub.y = *off.pub.y + crypto::math::BigInt::FromInt(1);
  EXPECT_EQ(Encrypt(off.pub, "m").status().message(), sm2::kErrPointNotOnCurve.text);
}

}  // namespace
}  // namespace qchain::gm::ecies
