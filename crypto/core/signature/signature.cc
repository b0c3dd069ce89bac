/*
 * Binds the envelope checks to P-256. The QovarSig functions pass their arguments on unchanged,
 * with one constant table of verifiers and an address function, to the shared routines in suite,
 * so they keep no state between calls. The rules on what a signature may prove stand apart:
 * EnvelopeKeyRule works from the type and key count alone, VerdictProvesListedKeys from a finished
 * verdict.
 */
#include "crypto/core/signature/signature.h"

#include "crypto/core/account/account.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/core/multisign/multisign.h"
#include "crypto/core/schnorr_ring_sign/schnorr_ring_sign.h"
#include "crypto/core/schnorr_sign/schnorr_sign.h"
#include "crypto/core/sign/sign.h"
#include "crypto/core/signature/suite.h"
#include "crypto/core/threshold/tss_sign.h"

namespace qchain::crypto::signature {
namespace {

using math::EcPublicKey;

// The two ECDSA entries differ in input: verify_der takes a DER signature, verify_ecdsa the
// {"R","S"} JSON content of an envelope.
constexpr suite::EnvelopeSuite kSuite{
    .curve = math::kP256Name,
    .type_before_keys = false,
    .verify_der = sign::VerifyECDSA,
    .verify_ecdsa = sign::VerifyV2ECDSA,
    .verify_schnorr = schnorr_sign::Verify,
    .verify_tss = threshold::tss_sign::VerifyTssSig,
    .verify_multi = multisign::VerifyMultiSig,
    .verify_ring = schnorr_ring_sign::Verify,
    .address = account::GetAddressFromPublicKey,
};

}  // namespace

// Ring is tested first, so it passes with any key count. MultiSig also passes with any count, even
// one, and an unknown type passes with one key, so a caller must refuse those itself. Two keys
// with an empty type give the detail "DER with 2 keys".
Result<EnvelopeProof> EnvelopeKeyRule(std::string_view sig_type, size_t key_count) {
  if (sig_type == common::kSigTypeSchnorrRing) return EnvelopeProof::kNoAddress;
  if (sig_type == common::kSigTypeMultiSig || key_count == 1) return EnvelopeProof::kListedKeys;
  return Status::Error(kErrEnvelopeKeyCount,
                       (sig_type.empty() ? std::string("DER") : std::string(sig_type)) + " with " +
                           std::to_string(key_count) + " keys");
}

// The type is tested before v.valid, so even an invalid ring signature gives an error, not false.
Result<bool> VerdictProvesListedKeys(const EnvelopeVerdict& v) {
  if (v.sig_type == common::kSigTypeSchnorrRing) return Status(kErrRingProvesNoAddress);
  return v.valid;
}

Result<EnvelopeVerdict> QovarSigCheck(const std::vector<EcPublicKey>& keys, std::string_view sig,
                                      std::string_view message) {
  return suite::QovarSigCheck(kSuite, keys, sig, message);
}

Result<bool> QovarSigVerify(const std::vector<EcPublicKey>& keys, std::string_view sig,
                            std::string_view message) {
  return suite::QovarSigVerify(kSuite, keys, sig, message);
}

Result<std::vector<std::string>> QovarSigProvenAddresses(const std::vector<EcPublicKey>& keys,
                                                         std::string_view sig,
                                                         std::string_view message) {
  return suite::QovarSigProvenAddresses(kSuite, keys, sig, message);
}

}  // namespace qchain::crypto::signature
