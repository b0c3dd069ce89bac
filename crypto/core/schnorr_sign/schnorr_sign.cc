/*
 * Signs and verifies with a Schnorr scheme whose nonce is derived from the message and the private
 * key, so no random source is involved. Sign hashes its way to k and e, gets s from ComputeSByKEX
 * and wraps the pair in an envelope. Verify takes only the inner record and rebuilds the nonce
 * point from s, e and the public key.
 */
#include "crypto/core/schnorr_sign/schnorr_sign.h"

#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"

namespace qchain::crypto::schnorr_sign {
namespace {

using math::BigInt;
using math::Point;

Result<const math::Curve*> CurveOf(const std::string& name) {
  const math::Curve* c = math::CurveByName(name);
  if (c == nullptr) return CurveNotSupported(name);
  return c;
}

}  // namespace

Result<BigInt> ComputeSByKEX(const math::Curve& curve, const BigInt& k, const BigInt& e,
                             const BigInt& x) {
  BigInt t = k - e * x;
  // With x below N, adding e·N lifts t to k + e·(N - x), which is not negative, before the
  // reduction. For k = 1, e = 1, x = 2, t is -1 and s is N - 1.
  BigInt s = t.IsNegative() ? (t + e * curve.N()).Mod(curve.N()) : t;
  if (s.IsZero()) return Status(kErrGenerateSignature);
  return s;
}

Result<std::string> Sign(const math::EcPrivateKey* key, std::string_view message) {
  if (key == nullptr || !key->d) return Status(kErrSchnorrKeyNil);
  QC_ASSIGN_OR_RETURN(const math::Curve* c, CurveOf(key->pub.curve));
  std::string kin(message);
  kin += key->d->ToBytes();
  BigInt k = BigInt::FromBytes(hash::HashUsingSha256(kin));
  std::string r;
  math::EncodePoint(*c, math::ScalarBaseMult(*c, k), &r);
  BigInt e = BigInt::FromBytes(hash::HashUsingSha256(std::string(message) + r));
  Result<BigInt> s = ComputeSByKEX(*c, k, e, *key->d);
  if (!s.ok()) return Status(kErrGenerateSignature);
  common::SchnorrSignature rec{std::move(e), std::move(*s)};
  return common::MarshalEnvelope(common::kSigTypeSchnorr,
                                 common::MarshalSchnorrSignatureRecord(rec));
}

Result<bool> Verify(const math::EcPublicKey& key, std::string_view record,
                    std::string_view message) {
  Result<common::SchnorrSignature> sig = common::UnmarshalSchnorrSignatureRecord(record);
  if (!sig.ok()) {
    return Status::Error("Failed unmashalling schnorr signature [" + sig.status().message() + "]");
  }
  // Missing values are answered before the key is looked at, so such a record gives false even
  // with an unsupported curve.
  if (!sig->e || !sig->s) return false;
  QC_ASSIGN_OR_RETURN(const math::Curve* c, CurveOf(key.curve));
  if (!key.x || !key.y) return Status(kErrKeyCoordinates);
  Point p{*key.x, *key.y};
  if (!math::IsOnCurve(*c, p)) return Status(math::kErrPointNotOnCurve);
  Point sg = math::ScalarBaseMult(*c, sig->s->Abs());
  QC_ASSIGN_OR_RETURN(Point ep, math::ScalarMult(*c, p, sig->e->Abs()));
  // For a genuine signature s·G + e·P = (k - e·d)·G + e·d·G = k·G, the point whose encoding was
  // hashed into e.
  QC_ASSIGN_OR_RETURN(Point x, math::Add(*c, sg, ep));
  std::string xe;
  math::EncodePoint(*c, x, &xe);
  BigInt e2 = BigInt::FromBytes(hash::HashUsingSha256(std::string(message) + xe));
  return e2 == *sig->e;
}

}  // namespace qchain::crypto::schnorr_sign
