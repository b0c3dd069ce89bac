/*
 * Runs the shared key derivation on the SM2 curve. kSuite supplies the curve, group order, point
 * arithmetic, checksum and address function; the ExtendedKey methods pass it with their own fields
 * to the shared code, and Wrap turns the returned fields back into this suite's type. The JSON
 * form bypasses kSuite and uses the default suite's functions.
 */
#include "crypto/gm/hdwallet/keychain/keychain.h"

#include <utility>

#include "crypto/core/hdwallet/keychain/suite.h"
#include "crypto/gm/account/account.h"
#include "crypto/gm/common/common.h"
#include "crypto/gm/gmsm/sm2/curve.h"
#include "crypto/gm/hash/hash.h"

namespace qchain::gm::keychain {
namespace {

using common::Point;
namespace suite = crypto::keychain::suite;

bool KindSupported(uint8_t kind) { return kind == kCryptographySm2; }

// The parent's point must lie on the curve.
Result<Point> AddParent(const Point& ilg, const Point& parent) {
  // The check comes before the addition because the curve formulas give a meaningful sum only for
  // points on the curve.
  if (!common::IsOnCurve(parent)) return Status(kErrWrongPubKeyStr);
  return common::Add(ilg, parent);
}

constexpr suite::KeychainSuite kSuite{
    .kind_supported = KindSupported,
    .point_checks_kind = true,
    .point_kind = kCryptographySm2,
    .curve = sm2::kCurveName,
    .order = common::N,
    .scalar_base_mult = common::ScalarBaseMult,
    .add_parent = AddParent,
    .checksum = hash::HashUsingSM3,
    .address = account::GetAddressFromPublicKey,
};

// Passes a failure on with its status; on success the fields are moved, not copied, into the type
// that carries the SM2 methods.
Result<ExtendedKey> Wrap(Result<crypto::keychain::ExtendedKeyFields> k) {
  if (!k.ok()) return k.status();
  return ExtendedKey{std::move(*k)};
}

}  // namespace

Result<ExtendedKey> NewMaster(std::string_view seed, uint8_t cryptography) {
  return Wrap(suite::NewMaster(kSuite, seed, cryptography));
}

Result<ExtendedKey> ExtendedKey::Child(uint32_t i) { return Wrap(suite::Child(kSuite, *this, i)); }

Result<ExtendedKey> ExtendedKey::CorrespondingPrivateChild(const ExtendedKey& descendant) {
  return Wrap(suite::CorrespondingPrivateChild(kSuite, *this, descendant));
}

// Not const, like Child, because the shared code may store the computed public point in this key.
Result<ExtendedKey> ExtendedKey::Neuter() { return Wrap(suite::Neuter(kSuite, *this)); }

Result<crypto::math::EcPublicKey> ExtendedKey::ECPublicKey() const {
  return suite::ECPublicKey(kSuite, *this);
}

Result<crypto::math::EcPrivateKey> ExtendedKey::ECPrivateKey() const {
  return suite::ECPrivateKey(kSuite, *this);
}

Result<std::string> ExtendedKey::Address() const { return suite::Address(kSuite, *this); }

std::string ExtendedKey::ToString() const { return suite::ToString(kSuite, *this); }

// The JSON form is the default suite's.
std::string MarshalExtendedKey(const ExtendedKey& key) {
  return crypto::keychain::MarshalExtendedKey(key);
}

// Only the record type changes here: this function adds no check of the kind or the point to what
// the default reader does.
Result<ExtendedKey> UnmarshalExtendedKey(std::string_view text) {
  QC_ASSIGN_OR_RETURN(crypto::keychain::ExtendedKey record,
                      crypto::keychain::UnmarshalExtendedKey(text));
  return ExtendedKey{std::move(record)};
}

}  // namespace qchain::gm::keychain
