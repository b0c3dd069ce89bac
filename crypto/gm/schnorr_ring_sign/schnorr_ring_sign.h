// Schnorr ring signatures on the SM2 curve with SM3 challenges: one holder of a ring's keys
// signs for the ring without revealing which key is its own. The record and its JSON form are
// the default suite's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/math/ec.h"
#include "crypto/core/schnorr_ring_sign/schnorr_ring_sign.h"
#include "lib/utils/status.h"

namespace qchain::gm::schnorr_ring_sign {

// The error values, shared with the default suite.
using crypto::schnorr_ring_sign::kErrPrivateKeyNil;
using crypto::schnorr_ring_sign::kGenerateRingSignatureError;
using crypto::schnorr_ring_sign::kKeyParamNotMatchError;
using crypto::schnorr_ring_sign::kNotExactTheSameCurveInputError;
using crypto::schnorr_ring_sign::kTooSmallNumOfkeysError;

using crypto::schnorr_ring_sign::MarshalRingSignature;
using crypto::schnorr_ring_sign::PublicKeyFactor;
using crypto::schnorr_ring_sign::RingSignature;
using crypto::schnorr_ring_sign::UnmarshalRingSignature;

// Signs `message` for the ring made of `others` and the signer's key, placed at a uniformly
// drawn position. Returns the "SchnorrRing" envelope. `others` is not changed.
Result<std::string> Sign(const std::vector<crypto::math::EcPublicKey>& others,
                         const crypto::math::EcPrivateKey* key, std::string_view message);

// Checks a record (the envelope's content) against the ring's keys, given in any order. A
// well-formed signature that does not verify is false without an error. A valid signature
// shows only that the holder of some key of the ring signed, never which one.
Result<bool> Verify(const std::vector<crypto::math::EcPublicKey>& keys, std::string_view record,
                    std::string_view message);

}  // namespace qchain::gm::schnorr_ring_sign
