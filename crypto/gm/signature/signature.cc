#include "crypto/gm/signature/signature.h"

#include "crypto/core/common/errors.h"
#include "crypto/gm/account/account.h"
#include "crypto/gm/common/common.h"
#include "crypto/gm/gmsm/sm2/curve.h"
#include "crypto/gm/multisign/multisign.h"
#include "crypto/gm/schnorr_ring_sign/schnorr_ring_sign.h"
#include "crypto/gm/schnorr_sign/schnorr_sign.h"
#include "crypto/gm/sign/sign.h"

namespace qchain::gm::signature {
namespace {

using crypto::math::EcPublicKey;
using crypto::signature::EnvelopeKeyRule;
using crypto::signature::EnvelopeProof;

Result<std::vector<std::string>> AddressesOf(const std::vector<EcPublicKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    QC_ASSIGN_OR_RETURN(std::string a, account::GetAddressFromPublicKey(k));
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Result<EnvelopeVerdict> QovarSigCheck(const std::vector<EcPublicKey>& keys, std::string_view sig,
                                      std::string_view message) {
  EnvelopeVerdict v;
  Result<common::QovarSignature> env = common::UnmarshalEnvelope(sig);
  // An unknown envelope type is reported before the key list is looked at.
  if (env.ok()) {
    const std::string& t = env->sig_type;
    if (t != common::kSigTypeECDSA && t != common::kSigTypeMultiSig &&
        t != common::kSigTypeSchnorr && t != common::kSigTypeSchnorrRing) {
      return Status::Error("This QovarSignature type[" + t + "] is not supported in this version.");
    }
  }
  if (keys.empty()) return Status(crypto::kErrEmptyKeyList);
  const EcPublicKey& first = keys[0];
  Result<bool> ok = false;
  EnvelopeProof proof = EnvelopeProof::kListedKeys;
  if (!env.ok()) {
    // Not an envelope: a DER signature of the only key.
    if (first.curve != sm2::kCurveName) return crypto::CryptographyNotSupported(first.curve);
    QC_ASSIGN_OR_RETURN(proof, EnvelopeKeyRule("", keys.size()));
    ok = sign::VerifyECDSA(first, sig, message);
  } else {
    v.sig_type = env->sig_type;
    const std::string& t = env->sig_type;
    if (first.curve != sm2::kCurveName) return crypto::CryptographyNotSupported(first.curve);
    QC_ASSIGN_OR_RETURN(proof, EnvelopeKeyRule(t, keys.size()));
    const std::string& content = env->sig_content;
    if (t == common::kSigTypeECDSA) {
      ok = sign::VerifyV2ECDSA(first, content, message);
    } else if (t == common::kSigTypeSchnorr) {
      ok = schnorr_sign::Verify(first, content, message);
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
  return crypto::signature::VerdictProvesListedKeys(v);
}

Result<std::vector<std::string>> QovarSigProvenAddresses(const std::vector<EcPublicKey>& keys,
                                                         std::string_view sig,
                                                         std::string_view message) {
  QC_ASSIGN_OR_RETURN(EnvelopeVerdict v, QovarSigCheck(keys, sig, message));
  return v.addresses;
}

}  // namespace qchain::gm::signature
