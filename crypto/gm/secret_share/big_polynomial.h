// Polynomials over big integers for the national suite's secret sharing, modulo the suite's
// fixed 374-bit prime. Splitting polynomials list coefficients constant first; interpolated
// ones highest power first (their constant term is the last entry).
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "crypto/common/math/big_polynomial/polynomial.h"
#include "crypto/common/math/bigint.h"
#include "lib/utils/status.h"

namespace qchain::gm::big_polynomial {

using crypto::big_polynomial::Coefficients;
using crypto::math::BigInt;

inline constexpr char kPrimeDecimal[] =
    "248153234694039317282211722337385235335283351611335433804594614408945433663729047683349872"
    "63999999999999999999663";

inline constexpr ErrorCode kErrSecretTooLarge{"the secret must be smaller than the prime"};

const BigInt& Prime();

// degree + 1 coefficients, constant first: the secret, then values drawn uniformly below the
// prime from gm::rand's fresh seeds, the top one non-zero. The secret, read big-endian, must
// be below the prime.
Result<Coefficients> RandomGenerate(int degree, std::string_view secret);
// The exact value at x by Horner's rule, not reduced.
Result<BigInt> Evaluate(const Coefficients& c, const BigInt& x);
// (a_i + b_i) mod prime for each index of a; b must be at least as long as a.
Result<Coefficients> Add(const Coefficients& a, const Coefficients& b);
// The exact product; empty when either list is empty.
Coefficients Multiply(const Coefficients& a, const Coefficients& b);
// (a_i * k) mod prime.
Coefficients Scale(const Coefficients& a, const BigInt& k);
// The Lagrange basis polynomial of position j, highest power first, modulo the prime.
Result<Coefficients> GetLagrangeBasePolynomial(const std::vector<BigInt>& xs, size_t j);
// The interpolating polynomial of the points, highest power first, every entry in [0, prime).
// Values of any size are accepted.
Result<Coefficients> GetPolynomialByPoints(const std::map<int64_t, BigInt>& points);

}  // namespace qchain::gm::big_polynomial
