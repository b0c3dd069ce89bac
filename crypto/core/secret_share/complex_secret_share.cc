/*
 * Splits a secret into shares of a random polynomial and rebuilds it from them, working modulo the
 * order N of a curve. The splitting functions first obtain the coefficients from
 * ComplexSecretToPolynomial, which also checks the share numbers, and then evaluate them at x = 1
 * to total. Verification points made from the same coefficients let VerifyShare test a single
 * share without knowing the polynomial.
 */
#include "crypto/core/secret_share/complex_secret_share.h"

#include <utility>

#include "crypto/common/utils/utils.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"

namespace qchain::crypto::secret_share {
namespace {

using big_polynomial::PolynomialClient;

constexpr int kSeedStrength = 2;

Result<std::string> FreshCoefficients(size_t len) {
  return rand::GenerateSeedWithStrengthAndKeyLen(kSeedStrength, len);
}

// The order decides which error is reported: (1, 1) fails on the total, (3, 5) on the minimum
// exceeding it, and (3, 1) on the minimum itself. Equal numbers pass, so all shares may be
// required.
Status CheckNumbers(int total, int minimum) {
  if (total < 2) return kInvaildTotalShareNumberError;
  if (total < minimum) return kInvaildShareNumberError;
  if (minimum < 2) return kErrMinimumShareNumberTooSmall;
  return Status::OK();
}

Result<Shares> Evaluate(const Coefficients& c, int total, const math::Curve& curve) {
  Shares shares;
  // Starts at 1 because f(0) is the secret itself.
  for (int x = 1; x <= total; ++x) {
    QC_ASSIGN_OR_RETURN(BigInt v,
                        GetSpecifiedSecretShareByPolynomial(c, BigInt::FromInt(x), curve));
    shares.emplace(x, std::move(v));
  }
  return shares;
}

}  // namespace

Result<Coefficients> ComplexSecretToPolynomial(int total, int minimum, std::string_view secret,
                                               const math::Curve& curve) {
  QC_RETURN_IF_ERROR(CheckNumbers(total, minimum));
  // Degree minimum - 1 means that `minimum` points fix the polynomial: a minimum of 3 gives a
  // quadratic, which two shares leave undetermined.
  return PolynomialClient(curve.N(), FreshCoefficients).RandomGenerate(minimum - 1, secret);
}

Result<Shares> ComplexSecretSplit(int total, int minimum, std::string_view secret,
                                  const math::Curve& curve) {
  QC_ASSIGN_OR_RETURN(Coefficients c, ComplexSecretToPolynomial(total, minimum, secret, curve));
  return Evaluate(c, total, curve);
}

Result<SharesWithPoints> ComplexSecretSplitWithVerifyPoints(int total, int minimum,
                                                            std::string_view secret,
                                                            const math::Curve& curve) {
  QC_ASSIGN_OR_RETURN(Coefficients c, ComplexSecretToPolynomial(total, minimum, secret, curve));
  SharesWithPoints out;
  for (const BigInt& coefficient : c) {
    ecc::Point v = ecc::ScalarBaseMult(math::P256(), coefficient);
    QC_ASSIGN_OR_RETURN(ecc::Point checked, ecc::NewPoint(curve, v.x, v.y));
    out.points.push_back(std::move(checked));
  }
  std::string json = "[";
  for (size_t i = 0; i < out.points.size(); ++i) {
    QC_ASSIGN_OR_RETURN(std::string point, out.points[i].ToString());
    json += (i > 0 ? "," : "") + point;
  }
  utils::LogLine("json points is: " + json + "]");
  // The shares must come from the same coefficients as the points; a second random polynomial
  // would not match them.
  QC_ASSIGN_OR_RETURN(out.shares, Evaluate(c, total, curve));
  return out;
}

Result<ecc::Point> GetVerifyPointByPolynomial(const Coefficients& coefficients,
                                              const math::Curve& curve) {
  if (coefficients.empty()) return big_polynomial::kErrEmptyPolynomial;
  ecc::Point v = ecc::ScalarBaseMult(math::P256(), coefficients[0]);
  return ecc::NewPoint(curve, v.x, v.y);
}

Result<BigInt> GetSpecifiedSecretShareByPolynomial(const Coefficients& coefficients,
                                                   const BigInt& x, const math::Curve& curve) {
  QC_ASSIGN_OR_RETURN(BigInt v, PolynomialClient::Evaluate(coefficients, x));
  return v.Mod(curve.N());
}

Result<std::string> ComplexSecretRetrieve(const Shares& shares, const math::Curve& curve) {
  if (shares.empty()) return kErrNoShares;
  QC_ASSIGN_OR_RETURN(Coefficients f, PolynomialClient(curve.N()).GetPolynomialByPoints(shares));
  // The constant term is read from the end of this list, whereas the lists used for splitting hold
  // it first.
  return f.back().ToBytes();
}

// Tests the share in the exponent. For f(x) = 5 + 2x the points are 5·G and 2·G; at x = 3 they add
// up to 5·G + 3·(2·G) = 11·G, which matches the share f(3) = 11.
bool VerifyShare(int64_t x, const BigInt& share, const std::vector<ecc::Point>& points) {
  if (points.empty() || points[0].curve == nullptr) return false;
  const math::Curve& curve = *points[0].curve;
  BigInt bx = BigInt::FromInt(x).Mod(curve.N());
  BigInt power = BigInt::FromInt(1);
  ecc::Point acc{&curve, BigInt(), BigInt()};  // the point at infinity
  bool first = true;
  for (const ecc::Point& v : points) {
    ecc::Point term = v.ScalarMult(power);
    // The first term replaces the starting value instead of being added to it, so the placeholder
    // for infinity never enters Add.
    if (first) {
      acc = term;
      first = false;
    } else {
      Result<ecc::Point> sum = acc.Add(term);
      if (!sum.ok()) return false;
      acc = *sum;
    }
    // Reducing the power keeps it small without changing the term, since points of order N repeat
    // every N multiples.
    power = (power * bx).Mod(curve.N());
  }
  return ecc::ScalarBaseMult(curve, share.Mod(curve.N())).Equals(acc);
}

}  // namespace qchain::crypto::secret_share
