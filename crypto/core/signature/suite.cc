/*
 * Checks a signature against a list of keys, using the verifiers that one suite supplies as
 * function pointers. Bytes that parse as an envelope are dispatched on the envelope's type; bytes
 * that don't parse are tried as a bare DER signature. QovarSigCheck does this work and returns a
 * verdict, from which QovarSigVerify takes a yes or no and QovarSigProvenAddresses takes the
 * addresses. Errors pass through all three unchanged, apart from a signature that is merely false.
 */
#include "crypto/core/signature/suite.h"

#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"

namespace qchain::crypto::signature::suite {
namespace {

// The null test on verify_tss is what lets the dispatch in QovarSigCheck call that pointer without
// a check of its own.
bool KnownType(const EnvelopeSuite& s, const std::string& t) {
  return t == common::kSigTypeECDSA || t == common::kSigTypeMultiSig ||
         t == common::kSigTypeSchnorr || t == common::kSigTypeSchnorrRing ||
         (t == common::kSigTypeTss && s.verify_tss != nullptr);
}

Status UnknownType(const std::string& t) {
  return Status::Error("This QovarSignature type[" + t + "] is not supported in this version.");
}

Result<std::vector<std::string>> AddressesOf(const EnvelopeSuite& s,
                                             const std::vector<EcPublicKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    QC_ASSIGN_OR_RETURN(std::string a, s.address(k));
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Result<EnvelopeVerdict> QovarSigCheck(const EnvelopeSuite& s, const std::vector<EcPublicKey>& keys,
                                      std::string_view sig, std::string_view message) {
  Result<common::QovarSignature> env = common::UnmarshalEnvelope(sig);
  // This decides only which error wins when both apply: an unknown type with an empty key list
  // gives the type error here, but kErrEmptyKeyList in a suite without the flag, which meets the
  // type check further down.
  if (s.type_before_keys && env.ok() && !KnownType(s, env->sig_type)) {
    return UnknownType(env->sig_type);
  }
  if (keys.empty()) return Status(kErrEmptyKeyList);
  const EcPublicKey& first = keys[0];
  EnvelopeVerdict v;
  Result<bool> ok = false;
  EnvelopeProof proof = EnvelopeProof::kListedKeys;
  if (!env.ok()) {
    // Not an envelope: a DER signature of the only key.
    if (first.curve != s.curve) return CryptographyNotSupported(first.curve);
    QC_ASSIGN_OR_RETURN(proof, EnvelopeKeyRule("", keys.size()));
    ok = s.verify_der(first, sig, message);
  } else {
    v.sig_type = env->sig_type;
    const std::string& t = env->sig_type;
    if (!KnownType(s, t)) return UnknownType(t);
    if (first.curve != s.curve) return CryptographyNotSupported(first.curve);
    const std::string& content = env->sig_content;
    QC_ASSIGN_OR_RETURN(proof, EnvelopeKeyRule(t, keys.size()));
    if (t == common::kSigTypeECDSA) {
      ok = s.verify_ecdsa(first, content, message);
    } else if (t == common::kSigTypeSchnorr) {
      ok = s.verify_schnorr(first, content, message);
    } else if (t == common::kSigTypeTss) {
      ok = s.verify_tss(first, content, message);
    } else if (t == common::kSigTypeMultiSig) {
      ok = s.verify_multi(keys, content, message);
    } else {
      // KnownType admitted five types and four are handled above, so only the ring type gets here.
      // A type added to KnownType needs its own branch, or it would be verified as a ring.
      ok = s.verify_ring(keys, content, message);
    }
  }
  QC_ASSIGN_OR_RETURN(v.valid, std::move(ok));
  // Addresses are filled in only when the proof covers the listed keys; otherwise the list stays
  // empty, without an error.
  if (v.valid && proof == EnvelopeProof::kListedKeys) {
    QC_ASSIGN_OR_RETURN(v.addresses, AddressesOf(s, keys));
  }
  return v;
}

Result<bool> QovarSigVerify(const EnvelopeSuite& s, const std::vector<EcPublicKey>& keys,
                            std::string_view sig, std::string_view message) {
  QC_ASSIGN_OR_RETURN(EnvelopeVerdict v, QovarSigCheck(s, keys, sig, message));
  return VerdictProvesListedKeys(v);
}

Result<std::vector<std::string>> QovarSigProvenAddresses(const EnvelopeSuite& s,
                                                         const std::vector<EcPublicKey>& keys,
                                                         std::string_view sig,
                                                         std::string_view message) {
  QC_ASSIGN_OR_RETURN(EnvelopeVerdict v, QovarSigCheck(s, keys, sig, message));
  return v.addresses;
}

}  // namespace qchain::crypto::signature::suite
