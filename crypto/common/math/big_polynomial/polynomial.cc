/*
 * Builds random polynomials that hide a secret in the constant term and recovers that term by
 * Lagrange interpolation modulo the prime. Two coefficient orders are in use: RandomGenerate and
 * Evaluate put the constant first, while the interpolation methods put the highest degree first,
 * so their result must be reversed before it goes to Evaluate. Add, Multiply and Scale work with
 * either order as long as both lists agree.
 */
#include "crypto/common/math/big_polynomial/polynomial.h"

#include <openssl/bn.h>

#include <optional>
#include <utility>

namespace qchain::crypto::big_polynomial {
namespace {

constexpr size_t kCoefficientBytes = 32;

// The inverse of a modulo m, or nullopt when none exists.
std::optional<BigInt> ModInverse(const BigInt& a, const BigInt& m) {
  math::BnCtxPtr ctx = math::NewBnCtx();
  BigInt reduced = a.Mod(m);
  BIGNUM* inv = BN_mod_inverse(nullptr, reduced.bn(), m.bn(), ctx.get());
  if (inv == nullptr) return std::nullopt;
  return BigInt(math::BnPtr(inv));
}

}  // namespace

PolynomialClient::PolynomialClient(BigInt prime, SeedSource seed)
    : prime_(std::move(prime)), seed_(std::move(seed)) {}

Result<Coefficients> PolynomialClient::RandomGenerate(int degree, std::string_view secret) const {
  if (degree < 1) return kErrDegreeTooSmall;
  if (!seed_) return kErrNoSeedSource;
  Coefficients c;
  c.reserve(static_cast<size_t>(degree) + 1);
  // A secret at or above the prime is reduced here, so interpolation gives back only its residue.
  c.push_back(BigInt::FromBytes(secret).Mod(prime_));
  // A line has no middle coefficients, and skipping the block avoids a draw of zero bytes. Degree
  // 3 draws 64 bytes at once and cuts them into two pieces.
  if (degree > 1) {
    size_t len = static_cast<size_t>(degree - 1) * kCoefficientBytes;
    QC_ASSIGN_OR_RETURN(std::string middle, seed_(len));
    if (middle.size() != len) return Status::Error("seed source returned a short seed");
    for (int i = 0; i < degree - 1; ++i) {
      std::string_view piece(middle.data() + i * kCoefficientBytes, kCoefficientBytes);
      c.push_back(BigInt::FromBytes(piece).Mod(prime_));
    }
  }
  // A zero top coefficient would lower the degree, and fewer points than intended would then
  // determine the secret. The draw repeats until it is non-zero or the source fails.
  while (true) {
    QC_ASSIGN_OR_RETURN(std::string top, seed_(kCoefficientBytes));
    BigInt v = BigInt::FromBytes(top).Mod(prime_);
    if (!v.IsZero()) {
      c.push_back(std::move(v));
      break;
    }
  }
  return c;
}

Result<BigInt> PolynomialClient::Evaluate(const Coefficients& c, const BigInt& x) {
  if (c.empty()) return kErrEmptyPolynomial;
  BigInt v = c.back();
  // The decrement inside the test makes i start at size - 2 and stops the unsigned index at 0. For
  // {5, 3} at x = 2, v goes from 3 to 3 * 2 + 5 = 11.
  for (size_t i = c.size() - 1; i-- > 0;) v = v * x + c[i];
  return v;
}

Result<Coefficients> PolynomialClient::Add(const Coefficients& a, const Coefficients& b) const {
  if (b.size() < a.size()) return kErrLengthMismatch;
  Coefficients r;
  r.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) r.push_back((a[i] + b[i]).Mod(prime_));
  return r;
}

Coefficients PolynomialClient::Multiply(const Coefficients& a, const Coefficients& b) {
  if (a.empty() || b.empty()) return {};
  Coefficients r(a.size() + b.size() - 1);
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < b.size(); ++j) r[i + j] = r[i + j] + a[i] * b[j];
  }
  return r;
}

Coefficients PolynomialClient::Scale(const Coefficients& a, const BigInt& s) const {
  Coefficients r;
  r.reserve(a.size());
  for (const BigInt& v : a) r.push_back((v * s).Mod(prime_));
  return r;
}

Result<Coefficients> PolynomialClient::GetLagrangeBasePolynomial(const std::vector<BigInt>& xs,
                                                                 size_t p) const {
  if (p >= xs.size()) return kErrPositionOutOfRange;
  Coefficients num{BigInt::FromInt(1)};
  BigInt den = BigInt::FromInt(1);
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i == p) continue;
    // Multiplies by (X - x_i), written highest degree first. With xs {1, 2}, p = 0 and prime 7,
    // num is {1, -2} and den is -1, or 6; its inverse is 6, and scaling gives {6, 2}.
    num = Multiply(num, Coefficients{BigInt::FromInt(1), xs[i].Neg()});
    den = (den * (xs[p] - xs[i])).Mod(prime_);
  }
  // The denominator is zero, and has no inverse, when another x equals x_p modulo the prime, as 1
  // and 8 do modulo 7.
  std::optional<BigInt> inv = ModInverse(den, prime_);
  if (!inv) return kErrRepeatedX;
  return Scale(num, *inv);
}

Result<Coefficients> PolynomialClient::GetPolynomialByPoints(
    const std::map<int64_t, BigInt>& points) const {
  if (points.empty()) return kErrNoPoints;
  std::vector<BigInt> xs;
  std::vector<const BigInt*> ys;
  for (const auto& [x, y] : points) {
    xs.push_back(BigInt::FromInt(x));
    ys.push_back(&y);
  }
  // Starts as n zeros. A basis polynomial over n points also has n coefficients, so the length
  // check in Add passes.
  Coefficients acc(points.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    QC_ASSIGN_OR_RETURN(Coefficients basis, GetLagrangeBasePolynomial(xs, i));
    QC_ASSIGN_OR_RETURN(acc, Add(acc, Scale(basis, *ys[i])));
  }
  return acc;
}

}  // namespace qchain::crypto::big_polynomial
