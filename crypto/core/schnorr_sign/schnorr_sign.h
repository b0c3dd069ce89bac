// Deterministic Schnorr signatures: k = SHA-256(M ‖ d), R = k·G, e = SHA-256(M ‖ R),
// s = k − e·d; valid when SHA-256(M ‖ (s·G + e·P)) = e.
#pragma once

#include <string>
#include <string_view>

#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::schnorr_sign {

// The "Schnorr" envelope.
Result<std::string> Sign(const math::EcPrivateKey* key, std::string_view message);
// s = k − e·x, or its residue modulo N when negative; zero is an error.
Result<math::BigInt> ComputeSByKEX(const math::Curve& curve, const math::BigInt& k,
                                   const math::BigInt& e, const math::BigInt& x);
// `record` is the {"E","S"} record (the envelope's content).
Result<bool> Verify(const math::EcPublicKey& key, std::string_view record,
                    std::string_view message);

}  // namespace qchain::crypto::schnorr_sign
