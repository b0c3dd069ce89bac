// Distributed generation of a t-of-n Schnorr key on NIST P-256: each party deals shares of a
// secret of its own; each sums what it receives into its local key, and the parties' public
// commitments add up to the shared public key.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "crypto/common/math/ec.h"
#include "crypto/common/math/ecc/ecc.h"
#include "crypto/core/secret_share/complex_secret_share.h"
#include "lib/utils/status.h"

namespace qchain::crypto::threshold::dkg {

using math::BigInt;

inline constexpr ErrorCode kErrVerifyPointsNil{"verifyPoints is nil"};
inline constexpr ErrorCode kErrNoShares{"no shares to make a local private key from"};
inline constexpr ErrorCode kErrZeroLocalKey{"the shares sum to zero modulo the group order"};

// A fresh dealt secret, uniform in [1, N), and the polynomial of degree t - 1 sharing it.
Result<secret_share::Coefficients> GetPolynomialForSecretShareGenerate(int n, int t);

// Shares f(1) .. f(n) of a fresh dealt secret and the verification points of all coefficients.
Result<secret_share::SharesWithPoints> LocalSecretShareGenerateWithVerifyPoints(int n, int t);

// V = f(0)·G.
Result<ecc::Point> GetVerifyPointByPolynomial(const secret_share::Coefficients& polynomial);

// f(x) modulo N: the share party x receives.
Result<BigInt> GetSpecifiedSecretShareByPolynomial(const secret_share::Coefficients& polynomial,
                                                   const BigInt& x);

// The local private key: the received shares summed modulo N, in any order.
Result<math::EcPrivateKey> LocalPrivateKeyGenerate(const std::vector<BigInt>& shares);

// The shared public key: the sum of every party's verification point.
Result<math::EcPublicKey> PublicKeyGenerate(const std::vector<ecc::Point>& points);

}  // namespace qchain::crypto::threshold::dkg
