// Bridging the platform's key records to SM2 keys: the curve check, and the on-curve and
// usable-scalar checks every operation of the suite applies before using a key.
#pragma once

#include "crypto/common/math/ec.h"
#include "crypto/gm/gmsm/sm2/sm2.h"
#include "lib/utils/status.h"

namespace qchain::gm::keys {

bigint::BigInt ToSm2Int(const crypto::math::BigInt& v);
crypto::math::BigInt FromSm2Int(const bigint::BigInt& v);

// The key's curve name must be "SM2-P-256", X and Y present and the point on the curve.
Result<sm2::PublicKey> CheckPublicKey(const crypto::math::EcPublicKey& key);
// As above, and D present and in [1, N − 2]; the point must be D·G.
Result<sm2::PrivateKey> CheckPrivateKey(const crypto::math::EcPrivateKey& key);

}  // namespace qchain::gm::keys
