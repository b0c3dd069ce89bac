/*
 * Derives a tree of extended keys from a seed, reaching the curve arithmetic, checksum and address
 * rules through the function pointers of KeychainSuite. NewMaster makes the root, Child goes one
 * level down, and Neuter turns a private key into a public one whose non-hardened children match.
 * Points pass between these steps as 66-byte strings, written by EncodePoint and read back by
 * DecodePoint. Child and Neuter may write the point encoding into the caller's private key, so
 * threads sharing one key object need a lock.
 */
#include "crypto/core/hdwallet/keychain/suite.h"

#include <optional>
#include <utility>

#include "crypto/core/base58/base58.h"
#include "crypto/core/hash/hash.h"

namespace qchain::crypto::keychain::suite {
namespace {

using math::BigInt;
using math::Point;

constexpr size_t kMinSeedBytes = 16;
constexpr size_t kMaxSeedBytes = 64;
constexpr size_t kScalarBytes = 32;
// Two header bytes and two coordinates: 2 + 32 + 32 = 66.
constexpr size_t kPointEncodingBytes = 66;
// Depth is kept in one byte, so Child refuses a parent at 255 before the increment could wrap to
// 0.
constexpr uint8_t kMaxDepth = 255;

// Big-endian, both where an index is hashed and where it is serialized: 0x80000001 gives 80 00 00
// 01.
std::string Uint32Bytes(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
  return out;
}

// 0x04 ‖ kind ‖ X ‖ Y.
Result<std::string> EncodePoint(const KeychainSuite& s, const Point& p) {
  std::string x, y;
  if (!p.x.ToPaddedBytes(kScalarBytes, &x) || !p.y.ToPaddedBytes(kScalarBytes, &y)) {
    return Status(kErrWrongPubKeyStr);
  }
  return std::string(1, '\x04') + static_cast<char>(s.point_kind) + x + y;
}

// The point of a 66-byte encoding (not checked to lie on the curve).
Result<Point> DecodePoint(const KeychainSuite& s, std::string_view enc) {
  // The length test runs first, which keeps enc[0], enc[1] and both substrings in bounds even for
  // an empty input.
  if (enc.size() != kPointEncodingBytes || enc[0] != '\x04') return Status(kErrWrongPubKeyStr);
  if (!s.kind_supported(static_cast<uint8_t>(enc[1]))) {
    return Status(kErrCryptographyNotSupported);
  }
  return Point{BigInt::FromBytes(enc.substr(2, kScalarBytes)),
               BigInt::FromBytes(enc.substr(2 + kScalarBytes, kScalarBytes))};
}

// The point encoding of a key: a public key's Key; for a private key the cached PubKey or the
// encoding of scalar·G.
Result<std::string> PointEncoding(const KeychainSuite& s, const ExtendedKeyFields& k) {
  if (!k.IsPrivate) return k.Key;
  if (!k.PubKey.empty()) return k.PubKey;
  if (s.point_checks_kind && !s.kind_supported(k.Cryptography)) {
    return Status(kErrCryptographyNotSupported);
  }
  return EncodePoint(s, s.scalar_base_mult(BigInt::FromBytes(k.Key)));
}

// Stores the encoding in a private key so that further children of the same parent skip the scalar
// multiplication. A public key needs no cache, since its Key already is the encoding.
Result<std::string> CachedPointEncoding(const KeychainSuite& s, ExtendedKeyFields& k) {
  QC_ASSIGN_OR_RETURN(std::string enc, PointEncoding(s, k));
  if (k.IsPrivate) k.PubKey = enc;
  return enc;
}

// IL as a scalar usable for a key: 1 <= IL < N.
std::optional<BigInt> UsableScalar(const KeychainSuite& s, std::string_view il) {
  BigInt v = BigInt::FromBytes(il);
  if (v.IsZero() || !(v < s.order())) return std::nullopt;
  return v;
}

}  // namespace

Result<ExtendedKeyFields> NewMaster(const KeychainSuite& s, std::string_view seed,
                                    uint8_t cryptography) {
  if (seed.size() < kMinSeedBytes || seed.size() > kMaxSeedBytes) {
    return Status(kErrInvalidSeedLength);
  }
  if (!s.kind_supported(cryptography)) return Status(kErrCryptographyNotSupported);
  const std::string i = hash::HashUsingHmac512(seed, kMasterHmacKey);
  // The left half has to work as a private key. Zero, or a value of N or more, refuses the seed
  // instead of being reduced.
  if (!UsableScalar(s, std::string_view(i).substr(0, kScalarBytes))) {
    return Status(kErrUnusableSeed);
  }
  ExtendedKeyFields k;
  k.Version = std::string(kPrivateVersion, 4);
  k.Depth = 0;
  k.ParentFP = std::string(4, '\0');
  k.ChildNum = 0;
  // The MAC has 64 bytes: the first 32 become the key and the last 32 the chain code.
  k.ChainCode = i.substr(kScalarBytes);
  k.Key = i.substr(0, kScalarBytes);
  // Maps a depth to the index taken there, with 0 for the root. Child extends it and
  // CorrespondingPrivateChild replays it.
  k.AccountNum = {{0, 0}};
  k.Cryptography = cryptography;
  k.IsPrivate = true;
  return k;
}

// Both roads add the same IL to the parent, as a scalar or as a point. Since (IL + k)·G = IL·G +
// k·G, the public child matches the private one. An unusable index fails again on a retry with the
// same parent, so the caller has to choose another.
Result<ExtendedKeyFields> Child(const KeychainSuite& s, ExtendedKeyFields& k, uint32_t i) {
  if (k.Depth == kMaxDepth) return Status(kErrDeriveBeyondMaxDepth);
  if (!s.kind_supported(k.Cryptography)) return Status(kErrCryptographyNotSupported);
  const bool hardened = i >= kHardenedKeyStart;
  if (hardened && !k.IsPrivate) return Status(kErrDeriveHardenKeyFromPublicKey);
  // Needed for hardened children too, because ParentFP is made from it.
  QC_ASSIGN_OR_RETURN(std::string parent_enc, CachedPointEncoding(s, k));

  // A hardened child hashes the private key, which a public parent lacks. Other children hash the
  // public encoding, which both kinds of parent have, so both arrive at the same mac.
  std::string data = hardened ? std::string(1, '\0') + k.Key : parent_enc;
  data += Uint32Bytes(i);
  const std::string mac = hash::HashUsingHmac512(data, k.ChainCode);
  // IL of N or more is refused on both roads, so that a public child always has a private one.
  std::optional<BigInt> il = UsableScalar(s, std::string_view(mac).substr(0, kScalarBytes));
  if (!il) return Status(kErrInvalidIndexForGenerateChildKey);

  ExtendedKeyFields child;
  if (k.IsPrivate) {
    BigInt scalar = (*il + BigInt::FromBytes(k.Key)).Mod(s.order());
    // Happens when IL = N − k; zero is no valid private key.
    if (scalar.IsZero()) return Status(kErrInvalidIndexForGenerateChildKey);
    child.Key = scalar.ToBytes();
  } else {
    Point ilg = s.scalar_base_mult(*il);
    if (ilg.x.IsZero() || ilg.y.IsZero()) return Status(kErrInvalidIndexForGenerateChildKey);
    QC_ASSIGN_OR_RETURN(Point parent, DecodePoint(s, k.Key));
    QC_ASSIGN_OR_RETURN(Point sum, s.add_parent(ilg, parent));
    // The same case on the public road: IL·G is the negative of the parent's point, and the sum
    // has no coordinates to encode.
    if (sum.IsInfinity()) return Status(kErrInvalidIndexForGenerateChildKey);
    QC_ASSIGN_OR_RETURN(child.Key, EncodePoint(s, sum));
  }
  child.ChainCode = mac.substr(kScalarBytes);
  child.ParentFP = hash::HashUsingRipemd160(parent_enc).substr(0, 4);
  child.Depth = static_cast<uint8_t>(k.Depth + 1);
  child.ChildNum = i;
  child.Version = k.Version;
  child.Cryptography = k.Cryptography;
  child.AccountNum = k.AccountNum;
  // Index 5 under index 0 under the root gives {0:0, 1:0, 2:5}.
  child.AccountNum[child.Depth] = i;
  child.IsPrivate = k.IsPrivate;
  return child;
}

// Replays the indexes recorded in the descendant's AccountNum. An ancestor at depth 1 and a
// descendant at depth 3 use entries 2 and 3. Just the depths are compared, so the caller must pass
// a true ancestor, and the result is private only if that ancestor is.
Result<ExtendedKeyFields> CorrespondingPrivateChild(const KeychainSuite& s,
                                                    const ExtendedKeyFields& ancestor,
                                                    const ExtendedKeyFields& descendant) {
  if (descendant.Depth == 0 || descendant.Depth <= ancestor.Depth) {
    return Status(kErrWrongParamForDerivingPrivateChildKey);
  }
  ExtendedKeyFields k = ancestor;
  // An int counter, because a uint8_t could not go past a descendant depth of 255 and the loop
  // would not end.
  for (int d = ancestor.Depth + 1; d <= descendant.Depth; ++d) {
    auto it = descendant.AccountNum.find(static_cast<uint8_t>(d));
    const uint32_t index = it == descendant.AccountNum.end() ? 0 : it->second;
    QC_ASSIGN_OR_RETURN(k, Child(s, k, index));
  }
  return k;
}

Result<ExtendedKeyFields> Neuter(const KeychainSuite& s, ExtendedKeyFields& k) {
  if (!k.IsPrivate) return k;
  QC_ASSIGN_OR_RETURN(std::string enc, CachedPointEncoding(s, k));
  ExtendedKeyFields pub;
  pub.Version = std::string(kPublicVersion, 4);
  pub.Depth = k.Depth;
  pub.ParentFP = k.ParentFP;
  pub.ChildNum = k.ChildNum;
  pub.ChainCode = k.ChainCode;
  pub.Key = std::move(enc);
  pub.AccountNum = k.AccountNum;
  pub.Cryptography = k.Cryptography;
  pub.IsPrivate = false;
  return pub;
}

Result<math::EcPublicKey> ECPublicKey(const KeychainSuite& s, const ExtendedKeyFields& k) {
  QC_ASSIGN_OR_RETURN(std::string enc, PointEncoding(s, k));
  QC_ASSIGN_OR_RETURN(Point p, DecodePoint(s, enc));
  math::EcPublicKey key;
  key.curve = s.curve;
  key.x = std::move(p.x);
  key.y = std::move(p.y);
  return key;
}

Result<math::EcPrivateKey> ECPrivateKey(const KeychainSuite& s, const ExtendedKeyFields& k) {
  if (!k.IsPrivate) return Status(kErrNotPrivExtKey);
  if (!s.kind_supported(k.Cryptography)) return Status(kErrCryptographyNotSupported);
  BigInt d = BigInt::FromBytes(k.Key);
  // Computed from the scalar, not taken from PubKey, so the public half belongs to d whatever the
  // cache holds.
  Point p = s.scalar_base_mult(d);
  math::EcPrivateKey key;
  key.pub.curve = s.curve;
  key.pub.x = std::move(p.x);
  key.pub.y = std::move(p.y);
  key.d = std::move(d);
  return key;
}

Result<std::string> Address(const KeychainSuite& s, const ExtendedKeyFields& k) {
  QC_ASSIGN_OR_RETURN(math::EcPublicKey pub, ECPublicKey(s, k));
  return s.address(pub);
}

// Layout: version 4, depth 1, fingerprint 4, index 4, chain code 32, kind 1, which makes 46 bytes.
// Then come 33 bytes for a private key or 66 for a public one, and 4 of checksum, so 83 or 116
// bytes before Base58. AccountNum is not written.
std::string ToString(const KeychainSuite& s, const ExtendedKeyFields& k) {
  std::string payload = k.Version;
  payload.push_back(static_cast<char>(k.Depth));
  payload += k.ParentFP;
  payload += Uint32Bytes(k.ChildNum);
  payload += k.ChainCode;
  payload.push_back(static_cast<char>(k.Cryptography));
  if (k.IsPrivate) {
    std::string padded;
    // Child stores the scalar without asking for a fixed width; padding gives private keys one
    // text length.
    if (!BigInt::FromBytes(k.Key).ToPaddedBytes(kScalarBytes, &padded)) padded = k.Key;
    payload.push_back('\0');
    payload += padded;
  } else {
    payload += k.Key;
  }
  payload += s.checksum(payload).substr(0, 4);
  return base58::Encode(payload);
}

}  // namespace qchain::crypto::keychain::suite
