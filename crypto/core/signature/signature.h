// Verification of signature envelopes against the listed public keys, and which signer
// addresses a verified envelope proves.
//
// Authorisation rules: an envelope listing more than one key is accepted only as "MultiSig",
// which proves every listed key; "ECDSA", "Schnorr", "TssSig" and a plain DER signature are
// accepted only with exactly one key; a ring signature ("SchnorrRing") proves no address.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crypto/common/math/ec.h"
#include "lib/utils/status.h"

namespace qchain::crypto::signature {

struct EnvelopeVerdict {
  bool valid = false;
  std::string sig_type;                // empty for a plain DER signature
  std::vector<std::string> addresses;  // the addresses the signature proves, when valid
};

// What a valid signature of `sig_type` ("" for a plain DER signature) over `key_count` listed
// keys proves, under the rules above; an error when the type cannot carry that many keys. The
// rule of every suite's envelope check.
enum class EnvelopeProof { kListedKeys, kNoAddress };
Result<EnvelopeProof> EnvelopeKeyRule(std::string_view sig_type, size_t key_count);
// The answer of QovarSigVerify for a verdict: a ring signature is refused, as it proves no key.
Result<bool> VerdictProvesListedKeys(const EnvelopeVerdict& v);

// Verifies the signature over `message` (a digest) under the rules above.
Result<EnvelopeVerdict> QovarSigCheck(const std::vector<math::EcPublicKey>& keys,
                                      std::string_view sig, std::string_view message);
// True exactly when the signature is valid and proves the address of every listed key.
Result<bool> QovarSigVerify(const std::vector<math::EcPublicKey>& keys, std::string_view sig,
                            std::string_view message);
// The addresses proven by a valid signature (empty when it proves none).
Result<std::vector<std::string>> QovarSigProvenAddresses(const std::vector<math::EcPublicKey>& keys,
                                                         std::string_view sig,
                                                         std::string_view message);

}  // namespace qchain::crypto::signature
