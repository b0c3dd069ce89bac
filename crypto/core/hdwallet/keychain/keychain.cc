#include "crypto/core/hdwallet/keychain/keychain.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "crypto/core/account/account.h"
#include "crypto/core/base58/base58.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"
#include "lib/json/json.h"

namespace qchain::crypto::keychain {
namespace {

using math::BigInt;

constexpr size_t kMinSeedBytes = 16;
constexpr size_t kMaxSeedBytes = 64;
constexpr size_t kScalarBytes = 32;
constexpr size_t kPointEncodingBytes = 66;
constexpr uint8_t kMaxDepth = 255;

bool KindSupported(uint8_t kind) { return kind == kCryptographyNist || kind == kCryptographySm2; }

std::string Uint32Bytes(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
  return out;
}

// 0x04 ‖ kind ‖ X ‖ Y with the kind byte taken from the curve's name.
Result<std::string> EncodePoint(const math::Curve& curve, const math::Point& p) {
  char kind;
  if (curve.name() == math::kP256Name) {
    kind = 1;
  } else if (curve.name() == math::kSm2Name) {
    kind = 2;
  } else {
    return CryptographyNotSupported(curve.name());
  }
  std::string x, y;
  if (!p.x.ToPaddedBytes(kScalarBytes, &x) || !p.y.ToPaddedBytes(kScalarBytes, &y)) {
    return kErrWrongPubKeyStr;
  }
  return std::string(1, '\x04') + kind + x + y;
}

// The point of a 66-byte encoding (not checked to lie on the curve).
Result<math::Point> DecodePoint(std::string_view enc) {
  if (enc.size() != kPointEncodingBytes || enc[0] != '\x04') return kErrWrongPubKeyStr;
  if (!KindSupported(static_cast<uint8_t>(enc[1]))) return kErrCryptographyNotSupported;
  return math::Point{BigInt::FromBytes(enc.substr(2, kScalarBytes)),
                     BigInt::FromBytes(enc.substr(2 + kScalarBytes, kScalarBytes))};
}

// The point encoding of a key: a public key's Key; for a private key the cached PubKey or the
// encoding of scalar·G.
Result<std::string> PointEncoding(const ExtendedKey& k) {
  if (!k.IsPrivate) return k.Key;
  if (!k.PubKey.empty()) return k.PubKey;
  const math::Curve& curve = math::P256();
  return EncodePoint(curve, math::ScalarBaseMult(curve, BigInt::FromBytes(k.Key)));
}

Result<std::string> CachedPointEncoding(ExtendedKey& k) {
  QC_ASSIGN_OR_RETURN(std::string enc, PointEncoding(k));
  if (k.IsPrivate) k.PubKey = enc;
  return enc;
}

// IL as a scalar usable for a child: 1 <= IL < N.
std::optional<BigInt> UsableScalar(std::string_view il) {
  BigInt v = BigInt::FromBytes(il);
  if (v.IsZero() || !(v < math::P256().N())) return std::nullopt;
  return v;
}

}  // namespace

Result<ExtendedKey> NewMaster(std::string_view seed, uint8_t cryptography) {
  if (seed.size() < kMinSeedBytes || seed.size() > kMaxSeedBytes) return kErrInvalidSeedLength;
  if (!KindSupported(cryptography)) return kErrCryptographyNotSupported;
  std::string i = hash::HashUsingHmac512(seed, kMasterHmacKey);
  if (!UsableScalar(std::string_view(i).substr(0, kScalarBytes))) return kErrUnusableSeed;
  ExtendedKey k;
  k.Version = std::string(kPrivateVersion, 4);
  k.Depth = 0;
  k.ParentFP = std::string(4, '\0');
  k.ChildNum = 0;
  k.ChainCode = i.substr(kScalarBytes);
  k.Key = i.substr(0, kScalarBytes);
  k.AccountNum = {{0, 0}};
  k.Cryptography = cryptography;
  k.IsPrivate = true;
  return k;
}

Result<ExtendedKey> ExtendedKey::Child(uint32_t i) {
  if (Depth == kMaxDepth) return kErrDeriveBeyondMaxDepth;
  if (!KindSupported(Cryptography)) return kErrCryptographyNotSupported;
  const bool hardened = i >= kHardenedKeyStart;
  if (hardened && !IsPrivate) return kErrDeriveHardenKeyFromPublicKey;
  const math::Curve& curve = math::P256();
  QC_ASSIGN_OR_RETURN(std::string parent_enc, CachedPointEncoding(*this));

  std::string data;
  if (hardened) {
    data = std::string(1, '\0') + Key;
  } else {
    data = parent_enc;
  }
  data += Uint32Bytes(i);
  std::string mac = hash::HashUsingHmac512(data, ChainCode);
  std::optional<BigInt> il = UsableScalar(std::string_view(mac).substr(0, kScalarBytes));
  if (!il) return kErrInvalidIndexForGenerateChildKey;

  ExtendedKey child;
  if (IsPrivate) {
    BigInt scalar = (*il + BigInt::FromBytes(Key)).Mod(curve.N());
    if (scalar.IsZero()) return kErrInvalidIndexForGenerateChildKey;
    child.Key = scalar.ToBytes();
  } else {
    math::Point ilg = math::ScalarBaseMult(curve, *il);
    if (ilg.x.IsZero() || ilg.y.IsZero()) return kErrInvalidIndexForGenerateChildKey;
    QC_ASSIGN_OR_RETURN(math::Point parent, DecodePoint(Key));
    Result<math::Point> sum = math::Add(curve, ilg, parent);
    if (!sum.ok()) return sum.status();
    if (sum->IsInfinity()) return kErrInvalidIndexForGenerateChildKey;
    QC_ASSIGN_OR_RETURN(child.Key, EncodePoint(curve, *sum));
  }
  child.ChainCode = mac.substr(kScalarBytes);
  child.ParentFP = hash::HashUsingRipemd160(parent_enc).substr(0, 4);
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
    return kErrWrongParamForDerivingPrivateChildKey;
  }
  ExtendedKey k = *this;
  for (int d = Depth + 1; d <= descendant.Depth; ++d) {
    auto it = descendant.AccountNum.find(static_cast<uint8_t>(d));
    uint32_t index = it == descendant.AccountNum.end() ? 0 : it->second;
    QC_ASSIGN_OR_RETURN(k, k.Child(index));
  }
  return k;
}

