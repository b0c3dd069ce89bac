/*
 * Produces and checks SM2 signatures in two encodings. Both signing functions get the pair (R, S)
 * from RawSign and differ only in how they write it, as DER or as a record inside an envelope.
 * Both verifying functions check the key, decode the pair and finish in RawVerify. An unusable key
 * or undecodable signature is an error, whereas a well-formed signature that does not match is a
 * plain false.
 */
#include "crypto/gm/sign/sign.h"

#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/core/sign/sign.h"
#include "crypto/gm/gmsm/sm2/sm2.h"
#include "crypto/gm/sign/keys.h"

namespace qchain::gm::sign {
namespace {

Result<std::pair<BigInt, BigInt>> RawSign(const EcPrivateKey& key, std::string_view msg) {
  if (key.pub.curve != sm2::kCurveName || !key.pub.x || !key.pub.y)
    return crypto::CurveNotSupported(key.pub.curve);
  // CheckPrivateKey tests the point before D. Testing D here first means a key with no D gets this
  // error even if its point is also off the curve.
  if (!key.d) return Status(crypto::kErrParamDNil);
  auto priv = keys::CheckPrivateKey(key);
  if (!priv.ok()) return priv.status();
  auto sig = sm2::Sign(*priv, msg);
  if (!sig.ok()) return Status::Error("Failed to sign the msg [" + sig.status().message() + "]");
  return std::make_pair(keys::FromSm2Int(sig->R), keys::FromSm2Int(sig->S));
}

bool RawVerify(const sm2::PublicKey& pub, const BigInt& r, const BigInt& s, std::string_view msg) {
  return sm2::Verify(pub, msg, keys::ToSm2Int(r), keys::ToSm2Int(s));
}

}  // namespace

Result<std::string> SignECDSA(const EcPrivateKey& key, std::string_view msg) {
  QC_ASSIGN_OR_RETURN(auto rs, RawSign(key, msg));
  return crypto::sign::MarshalECDSASignature(rs.first, rs.second);
}

Result<std::string> SignV2ECDSA(const EcPrivateKey& key, std::string_view msg) {
  QC_ASSIGN_OR_RETURN(auto rs, RawSign(key, msg));
  crypto::common::ECDSASignature rec{std::move(rs.first), std::move(rs.second)};
  return crypto::common::MarshalEnvelope(crypto::common::kSigTypeECDSA,
                                         crypto::common::MarshalECDSASignatureRecord(rec));
}

Result<std::pair<BigInt, BigInt>> UnmarshalECDSASignature(std::string_view der) {
  return crypto::sign::UnmarshalECDSASignature(der);
}

Result<bool> VerifyECDSA(const EcPublicKey& key, std::string_view sig, std::string_view msg) {
  QC_ASSIGN_OR_RETURN(auto pub, keys::CheckPublicKey(key));
  auto rs = UnmarshalECDSASignature(sig);
  if (!rs.ok())
    return Status::Error("Failed to unmarshal the ecdsa signature [" + rs.status().message() + "]");
  return RawVerify(pub, rs->first, rs->second, msg);
}

Result<bool> VerifyV2ECDSA(const EcPublicKey& key, std::string_view content, std::string_view msg) {
  QC_ASSIGN_OR_RETURN(auto pub, keys::CheckPublicKey(key));
  auto rec = crypto::common::UnmarshalECDSASignatureRecord(content);
  if (!rec.ok())
    return Status::Error("Failed to unmarshal the ecdsa signature [" + rec.status().message() + "]");
  // A record may decode with R or S null. That counts as a failed verification rather than an
  // error, and the test must precede the dereferences.
  if (!rec->r || !rec->s) return false;
  return RawVerify(pub, *rec->r, *rec->s, msg);
}

Result<EcPrivateKey> GenerateKeyBySeed(std::string_view seed) {
  const auto& n = sm2::P256Sm2().Params().N;
  // The remainder lies in 0 to n − 2, so d lies in 1 to n − 1. A seed equal to n − 1 gives d = 1;
  // one equal to n − 2 gives d = n − 1, which MakePrivateKey refuses.
  bigint::BigInt d = *bigint::BigInt::FromBytes(seed).Mod(n - 1) + 1;
  auto priv = sm2::MakePrivateKey(d);
  if (!priv.ok()) return priv.status();
  EcPrivateKey key;
  key.pub.curve = sm2::kCurveName;
  key.pub.x = keys::FromSm2Int(priv->Public.X);
  key.pub.y = keys::FromSm2Int(priv->Public.Y);
  key.d = keys::FromSm2Int(priv->D);
  return key;
}

}  // namespace qchain::gm::sign
