/*
 * Runs each party's steps of a distributed key generation, all on P-256. A party draws a secret,
 * spreads it over a polynomial and evaluates that at each receiver's x; the receiver sums its
 * shares with LocalPrivateKeyGenerate. PublicKeyGenerate adds the dealers' verification points,
 * which must come from the same polynomials as the shares for the two results to belong together.
 * Nothing is stored between calls.
 */
#include "crypto/core/threshold/dkg.h"

#include <utility>

#include "crypto/core/hdwallet/rand/mnemonic.h"

namespace qchain::crypto::threshold::dkg {
namespace {

constexpr size_t kSecretBytes = 32;

// A secret drawn uniformly from [1, N) by rejection.
Result<std::string> DrawSecret() {
  const math::Curve& curve = math::P256();
  while (true) {
    QC_ASSIGN_OR_RETURN(std::string bytes, rand::RandomBytes(kSecretBytes));
    BigInt v = BigInt::FromBytes(bytes);
    // Out-of-range values are redrawn, not reduced modulo N, which would make small values more
    // likely. N is close to 2^256, so a second draw is very rare.
    if (!v.IsZero() && v < curve.N()) return bytes;
  }
}

}  // namespace

Result<secret_share::Coefficients> GetPolynomialForSecretShareGenerate(int n, int t) {
  QC_ASSIGN_OR_RETURN(std::string secret, DrawSecret());
  return secret_share::ComplexSecretToPolynomial(n, t, secret, math::P256());
}

Result<secret_share::SharesWithPoints> LocalSecretShareGenerateWithVerifyPoints(int n, int t) {
  QC_ASSIGN_OR_RETURN(std::string secret, DrawSecret());
  return secret_share::ComplexSecretSplitWithVerifyPoints(n, t, secret, math::P256());
}

Result<ecc::Point> GetVerifyPointByPolynomial(const secret_share::Coefficients& polynomial) {
  return secret_share::GetVerifyPointByPolynomial(polynomial, math::P256());
}

Result<BigInt> GetSpecifiedSecretShareByPolynomial(const secret_share::Coefficients& polynomial,
                                                   const BigInt& x) {
  return secret_share::GetSpecifiedSecretShareByPolynomial(polynomial, x, math::P256());
}

Result<math::EcPrivateKey> LocalPrivateKeyGenerate(const std::vector<BigInt>& shares) {
  if (shares.empty()) return kErrNoShares;
  const math::Curve& curve = math::P256();
  BigInt d;
  for (const BigInt& s : shares) d = (d + s).Mod(curve.N());
  // A zero scalar would give the point at infinity, which has no x and y to put in the public key.
  if (d.IsZero()) return kErrZeroLocalKey;
  math::Point p = math::ScalarBaseMult(curve, d);
  math::EcPrivateKey key;
  key.pub.curve = curve.name();
  key.pub.x = p.x;
  key.pub.y = p.y;
  key.d = std::move(d);
  return key;
}

Result<math::EcPublicKey> PublicKeyGenerate(const std::vector<ecc::Point>& points) {
  if (points.empty()) return kErrVerifyPointsNil;
  const math::Curve& curve = math::P256();
  // NewPoint checks the first point, so a lone point off the curve is an error even though the
  // loop below adds nothing.
  QC_ASSIGN_OR_RETURN(ecc::Point q, ecc::NewPoint(curve, points[0].x, points[0].y));
  for (size_t i = 1; i < points.size(); ++i) {
    QC_ASSIGN_OR_RETURN(q, q.Add(points[i]));
  }
  math::EcPublicKey key;
  key.curve = q.curve->name();
  key.x = q.x;
  key.y = q.y;
  return key;
}

}  // namespace qchain::crypto::threshold::dkg
