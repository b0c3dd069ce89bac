/*
 * Binds the shared multi-signature scheme to the SM2 curve and SM3 digests. The public functions
 * pass their arguments on to crypto::multisign::scheme, nearly all with kSuite, through which the
 * scheme reaches the point arithmetic, hashing and randomness supplied by Sm2Group. The group
 * object has no fields, so all calls can share one instance. Signing and verification logic
 * belongs in the scheme; only what depends on the curve belongs here.
 */
#include "crypto/gm/multisign/multisign.h"

#include "crypto/core/multisign/scheme.h"
#include "crypto/gm/common/common.h"
#include "crypto/gm/gmsm/sm2/curve.h"

namespace qchain::gm::multisign {
namespace {

namespace scheme = crypto::multisign::scheme;
using common::Point;

// The SM2 curve with SM3 digests.
class Sm2Group final : public scheme::Group {
 public:
  const BigInt& N() const override { return common::N(); }
  std::optional<Point> KeyPoint(const EcPublicKey& key) const override {
    Result<Point> p = common::KeyPoint(key);
    // The interface has no room for a reason, so the error from common::KeyPoint is dropped and
    // the scheme only learns that the key has no usable point.
    if (!p.ok()) return std::nullopt;
    return std::move(*p);
  }
  std::optional<std::string> Encode(const Point& p) const override {
    return common::EncodePoint(p);
  }
  Result<Point> Decode(std::string_view bytes) const override { return common::DecodePoint(bytes); }
  Point ScalarBaseMult(const BigInt& k) const override { return common::ScalarBaseMult(k); }
  Result<Point> ScalarMult(const Point& p, const BigInt& k) const override {
    return common::ScalarMult(p, k);
  }
  Result<Point> Add(const Point& a, const Point& b) const override { return common::Add(a, b); }
  Point Negate(const Point& p) const override { return common::Negate(p); }
  BigInt HashToInt(std::string_view data) const override { return common::HashToInt(data); }
  // Each call draws new bytes. A nonce must not serve two different signatures, as in Schnorr-type
  // schemes that reveals the private key.
  Result<std::string> Nonce() const override { return common::RandomBytes(common::kScalarBytes); }
};

const scheme::Group& Group() {
  // Never deleted, so the pointers handed out by GroupOf stay valid until the process ends.
  static const Sm2Group* g = new Sm2Group();
  return *g;
}

// The SM2 curve is the only one here; any other name is refused.
Result<const scheme::Group*> GroupOf(const EcPublicKey& key) {
  // Compares the curve name only; whether the key's point is usable is left to KeyPoint.
  if (key.curve != sm2::kCurveName) return crypto::CurveNotSupported(key.curve);
  return &Group();
}

// group_of picks the group from a key and can refuse it. sum_group serves steps that have no key
// to look at, such as GetSUsingAllSi.
constexpr scheme::Suite kSuite{.group_of = GroupOf, .sum_group = Group};

}  // namespace

Result<std::vector<BigInt>> GetKeyAggregationCoefficients(const std::vector<EcPublicKey>& keys) {
  return scheme::GetKeyAggregationCoefficients(kSuite, keys);
}

Result<std::string> GetSharedPublicKeyForPublicKeys(const std::vector<EcPublicKey>& keys) {
  return scheme::GetSharedPublicKeyForPublicKeys(kSuite, keys);
}

Result<std::string> GetRiUsingRandomBytes(const EcPublicKey& key, std::string_view k) {
  return scheme::GetRiUsingRandomBytes(kSuite, key, k);
}

Result<std::string> GetRUsingAllRi(const EcPublicKey& key, const std::vector<std::string>& ri) {
  return scheme::GetRUsingAllRi(kSuite, key, ri);
}

Result<std::string> GetSiUsingKCRM(const EcPrivateKey& key, std::string_view k, std::string_view c,
                                   std::string_view r, std::string_view message,
                                   const std::vector<EcPublicKey>& keys) {
  // For the partial signature to fit R, k has to be the same bytes that this signer gave to
  // GetRiUsingRandomBytes.
  return scheme::GetSiUsingKCRM(kSuite, key, k, c, r, message, keys);
}

std::string GetSUsingAllSi(const std::vector<std::string>& si) {
  return scheme::GetSUsingAllSi(kSuite, si);
}

Result<std::string> GenerateMultiSignSignature(std::string_view s, std::string_view r) {
  // Takes no suite, since combining s and r into a signature does not depend on the curve.
  return scheme::GenerateMultiSignSignature(s, r);
}

Result<std::string> MultiSign(const std::vector<EcPrivateKey>& keys, std::string_view message) {
  return scheme::MultiSign(kSuite, keys, message);
}

Result<bool> VerifyMultiSig(const std::vector<EcPublicKey>& keys, std::string_view record,
                            std::string_view message) {
  // There are two ways not to succeed, an error status and a false value, so callers must check
  // both.
  return scheme::VerifyMultiSig(kSuite, keys, record, message);
}

}  // namespace qchain::gm::multisign
