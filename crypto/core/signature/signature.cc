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

Status OneKeyOnly(const std::string& type, size_t n) {
  if (n == 1) return Status::OK();
  return Status::Error(kErrEnvelopeKeyCount, (type.empty() ? std::string("DER") : type) + " with " +
                                                 std::to_string(n) + " keys");
}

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
  if (keys.empty()) return Status(kErrEmptyKeyList);
  const EcPublicKey& first = keys[0];
  EnvelopeVerdict v;
  Result<common::QovarSignature> env = common::UnmarshalEnvelope(sig);
  Result<bool> ok = false;
  bool proves_keys = true;
  if (!env.ok()) {
    // Not an envelope: a DER signature of the only key.
    if (first.curve != math::kP256Name) return CryptographyNotSupported(first.curve);
    QC_RETURN_IF_ERROR(OneKeyOnly("", keys.size()));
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
    if (t == common::kSigTypeECDSA) {
      QC_RETURN_IF_ERROR(OneKeyOnly(t, keys.size()));
      ok = sign::VerifyV2ECDSA(first, content, message);
    } else if (t == common::kSigTypeSchnorr) {
      QC_RETURN_IF_ERROR(OneKeyOnly(t, keys.size()));
      ok = schnorr_sign::Verify(first, content, message);
    } else if (t == common::kSigTypeTss) {
      QC_RETURN_IF_ERROR(OneKeyOnly(t, keys.size()));
      ok = threshold::tss_sign::VerifyTssSig(first, content, message);
    } else if (t == common::kSigTypeMultiSig) {
      ok = multisign::VerifyMultiSig(keys, content, message);
    } else {
      proves_keys = false;
      ok = schnorr_ring_sign::Verify(keys, content, message);
    }
  }
  QC_ASSIGN_OR_RETURN(v.valid, std::move(ok));
  if (v.valid && proves_keys) {
    QC_ASSIGN_OR_RETURN(v.addresses, AddressesOf(keys));
  }
  return v;
}

Result<bool> QovarSigVerify(const std::vector<EcPublicKey>& keys, std::string_view sig,
                            std::string_view message) {
  QC_ASSIGN_OR_RETURN(EnvelopeVerdict v, QovarSigCheck(keys, sig, message));
  if (v.sig_type == common::kSigTypeSchnorrRing) return Status(kErrRingProvesNoAddress);
  return v.valid;
}

Result<std::vector<std::string>> QovarSigProvenAddresses(const std::vector<EcPublicKey>& keys,
                                                         std::string_view sig,
                                                         std::string_view message) {
  QC_ASSIGN_OR_RETURN(EnvelopeVerdict v, QovarSigCheck(keys, sig, message));
  return v.addresses;
}

}  // namespace qchain::crypto::signature
