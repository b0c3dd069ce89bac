/*
 * Converts integers between the platform's type and the SM2 library's, and turns key records into
 * checked SM2 keys. CheckPrivateKey validates the public half first, then compares it with the
 * point derived from D.
 */
#include "crypto/gm/sign/keys.h"

#include "crypto/core/common/errors.h"

namespace qchain::gm::keys {

inline constexpr ErrorCode kErrKeyMismatch{"sm2: the public key does not belong to D"};

bigint::BigInt ToSm2Int(const crypto::math::BigInt& v) {
  bigint::BigInt out = bigint::BigInt::FromBytes(v.ToBytes());
  // The bytes are rebuilt as a non-negative number, so the sign is put back separately.
  return v.IsNegative() ? -out : out;
}

crypto::math::BigInt FromSm2Int(const bigint::BigInt& v) {
  crypto::math::BigInt out = crypto::math::BigInt::FromBytes(v.ToBytes());
  return v.IsNegative() ? crypto::math::BigInt::FromInt(0) - out : out;
}

Result<sm2::PublicKey> CheckPublicKey(const crypto::math::EcPublicKey& key) {
  // A missing coordinate yields the same curve error, and is caught before the dereferences below.
  if (key.curve != sm2::kCurveName || !key.x || !key.y) return crypto::CurveNotSupported(key.curve);
  return sm2::MakePublicKey(ToSm2Int(*key.x), ToSm2Int(*key.y));
}

Result<sm2::PrivateKey> CheckPrivateKey(const crypto::math::EcPrivateKey& key) {
  auto pub = CheckPublicKey(key.pub);
  if (!pub.ok()) return pub.status();
  if (!key.d) return Status(crypto::kErrParamDNil);
  auto priv = sm2::MakePrivateKey(ToSm2Int(*key.d));
  if (!priv.ok()) return priv.status();
  if (!(priv->Public.X == pub->X && priv->Public.Y == pub->Y)) return Status(kErrKeyMismatch);
  return priv;
}

}  // namespace qchain::gm::keys
