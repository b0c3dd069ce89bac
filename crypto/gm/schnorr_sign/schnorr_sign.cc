/*
 * Signs without a random source: the nonce is hashed from the message and the private scalar, and
 * the response comes from ComputeSByKEX, which ring signing also uses to close its loop. Verify
 * rebuilds the nonce point from the response and the public key and compares its hash with the
 * stored challenge.
 */
#include "crypto/gm/schnorr_sign/schnorr_sign.h"

#include "crypto/gm/common/common.h"
#include "crypto/gm/sign/keys.h"

namespace qchain::gm::schnorr_sign {

using crypto::math::BigInt;

Result<BigInt> ComputeSByKEX(const BigInt& k, const BigInt& e, const BigInt& x) {
  // The reduction also brings negative values into range: k = 1, e = 1, x = 2 gives −1, returned
  // as N − 1.
  BigInt s = (k - e * x).Mod(common::N());
  if (s.IsZero()) return Status(kErrGenerateSignature);
  return s;
}

Result<std::string> Sign(const crypto::math::EcPrivateKey* key, std::string_view message) {
  if (key == nullptr || !key->d) return Status(kErrSchnorrKeyNil);
  QC_RETURN_IF_ERROR(keys::CheckPrivateKey(*key).status());
  std::string kin(message);
  kin += key->d->ToBytes();
  BigInt k = common::HashToInt(kin);
  std::string r = common::EncodePoint(common::ScalarBaseMult(k));
  BigInt e = common::HashToInt(std::string(message) + r);
  Result<BigInt> s = ComputeSByKEX(k, e, *key->d);
  if (!s.ok()) return Status(kErrGenerateSignature);
  common::SchnorrSignature rec{std::move(e), std::move(*s)};
  return common::MarshalEnvelope(common::kSigTypeSchnorr,
                                 common::MarshalSchnorrSignatureRecord(rec));
}

Result<bool> Verify(const crypto::math::EcPublicKey& key, std::string_view record,
                    std::string_view message) {
  Result<common::SchnorrSignature> sig = common::UnmarshalSchnorrSignatureRecord(record);
  if (!sig.ok()) {
    return Status::Error("Failed unmashalling schnorr signature [" + sig.status().message() + "]");
  }
  if (!sig->e || !sig->s) return false;
  // S + N would verify as S: only the one form the signer gives, S in [1, N - 1], is taken.
  if (sig->s->IsNegative() || sig->s->IsZero() || !(*sig->s < common::N())) return false;
  // A key that cannot be used is an error, whereas a bad signature is false.
  QC_ASSIGN_OR_RETURN(common::Point p, common::KeyPoint(key));
  // s·G + e·P = (k − e·d)·G + e·d·G = k·G, so a genuine signature gives back the point that was
  // hashed into e.
  common::Point x = common::Add(common::ScalarBaseMult(*sig->s), common::ScalarMult(p, *sig->e));
  return common::HashToInt(std::string(message) + common::EncodePoint(x)) == *sig->e;
}

}  // namespace qchain::gm::schnorr_sign
