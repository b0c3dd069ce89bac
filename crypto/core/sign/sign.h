// ECDSA over raw digests, with signatures in ASN.1 DER.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::sign {

using math::BigInt;
using math::EcPrivateKey;
using math::EcPublicKey;

// Signs `digest` (used as the hash value, cut to the curve's order size) with a fresh nonce.
// Gives the DER SEQUENCE { INTEGER r, INTEGER s } with S at most (N - 1) / 2, the one form of
// the two that verify (see IsCanonicalECDSASignature).
Result<std::string> SignECDSA(const EcPrivateKey& key, std::string_view digest);
// The same signature as the envelope {"SigType":"ECDSA","SigContent":{"R":r,"S":s}}.
Result<std::string> SignV2ECDSA(const EcPrivateKey& key, std::string_view digest);
// Strict DER (as UnmarshalECDSASignature takes it) with S at most (N - 1) / 2: the form the
// signers give. Verification takes (r, N - s) too, as signatures made before they did; new
// transactions are admitted only in this form.
bool IsCanonicalECDSASignature(std::string_view der);
// (false, no error) for a well-formed signature that does not verify.
Result<bool> VerifyECDSA(const EcPublicKey& key, std::string_view der, std::string_view digest);
// `content` is the {"R","S"} JSON record (the envelope's content).
Result<bool> VerifyV2ECDSA(const EcPublicKey& key, std::string_view content,
                           std::string_view digest);

Result<std::string> MarshalECDSASignature(const BigInt& r, const BigInt& s);
// Strict DER: minimal lengths and integers, nothing after the sequence; R and S positive.
Result<std::pair<BigInt, BigInt>> UnmarshalECDSASignature(std::string_view der);

// D = (seed mod (N − 1)) + 1 and its public point on `curve`.
EcPrivateKey GenerateKeyBySeed(const math::Curve& curve, std::string_view seed);
// A fresh random key pair on `curve`.
Result<EcPrivateKey> GenerateKey(const math::Curve& curve);

// The curve check of the sign and verify functions: coordinates present, curve "P-256".
Status CheckP256Key(const EcPublicKey& key);

}  // namespace qchain::crypto::sign
