// The hierarchical deterministic key rules of every cryptography suite, with the suite's curve,
// crypto kinds, checksum and addresses passed in. Each suite's keychain package is a thin layer
// over these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/common/math/ec.h"
#include "crypto/core/hdwallet/keychain/keychain.h"
#include "lib/utils/status.h"

namespace qchain::crypto::keychain::suite {

struct KeychainSuite {
  // The crypto kinds the suite's keys may carry.
  bool (*kind_supported)(uint8_t kind);
  // Whether a private key's point is refused for an unsupported kind (otherwise the kind is
  // looked at only where a child or an EC key is made).
  bool point_checks_kind;
  // The kind byte of the suite's point encodings.
  uint8_t point_kind;
  // The curve name of the EC keys.
  const char* curve;
  const math::BigInt& (*order)();
  math::Point (*scalar_base_mult)(const math::BigInt& k);
  // IL·G + the parent's point on the public road, with the suite's checks of the parent.
  Result<math::Point> (*add_parent)(const math::Point& ilg, const math::Point& parent);
  // The digest whose first 4 bytes end the text form.
  std::string (*checksum)(std::string_view data);
  Result<std::string> (*address)(const math::EcPublicKey& key);
};

Result<ExtendedKeyFields> NewMaster(const KeychainSuite& s, std::string_view seed,
                                    uint8_t cryptography);
// These may cache the private key's point encoding in k.PubKey.
Result<ExtendedKeyFields> Child(const KeychainSuite& s, ExtendedKeyFields& k, uint32_t i);
Result<ExtendedKeyFields> Neuter(const KeychainSuite& s, ExtendedKeyFields& k);
Result<math::EcPublicKey> ECPublicKey(const KeychainSuite& s, const ExtendedKeyFields& k);
Result<math::EcPrivateKey> ECPrivateKey(const KeychainSuite& s, const ExtendedKeyFields& k);
Result<std::string> Address(const KeychainSuite& s, const ExtendedKeyFields& k);
std::string ToString(const KeychainSuite& s, const ExtendedKeyFields& k);

// The key of a descendant along its path from this ancestor.
Result<ExtendedKeyFields> CorrespondingPrivateChild(const KeychainSuite& s,
                                                    const ExtendedKeyFields& ancestor,
                                                    const ExtendedKeyFields& descendant);

}  // namespace qchain::crypto::keychain::suite
