// Verification of the national suite's signature envelopes against the listed public keys, and
// which signer addresses a verified envelope proves.
//
// The authorisation rules are the default suite's (EnvelopeKeyRule): an envelope listing more
// than one key is accepted only as "MultiSig", which proves every listed key; "ECDSA",
// "Schnorr" and a plain DER signature are accepted only with exactly one key; a ring signature
// ("SchnorrRing") proves no address. This suite has no other envelope types.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/math/ec.h"
#include "crypto/core/signature/signature.h"
#include "lib/utils/status.h"

namespace qchain::gm::signature {

using crypto::signature::EnvelopeVerdict;

// Verifies the signature over `message` (a digest) under the rules above. Keys other than
// "SM2-P-256" are refused with "This cryptography[<curve>] has not been supported yet.".
Result<EnvelopeVerdict> QovarSigCheck(const std::vector<crypto::math::EcPublicKey>& keys,
                                      std::string_view sig, std::string_view message);
// True exactly when the signature is valid and proves the address of every listed key.
Result<bool> QovarSigVerify(const std::vector<crypto::math::EcPublicKey>& keys,
                            std::string_view sig, std::string_view message);
// The addresses proven by a valid signature (empty when it proves none).
Result<std::vector<std::string>> QovarSigProvenAddresses(
    const std::vector<crypto::math::EcPublicKey>& keys, std::string_view sig,
    std::string_view message);

}  // namespace qchain::gm::signature
