/*
 * Runs the shared multi-signature rules over P-256 and secp256k1 with SHA-256 as the digest. Each
 * public function hands its arguments to the scheme function of the same name, in all but one case
 * together with kSuite. Through the suite the scheme code asks GroupOf for the curve of a key and
 * then does its arithmetic through the CurveGroup it gets back. Nothing is kept between calls
 * except the two groups, so callers carry nonces, R and partial signatures from step to step
 * themselves.
 */
#include "crypto/core/multisign/multisign.h"

#include "crypto/core/common/errors.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/core/multisign/scheme.h"

namespace qchain::crypto::multisign {
namespace {

using math::Curve;
using math::Point;

// An OpenSSL curve with SHA-256 digests.
class CurveGroup final : public scheme::Group {
 public:
  explicit CurveGroup(const Curve& c) : c_(c) {}

  const BigInt& N() const override { return c_.N(); }
  // A nullopt from here, for an absent coordinate or a point off this curve, becomes an
  // invalid-parameters error in the scheme code.
  std::optional<Point> KeyPoint(const EcPublicKey& key) const override {
    if (!key.x || !key.y) return std::nullopt;
    Point p{*key.x, *key.y};
    if (!math::IsOnCurve(c_, p)) return std::nullopt;
    return p;
  }
  std::optional<std::string> Encode(const Point& p) const override {
    std::string out;
    if (!math::EncodePoint(c_, p, &out)) return std::nullopt;
    return out;
  }
  Result<Point> Decode(std::string_view bytes) const override {
    return math::DecodePoint(c_, bytes);
  }
  Point ScalarBaseMult(const BigInt& k) const override { return math::ScalarBaseMult(c_, k); }
  Result<Point> ScalarMult(const Point& p, const BigInt& k) const override {
    return math::ScalarMult(c_, p, k);
  }
  Result<Point> Add(const Point& a, const Point& b) const override { return math::Add(c_, a, b); }
  Point Negate(const Point& p) const override { return math::Negate(c_, p); }
  // The digest is not reduced, so the result may be N or more; callers reduce it where they need a
  // scalar below N.
  BigInt HashToInt(std::string_view data) const override {
    return BigInt::FromBytes(hash::HashUsingSha256(data));
  }
  Result<std::string> Nonce() const override {
    return rand::GenerateSeedWithStrengthAndKeyLen(2, 32);
  }

 private:
  // Held by reference, so the curve must outlive the group.
  const Curve& c_;
};

const scheme::Group& P256Group() {
  // Created on the first call, once even if threads race, and not deleted, so pointers handed out
  // by GroupOf stay valid until the process ends.
  static const CurveGroup* g = new CurveGroup(math::P256());
  return *g;
}

const scheme::Group& Secp256k1Group() {
  static const CurveGroup* g = new CurveGroup(math::Secp256k1());
  return *g;
}

Result<const scheme::Group*> GroupOf(const EcPublicKey& key) {
  const Curve* c = math::CurveByName(key.curve);
  // Curves are matched by address, which relies on CurveByName returning the very objects that
  // P256() and Secp256k1() return. A null or any other curve falls through to the refusal.
  if (c == &math::P256()) return &P256Group();
  if (c == &math::Secp256k1()) return &Secp256k1Group();
  return CurveNotSupported(key.curve);
}

// Sums of partial signatures are reduced modulo the P-256 order.
constexpr scheme::Suite kSuite{.group_of = GroupOf, .sum_group = P256Group};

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
  return scheme::GetSiUsingKCRM(kSuite, key, k, c, r, message, keys);
}

std::string GetSUsingAllSi(const std::vector<std::string>& si) {
  return scheme::GetSUsingAllSi(kSuite, si);
}

Result<std::string> GenerateMultiSignSignature(std::string_view s, std::string_view r) {
  return scheme::GenerateMultiSignSignature(s, r);
}

Result<std::string> MultiSign(const std::vector<EcPrivateKey>& keys, std::string_view message) {
  return scheme::MultiSign(kSuite, keys, message);
}

Result<bool> VerifyMultiSig(const std::vector<EcPublicKey>& keys, std::string_view record,
                            std::string_view message) {
  return scheme::VerifyMultiSig(kSuite, keys, record, message);
}

}  // namespace qchain::crypto::multisign
