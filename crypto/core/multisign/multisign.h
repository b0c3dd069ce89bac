// n-of-n Schnorr multi-signature with key-aggregation coefficients.
//
// For listed keys P_1..P_n let L be their SEC 1 encodings sorted in ascending byte order and
// concatenated; a_i = SHA-256(L ‖ P_i) mod N and the shared key C = Σ a_i·P_i. A key that is
// built from other listed keys therefore cannot cancel them out. Signer i draws and keeps its
// own nonce k_i and publishes only R_i = k_i·G; with R = Σ R_i and e = SHA-256(C ‖ R ‖ M), its
// partial signature is s_i = k_i + e·a_i·d_i mod N, and S = Σ s_i mod N. The signature verifies
// when S·G = R + e·C. Verification also accepts an S of N or more.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::multisign {

using math::BigInt;
using math::EcPrivateKey;
using math::EcPublicKey;

// All keys at once: draws one nonce per key and gives the "MultiSig" envelope.
Result<std::string> MultiSign(const std::vector<EcPrivateKey>& keys, std::string_view message);

// Ri = k·G (only the key's curve is used).
Result<std::string> GetRiUsingRandomBytes(const EcPublicKey& key, std::string_view k);
// R = Σ Ri.
Result<std::string> GetRUsingAllRi(const EcPublicKey& key, const std::vector<std::string>& ri);
// The encoded shared key C of the listed keys.
Result<std::string> GetSharedPublicKeyForPublicKeys(const std::vector<EcPublicKey>& keys);
// The aggregation coefficients a_i, in list order.
Result<std::vector<BigInt>> GetKeyAggregationCoefficients(const std::vector<EcPublicKey>& keys);
// The partial signature of `key`, one of `keys`; c must be the shared key of `keys`.
Result<std::string> GetSiUsingKCRM(const EcPrivateKey& key, std::string_view k, std::string_view c,
                                   std::string_view r, std::string_view message,
                                   const std::vector<EcPublicKey>& keys);
// S = Σ si mod N (the P-256 order).
std::string GetSUsingAllSi(const std::vector<std::string>& si);
Result<std::string> GenerateMultiSignSignature(std::string_view s, std::string_view r);
// `record` is the {"S","R"} record (the envelope's content).
Result<bool> VerifyMultiSig(const std::vector<EcPublicKey>& keys, std::string_view record,
                            std::string_view message);

}  // namespace qchain::crypto::multisign
