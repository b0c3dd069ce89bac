/*
 * Builds and checks n-of-n Schnorr signatures for whichever curves a Suite offers. AggregateKeys
 * is the common root: it turns a key list into coefficients and the shared key C, and both signing
 * and verifying start from it. Signing can go step by step, from nonces to Ri, R, partial
 * signatures and S, or in one call through MultiSign. In both cases R must be complete before the
 * first partial signature, because the challenge hashes it. Verifying recomputes C and the
 * challenge and compares points.
 */
#include "crypto/core/multisign/scheme.h"

#include <algorithm>

#include "crypto/common/utils/utils.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"

namespace qchain::crypto::multisign::scheme {
namespace {

// Turns the group's nullopt into an error status, so callers can chain it with
// QC_ASSIGN_OR_RETURN.
Result<Point> PointOf(const Group& g, const EcPublicKey& key) {
  std::optional<Point> p = g.KeyPoint(key);
  if (!p) return Status(kErrInvalidInputParams);
  return std::move(*p);
}

Result<std::string> Encode(const Group& g, const Point& p) {
  std::optional<std::string> out = g.Encode(p);
  if (!out) return Status(kErrInvalidInputParams);
  return std::move(*out);
}

// What one key list yields. encodings[i] and coefficients[i] belong to the key at index i of that
// list, and PartialSignature relies on the two staying in step.
struct Aggregate {
  const Group* group;
  std::vector<std::string> encodings;  // list order
  std::vector<BigInt> coefficients;    // list order
  // Summed up from a default Point, which must act as the neutral element of Group::Add.
  Point c;
  std::string c_encoded;
};

// The first loop validates and encodes the keys; only then can the second hash, since each
// coefficient depends on the whole list. An empty list, mixed curves or an invalid key ends in an
// error.
Result<Aggregate> AggregateKeys(const Suite& s, const std::vector<EcPublicKey>& keys) {
  if (keys.empty()) return Status(kErrEmptyKeyList);
  Aggregate agg;
  QC_ASSIGN_OR_RETURN(agg.group, s.group_of(keys[0]));
  const Group& g = *agg.group;
  std::vector<Point> points;
  for (const auto& k : keys) {
    if (k.curve != keys[0].curve) return Status(kErrMultiNotSameCurve);
    QC_ASSIGN_OR_RETURN(Point p, PointOf(g, k));
    QC_ASSIGN_OR_RETURN(std::string enc, Encode(g, p));
    agg.encodings.push_back(std::move(enc));
    points.push_back(std::move(p));
  }
  // Sorting a copy makes the hash input independent of list order, so {A, B} and {B, A} give the
  // same C. The original stays in list order to match points by index.
  std::vector<std::string> sorted = agg.encodings;
  std::sort(sorted.begin(), sorted.end());
  const std::string list = utils::BytesCombine(sorted);
  for (size_t i = 0; i < points.size(); ++i) {
    BigInt a = g.HashToInt(list + agg.encodings[i]).Mod(g.N());
    QC_ASSIGN_OR_RETURN(Point ap, g.ScalarMult(points[i], a));
    QC_ASSIGN_OR_RETURN(agg.c, g.Add(agg.c, ap));
    agg.coefficients.push_back(std::move(a));
  }
  QC_ASSIGN_OR_RETURN(agg.c_encoded, Encode(g, agg.c));
  return agg;
}

// The parts are joined without separators, and r goes in as the bytes given. Signers and verifier
// must therefore use the identical encoding of R, or their challenges differ.
BigInt Challenge(const Group& g, std::string_view c, std::string_view r, std::string_view m) {
  std::string in(c);
  in += r;
  in += m;
  return g.HashToInt(in);
}

// s = k + e·a·d mod N for the key's slots of an aggregate; e = H(C ‖ R ‖ M).
Result<std::string> PartialSignature(const Aggregate& agg, const EcPrivateKey& key,
                                     std::string_view k, std::string_view r,
                                     std::string_view message) {
  const Group& g = *agg.group;
  QC_ASSIGN_OR_RETURN(Point own, PointOf(g, key.pub));
  QC_ASSIGN_OR_RETURN(std::string own_enc, Encode(g, own));
  const BigInt& n = g.N();
  BigInt a;  // the sum of the coefficients of every slot holding this key
  bool found = false;
  // The key is found by its public half alone, so d must be the scalar behind key.pub or the
  // finished signature will not verify.
  for (size_t i = 0; i < agg.encodings.size(); ++i) {
    if (agg.encodings[i] == own_enc) {
      a = a + agg.coefficients[i];
      found = true;
    }
  }
  if (!found) return Status::Error(kErrInvalidInputParams, "the key is not one of the listed keys");
  BigInt e = Challenge(g, agg.c_encoded, r, message);
  // d must be set; both callers check it first. With N = 11, k = 7, e = 15, a = 3 and d = 5, e
  // becomes 4, the product is 60, and s = 67 mod 11 = 1.
  BigInt s = (BigInt::FromBytes(k) + e.Mod(n) * a.Mod(n) * key.d->Mod(n)).Mod(n);
  return s.ToBytes();
}

// Adds first and reduces once at the end; with N = 11, partials 9 and 8 give 17 mod 11 = 6.
std::string SumModN(const Group& g, const std::vector<std::string>& si) {
  BigInt sum;
  for (const auto& s : si) sum = sum + BigInt::FromBytes(s);
  return sum.Mod(g.N()).ToBytes();
}

}  // namespace

Result<std::vector<BigInt>> GetKeyAggregationCoefficients(const Suite& s,
                                                          const std::vector<EcPublicKey>& keys) {
  QC_ASSIGN_OR_RETURN(Aggregate agg, AggregateKeys(s, keys));
  return agg.coefficients;
}

Result<std::string> GetSharedPublicKeyForPublicKeys(const Suite& s,
                                                    const std::vector<EcPublicKey>& keys) {
  QC_ASSIGN_OR_RETURN(Aggregate agg, AggregateKeys(s, keys));
  return agg.c_encoded;
}

Result<std::string> GetRiUsingRandomBytes(const Suite& s, const EcPublicKey& key,
                                          std::string_view k) {
  QC_ASSIGN_OR_RETURN(const Group* g, s.group_of(key));
  return Encode(*g, g->ScalarBaseMult(BigInt::FromBytes(k)));
}

Result<std::string> GetRUsingAllRi(const Suite& s, const EcPublicKey& key,
                                   const std::vector<std::string>& ri) {
  QC_ASSIGN_OR_RETURN(const Group* g, s.group_of(key));
  Point sum;
  for (const auto& e : ri) {
    Result<Point> p = g->Decode(e);
    // The decoder's own message is replaced, so each undecodable Ri gives the same error.
    if (!p.ok()) return Status::Error(kErrInvalidInputParams, "Ri is not a point of the curve");
    QC_ASSIGN_OR_RETURN(sum, g->Add(sum, *p));
  }
  return Encode(*g, sum);
}

Result<std::string> GetSiUsingKCRM(const Suite& s, const EcPrivateKey& key, std::string_view k,
                                   std::string_view c, std::string_view r, std::string_view message,
                                   const std::vector<EcPublicKey>& keys) {
  if (!key.d) return Status(kErrParamDNil);
  QC_ASSIGN_OR_RETURN(Aggregate agg, AggregateKeys(s, keys));
  // C is recomputed from the list and compared before anything is signed, so a signer holding a
  // different list gets an error and no partial signature.
  if (agg.c_encoded != c) return Status(kErrSharedKeyMismatch);
  // keys[0] exists here because AggregateKeys has already refused an empty list.
  if (key.pub.curve != keys[0].curve) return Status(kErrMultiNotSameCurve);
  return PartialSignature(agg, key, k, r, message);
}

std::string GetSUsingAllSi(const Suite& s, const std::vector<std::string>& si) {
  return SumModN(s.sum_group(), si);
}

Result<std::string> GenerateMultiSignSignature(std::string_view s, std::string_view r) {
  common::MultiSignature rec{std::string(s), std::string(r)};
  return common::MarshalEnvelope(common::kSigTypeMultiSig,
                                 common::MarshalMultiSignatureRecord(rec));
}

Result<std::string> MultiSign(const Suite& s, const std::vector<EcPrivateKey>& keys,
                              std::string_view message) {
  if (keys.size() < 2) return Status(kErrTooSmallNumOfkeys);
  if (message.empty()) return Status(kErrEmptyMessage);
  std::vector<EcPublicKey> pubs;
  // Checks each secret before any nonce is drawn; PartialSignature later dereferences d without a
  // test.
  for (const auto& k : keys) {
    if (k.pub.curve != keys[0].pub.curve) return Status(kErrMultiNotSameCurve);
    if (!k.d) return Status(kErrParamDNil);
    pubs.push_back(k.pub);
  }
  QC_ASSIGN_OR_RETURN(Aggregate agg, AggregateKeys(s, pubs));
  const Group& g = *agg.group;
  // Each key draws its own nonce; they meet only inside this frame.
  std::vector<std::string> nonces;
  Point r;
  for (size_t i = 0; i < keys.size(); ++i) {
    QC_ASSIGN_OR_RETURN(std::string k, g.Nonce());
    QC_ASSIGN_OR_RETURN(r, g.Add(r, g.ScalarBaseMult(BigInt::FromBytes(k))));
    nonces.push_back(std::move(k));
  }
  QC_ASSIGN_OR_RETURN(std::string r_enc, Encode(g, r));
  // This loop cannot be merged with the one above: each partial signature hashes the encoding of
  // the final R, which needs all the nonces.
  std::vector<std::string> partial;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The keys were aggregated once above; each partial reuses that aggregate.
    QC_ASSIGN_OR_RETURN(std::string si, PartialSignature(agg, keys[i], nonces[i], r_enc, message));
    partial.push_back(std::move(si));
  }
  std::string content = common::MarshalMultiSignatureRecord({SumModN(g, partial), r_enc});
  utils::LogLine("qovarSig before marshal: {" + std::string(common::kSigTypeMultiSig) + " " +
                 content + "}");
  return common::MarshalEnvelope(common::kSigTypeMultiSig, content);
}

