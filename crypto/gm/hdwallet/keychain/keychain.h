// Hierarchical deterministic SM2 keys: a master key from a seed, hardened and normal children,
// neutering, and the private key of a public descendant found from a private ancestor.
//
// The derivation is BIP-32's (HMAC-SHA512 keyed with the chain code, hardened indices from
// 2^31, child scalar = IL + parent mod N, 4-byte RIPEMD-160 parent fingerprint) on the SM2
// curve, with the default suite's version bytes, 66-byte point form 0x04 ‖ 2 ‖ X ‖ Y and JSON
// form, and an SM3 checksum on the text form. Only crypto kind 2 (SM2) is accepted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "crypto/common/math/ec.h"
#include "crypto/core/hdwallet/keychain/keychain.h"
#include "lib/utils/status.h"

namespace qchain::gm::keychain {

// The error values, shared with the default suite.
using crypto::keychain::kErrCryptographyNotSupported;
using crypto::keychain::kErrDeriveBeyondMaxDepth;
using crypto::keychain::kErrDeriveHardenKeyFromPublicKey;
using crypto::keychain::kErrInvalidIndexForGenerateChildKey;
using crypto::keychain::kErrInvalidSeedLength;
using crypto::keychain::kErrNotPrivExtKey;
using crypto::keychain::kErrUnusableSeed;
using crypto::keychain::kErrWrongParamForDerivingPrivateChildKey;
using crypto::keychain::kErrWrongPubKeyStr;

using crypto::keychain::kCryptographySm2;
using crypto::keychain::kHardenedKeyStart;
using crypto::keychain::kMasterHmacKey;
using crypto::keychain::kPrivateVersion;
using crypto::keychain::kPublicVersion;

// An extended SM2 key: the default suite's fields, where a public key holds the 66-byte point
// form in `Key`. Operations that need a private key's point form store it in PubKey, so one
// value must not be used by two threads at once.
struct ExtendedKey : crypto::keychain::ExtendedKeyFields {
  // The child with index i (hardened from kHardenedKeyStart up). May cache PubKey.
  Result<ExtendedKey> Child(uint32_t i);
  // The key of the public descendant `descendant`, derived from this ancestor along the
  // descendant's path; private when this key is private. It is not compared with `descendant`.
  Result<ExtendedKey> CorrespondingPrivateChild(const ExtendedKey& descendant);
  // The public key of this key (a public key comes back unchanged). May cache PubKey.
  Result<ExtendedKey> Neuter();
  // The SM2 keys ("SM2-P-256") of this key.
  Result<crypto::math::EcPublicKey> ECPublicKey() const;
  Result<crypto::math::EcPrivateKey> ECPrivateKey() const;
  // The address of ECPublicKey.
  Result<std::string> Address() const;
  // Base58 of the serialised key and the first 4 bytes of its SM3 digest (83 bytes for a
  // private key, 116 for a public one). There is no parser for it.
  std::string ToString() const;
};

// The master private key of a 16- to 64-byte seed; `cryptography` must be 2.
Result<ExtendedKey> NewMaster(std::string_view seed, uint8_t cryptography);

// The JSON form (the default suite's): members in field order, bytes as Base64 (empty as null),
// AccountNum as an object whose member names are the depths in ascending text order.
std::string MarshalExtendedKey(const ExtendedKey& key);
// Reads the JSON form leniently (member names in any case, unknown members ignored).
Result<ExtendedKey> UnmarshalExtendedKey(std::string_view text);

}  // namespace qchain::gm::keychain
