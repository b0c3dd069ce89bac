/*
 * Supplies the P-256 side of the hierarchical keys: a table of curve, checksum and address
 * functions, and thin methods that hand it to the shared keychain code along with the key's
 * fields. Results come back as plain fields and are wrapped into ExtendedKey. The JSON form is
 * written and read here directly, without the table. Writing follows a fixed member order, while
 * reading accepts missing members and checks each number's range before narrowing it.
 */
#include "crypto/core/hdwallet/keychain/keychain.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "crypto/core/account/account.h"
#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/hdwallet/keychain/suite.h"
#include "lib/json/json.h"

namespace qchain::crypto::keychain {
namespace {

// Accepts kinds 1 and 2, so 0 and 3 are refused. The kind is a label carried by the key and does
// not select another curve here.
bool KindSupported(uint8_t kind) { return kind == kCryptographyNist || kind == kCryptographySm2; }

// Returns a reference to the curve's own order, so no big integer is copied per call.
const math::BigInt& Order() { return math::P256().N(); }

math::Point ScalarBaseMult(const math::BigInt& k) { return math::ScalarBaseMult(math::P256(), k); }

Result<math::Point> AddParent(const math::Point& ilg, const math::Point& parent) {
  return math::Add(math::P256(), ilg, parent);
}

// Every key's arithmetic is on P-256, whatever its kind.
constexpr suite::KeychainSuite kSuite{
    .kind_supported = KindSupported,
    .point_checks_kind = false,
    .point_kind = kCryptographyNist,
    .curve = math::kP256Name,
    .order = Order,
    .scalar_base_mult = ScalarBaseMult,
    .add_parent = AddParent,
    .checksum = hash::DoubleSha256,
    .address = account::GetAddressFromPublicKey,
};

// Turns the suite's plain fields into the type that has the methods. An error passes through with
// its status unchanged; a good value is moved, so the key strings are not copied.
Result<ExtendedKey> Wrap(Result<ExtendedKeyFields> k) {
  if (!k.ok()) return k.status();
  return ExtendedKey{std::move(*k)};
}

}  // namespace

Result<ExtendedKey> NewMaster(std::string_view seed, uint8_t cryptography) {
  return Wrap(suite::NewMaster(kSuite, seed, cryptography));
}

// Not const, because the suite may fill in PubKey on this key while deriving the child.
Result<ExtendedKey> ExtendedKey::Child(uint32_t i) { return Wrap(suite::Child(kSuite, *this, i)); }

Result<ExtendedKey> ExtendedKey::CorrespondingPrivateChild(const ExtendedKey& descendant) {
  return Wrap(suite::CorrespondingPrivateChild(kSuite, *this, descendant));
}

Result<ExtendedKey> ExtendedKey::Neuter() { return Wrap(suite::Neuter(kSuite, *this)); }

Result<math::EcPublicKey> ExtendedKey::ECPublicKey() const {
  return suite::ECPublicKey(kSuite, *this);
}

Result<math::EcPrivateKey> ExtendedKey::ECPrivateKey() const {
  return suite::ECPrivateKey(kSuite, *this);
}

Result<std::string> ExtendedKey::Address() const { return suite::Address(kSuite, *this); }

std::string ExtendedKey::ToString() const { return suite::ToString(kSuite, *this); }

std::string MarshalExtendedKey(const ExtendedKeyFields& key) {
  // Writes one byte field, with null standing for an empty one; a fresh master key therefore shows
  // "PubKey":null.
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
  // The map is ordered by number, but the JSON needs the depths in text order: 1, 2, 10 must come
  // out as "1", "10", "2". Hence the depths become strings first and are sorted again.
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
  // Reads an unsigned member, taking a missing or null one as 0. The limit is checked before the
  // caller narrows the value; otherwise a Depth of 256 would silently become 0.
  auto uint_member = [&doc](std::string_view name, uint64_t max) -> Result<uint64_t> {
    const json::Value* v = common::LastMemberFold(doc, name);
    if (v == nullptr || v->is_null()) return uint64_t{0};
    QC_ASSIGN_OR_RETURN(uint64_t n, v->AsUint64());
    if (n > max) return Status::Error(json::kErrRange, std::string(name));
    return n;
  };
  // Starts from the defaults, so members absent from the text leave an empty or zero field.
  // Lengths are not checked in this function: a text with just a Depth gives a key whose Key is
  // empty.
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
    // Null or missing means an empty path, but another type such as an array is an error.
    if (!path->is_object()) return Status::Error(json::kErrType, "AccountNum");
    for (const auto& [name, value] : path->members()) {
      // The depth is a member name, that is, text, so it is parsed as a JSON number. "x" fails
      // here, and "256" parses but fails the range check on the next line.
      QC_ASSIGN_OR_RETURN(uint64_t d, json::Value::Number(name).AsUint64());
      if (d > 0xff) return Status::Error(json::kErrRange, "AccountNum");
      QC_ASSIGN_OR_RETURN(uint64_t index, value.AsUint64());
      if (index > 0xffffffffu) return Status::Error(json::kErrRange, "AccountNum");
      // Both casts keep the full value because of the checks above. Should a depth occur twice,
      // the later entry replaces the earlier one.
      k.AccountNum[static_cast<uint8_t>(d)] = static_cast<uint32_t>(index);
    }
  }
  QC_ASSIGN_OR_RETURN(uint64_t kind, uint_member("Cryptography", 0xff));
  k.Cryptography = static_cast<uint8_t>(kind);
  // A missing flag leaves the key public. A number such as 1 is not taken as true but rejected.
  if (const json::Value* v = common::LastMemberFold(doc, "IsPrivate");
      v != nullptr && !v->is_null()) {
    QC_ASSIGN_OR_RETURN(k.IsPrivate, v->AsBool());
  }
  return k;
}

}  // namespace qchain::crypto::keychain
