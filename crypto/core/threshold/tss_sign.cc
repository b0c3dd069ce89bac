/*
 * Makes and checks Schnorr signatures under a key that no single signer holds. Each signer first
 * weights its key with GetXiWithcoef, then turns the weight and its nonce into a partial value;
 * the partial values are summed elsewhere and wrapped by GenerateTssSignSignature. The weighted
 * keys of a sufficient signing set add up to the shared private key, so VerifyTssSig needs only
 * the one public key. Signers and verifier must agree on C, R and the message, because all three
 * enter the challenge.
 */
#include "crypto/core/threshold/tss_sign.h"

#include "crypto/common/math/big_polynomial/polynomial.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"

namespace qchain::crypto::threshold::tss_sign {
namespace {

// e = SHA-256(C ‖ R ‖ M) as an unsigned integer.
BigInt Challenge(std::string_view c, std::string_view r, std::string_view message) {
  // The parts are joined bare and in this order, so both sides must encode C and R to identical
  // bytes.
  std::string data;
  data.reserve(c.size() + r.size() + message.size());
  data.append(c).append(r).append(message);
  return BigInt::FromBytes(hash::HashUsingSha256(data));
}

}  // namespace

Result<BigInt> GetXiWithcoef(const std::vector<BigInt>& xs, size_t position,
                             const math::EcPrivateKey& key) {
  if (!key.d) return kErrParamDNil;
  const math::Curve* curve = math::CurveByName(key.pub.curve);
  if (curve == nullptr) return CryptographyNotSupported(key.pub.curve);
  big_polynomial::PolynomialClient poly(curve->N());
  QC_ASSIGN_OR_RETURN(big_polynomial::Coefficients basis,
                      poly.GetLagrangeBasePolynomial(xs, position));
  // The last coefficient is the constant term, which is the basis polynomial's value at zero. For
  // xs = {1, 2} and position 0 the polynomial is (x - 2)/(1 - 2) = -x + 2, so the weight is 2.
  return (basis.back() * *key.d).Mod(curve->N());
}

std::string GetSiUsingKCRMWithCoef(std::string_view k, std::string_view c, std::string_view r,
                                   std::string_view message, const BigInt& w) {
  BigInt e = Challenge(c, r, message);
  return (BigInt::FromBytes(k) + e * w).Mod(math::P256().N()).ToBytes();
}

std::string GetSiUsingKCRMWithCoefNoKi(std::string_view c, std::string_view r,
                                       std::string_view message, const BigInt& w) {
  return (Challenge(c, r, message) * w).Mod(math::P256().N()).ToBytes();
}

Result<std::string> GenerateTssSignSignature(std::string_view s, std::string_view r) {
  common::TssSignature sig{std::string(s), std::string(r)};
  return common::MarshalEnvelope(common::kSigTypeTss, common::MarshalTssSignatureRecord(sig));
}

Result<bool> VerifyTssSig(const math::EcPublicKey& key, std::string_view record,
                          std::string_view message) {
  Result<common::TssSignature> sig = common::UnmarshalTssSignatureRecord(record);
  if (!sig.ok()) {
    return Status::Error("Failed unmashalling tss signature [" + sig.status().message() + "]");
  }
  // Missing parts and an empty message are reported as errors; from the curve arithmetic onward, a
  // bad value gives false instead.
  if (sig->r.empty() || sig->s.empty()) return kNotValidSignatureError;
  if (message.empty()) return kEmptyMessageError;
  const math::Curve* curve = math::CurveByName(key.curve);
  if (curve == nullptr) return CryptographyNotSupported(key.curve);
  if (!key.x || !key.y) return kErrKeyCoordinates;
  math::Point p{*key.x, *key.y};
  std::string c;
  // C is not part of the record but is rebuilt from the key.
  if (!math::EncodePoint(*curve, p, &c)) return kErrKeyCoordinates;

  math::Point sg = math::ScalarBaseMult(*curve, BigInt::FromBytes(sig->s));
  Result<math::Point> ep = math::ScalarMult(*curve, p, Challenge(c, sig->r, message));
  if (!ep.ok()) return false;  // a shared key off the curve verifies nothing
  // S is the sum of k + e·w over the signers, so S·G - e·P leaves the sum of the nonce points,
  // which must equal R.
  Result<math::Point> x = math::Add(*curve, sg, math::Negate(*curve, *ep));
  if (!x.ok()) return false;
  Result<math::Point> r = math::DecodePoint(*curve, sig->r);
  if (!r.ok()) return false;
  return *x == *r;
}

}  // namespace qchain::crypto::threshold::tss_sign
