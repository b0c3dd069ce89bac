/*
 * Tests key generation and threshold signing together, with every party played in one process.
 * Generate deals and sums the shares, SignTogether turns a choice of keys and indices into a
 * signature record, and the tests hand that record to VerifyTssSig. The cases cover valid signing
 * sets, wrong ones, the ranges of dealt values, and malformed keys, points and records.
 * Dereferencing a Result without a check marks a step that is expected to succeed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/core/common/records.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/core/multisign/multisign.h"
#include "crypto/core/sign/sign.h"
#include "crypto/core/threshold/dkg.h"
#include "crypto/core/threshold/tss_sign.h"

namespace qchain::crypto::threshold {
namespace {

using math::BigInt;
using math::EcPrivateKey;
using math::EcPublicKey;

const std::string kMessage = "block 42 digest";

// The outcome of a key generation among n parties with threshold t.
struct Group {
  std::vector<EcPrivateKey> keys;  // party i + 1 holds keys[i]
  EcPublicKey shared;
};

// Party j deals f_j, and party i ends up with F(i), where F is the sum of all f_j. With n = 3,
// party 2 holds f_0(2) + f_1(2) + f_2(2) modulo N. The shared private key F(0) is never computed;
// only its public point is, from the verification points.
Group Generate(int n, int t) {
  std::vector<secret_share::Coefficients> polys;
  std::vector<ecc::Point> points;
  for (int j = 0; j < n; ++j) {
    polys.push_back(*dkg::GetPolynomialForSecretShareGenerate(n, t));
    points.push_back(*dkg::GetVerifyPointByPolynomial(polys.back()));
  }
  Group g;
  // Indices start at 1 because a share at x = 0 would be the dealer's secret itself.
  for (int i = 1; i <= n; ++i) {
    std::vector<BigInt> received;
    for (const auto& p : polys) {
      received.push_back(*dkg::GetSpecifiedSecretShareByPolynomial(p, BigInt::FromInt(i)));
    }
    g.keys.push_back(*dkg::LocalPrivateKeyGenerate(received));
  }
  g.shared = *dkg::PublicKeyGenerate(points);
  return g;
}

// VerifyTssSig hashes the encoded shared key into the challenge, so signers must use these same
// bytes as C.
std::string Encoded(const EcPublicKey& key) {
  std::string out;
  EXPECT_TRUE(math::EncodePoint(math::P256(), math::Point{*key.x, *key.y}, &out));
  return out;
}

struct Signer {
  const EcPrivateKey* key;
  BigInt index;  // the party index used for its Lagrange weight
};

// The TssSig record made by the signers, each with its own nonce.
std::string SignTogether(const EcPublicKey& shared, const std::vector<Signer>& signers,
                         const std::string& message) {
  // ks and ris stay in signer order, since ks[i] is needed again for the partial value of signer
  // i.
  std::vector<std::string> ks, ris;
  for (size_t i = 0; i < signers.size(); ++i) {
    ks.push_back(*rand::GenerateSeedWithStrengthAndKeyLen(2, 32));
    ris.push_back(*multisign::GetRiUsingRandomBytes(shared, ks.back()));
  }
  // R needs the contributions of all signers before any partial value can be made, because the
  // challenge hashes it.
  std::string r = *multisign::GetRUsingAllRi(shared, ris);
  std::string c = Encoded(shared);
  std::vector<BigInt> xs;
  for (const Signer& s : signers) xs.push_back(s.index);
  std::vector<std::string> sis;
  for (size_t i = 0; i < signers.size(); ++i) {
    // The weight depends on the whole signing set, not just on the signer. For indices {1, 2} the
    // weights are 2 and -1, as F(0) = 2F(1) - F(2) on a line; for {1, 3} party 1 would weigh 3/2
    // modulo N.
    BigInt w = *tss_sign::GetXiWithcoef(xs, i, *signers[i].key);
    EXPECT_TRUE(w < math::P256().N());
    sis.push_back(tss_sign::GetSiUsingKCRMWithCoef(ks[i], c, r, message, w));
    EXPECT_LE(sis.back().size(), 32u);
  }
  // VerifyTssSig takes the envelope's content, so the envelope is built and opened again, which
  // also checks its type.
  std::string env = *tss_sign::GenerateTssSignSignature(multisign::GetSUsingAllSi(sis), r);
  common::QovarSignature parsed = *common::UnmarshalEnvelope(env);
  EXPECT_EQ(parsed.sig_type, "TssSig");
  return parsed.sig_content;
}

TEST(ThresholdTest, EveryPairOfTwoOfThreeSigns) {
  Group g = Generate(3, 2);
  for (const auto& k : g.keys) EXPECT_TRUE(*k.d < math::P256().N());
  // The pair {3, 1} repeats {1, 3} in reverse to show that the order of signers doesn't matter, as
  // long as each key keeps its own index.
  const int pairs[][2] = {{1, 2}, {1, 3}, {2, 3}, {3, 1}};
  for (const auto& p : pairs) {
    std::vector<Signer> signers = {{&g.keys[p[0] - 1], BigInt::FromInt(p[0])},
                                   {&g.keys[p[1] - 1], BigInt::FromInt(p[1])}};
    std::string record = SignTogether(g.shared, signers, kMessage);
    Result<bool> ok = tss_sign::VerifyTssSig(g.shared, record, kMessage);
    ASSERT_TRUE(ok.ok()) << ok.status().ToString();
    EXPECT_TRUE(*ok) << p[0] << "," << p[1];
    EXPECT_FALSE(*tss_sign::VerifyTssSig(g.shared, record, kMessage + "!"));
  }
  // All three together sign as well.
  std::vector<Signer> all;
  // Three points on a polynomial of degree 1 still interpolate to the same F(0), so more signers
  // than the threshold are fine.
  for (int i = 0; i < 3; ++i) all.push_back({&g.keys[i], BigInt::FromInt(i + 1)});
  EXPECT_TRUE(*tss_sign::VerifyTssSig(g.shared, SignTogether(g.shared, all, kMessage), kMessage));
}

// Each case makes a well-formed record whose weighted keys sum to something other than F(0), so
// the verifier returns false and no error. With positions swapped the sum is 2F(2) - F(1) instead
// of 2F(1) - F(2). One party alone has weight 1 and signs with F(1).
TEST(ThresholdTest, WrongSignersFail) {
  Group g = Generate(3, 2);
  EcPrivateKey outsider = *sign::GenerateKey(math::P256());
  Group other = Generate(3, 2);
  struct Case {
    const char* what;
    std::vector<Signer> signers;
  } cases[] = {
      {"non-member in place of party 2",
       {{&g.keys[0], BigInt::FromInt(1)}, {&outsider, BigInt::FromInt(2)}}},
      {"party of another group",
       {{&g.keys[0], BigInt::FromInt(1)}, {&other.keys[1], BigInt::FromInt(2)}}},
      {"wrong index list", {{&g.keys[0], BigInt::FromInt(1)}, {&g.keys[1], BigInt::FromInt(3)}}},
      {"positions swapped", {{&g.keys[1], BigInt::FromInt(1)}, {&g.keys[0], BigInt::FromInt(2)}}},
      {"one party alone", {{&g.keys[0], BigInt::FromInt(1)}}},
  };
  for (const auto& c : cases) {
    std::string record = SignTogether(g.shared, c.signers, kMessage);
    EXPECT_FALSE(*tss_sign::VerifyTssSig(g.shared, record, kMessage)) << c.what;
  }
}

TEST(ThresholdTest, DealtSecretsAreFullScalars) {
  // Secrets uniform in [1, N): some of a handful exceed 2^128, none reaches N.
  int wide = 0;
  for (int i = 0; i < 8; ++i) {
    secret_share::Coefficients p = *dkg::GetPolynomialForSecretShareGenerate(5, 3);
    // A threshold of 3 means degree 2, hence three coefficients; the 5 parties don't affect the
    // size.
    ASSERT_EQ(p.size(), 3u);
    EXPECT_FALSE(p[0].IsZero());
    for (const BigInt& c : p) EXPECT_TRUE(c < math::P256().N());
    // A uniform secret has 128 bits or fewer with a chance of about 2^-128, so eight narrow ones
    // in a row would mean the draw isn't using its full width.
    if (p[0].BitLength() > 128) ++wide;
  }
  EXPECT_GT(wide, 0);

  Result<secret_share::SharesWithPoints> local =
      dkg::LocalSecretShareGenerateWithVerifyPoints(4, 3);
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->shares.size(), 4u);
  EXPECT_EQ(local->points.size(), 3u);
  for (const auto& [x, v] : local->shares) {
    EXPECT_TRUE(v < math::P256().N());
    EXPECT_TRUE(secret_share::VerifyShare(x, v, local->points));
  }
  // A threshold must lie between 2 and n: 4 of 3 could never be met, and 1 is refused as too
  // small.
  EXPECT_TRUE(dkg::GetPolynomialForSecretShareGenerate(3, 4).status().Is(
      secret_share::kInvaildShareNumberError));
  EXPECT_TRUE(dkg::GetPolynomialForSecretShareGenerate(3, 1).status().Is(
      secret_share::kErrMinimumShareNumberTooSmall));
}

TEST(ThresholdTest, KeysAndPoints) {
  // The first share is deliberately above N: N + 5 + 7 + 11 reduces to 23, so shares need not
  // arrive reduced.
  std::vector<BigInt> shares = {math::P256().N() + BigInt::FromInt(5), BigInt::FromInt(7),
                                BigInt::FromInt(11)};
  EcPrivateKey a = *dkg::LocalPrivateKeyGenerate(shares);
  std::vector<BigInt> reversed(shares.rbegin(), shares.rend());
  EcPrivateKey b = *dkg::LocalPrivateKeyGenerate(reversed);
  EXPECT_EQ(a.d->ToDecimal(), "23");
  EXPECT_TRUE(*a.d == *b.d && *a.pub.x == *b.pub.x);
  EXPECT_TRUE(dkg::LocalPrivateKeyGenerate({}).status().Is(dkg::kErrNoShares));
  // A list that isn't empty can still sum to zero: the single share N does.
  EXPECT_TRUE(dkg::LocalPrivateKeyGenerate({math::P256().N()}).status().Is(dkg::kErrZeroLocalKey));

  EXPECT_EQ(dkg::PublicKeyGenerate({}).status().message(), "verifyPoints is nil");
  ecc::Point p = ecc::ScalarBaseMult(math::P256(), BigInt::FromInt(9));
  EcPublicKey single = *dkg::PublicKeyGenerate({p});
  EXPECT_EQ(single.curve, "P-256");
  EXPECT_TRUE(*single.x == p.x && *single.y == p.y);
  // This is the negative of p, with the same x and P - y. Their sum is the point at infinity,
  // which has no affine coordinates and is reported as kErrNotOnCurve.
  ecc::Point neg{p.curve, p.x, math::P256().P() - p.y};
  EXPECT_TRUE(dkg::PublicKeyGenerate({p, neg}).status().Is(ecc::kErrNotOnCurve));
  ecc::Point off{p.curve, p.x, p.y + BigInt::FromInt(1)};
  EXPECT_TRUE(dkg::PublicKeyGenerate({off}).status().Is(ecc::kErrNotOnCurve));

  // Equal indices make the Lagrange denominator 1 - 1 = 0, and position 1 lies past the end of a
  // list of one; both must give an error.
  EXPECT_FALSE(tss_sign::GetXiWithcoef({BigInt::FromInt(1), BigInt::FromInt(1)}, 0, a).ok());
  EXPECT_FALSE(tss_sign::GetXiWithcoef({BigInt::FromInt(1)}, 1, a).ok());
}

TEST(ThresholdTest, VerifierInputs) {
  Group g = Generate(3, 2);
  std::vector<Signer> signers = {{&g.keys[0], BigInt::FromInt(1)},
                                 {&g.keys[2], BigInt::FromInt(3)}};
  const std::string record = SignTogether(g.shared, signers, kMessage);
  common::TssSignature sig = *common::UnmarshalTssSignatureRecord(record);

  // Empty fields and an empty message are errors, while an R that can't be decoded is just a false
  // signature. The 65 bytes of 4 have the length and first byte of an uncompressed point, but are
  // no point on the curve.
  struct Case {
    const char* what;
    std::string record, message;
    const ErrorCode* error;  // nullptr: false without an error
  } cases[] = {
      {"S empty", common::MarshalTssSignatureRecord({"", sig.r}), kMessage,
       &tss_sign::kNotValidSignatureError},
      {"R empty", common::MarshalTssSignatureRecord({sig.s, ""}), kMessage,
       &tss_sign::kNotValidSignatureError},
      {"message empty", record, "", &tss_sign::kEmptyMessageError},
      {"R not a point", common::MarshalTssSignatureRecord({sig.s, std::string(65, '\x04')}),
       kMessage, nullptr},
      {"R short", common::MarshalTssSignatureRecord({sig.s, sig.r.substr(1)}), kMessage, nullptr},
  };
  for (const auto& c : cases) {
    Result<bool> r = tss_sign::VerifyTssSig(g.shared, c.record, c.message);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.status().ToString();
      EXPECT_FALSE(*r) << c.what;
    } else {
      EXPECT_TRUE(r.status().Is(*c.error)) << c.what << ": " << r.status().ToString();
    }
  }
  EXPECT_THAT(tss_sign::VerifyTssSig(g.shared, "[1", kMessage).status().message(),
              ::testing::StartsWith("Failed unmashalling tss signature ["));

  // S of N or more, as signatures made before partial values were reduced carry, verifies.
  BigInt big_s = BigInt::FromBytes(sig.s) + math::P256().N() * BigInt::FromInt(3);
  std::string unreduced = common::MarshalTssSignatureRecord({big_s.ToBytes(), sig.r});
  EXPECT_TRUE(*tss_sign::VerifyTssSig(g.shared, unreduced, kMessage));
}

}  // namespace
}  // namespace qchain::crypto::threshold
