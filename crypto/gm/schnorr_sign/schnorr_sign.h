// Deterministic Schnorr signatures on the SM2 curve with SM3: k = SM3(M ‖ d), R = k·G,
// e = SM3(M ‖ R), s = (k − e·d) mod N; valid when SM3(M ‖ (s·G + e·P)) = e.
#pragma once

#include <string>
#include <string_view>

#include "crypto/common/math/ec.h"
#include "crypto/core/common/errors.h"
#include "lib/utils/status.h"

namespace qchain::gm::schnorr_sign {

using crypto::kErrGenerateSignature;  // "Failed to generate the schnorr signature, s = 0 ..."
using crypto::kErrSchnorrKeyNil;      // "Invalid privateKey. PrivateKey must not be nil."

// The "Schnorr" envelope. An empty message is accepted.
Result<std::string> Sign(const crypto::math::EcPrivateKey* key, std::string_view message);
// s = (k − e·x) mod N, in [1, N − 1]; zero is kErrGenerateSignature.
Result<crypto::math::BigInt> ComputeSByKEX(const crypto::math::BigInt& k,
                                           const crypto::math::BigInt& e,
                                           const crypto::math::BigInt& x);
// `record` is the {"E","S"} record (the envelope's content); a record without E or S is false.
Result<bool> Verify(const crypto::math::EcPublicKey& key, std::string_view record,
                    std::string_view message);

}  // namespace qchain::gm::schnorr_sign
