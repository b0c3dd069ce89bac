// Signature records of the national suite and the SM2 point helpers its schemes share.
//
// The envelope {"SigType","SigContent"} and the records of every scheme have the same JSON
// forms as in the default suite, so they are that suite's records. Points are affine pairs of
// the platform's integers with (0, 0) the point at infinity; they are encoded uncompressed
// (0x04 ‖ X ‖ Y, 65 bytes). All arithmetic runs on the SM2 curve object.
#pragma once

#include <string>
#include <string_view>

#include "crypto/common/math/ec.h"
#include "crypto/core/common/records.h"
#include "crypto/core/schnorr_ring_sign/schnorr_ring_sign.h"
#include "lib/utils/status.h"

namespace qchain::gm::common {

using crypto::common::ECDSASignature;
using crypto::common::MultiSignature;
using crypto::common::QovarSignature;
using crypto::common::SchnorrSignature;
using crypto::schnorr_ring_sign::PublicKeyFactor;
using crypto::schnorr_ring_sign::RingSignature;

using crypto::common::kSigTypeECDSA;
using crypto::common::kSigTypeMultiSig;
using crypto::common::kSigTypeSchnorr;
using crypto::common::kSigTypeSchnorrRing;

using crypto::common::MarshalEnvelope;
using crypto::common::MarshalMultiSignatureRecord;
using crypto::common::MarshalSchnorrSignatureRecord;
using crypto::common::UnmarshalEnvelope;
using crypto::common::UnmarshalMultiSignatureRecord;
using crypto::common::UnmarshalSchnorrSignatureRecord;
using crypto::schnorr_ring_sign::MarshalRingSignature;
using crypto::schnorr_ring_sign::UnmarshalRingSignature;

using crypto::math::BigInt;
using crypto::math::Point;

inline constexpr size_t kPointBytes = 65;
inline constexpr size_t kScalarBytes = 32;

const BigInt& N();  // the group order
const BigInt& P();  // the field prime

// True for a point of the curve; the point at infinity is not one.
bool IsOnCurve(const Point& p);
// k·G; k is taken modulo N (a negative k counts as its residue).
Point ScalarBaseMult(const BigInt& k);
// k·p with k taken as above; p must be on the curve or the point at infinity.
Point ScalarMult(const Point& p, const BigInt& k);
// a + b; both must be on the curve or the point at infinity.
Point Add(const Point& a, const Point& b);
// (x, −y mod P).
Point Negate(const Point& p);

// 0x04 ‖ X ‖ Y; the coordinates must lie in [0, P) (every result of the operations above does).
std::string EncodePoint(const Point& p);
// Only a 65-byte 0x04 form of a point on the curve.
Result<Point> DecodePoint(std::string_view bytes);

// The key's point after checking its curve name ("SM2-P-256"), its coordinates and that the
// point lies on the curve.
Result<Point> KeyPoint(const crypto::math::EcPublicKey& key);

// n fresh bytes: 256 bits from the system's cryptographic source stretched by the mnemonic
// package's seed derivation (GenerateSeedWithStrengthAndKeyLen with strength 2).
Result<std::string> RandomBytes(size_t n);

// SM3 of the parts joined, as an integer.
BigInt HashToInt(std::string_view data);

}  // namespace qchain::gm::common
