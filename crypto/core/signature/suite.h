// The envelope check of every cryptography suite, with the suite's verifiers passed in. Each
// suite's signature package is a thin layer over it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/math/ec.h"
#include "crypto/core/signature/signature.h"
#include "lib/utils/status.h"

namespace qchain::crypto::signature::suite {

using math::EcPublicKey;

struct EnvelopeSuite {
  // The curve the first listed key must name.
  const char* curve;
  // Whether an unknown envelope type is reported before the key list is looked at.
  bool type_before_keys;
  // A plain DER signature, and the content of each envelope type, over a digest.
  Result<bool> (*verify_der)(const EcPublicKey& key, std::string_view der,
                             std::string_view message);
  Result<bool> (*verify_ecdsa)(const EcPublicKey& key, std::string_view content,
                               std::string_view message);
  Result<bool> (*verify_schnorr)(const EcPublicKey& key, std::string_view content,
                                 std::string_view message);
  // nullptr where the suite has no threshold signatures ("TssSig" is then an unknown type).
  Result<bool> (*verify_tss)(const EcPublicKey& key, std::string_view content,
                             std::string_view message);
  Result<bool> (*verify_multi)(const std::vector<EcPublicKey>& keys, std::string_view content,
                               std::string_view message);
  Result<bool> (*verify_ring)(const std::vector<EcPublicKey>& keys, std::string_view content,
                              std::string_view message);
  Result<std::string> (*address)(const EcPublicKey& key);
};

Result<EnvelopeVerdict> QovarSigCheck(const EnvelopeSuite& s, const std::vector<EcPublicKey>& keys,
                                      std::string_view sig, std::string_view message);
Result<bool> QovarSigVerify(const EnvelopeSuite& s, const std::vector<EcPublicKey>& keys,
                            std::string_view sig, std::string_view message);
Result<std::vector<std::string>> QovarSigProvenAddresses(const EnvelopeSuite& s,
                                                         const std::vector<EcPublicKey>& keys,
                                                         std::string_view sig,
                                                         std::string_view message);

}  // namespace qchain::crypto::signature::suite
