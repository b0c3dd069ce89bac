// BLS signatures on BLS12-381: public keys in G2, signatures in G1, H(m) the hash to G1 of
// the suite BLS12381G1_XMD:SHA-256_SSWU_RO_ with the domain tag "BLS_SIG_..._NUL_".
// Signing multiplies in constant time. Every function may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "crypto/common/math/bigint.h"
#include "crypto/common/math/bls12381/curve.h"
#include "lib/utils/status.h"

namespace qchain::crypto::bls_sign {

inline constexpr char kDst[] = "BLS_SIG_BLS12381G1_XMD:SHA-256_SSWU_RO_NUL_";

inline constexpr ErrorCode kErrRandom{"bls: random source failed"};
inline constexpr ErrorCode kErrPrivateKey{"bls: private key out of range"};
inline constexpr ErrorCode kErrPublicKey{"bls: public key not in G2"};
inline constexpr ErrorCode kErrUnmarshal{"failed unmashalling bls signature"};

struct PrivateKey {
  math::BigInt x;
};
struct PublicKey {
  bls12381::G2 p;  // x·g2
};

// L: the order of the Jubjub subgroup over the BLS12-381 scalar field; keys lie in 1 .. L-1.
const math::BigInt& KeyRange();

// X uniform in 1 .. L-1 from the operating system's random source, P = X·g2.
Result<std::pair<PrivateKey, PublicKey>> GenerateKeyPair();
// The JSON {"S": Base64 of the 96-byte uncompressed signature point}.
Result<std::string> Sign(const PrivateKey& key, std::string_view message);
// False without error when the pairing equation fails or the signature or key is the point at
// infinity; an error for a record or point that does not decode.
Result<bool> Verify(const PublicKey& key, std::string_view signature, std::string_view message);

// H(m).
bls12381::G1 HashToPoint(std::string_view message);

}  // namespace qchain::crypto::bls_sign
