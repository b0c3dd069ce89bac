/*
 * Splitting evaluates one random polynomial at x = 1 to total and keeps each value modulo the
 * prime; retrieving interpolates whatever points it gets and reads off the constant term.
 */
#include "crypto/gm/secret_share/complex_secret_share.h"

#include <utility>

namespace qchain::gm::secret_share {

Result<Shares> ComplexSecretSplit(int total, int minimum, std::string_view secret) {
  if (total < 2) return kInvaildTotalShareNumberError;
  if (total < minimum) return kInvaildShareNumberError;
  // A single share would be the secret itself.
  if (minimum < 2) return kErrMinimumShareNumberTooSmall;
  QC_ASSIGN_OR_RETURN(big_polynomial::Coefficients f,
                      big_polynomial::RandomGenerate(minimum - 1, secret));
  Shares shares;
  for (int x = 1; x <= total; ++x) {
    QC_ASSIGN_OR_RETURN(BigInt v, big_polynomial::Evaluate(f, BigInt::FromInt(x)));
    shares.emplace(x, v.Mod(big_polynomial::Prime()));
  }
  return shares;
}

Result<std::string> ComplexSecretRetrieve(const Shares& shares) {
  if (shares.empty()) return kErrNoShares;
  QC_ASSIGN_OR_RETURN(big_polynomial::Coefficients f,
                      big_polynomial::GetPolynomialByPoints(shares));
  // Interpolated coefficients run highest power first, so the constant term is last. Its minimal
  // bytes drop leading zero bytes of the secret.
  return f.back().ToBytes();
}

}  // namespace qchain::gm::secret_share
