#include "crypto/core/signature/signature.h"

#include "crypto/core/account/account.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/core/multisign/multisign.h"
#include "crypto/core/schnorr_ring_sign/schnorr_ring_sign.h"
#include "crypto/core/schnorr_sign/schnorr_sign.h"
#include "crypto/core/sign/sign.h"
#include "crypto/core/threshold/tss_sign.h"

namespace qchain::crypto::signature {
namespace {

using math::EcPublicKey;

Result<std::vector<std::string>> AddressesOf(const std::vector<EcPublicKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    QC_ASSIGN_OR_RETURN(std::string a, account::GetAddressFromPublicKey(k));
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Result<EnvelopeProof> EnvelopeKeyRule(std::string_view sig_type, size_t key_count) {
  if (sig_type == common::kSigTypeSchnorrRing) return EnvelopeProof::kNoAddress;
  if (sig_type == common::kSigTypeMultiSig || key_count == 1) return EnvelopeProof::kListedKeys;
  return Status::Error(kErrEnvelopeKeyCount,
                       (sig_type.empty() ? std::string("DER") : std::string(sig_type)) + " with " +
                           std::to_string(key_count) + " keys");
}

Result<bool> VerdictProvesListedKeys(const EnvelopeVerdict& v) {
  if (v.sig_type == common::kSigTypeSchnorrRing) return Status(kErrRingProvesNoAddress);
  return v.valid;
}

Result<EnvelopeVerdict> QovarSigCheck(const std::vector<EcPublicKey>& keys, std::string_view sig,
                                      std::string_view message) {
  if (keys.empty()) return Status(kErrEmptyKeyList);
  const EcPublicKey& first = keys[0];
  EnvelopeVerdict v;
  Result<common::QovarSignature> env = common::UnmarshalEnvelope(sig);
  Result<bool> ok = false;
  EnvelopeProof proof = EnvelopeProof::kListedKeys;
  if (!env.ok()) {
    // Not an envelope: a DER signature of the only key.
    if (first.curve != math::kP256Name) return CryptographyNotSupported(first.curve);
    QC_ASSIGN_OR_RETURN(proof, EnvelopeKeyRule("", keys.size()));
    ok = sign::VerifyECDSA(first, sig, message);
  } else {
    v.sig_type = env->sig_type;
    const std::string& t = env->sig_type;
    bool known = t == common::kSigTypeECDSA || t == common::kSigTypeMultiSig ||
                 t == common::kSigTypeSchnorr || t == common::kSigTypeSchnorrRing ||
                 t == common::kSigTypeTss;
    if (!known) {
      return Status::Error("This QovarSignature type[" + t + "] is not supported in this version.");
    }
    if (first.curve != math::kP256Name) return CryptographyNotSupported(first.curve);
    const std::string& content = env->sig_content;
    QC_ASSIGN_OR_RETURN(proof, EnvelopeKeyRule(t, keys.size()));
    if (t == common::kSigTypeECDSA) {
      ok = sign::VerifyV2ECDSA(first, content, message);
    } else if (t == common::kSigTypeSchnorr) {
      ok = schnorr_sign::Verify(first, content, message);
    } else if (t == common::kSigTypeTss) {
      ok = threshold::tss_sign::VerifyTssSig(first, content, message);
    } else if (t == common::kSigTypeMultiSig) {
      ok = multisign::VerifyMultiSig(keys, content, message);
    } else {
      ok = schnorr_ring_sign::Verify(keys, content, message);
    }
  }
  QC_ASSIGN_OR_RETURN(v.valid, std::move(ok));
  if (v.valid && proof == EnvelopeProof::kListedKeys) {
    QC_ASSIGN_OR_RETURN(v.addresses, AddressesOf(keys));
  }
  return v;
}

Result<bool> QovarSigVerify(const std::vector<EcPublicKey>& keys, std::string_view sig,
                            std::string_view message) {
  QC_ASSIGN_OR_RETURN(EnvelopeVerdict v, QovarSigCheck(keys, sig, message));
  return VerdictProvesListedKeys(v);
}

Result<std::vector<std::string>> QovarSigProvenAddresses(const std::vector<EcPublicKey>& keys,
                                                         std::string_view sig,
                                                         std::string_view message) {
  QC_ASSIGN_OR_RETURN(EnvelopeVerdict v, QovarSigCheck(keys, sig, message));
  return v.addresses;
}

}  // namespace qchain::crypto::signature
