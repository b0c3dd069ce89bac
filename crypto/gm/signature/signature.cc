/*
 * Ties the national suite's verifiers to the shared envelope code through one constant table,
 * kSuite. The three public functions hold no logic of their own: each passes the table with its
 * arguments to the shared function of the same name and returns that result unchanged. The two
 * ECDSA entries take different input: verify_der a bare DER signature, verify_ecdsa the content
 * record taken out of an envelope.
 */
#include "crypto/gm/signature/signature.h"

#include "crypto/core/signature/suite.h"
#include "crypto/gm/account/account.h"
#include "crypto/gm/gmsm/sm2/curve.h"
#include "crypto/gm/multisign/multisign.h"
#include "crypto/gm/schnorr_ring_sign/schnorr_ring_sign.h"
#include "crypto/gm/schnorr_sign/schnorr_sign.h"
#include "crypto/gm/sign/sign.h"

namespace qchain::gm::signature {
namespace {

using crypto::math::EcPublicKey;
namespace suite = crypto::signature::suite;

// No threshold signatures; an unknown envelope type is reported before the key list is looked
// at.
constexpr suite::EnvelopeSuite kSuite{
    .curve = sm2::kCurveName,
    .type_before_keys = true,
    .verify_der = sign::VerifyECDSA,
    .verify_ecdsa = sign::VerifyV2ECDSA,
    .verify_schnorr = schnorr_sign::Verify,
    .verify_tss = nullptr,
    .verify_multi = multisign::VerifyMultiSig,
    .verify_ring = schnorr_ring_sign::Verify,
    .address = account::GetAddressFromPublicKey,
};

}  // namespace

// The keys are handed on in the caller's order, with no checking or sorting here.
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

}  // namespace qchain::gm::signature
