#include "crypto/core/multisign/multisign.h"

#include <algorithm>

#include "crypto/common/utils/utils.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"

namespace qchain::crypto::multisign {
namespace {

using math::Curve;
using math::Point;

Result<const Curve*> CurveOf(const EcPublicKey& key) {
  const Curve* c = math::CurveByName(key.curve);
  if (c == nullptr) return CurveNotSupported(key.curve);
  return c;
}

Result<Point> PointOf(const Curve& c, const EcPublicKey& key) {
  if (!key.x || !key.y) return Status(kErrInvalidInputParams);
  Point p{*key.x, *key.y};
  if (!math::IsOnCurve(c, p)) return Status(kErrInvalidInputParams);
  return p;
}

Result<std::string> Encode(const Curve& c, const Point& p) {
  std::string out;
  if (!math::EncodePoint(c, p, &out)) return Status(kErrInvalidInputParams);
  return out;
}

struct Aggregate {
  const Curve* curve;
  std::vector<std::string> encodings;  // list order
  std::vector<BigInt> coefficients;    // list order
  Point c;
  std::string c_encoded;
};

Result<Aggregate> AggregateKeys(const std::vector<EcPublicKey>& keys) {
  if (keys.empty()) return Status(kErrEmptyKeyList);
  Aggregate agg;
  QC_ASSIGN_OR_RETURN(agg.curve, CurveOf(keys[0]));
  const Curve& c = *agg.curve;
  std::vector<Point> points;
  for (const auto& k : keys) {
    if (k.curve != keys[0].curve) return Status(kErrMultiNotSameCurve);
    QC_ASSIGN_OR_RETURN(Point p, PointOf(c, k));
    QC_ASSIGN_OR_RETURN(std::string enc, Encode(c, p));
    agg.encodings.push_back(std::move(enc));
    points.push_back(std::move(p));
  }
  std::vector<std::string> sorted = agg.encodings;
  std::sort(sorted.begin(), sorted.end());
  std::string list = utils::BytesCombine(sorted);
  for (size_t i = 0; i < points.size(); ++i) {
    BigInt a = BigInt::FromBytes(hash::HashUsingSha256(list + agg.encodings[i])).Mod(c.N());
    QC_ASSIGN_OR_RETURN(Point ap, math::ScalarMult(c, points[i], a));
    QC_ASSIGN_OR_RETURN(agg.c, math::Add(c, agg.c, ap));
    agg.coefficients.push_back(std::move(a));
  }
  QC_ASSIGN_OR_RETURN(agg.c_encoded, Encode(c, agg.c));
  return agg;
}

BigInt Challenge(std::string_view c, std::string_view r, std::string_view m) {
  std::string in(c);
  in += r;
  in += m;
  return BigInt::FromBytes(hash::HashUsingSha256(in));
}

// s = k + e·a·d mod N for the key's slots of an aggregate; e = SHA-256(C ‖ R ‖ M).
Result<std::string> PartialSignature(const Aggregate& agg, const EcPrivateKey& key,
                                     std::string_view k, std::string_view r,
                                     std::string_view message) {
  QC_ASSIGN_OR_RETURN(Point own, PointOf(*agg.curve, key.pub));
  QC_ASSIGN_OR_RETURN(std::string own_enc, Encode(*agg.curve, own));
  const BigInt& n = agg.curve->N();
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
  QC_ASSIGN_OR_RETURN(const Curve* c, CurveOf(key));
  return Encode(*c, math::ScalarBaseMult(*c, BigInt::FromBytes(k)));
}

Result<std::string> GetRUsingAllRi(const EcPublicKey& key, const std::vector<std::string>& ri) {
  QC_ASSIGN_OR_RETURN(const Curve* c, CurveOf(key));
  Point sum;
  for (const auto& e : ri) {
    Result<Point> p = math::DecodePoint(*c, e);
    if (!p.ok()) return Status::Error(kErrInvalidInputParams, "Ri is not a point of the curve");
    QC_ASSIGN_OR_RETURN(sum, math::Add(*c, sum, *p));
  }
  return Encode(*c, sum);
}

Result<std::string> GetSiUsingKCRM(const EcPrivateKey& key, std::string_view k, std::string_view c,
                                   std::string_view r, std::string_view message,
                                   const std::vector<EcPublicKey>& keys) {
  if (!key.d) return Status(kErrParamDNil);
  QC_ASSIGN_OR_RETURN(Aggregate agg, AggregateKeys(keys));
  if (agg.c_encoded != c) return Status(kErrSharedKeyMismatch);
  if (key.pub.curve != keys[0].curve) return Status(kErrMultiNotSameCurve);
  return PartialSignature(agg, key, k, r, message);
}

std::string GetSUsingAllSi(const std::vector<std::string>& si) {
  BigInt sum;
  for (const auto& s : si) sum = sum + BigInt::FromBytes(s);
  return sum.Mod(math::P256().N()).ToBytes();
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
    if (!k.d) return Status(kErrParamDNil);
    pubs.push_back(k.pub);
  }
  QC_ASSIGN_OR_RETURN(Aggregate agg, AggregateKeys(pubs));
  const Curve& c = *agg.curve;
  std::vector<std::string> nonces;
  Point r;
  for (size_t i = 0; i < keys.size(); ++i) {
    QC_ASSIGN_OR_RETURN(std::string k, rand::GenerateSeedWithStrengthAndKeyLen(2, 32));
    QC_ASSIGN_OR_RETURN(r, math::Add(c, r, math::ScalarBaseMult(c, BigInt::FromBytes(k))));
    nonces.push_back(std::move(k));
  }
  QC_ASSIGN_OR_RETURN(std::string r_enc, Encode(c, r));
  std::vector<std::string> partial;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The keys were aggregated once above; each partial reuses that aggregate.
    QC_ASSIGN_OR_RETURN(std::string s, PartialSignature(agg, keys[i], nonces[i], r_enc, message));
    partial.push_back(std::move(s));
  }
  BigInt sum;
  for (const auto& s : partial) sum = sum + BigInt::FromBytes(s);
  std::string content = common::MarshalMultiSignatureRecord({sum.Mod(c.N()).ToBytes(), r_enc});
  utils::LogLine("qovarSig before marshal: {" + std::string(common::kSigTypeMultiSig) + " " +
                 content + "}");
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
  const Curve& c = *agg.curve;
  Result<Point> r = math::DecodePoint(c, sig->r);
  if (!r.ok()) return false;
  BigInt e = Challenge(agg.c_encoded, sig->r, message);
  Point sg = math::ScalarBaseMult(c, BigInt::FromBytes(sig->s));
  QC_ASSIGN_OR_RETURN(Point ec, math::ScalarMult(c, agg.c, e));
  QC_ASSIGN_OR_RETURN(Point x, math::Add(c, sg, math::Negate(c, ec)));
  return x == *r;
}

}  // namespace qchain::crypto::multisign
