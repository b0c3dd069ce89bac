/*
 * Checks ECIES by round trips and by damaged cipher texts. The damaged ones are cut or altered
 * from one valid text, and each is paired with the exact error expected, which pins the order of
 * the checks in DecryptWithInfo. The last cases change only the curve name of a key.
 */
#include "crypto/core/ecies/ecies.h"

#include <gtest/gtest.h>

#include "crypto/core/common/errors.h"
#include "crypto/core/sign/sign.h"

namespace qchain::crypto::ecies {
namespace {

math::EcPrivateKey Key(const char* s) { return sign::GenerateKeyBySeed(math::P256(), s); }

TEST(EciesTest, RoundTripsIncludingEmpty) {
  math::EcPrivateKey k = Key("ecies");
  for (std::string msg : {std::string("hello"), std::string(), std::string(1000, 'z')}) {
    auto ct = Encrypt(k.pub, msg);
    ASSERT_TRUE(ct.ok());
    // The overhead is 65 + 16 + 32 = 113 bytes, and counter mode adds no padding, so the empty
    // message gives 113 bytes and the long one 1113.
    EXPECT_EQ(ct->size(), msg.size() + 113);
    EXPECT_EQ((*ct)[0], '\x04');
    auto pt = Decrypt(k, *ct);
    ASSERT_TRUE(pt.ok()) << pt.status().ToString();
    EXPECT_EQ(*pt, msg);
    EXPECT_NE(*Encrypt(k.pub, msg), *ct);  // fresh R and IV
  }
  // Another private key leads to another shared point and so to another tag key, and the tag
  // comparison fails.
  EXPECT_FALSE(Decrypt(Key("other"), *Encrypt(k.pub, "x")).ok());
}

TEST(EciesTest, DamagedCipherTextsTable) {
  math::EcPrivateKey k = Key("ecies2");
  std::string ct = *Encrypt(k.pub, "hello");
  struct Case {
    const char* name;
    std::string ct;
    const ErrorCode* error;
  };
  // Byte 64 is the last byte of the Y coordinate, so flipping its lowest bit takes the point off
  // the curve while the prefix and length stay valid. The 97-byte case is one below the minimum
  // length.
  std::vector<Case> cases = {
      {"empty", "", &kErrEciesInvalidMessage},
      {"prefix 5", "\x05" + ct.substr(1), &kErrEciesInvalidPublicKey},
      {"compressed prefix", "\x02" + ct.substr(1), &kErrEciesInvalidPublicKey},
      {"97 bytes", ct.substr(0, 97), &kErrEciesInvalidMessage},
      {"off-curve point", ct.substr(0, 64) + static_cast<char>(ct[64] ^ 1) + ct.substr(65),
       &kErrEciesInvalidPublicKey},
  };
  // Starts right behind the point. With 118 bytes, i is 65, 72 and 79 in the IV, then 86, 93, 100,
  // 107 and 114 in the tag.
  for (size_t i = 65; i < ct.size(); i += 7) {
    std::string bad = ct;
    bad[i] ^= 0x01;
    cases.push_back({"flipped byte", bad, &kErrEciesInvalidMessage});
  }
  // 98 to 112 bytes: valid point, no room for the vector.
  for (size_t n = 98; n <= 112; ++n)
    cases.push_back({"short", ct.substr(0, n), &kErrEciesInvalidMessage});
  for (const auto& c : cases) {
    // The general form is called because Decrypt would print a line for each expected failure.
    auto r = DecryptWithInfo(k, c.ct, {}, {});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.status().Is(*c.error)) << c.name << ": " << r.status().message();
  }
  math::EcPrivateKey sm2 = k;
  // The scalar and coordinates stay valid for P-256, so only the name can cause the refusal. The
  // message is compared as text since it is built at run time.
  sm2.pub.curve = "SM2-P-256";
  EXPECT_EQ(Encrypt(sm2.pub, "x").status().message(),
            "This cryptography curve[SM2-P-256] has not been supported yet.");
  EXPECT_EQ(Decrypt(sm2, ct).status().message(),
            "This cryptography curve[SM2-P-256] has not been supported yet.");
}

}  // namespace
}  // namespace qchain::crypto::ecies
