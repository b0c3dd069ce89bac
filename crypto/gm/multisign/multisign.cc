#include "crypto/gm/multisign/multisign.h"

#include <algorithm>

#include "crypto/common/utils/utils.h"
#include "crypto/gm/common/common.h"
#include "crypto/gm/gmsm/sm2/curve.h"

namespace qchain::gm::multisign {
namespace {

using common::Point;

// The SM2 curve is the only one here; any other name is refused.
Status CheckCurve(const EcPublicKey& key) {
  if (key.curve != sm2::kCurveName) return crypto::CurveNotSupported(key.curve);
  return Status::OK();
}

Result<Point> PointOf(const EcPublicKey& key) {
  Result<Point> p = common::KeyPoint(key);
  if (!p.ok()) return Status(kErrInvalidInputParams);
  return p;
}

struct Aggregate {
  std::vector<std::string> encodings;  // list order
  std::vector<BigInt> coefficients;    // list order
  Point c;
  std::string c_encoded;
};

Result<Aggregate> AggregateKeys(const std::vector<EcPublicKey>& keys) {
  if (keys.empty()) return Status(kErrEmptyKeyList);
  QC_RETURN_IF_ERROR(CheckCurve(keys[0]));
  Aggregate agg;
  std::vector<Point> points;
  for (const auto& k : keys) {
    if (k.curve != keys[0].curve) return Status(kErrMultiNotSameCurve);
    QC_ASSIGN_OR_RETURN(Point p, PointOf(k));
    agg.encodings.push_back(common::EncodePoint(p));
    points.push_back(std::move(p));
  }
  std::vector<std::string> sorted = agg.encodings;
  std::sort(sorted.begin(), sorted.end());
  const std::string list = crypto::utils::BytesCombine(sorted);
  for (size_t i = 0; i < points.size(); ++i) {
    BigInt a = common::HashToInt(list + agg.encodings[i]).Mod(common::N());
    agg.c = common::Add(agg.c, common::ScalarMult(points[i], a));
    agg.coefficients.push_back(std::move(a));
  }
  agg.c_encoded = common::EncodePoint(agg.c);
  return agg;
}

BigInt Challenge(std::string_view c, std::string_view r, std::string_view m) {
  std::string in(c);
  in += r;
  in += m;
  return common::HashToInt(in);
}

// s = k + e·a·d mod N for the key's slots of an aggregate; e = SM3(C ‖ R ‖ M).
Result<std::string> PartialSignature(const Aggregate& agg, const EcPrivateKey& key,
                                     std::string_view k, std::string_view r,
                                     std::string_view message) {
  QC_ASSIGN_OR_RETURN(Point own, PointOf(key.pub));
  const std::string own_enc = common::EncodePoint(own);
  const BigInt& n = common::N();
  BigInt a;  // the sum of the coefficients of every slot holding this key
  bool found = false;
  for (size_t i = 0; i < agg.encodings.size(); ++i) {
    if (agg.encodings[i] == own_enc) {
      a = a + agg.coefficients[i];
      found = true;
    }
  }
  if (!found) return Status::Error(kErrInvalidInputParams, "the key is not one of the listed keys");
  BigInt e = Challenge(agg.c_encoded, r, message);
  BigInt s = (BigInt::FromBytes(k) + e.Mod(n) * a.Mod(n) * key.d->Mod(n)).Mod(n);
  return s.ToBytes();
}

}  // namespace

Result<std::vector<BigInt>> GetKeyAggregationCoefficients(const std::vector<EcPublicKey>& keys) {
  QC_ASSIGN_OR_RETURN(Aggregate agg, AggregateKeys(keys));
  return agg.coefficients;
}

Result<std::string> GetSharedPublicKeyForPublicKeys(const std::vector<EcPublicKey>& keys) {
  QC_ASSIGN_OR_RETURN(Aggregate agg, AggregateKeys(keys));
  return agg.c_encoded;
}

Result<std::string> GetRiUsingRandomBytes(const EcPublicKey& key, std::string_view k) {
  QC_RETURN_IF_ERROR(CheckCurve(key));
  return common::EncodePoint(common::ScalarBaseMult(BigInt::FromBytes(k)));
}

Result<std::string> GetRUsingAllRi(const EcPublicKey& key, const std::vector<std::string>& ri) {
  QC_RETURN_IF_ERROR(CheckCurve(key));
  Point sum;
  for (const auto& e : ri) {
    Result<Point> p = common::DecodePoint(e);
    if (!p.ok()) return Status::Error(kErrInvalidInputParams, "Ri is not a point of the curve");
    sum = common::Add(sum, *p);
  }
  return common::EncodePoint(sum);
}

Result<std::string> GetSiUsingKCRM(const EcPrivateKey& key, std::string_view k, std::string_view c,
                                   std::string_view r, std::string_view message,
                                   const std::vector<EcPublicKey>& keys) {
  if (!key.d) return Status(crypto::kErrParamDNil);
  QC_ASSIGN_OR_RETURN(Aggregate agg, AggregateKeys(keys));
  if (agg.c_encoded != c) return Status(kErrSharedKeyMismatch);
  if (key.pub.curve != keys[0].curve) return Status(kErrMultiNotSameCurve);
  return PartialSignature(agg, key, k, r, message);
}

std::string GetSUsingAllSi(const std::vector<std::string>& si) {
  BigInt sum;
  for (const auto& s : si) sum = sum + BigInt::FromBytes(s);
  return sum.Mod(common::N()).ToBytes();
}

Result<std::string> GenerateMultiSignSignature(std::string_view s, std::string_view r) {
  common::MultiSignature rec{std::string(s), std::string(r)};
  return common::MarshalEnvelope(common::kSigTypeMultiSig,
                                 common::MarshalMultiSignatureRecord(rec));
}

Result<std::string> MultiSign(const std::vector<EcPrivateKey>& keys, std::string_view message) {
  if (keys.size() < 2) return Status(kErrTooSmallNumOfkeys);
  if (message.empty()) return Status(kErrEmptyMessage);
  std::vector<EcPublicKey> pubs;
  for (const auto& k : keys) {
    if (k.pub.curve != keys[0].pub.curve) return Status(kErrMultiNotSameCurve);
    if (!k.d) return Status(crypto::kErrParamDNil);
    pubs.push_back(k.pub);
  }
  QC_ASSIGN_OR_RETURN(Aggregate agg, AggregateKeys(pubs));
  // Each key draws its own nonce; they meet only inside this frame.
  std::vector<std::string> nonces;
  Point r;
  for (size_t i = 0; i < keys.size(); ++i) {
    QC_ASSIGN_OR_RETURN(std::string k, common::RandomBytes(common::kScalarBytes));
    r = common::Add(r, common::ScalarBaseMult(BigInt::FromBytes(k)));
    nonces.push_back(std::move(k));
  }
  const std::string r_enc = common::EncodePoint(r);
  std::vector<std::string> partial;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The keys were aggregated once above; each partial reuses that aggregate.
    QC_ASSIGN_OR_RETURN(std::string s, PartialSignature(agg, keys[i], nonces[i], r_enc, message));
    partial.push_back(std::move(s));
  }
  std::string content = common::MarshalMultiSignatureRecord({GetSUsingAllSi(partial), r_enc});
  crypto::utils::LogLine("qovarSig before marshal: {" + std::string(common::kSigTypeMultiSig) +
                         " " + content + "}");
  return common::MarshalEnvelope(common::kSigTypeMultiSig, content);
}

Result<bool> VerifyMultiSig(const std::vector<EcPublicKey>& keys, std::string_view record,
                            std::string_view message) {
  if (keys.size() < 2) return Status(kErrTooSmallNumOfkeys);
  Result<common::MultiSignature> sig = common::UnmarshalMultiSignatureRecord(record);
  if (!sig.ok()) {
    return Status::Error("Failed unmashalling multi signature [" + sig.status().message() + "]");
  }
  if (sig->r.empty() || sig->s.empty()) return Status(kErrNotValidSignature);
  if (message.empty()) return Status(kErrEmptyMessage);
  for (const auto& k : keys) {
    if (k.curve != keys[0].curve) return Status(kErrMultiNotSameCurve);
  }
  QC_ASSIGN_OR_RETURN(Aggregate agg, AggregateKeys(keys));
  Result<Point> r = common::DecodePoint(sig->r);
  if (!r.ok()) return false;
  BigInt e = Challenge(agg.c_encoded, sig->r, message);
  Point sg = common::ScalarBaseMult(BigInt::FromBytes(sig->s));
  Point x = common::Add(sg, common::Negate(common::ScalarMult(agg.c, e)));
  return x == *r;
}

}  // namespace qchain::gm::multisign
