// n-of-n Schnorr multi-signature on the SM2 curve with SM3 challenges and key-aggregation
// coefficients.
//
// For listed keys P_1..P_n let L be their uncompressed encodings sorted in ascending byte order
// and concatenated; a_i = SM3(L ‖ P_i) mod N and the shared key C = Σ a_i·P_i, so a key built
// from other listed keys cannot cancel them out. Signer i draws and keeps its own nonce k_i and
// publishes only R_i = k_i·G; with R = Σ R_i and e = SM3(C ‖ R ‖ M), its partial signature is
// s_i = k_i + e·a_i·d_i mod N, and S = Σ s_i mod N. The signature verifies when
// S·G − e·C = R, for the listed keys in any order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/math/ec.h"
#include "crypto/core/common/errors.h"
#include "lib/utils/status.h"

namespace qchain::gm::multisign {

using crypto::math::BigInt;
using crypto::math::EcPrivateKey;
using crypto::math::EcPublicKey;

// The error values, shared with the default suite.
using crypto::kErrEmptyKeyList;
using crypto::kErrEmptyMessage;
using crypto::kErrInvalidInputParams;
using crypto::kErrMultiNotSameCurve;  // "The private keys of all the keys are not using ..."
using crypto::kErrNotValidSignature;
using crypto::kErrSharedKeyMismatch;
using crypto::kErrTooSmallNumOfkeys;

// All keys at once: draws one nonce per key and gives the "MultiSig" envelope.
Result<std::string> MultiSign(const std::vector<EcPrivateKey>& keys, std::string_view message);

// Ri = k·G (the key only names the curve).
Result<std::string> GetRiUsingRandomBytes(const EcPublicKey& key, std::string_view k);
// R = Σ Ri; an Ri that is not a curve point is refused.
Result<std::string> GetRUsingAllRi(const EcPublicKey& key, const std::vector<std::string>& ri);
// The encoded shared key C of the listed keys.
Result<std::string> GetSharedPublicKeyForPublicKeys(const std::vector<EcPublicKey>& keys);
// The aggregation coefficients a_i, in list order.
Result<std::vector<BigInt>> GetKeyAggregationCoefficients(const std::vector<EcPublicKey>& keys);
// The partial signature of `key`, one of `keys`; c must be the shared key of `keys`.
Result<std::string> GetSiUsingKCRM(const EcPrivateKey& key, std::string_view k, std::string_view c,
                                   std::string_view r, std::string_view message,
                                   const std::vector<EcPublicKey>& keys);
// S = Σ si mod N.
std::string GetSUsingAllSi(const std::vector<std::string>& si);
// The "MultiSig" envelope of {S, R}.
Result<std::string> GenerateMultiSignSignature(std::string_view s, std::string_view r);
// `record` is the {"S","R"} record (the envelope's content). S of N or more is accepted.
Result<bool> VerifyMultiSig(const std::vector<EcPublicKey>& keys, std::string_view record,
                            std::string_view message);

}  // namespace qchain::gm::multisign
