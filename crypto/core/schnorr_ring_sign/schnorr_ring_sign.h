// Schnorr ring signatures: one holder of a ring's keys signs for the ring without revealing
// which key is its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/math/bigint.h"
#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::schnorr_ring_sign {

using math::BigInt;

inline constexpr ErrorCode kGenerateRingSignatureError{"failed to generate ring signature"};
inline constexpr ErrorCode kTooSmallNumOfkeysError{
    "The total num of keys should be greater than one"};
inline constexpr ErrorCode kNotExactTheSameCurveInputError{
    "the curve is not same as curve of members"};
inline constexpr ErrorCode kKeyParamNotMatchError{"key param not match"};
inline constexpr ErrorCode kErrPrivateKeyNil{"Invalid privateKey. PrivateKey must not be nil."};

struct PublicKeyFactor {
  std::optional<BigInt> X, Y;
};

// The signature record; absent members and values read as nullopt.
struct RingSignature {
  std::string CurveName;
  std::vector<std::optional<PublicKeyFactor>> Members;  // the ring in ring order
  std::optional<BigInt> E;                              // the challenge of position 0
  std::vector<std::optional<BigInt>> S;                 // one per member, in ring order
};

// {"CurveName":...,"Members":[{"X":..,"Y":..}],"E":..,"S":[..]} written compactly.
std::string MarshalRingSignature(const RingSignature& sig);
Result<RingSignature> UnmarshalRingSignature(std::string_view text);

// Signs `message` for the ring made of `others` and the signer's key, placed at a random
// position. Returns the envelope {"SigType":"SchnorrRing","SigContent":...} as JSON bytes.
Result<std::string> Sign(const std::vector<math::EcPublicKey>& others,
                         const math::EcPrivateKey* key, std::string_view message);

// kKeyParamNotMatchError unless the ring's members are exactly the listed keys, in any order:
// as many keys as members, and for each member a key with its X and the same Y. Every member
// must carry both coordinates.
Status CheckMembersAreKeys(const std::vector<math::EcPublicKey>& keys, const RingSignature& sig);

// The checks of every suite before a ring is closed, in this order: fewer than two keys (an
// error), no message or record (false), an unreadable record (an error), members or values
// missing (false), a first key of another curve than the record's or one `curve_supported`
// refuses, keys of different curves, members other than the keys (errors). Logs the record.
// The record when it is to be closed, nullopt when the answer is false.
Result<std::optional<RingSignature>> RecordToClose(
    const std::vector<math::EcPublicKey>& keys, std::string_view record, std::string_view message,
    bool (*curve_supported)(const math::EcPublicKey& key));
// Logs the ring's closing challenge `e` and whether it is the record's E.
bool RingCloses(const RingSignature& sig, const BigInt& e);

// Checks a record (the envelope's content) against the ring's keys, given in any order. A
// well-formed signature that does not verify is false without an error. A valid signature
// shows only that the holder of some key of the ring signed, never which one.
Result<bool> Verify(const std::vector<math::EcPublicKey>& keys, std::string_view record,
                    std::string_view message);

}  // namespace qchain::crypto::schnorr_ring_sign
