// Signing with t of the n keys of a distributed key, with Lagrange weights, and verification
// against the shared public key. The result verifies like a multi-signature over the shared key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::threshold::tss_sign {

using math::BigInt;

inline constexpr ErrorCode kEmptyMessageError{"Message to be sign should not be nil"};
inline constexpr ErrorCode kNotValidSignatureError{"Signature is invalid"};

// w = λ·x_i mod N: the signer's key weighted by its Lagrange coefficient at zero over the
// signing set `xs` (party indices), the signer being at `position`.
Result<BigInt> GetXiWithcoef(const std::vector<BigInt>& xs, size_t position,
                             const math::EcPrivateKey& key);

// S_i = (k + e·w) mod N with e = SHA-256(C ‖ R ‖ M), as minimal big-endian bytes.
std::string GetSiUsingKCRMWithCoef(std::string_view k, std::string_view c, std::string_view r,
                                   std::string_view message, const BigInt& w);
// e·w mod N, for a signer that adds no nonce.
std::string GetSiUsingKCRMWithCoefNoKi(std::string_view c, std::string_view r,
                                       std::string_view message, const BigInt& w);

// The "TssSig" envelope of {S, R}.
Result<std::string> GenerateTssSignSignature(std::string_view s, std::string_view r);

// Checks a record (the envelope's content) against the shared public key. S of any length is
// accepted, so signatures whose parts were not reduced still verify.
Result<bool> VerifyTssSig(const math::EcPublicKey& key, std::string_view record,
                          std::string_view message);

}  // namespace qchain::crypto::threshold::tss_sign
