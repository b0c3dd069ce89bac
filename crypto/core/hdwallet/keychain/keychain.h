// Hierarchical deterministic P-256 keys: a master key from a seed, hardened and normal children,
// neutering, and the private key of a public descendant found from a private ancestor.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::keychain {

inline constexpr ErrorCode kErrInvalidSeedLength{
    "invalid seed length, must between 128 and 512 bits"};
inline constexpr ErrorCode kErrUnusableSeed{"unusable seed"};
inline constexpr ErrorCode kErrCryptographyNotSupported{
    "this cryptography has not been supported yet."};
inline constexpr ErrorCode kErrDeriveBeyondMaxDepth{
    "cannot derive a key with more than 255 depth in its path from a root key"};
inline constexpr ErrorCode kErrDeriveHardenKeyFromPublicKey{
    "cannot derive a hardened child extended key from a public extended key"};
inline constexpr ErrorCode kErrInvalidIndexForGenerateChildKey{
    "this index is invalid for generating a child key."};
inline constexpr ErrorCode kErrNotPrivExtKey{
    "cannot to create a private ecdsa key from a public extended key"};
inline constexpr ErrorCode kErrWrongPubKeyStr{"wrong PubKeyStr"};
inline constexpr ErrorCode kErrWrongParamForDerivingPrivateChildKey{
    "wrong param when trying to derive child private key from child public key."};

// Format constants of the key derivation and serialisation.
inline constexpr char kMasterHmacKey[] = "Lantern HD Root!";
inline constexpr char kPrivateVersion[] = "\x04\x20\xB9\x00";
inline constexpr char kPublicVersion[] = "\x04\x20\xBD\x3A";
inline constexpr uint32_t kHardenedKeyStart = 0x80000000u;
inline constexpr uint8_t kCryptographyNist = 1;
inline constexpr uint8_t kCryptographySm2 = 2;

// The fields of an extended key, the same in every suite. Byte fields hold raw bytes. A
// private key holds its scalar in `Key` (and caches its point encoding in `PubKey`); a public
// key holds the 66-byte point encoding 0x04 ‖ kind ‖ X ‖ Y in `Key`. The struct holds secrets:
// it has no printer.
struct ExtendedKeyFields {
  std::string Version;  // 4 bytes
  uint8_t Depth = 0;
  std::string ParentFP;  // 4 bytes
  uint32_t ChildNum = 0;
  std::string ChainCode;  // 32 bytes
  std::string Key;
  std::string PubKey;
  std::map<uint8_t, uint32_t> AccountNum;  // depth → index used at that depth
  uint8_t Cryptography = 0;
  bool IsPrivate = false;
};

// An extended P-256 key. Operations that need a private key's point encoding store it in
// PubKey, so one value must not be used by two threads at once.
struct ExtendedKey : ExtendedKeyFields {
  // The child with index i (hardened from kHardenedKeyStart up). May cache PubKey.
  Result<ExtendedKey> Child(uint32_t i);
  // The key of the public descendant `descendant`, derived from this ancestor along the
  // descendant's path; private when this key is private.
  Result<ExtendedKey> CorrespondingPrivateChild(const ExtendedKey& descendant);
  // The public key of this key (a public key comes back unchanged). May cache PubKey.
  Result<ExtendedKey> Neuter();
  Result<math::EcPublicKey> ECPublicKey() const;
  Result<math::EcPrivateKey> ECPrivateKey() const;
  Result<std::string> Address() const;
  // Base58 of the serialised key and its checksum.
  std::string ToString() const;
};

// The master private key of a 16- to 64-byte seed; `cryptography` is 1 (NIST) or 2 (SM2).
Result<ExtendedKey> NewMaster(std::string_view seed, uint8_t cryptography);

// The JSON form: members in field order, bytes as Base64 (empty as null), AccountNum as an
// object whose member names are the depths in ascending text order.
std::string MarshalExtendedKey(const ExtendedKeyFields& key);
// Reads the JSON form leniently (member names in any case, unknown members ignored).
Result<ExtendedKey> UnmarshalExtendedKey(std::string_view text);

}  // namespace qchain::crypto::keychain