Result<ExtendedKey> ExtendedKey::Neuter() {
  if (!IsPrivate) return *this;
  QC_ASSIGN_OR_RETURN(std::string enc, CachedPointEncoding(*this));
  ExtendedKey pub;
  pub.Version = std::string(kPublicVersion, 4);
  pub.Depth = Depth;
  pub.ParentFP = ParentFP;
  pub.ChildNum = ChildNum;
  pub.ChainCode = ChainCode;
  pub.Key = std::move(enc);
  pub.AccountNum = AccountNum;
  pub.Cryptography = Cryptography;
  pub.IsPrivate = false;
  return pub;
}

Result<math::EcPublicKey> ExtendedKey::ECPublicKey() const {
  QC_ASSIGN_OR_RETURN(std::string enc, PointEncoding(*this));
  QC_ASSIGN_OR_RETURN(math::Point p, DecodePoint(enc));
  math::EcPublicKey key;
  key.curve = math::kP256Name;
  key.x = std::move(p.x);
  key.y = std::move(p.y);
  return key;
}

Result<math::EcPrivateKey> ExtendedKey::ECPrivateKey() const {
  if (!IsPrivate) return kErrNotPrivExtKey;
  if (!KindSupported(Cryptography)) return kErrCryptographyNotSupported;
  const math::Curve& curve = math::P256();
  BigInt d = BigInt::FromBytes(Key);
  math::Point p = math::ScalarBaseMult(curve, d);
  math::EcPrivateKey key;
  key.pub.curve = curve.name();
  key.pub.x = std::move(p.x);
  key.pub.y = std::move(p.y);
  key.d = std::move(d);
  return key;
}

