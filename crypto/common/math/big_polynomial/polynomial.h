// Polynomials over big integers and Lagrange interpolation modulo a prime.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/math/bigint.h"
#include "lib/utils/status.h"

namespace qchain::crypto::big_polynomial {

inline constexpr ErrorCode kErrDegreeTooSmall{"the degree of a polynomial must be at least one"};
inline constexpr ErrorCode kErrRepeatedX{"x values must be distinct modulo the prime"};
inline constexpr ErrorCode kErrNoPoints{"no points to interpolate"};
inline constexpr ErrorCode kErrEmptyPolynomial{"empty coefficient list"};
inline constexpr ErrorCode kErrPositionOutOfRange{"position outside the list of x values"};
inline constexpr ErrorCode kErrLengthMismatch{"second coefficient list is shorter than the first"};

inline constexpr ErrorCode kErrNoSeedSource{"no source of random coefficients"};

using math::BigInt;
using Coefficients = std::vector<BigInt>;

// Returns `len` bytes made from fresh random entropy.
using SeedSource = std::function<Result<std::string>(size_t len)>;

// Arithmetic of polynomials whose modulus is `prime`. Stateless apart from its settings; every
// operation returns new lists and may run on any thread.
class PolynomialClient {
 public:
  // `seed` supplies the random coefficients of RandomGenerate; the other operations need none.
  explicit PolynomialClient(BigInt prime, SeedSource seed = nullptr);

  const BigInt& prime() const { return prime_; }

  // t + 1 coefficients, constant first: the secret's value, then random values below the prime,
  // the top one non-zero. Every coefficient is reduced modulo the prime.
  Result<Coefficients> RandomGenerate(int degree, std::string_view secret) const;

  // The exact value at x by Horner's rule (constant first), not reduced.
  static Result<BigInt> Evaluate(const Coefficients& c, const BigInt& x);

  // (a_i + b_i) mod prime for each index of a; b must be at least as long as a.
  Result<Coefficients> Add(const Coefficients& a, const Coefficients& b) const;

  // The exact product; empty when either list is empty.
  static Coefficients Multiply(const Coefficients& a, const Coefficients& b);

  // (a_i * s) mod prime for each index.
  Coefficients Scale(const Coefficients& a, const BigInt& s) const;

  // The Lagrange basis polynomial of position p, highest degree first, modulo the prime.
  Result<Coefficients> GetLagrangeBasePolynomial(const std::vector<BigInt>& xs, size_t p) const;

  // The interpolating polynomial of the points, highest degree first, modulo the prime; its last
  // element is the value at zero.
  Result<Coefficients> GetPolynomialByPoints(const std::map<int64_t, BigInt>& points) const;

 private:
  BigInt prime_;
  SeedSource seed_;
};

}  // namespace qchain::crypto::big_polynomial
