#include "crypto/gm/hdwallet/keychain/keychain.h"

#include <optional>
#include <utility>

#include "crypto/gm/account/account.h"
#include "crypto/gm/base58/base58.h"
#include "crypto/gm/common/common.h"
#include "crypto/gm/gmsm/sm2/curve.h"
#include "crypto/gm/hash/hash.h"

namespace qchain::gm::keychain {
namespace {

using common::BigInt;
using common::Point;

constexpr size_t kMinSeedBytes = 16;
constexpr size_t kMaxSeedBytes = 64;
constexpr size_t kScalarBytes = 32;
constexpr size_t kPointFormBytes = 66;
constexpr uint8_t kMaxDepth = 255;

std::string Uint32Bytes(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
  return out;
}

// 0x04 ‖ 2 ‖ X ‖ Y; the coordinates of curve results always fit 32 bytes.
std::string EncodePointForm(const Point& p) {
  std::string plain = common::EncodePoint(p);  // 0x04 ‖ X ‖ Y
  return plain.substr(0, 1) + static_cast<char>(kCryptographySm2) + plain.substr(1);
}

// The point of a 66-byte form; whether it lies on the curve is the caller's concern.
Result<Point> ParsePubKey(std::string_view form) {
  if (form.size() != kPointFormBytes || form[0] != '\x04') return Status(kErrWrongPubKeyStr);
  if (static_cast<uint8_t>(form[1]) != kCryptographySm2) {
    return Status(kErrCryptographyNotSupported);
  }
  return Point{BigInt::FromBytes(form.substr(2, kScalarBytes)),
               BigInt::FromBytes(form.substr(2 + kScalarBytes, kScalarBytes))};
}

// The public point form of a key: a public key's Key; for a private key the cached PubKey or
// the form of scalar·G.
Result<std::string> PointForm(const ExtendedKey& k) {
  if (!k.IsPrivate) return k.Key;
  if (!k.PubKey.empty()) return k.PubKey;
  if (k.Cryptography != kCryptographySm2) return Status(kErrCryptographyNotSupported);
  return EncodePointForm(common::ScalarBaseMult(BigInt::FromBytes(k.Key)));
}

Result<std::string> CachedPointForm(ExtendedKey& k) {
  QC_ASSIGN_OR_RETURN(std::string form, PointForm(k));
  if (k.IsPrivate) k.PubKey = form;
  return form;
}

// IL as a scalar usable for a key: 1 <= IL < N.
std::optional<BigInt> UsableScalar(std::string_view il) {
  BigInt v = BigInt::FromBytes(il);
  if (v.IsZero() || !(v < common::N())) return std::nullopt;
  return v;
}

crypto::keychain::ExtendedKey ToRecord(const ExtendedKey& k) {
  crypto::keychain::ExtendedKey r;
  r.Version = k.Version;
  r.Depth = k.Depth;
  r.ParentFP = k.ParentFP;
  r.ChildNum = k.ChildNum;
  r.ChainCode = k.ChainCode;
  r.Key = k.Key;
  r.PubKey = k.PubKey;
  r.AccountNum = k.AccountNum;
  r.Cryptography = k.Cryptography;
  r.IsPrivate = k.IsPrivate;
  return r;
}

ExtendedKey FromRecord(crypto::keychain::ExtendedKey&& r) {
  ExtendedKey k;
  k.Version = std::move(r.Version);
  k.Depth = r.Depth;
  k.ParentFP = std::move(r.ParentFP);
  k.ChildNum = r.ChildNum;
  k.ChainCode = std::move(r.ChainCode);
  k.Key = std::move(r.Key);
  k.PubKey = std::move(r.PubKey);
  k.AccountNum = std::move(r.AccountNum);
  k.Cryptography = r.Cryptography;
  k.IsPrivate = r.IsPrivate;
  return k;
}

}  // namespace

Result<ExtendedKey> NewMaster(std::string_view seed, uint8_t cryptography) {
  if (seed.size() < kMinSeedBytes || seed.size() > kMaxSeedBytes) {
    return Status(kErrInvalidSeedLength);
  }
  if (cryptography != kCryptographySm2) return Status(kErrCryptographyNotSupported);
  const std::string i = hash::HashUsingHmac512(seed, kMasterHmacKey);
  if (!UsableScalar(std::string_view(i).substr(0, kScalarBytes))) return Status(kErrUnusableSeed);
  ExtendedKey k;
  k.Version = std::string(kPrivateVersion, 4);
  k.ParentFP = std::string(4, '\0');
  k.ChainCode = i.substr(kScalarBytes);
  k.Key = i.substr(0, kScalarBytes);
  k.AccountNum = {{0, 0}};
  k.Cryptography = cryptography;
  k.IsPrivate = true;
  return k;
}

Result<ExtendedKey> ExtendedKey::Child(uint32_t i) {
  if (Depth == kMaxDepth) return Status(kErrDeriveBeyondMaxDepth);
  if (Cryptography != kCryptographySm2) return Status(kErrCryptographyNotSupported);
  const bool hardened = i >= kHardenedKeyStart;
  if (hardened && !IsPrivate) return Status(kErrDeriveHardenKeyFromPublicKey);
  QC_ASSIGN_OR_RETURN(std::string parent_form, CachedPointForm(*this));

  std::string data = hardened ? std::string(1, '\0') + Key : parent_form;
  data += Uint32Bytes(i);
  const std::string mac = hash::HashUsingHmac512(data, ChainCode);
  // IL of N or more is refused on both roads, so that a public child always has a private one.
  std::optional<BigInt> il = UsableScalar(std::string_view(mac).substr(0, kScalarBytes));
  if (!il) return Status(kErrInvalidIndexForGenerateChildKey);

  ExtendedKey child;
  if (IsPrivate) {
    BigInt scalar = (*il + BigInt::FromBytes(Key)).Mod(common::N());
    if (scalar.IsZero()) return Status(kErrInvalidIndexForGenerateChildKey);
    child.Key = scalar.ToBytes();
  } else {
    Point ilg = common::ScalarBaseMult(*il);
    if (ilg.x.IsZero() || ilg.y.IsZero()) return Status(kErrInvalidIndexForGenerateChildKey);
    QC_ASSIGN_OR_RETURN(Point parent, ParsePubKey(Key));
    if (!common::IsOnCurve(parent)) return Status(kErrWrongPubKeyStr);
    Point sum = common::Add(ilg, parent);
    if (sum.IsInfinity()) return Status(kErrInvalidIndexForGenerateChildKey);
    child.Key = EncodePointForm(sum);
  }
  child.ChainCode = mac.substr(kScalarBytes);
  child.ParentFP = hash::HashUsingRipemd160(parent_form).substr(0, 4);
  child.Depth = static_cast<uint8_t>(Depth + 1);
  child.ChildNum = i;
  child.Version = Version;
  child.Cryptography = Cryptography;
  child.AccountNum = AccountNum;
  child.AccountNum[child.Depth] = i;
  child.IsPrivate = IsPrivate;
  return child;
}

Result<ExtendedKey> ExtendedKey::CorrespondingPrivateChild(const ExtendedKey& descendant) {
  if (descendant.Depth == 0 || descendant.Depth <= Depth) {
    return Status(kErrWrongParamForDerivingPrivateChildKey);
  }
  ExtendedKey k = *this;
  for (int d = Depth + 1; d <= descendant.Depth; ++d) {
    auto it = descendant.AccountNum.find(static_cast<uint8_t>(d));
    const uint32_t index = it == descendant.AccountNum.end() ? 0 : it->second;
    QC_ASSIGN_OR_RETURN(k, k.Child(index));
  }
  return k;
}

Result<ExtendedKey> ExtendedKey::Neuter() {
  if (!IsPrivate) return *this;
  QC_ASSIGN_OR_RETURN(std::string form, CachedPointForm(*this));
  ExtendedKey pub;
  pub.Version = std::string(kPublicVersion, 4);
  pub.Depth = Depth;
  pub.ParentFP = ParentFP;
  pub.ChildNum = ChildNum;
  pub.ChainCode = ChainCode;
  pub.Key = std::move(form);
  pub.AccountNum = AccountNum;
  pub.Cryptography = Cryptography;
  pub.IsPrivate = false;
  return pub;
}

Result<crypto::math::EcPublicKey> ExtendedKey::ECPublicKey() const {
  QC_ASSIGN_OR_RETURN(std::string form, PointForm(*this));
  QC_ASSIGN_OR_RETURN(Point p, ParsePubKey(form));
  crypto::math::EcPublicKey key;
  key.curve = sm2::kCurveName;
  key.x = std::move(p.x);
  key.y = std::move(p.y);
  return key;
}

Result<crypto::math::EcPrivateKey> ExtendedKey::ECPrivateKey() const {
  if (!IsPrivate) return Status(kErrNotPrivExtKey);
  if (Cryptography != kCryptographySm2) return Status(kErrCryptographyNotSupported);
  BigInt d = BigInt::FromBytes(Key);
  Point p = common::ScalarBaseMult(d);
  crypto::math::EcPrivateKey key;
  key.pub.curve = sm2::kCurveName;
  key.pub.x = std::move(p.x);
  key.pub.y = std::move(p.y);
  key.d = std::move(d);
  return key;
}

Result<std::string> ExtendedKey::Address() const {
  QC_ASSIGN_OR_RETURN(crypto::math::EcPublicKey pub, ECPublicKey());
  return account::GetAddressFromPublicKey(pub);
}

std::string ExtendedKey::ToString() const {
  std::string payload = Version;
  payload.push_back(static_cast<char>(Depth));
  payload += ParentFP;
  payload += Uint32Bytes(ChildNum);
  payload += ChainCode;
  payload.push_back(static_cast<char>(Cryptography));
  if (IsPrivate) {
    std::string padded;
    if (!BigInt::FromBytes(Key).ToPaddedBytes(kScalarBytes, &padded)) padded = Key;
    payload.push_back('\0');
    payload += padded;
  } else {
    payload += Key;
  }
  payload += hash::HashUsingSM3(payload).substr(0, 4);
  return base58::Encode(payload);
}

std::string MarshalExtendedKey(const ExtendedKey& key) {
  return crypto::keychain::MarshalExtendedKey(ToRecord(key));
}

Result<ExtendedKey> UnmarshalExtendedKey(std::string_view text) {
  QC_ASSIGN_OR_RETURN(crypto::keychain::ExtendedKey record,
                      crypto::keychain::UnmarshalExtendedKey(text));
  return FromRecord(std::move(record));
}

}  // namespace qchain::gm::keychain