// Input that cannot be judged, such as too few keys, an unreadable record or an empty message, is
// an error. A well-formed record that does not match gives false.
Result<bool> VerifyMultiSig(const Suite& s, const std::vector<EcPublicKey>& keys,
                            std::string_view record, std::string_view message) {
  if (keys.size() < 2) return Status(kErrTooSmallNumOfkeys);
  Result<common::MultiSignature> sig = common::UnmarshalMultiSignatureRecord(record);
  if (!sig.ok()) {
    return Status::Error("Failed unmashalling multi signature [" + sig.status().message() + "]");
  }
  if (sig->r.empty() || sig->s.empty()) return Status(kErrNotValidSignature);
  if (message.empty()) return Status(kErrEmptyMessage);
  // AggregateKeys makes the same check, but only after looking up the first key's curve. Checking
  // here reports mixed curves even when that first curve is unsupported.
  for (const auto& k : keys) {
    if (k.curve != keys[0].curve) return Status(kErrMultiNotSameCurve);
  }
  QC_ASSIGN_OR_RETURN(Aggregate agg, AggregateKeys(s, keys));
  const Group& g = *agg.group;
  Result<Point> r = g.Decode(sig->r);
  // An R that does not decode counts as a wrong signature, not as an error.
  if (!r.ok()) return false;
  BigInt e = Challenge(g, agg.c_encoded, sig->r, message);
  Point sg = g.ScalarBaseMult(BigInt::FromBytes(sig->s));
  QC_ASSIGN_OR_RETURN(Point ec, g.ScalarMult(agg.c, e));
  // Computes S·G − e·C, which must give back R. In numbers with N = 11, R = 7·G, C = 4·G, e = 4
  // and S = 1: 1 − 16 = −15, which is 7 modulo 11.
  QC_ASSIGN_OR_RETURN(Point x, g.Add(sg, g.Negate(ec)));
  return x == *r;
}

}  // namespace qchain::crypto::multisign::scheme
