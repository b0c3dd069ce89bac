/*
 * Builds and combines polynomials over a prime field for secret sharing. RandomGenerate puts the
 * secret in the constant term and random values above it; GetPolynomialByPoints goes the other
 * way, from points to coefficients. The arithmetic is passed on to the default suite's
 * PolynomialClient, with one shared instance bound to this suite's prime.
 */
#include "crypto/gm/secret_share/big_polynomial.h"

#include "crypto/gm/hdwallet/rand/mnemonic.h"

namespace qchain::gm::big_polynomial {
namespace {

using crypto::big_polynomial::PolynomialClient;

// 48 bytes hold the prime's 374 bits; the top 10 bits of a draw are cleared and draws at or
// above the prime are drawn again, so every value below the prime is equally likely.
constexpr size_t kDrawBytes = 48;
constexpr int kFreshSeedStrength = 2;

const PolynomialClient& Client() {
  // Created on first use and not deleted, so it stays usable while other static objects are being
  // destroyed.
  static const PolynomialClient* c = new PolynomialClient(Prime());
  return *c;
}

Result<BigInt> UniformBelowPrime(bool non_zero) {
  while (true) {
    QC_ASSIGN_OR_RETURN(std::string draw,
                        rand::GenerateSeedWithStrengthAndKeyLen(kFreshSeedStrength, kDrawBytes));
    draw[0] = 0;
    draw[1] = static_cast<char>(draw[1] & 0x3F);
    BigInt v = BigInt::FromBytes(draw);
    // With non_zero set, a zero is drawn again as well.
    if (v < Prime() && !(non_zero && v.IsZero())) return v;
  }
}

}  // namespace

const BigInt& Prime() {
  static const BigInt* p = new BigInt(*BigInt::FromDecimal(kPrimeDecimal));
  return *p;
}

// Coefficients run from the lowest degree up: degree 2 gives {secret, random, non-zero random},
// and degree 0 the secret alone.
Result<Coefficients> RandomGenerate(int degree, std::string_view secret) {
  if (degree < 0) return crypto::big_polynomial::kErrDegreeTooSmall;
  BigInt constant = BigInt::FromBytes(secret);
  // A larger secret is refused and not reduced, because the shares would then rebuild a different
  // number.
  if (!(constant < Prime())) return kErrSecretTooLarge;
  Coefficients c;
  c.reserve(static_cast<size_t>(degree) + 1);
  c.push_back(std::move(constant));
  for (int i = 1; i <= degree; ++i) {
    // A zero leading coefficient would lower the degree, and fewer points than intended would
    // determine the polynomial.
    QC_ASSIGN_OR_RETURN(BigInt v, UniformBelowPrime(/*non_zero=*/i == degree));
    c.push_back(std::move(v));
  }
  return c;
}

Result<BigInt> Evaluate(const Coefficients& c, const BigInt& x) {
  return PolynomialClient::Evaluate(c, x);
}

Result<Coefficients> Add(const Coefficients& a, const Coefficients& b) {
  return Client().Add(a, b);
}

Coefficients Multiply(const Coefficients& a, const Coefficients& b) {
  return PolynomialClient::Multiply(a, b);
}

Coefficients Scale(const Coefficients& a, const BigInt& k) { return Client().Scale(a, k); }

Result<Coefficients> GetLagrangeBasePolynomial(const std::vector<BigInt>& xs, size_t j) {
  return Client().GetLagrangeBasePolynomial(xs, j);
}

Result<Coefficients> GetPolynomialByPoints(const std::map<int64_t, BigInt>& points) {
  return Client().GetPolynomialByPoints(points);
}

}  // namespace qchain::gm::big_polynomial
