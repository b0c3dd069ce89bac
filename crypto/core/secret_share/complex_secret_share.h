// Shamir secret sharing over the group order of a curve, with verification points.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/math/big_polynomial/polynomial.h"
#include "crypto/common/math/ec.h"
#include "crypto/common/math/ecc/ecc.h"
#include "lib/utils/status.h"

namespace qchain::crypto::secret_share {

using big_polynomial::BigInt;
using big_polynomial::Coefficients;

inline constexpr ErrorCode kInvaildTotalShareNumberError{
    "The totalShareNumber must be greater than one."};
inline constexpr ErrorCode kInvaildShareNumberError{
    "The minimumShareNumber must be smaller than the totalShareNumber."};
inline constexpr ErrorCode kErrMinimumShareNumberTooSmall{
    "The minimumShareNumber must be greater than one."};
inline constexpr ErrorCode kErrNoShares{"no shares to retrieve the secret from"};

// Shares by the x they were evaluated at.
using Shares = std::map<int64_t, BigInt>;

// A random polynomial of degree minimum - 1 (constant first) whose constant is the secret, all
// coefficients reduced modulo the curve's order.
Result<Coefficients> ComplexSecretToPolynomial(int total, int minimum, std::string_view secret,
                                               const math::Curve& curve);

// Shares f(1) .. f(total), each reduced modulo the curve's order.
Result<Shares> ComplexSecretSplit(int total, int minimum, std::string_view secret,
                                  const math::Curve& curve);

struct SharesWithPoints {
  Shares shares;
  std::vector<ecc::Point> points;  // c_i·G for each coefficient, constant first
};
Result<SharesWithPoints> ComplexSecretSplitWithVerifyPoints(int total, int minimum,
                                                            std::string_view secret,
                                                            const math::Curve& curve);

// c_0·G on the curve; an error for an empty list or a point not on the curve.
Result<ecc::Point> GetVerifyPointByPolynomial(const Coefficients& coefficients,
                                              const math::Curve& curve);

// f(x) modulo the curve's order.
Result<BigInt> GetSpecifiedSecretShareByPolynomial(const Coefficients& coefficients,
                                                   const BigInt& x, const math::Curve& curve);

// The secret as the minimal bytes of f(0) mod N. Shares of any size are accepted, so shares
// made before they were reduced still rebuild their secret.
Result<std::string> ComplexSecretRetrieve(const Shares& shares, const math::Curve& curve);

// Whether share·G equals the sum of x^i·V_i over the verification points.
bool VerifyShare(int64_t x, const BigInt& share, const std::vector<ecc::Point>& points);

}  // namespace qchain::crypto::secret_share