Result<std::string> ExtendedKey::Address() const {
  QC_ASSIGN_OR_RETURN(math::EcPublicKey pub, ECPublicKey());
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
  payload += hash::DoubleSha256(payload).substr(0, 4);
  return base58::Encode(payload);
}

std::string MarshalExtendedKey(const ExtendedKey& key) {
  auto bytes = [](json::Writer& w, std::string_view name, const std::string& v) {
    w.Key(name);
    if (v.empty()) {
      w.Null();
    } else {
      w.Bytes(v);
    }
  };
  json::Writer w;
  w.BeginObject();
  bytes(w, "Version", key.Version);
  w.Key("Depth").Uint(key.Depth);
  bytes(w, "ParentFP", key.ParentFP);
  w.Key("ChildNum").Uint(key.ChildNum);
  bytes(w, "ChainCode", key.ChainCode);
  bytes(w, "Key", key.Key);
  bytes(w, "PubKey", key.PubKey);
  w.Key("AccountNum").BeginObject();
  std::vector<std::pair<std::string, uint32_t>> path;
  for (const auto& [depth, index] : key.AccountNum) path.emplace_back(std::to_string(depth), index);
  std::sort(path.begin(), path.end());
  for (const auto& [depth, index] : path) w.Key(depth).Uint(index);
  w.EndObject();
  w.Key("Cryptography").Uint(key.Cryptography);
  w.Key("IsPrivate").Bool(key.IsPrivate);
  w.EndObject();
  return w.Take();
}

Result<ExtendedKey> UnmarshalExtendedKey(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value doc, common::ParseRecord(text));
  auto uint_member = [&doc](std::string_view name, uint64_t max) -> Result<uint64_t> {
    const json::Value* v = common::LastMemberFold(doc, name);
    if (v == nullptr || v->is_null()) return uint64_t{0};
    QC_ASSIGN_OR_RETURN(uint64_t n, v->AsUint64());
    if (n > max) return Status::Error(json::kErrRange, std::string(name));
    return n;
  };
  ExtendedKey k;
  QC_ASSIGN_OR_RETURN(k.Version, common::ReadBytes(doc, "Version"));
  QC_ASSIGN_OR_RETURN(uint64_t depth, uint_member("Depth", 0xff));
  k.Depth = static_cast<uint8_t>(depth);
  QC_ASSIGN_OR_RETURN(k.ParentFP, common::ReadBytes(doc, "ParentFP"));
  QC_ASSIGN_OR_RETURN(uint64_t child_num, uint_member("ChildNum", 0xffffffffu));
  k.ChildNum = static_cast<uint32_t>(child_num);
  QC_ASSIGN_OR_RETURN(k.ChainCode, common::ReadBytes(doc, "ChainCode"));
  QC_ASSIGN_OR_RETURN(k.Key, common::ReadBytes(doc, "Key"));
  QC_ASSIGN_OR_RETURN(k.PubKey, common::ReadBytes(doc, "PubKey"));
  if (const json::Value* path = common::LastMemberFold(doc, "AccountNum");
      path != nullptr && !path->is_null()) {
    if (!path->is_object()) return Status::Error(json::kErrType, "AccountNum");
    for (const auto& [name, value] : path->members()) {
      QC_ASSIGN_OR_RETURN(uint64_t d, json::Value::Number(name).AsUint64());
      if (d > 0xff) return Status::Error(json::kErrRange, "AccountNum");
      QC_ASSIGN_OR_RETURN(uint64_t index, value.AsUint64());
      if (index > 0xffffffffu) return Status::Error(json::kErrRange, "AccountNum");
      k.AccountNum[static_cast<uint8_t>(d)] = static_cast<uint32_t>(index);
    }
  }
  QC_ASSIGN_OR_RETURN(uint64_t kind, uint_member("Cryptography", 0xff));
  k.Cryptography = static_cast<uint8_t>(kind);
  if (const json::Value* v = common::LastMemberFold(doc, "IsPrivate");
      v != nullptr && !v->is_null()) {
    QC_ASSIGN_OR_RETURN(k.IsPrivate, v->AsBool());
  }
  return k;
}

}  // namespace qchain::crypto::keychain
