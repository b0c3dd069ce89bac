/*
 * Makes and checks Schnorr ring signatures, which show that one of a list of keys signed without
 * telling which. Sign puts the signer's key at a random index and builds a chain of challenges
 * around the ring, each hashed from the previous step, then uses the private key to close it. The
 * result travels as JSON inside an envelope. Verify takes the inner record: RecordToClose parses
 * it and matches it to the caller's keys, then the chain is walked once from E and RingCloses
 * checks that it returns to its start.
 */
#include "crypto/core/schnorr_ring_sign/schnorr_ring_sign.h"

#include <map>
#include <random>
#include <utility>

#include "crypto/common/utils/utils.h"
#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/hdwallet/rand/mnemonic.h"
#include "crypto/core/schnorr_sign/schnorr_sign.h"
#include "lib/json/json.h"

namespace qchain::crypto::schnorr_ring_sign {
namespace {

constexpr int kSeedStrength = 2;
constexpr size_t kPositionSeedBytes = 64;
constexpr size_t kScalarBytes = 32;

// Null when the name is not a known curve; Sign and Verify both turn that into an error.
const math::Curve* KeyCurve(const math::EcPublicKey& key) { return math::CurveByName(key.curve); }

// The key's point when it has both coordinates.
std::optional<math::Point> KeyPoint(const math::EcPublicKey& key) {
  if (!key.x || !key.y) return std::nullopt;
  return math::Point{*key.x, *key.y};
}

// e = SHA-256(M ‖ encoding of X) as an unsigned integer.
Result<BigInt> Challenge(const math::Curve& curve, std::string_view message, const math::Point& x) {
  std::string enc;
  // A point that cannot be encoded has no challenge, so signing stops with an error and Verify
  // answers false.
  if (!math::EncodePoint(curve, x, &enc)) return kGenerateRingSignatureError;
  return BigInt::FromBytes(hash::HashUsingSha256(std::string(message) + enc));
}

// s·G + e·P with both scalars taken by their magnitude.
Result<math::Point> Step(const math::Curve& curve, const BigInt& s, const BigInt& e,
                         const math::Point& p) {
  math::Point sg = math::ScalarBaseMult(curve, s.Abs());
  QC_ASSIGN_OR_RETURN(math::Point ep, math::ScalarMult(curve, p, e.Abs()));
  return math::Add(curve, sg, ep);
}

}  // namespace

std::string MarshalRingSignature(const RingSignature& sig) {
  json::Writer w;
  w.BeginObject();
  w.Key("CurveName").String(sig.CurveName);
  w.Key("Members").BeginArray();
  for (const auto& m : sig.Members) {
    // An absent member is written as null and not skipped, so the entries after it keep their
    // index and still line up with S.
    if (!m) {
      w.Null();
      continue;
    }
    w.BeginObject();
    common::WriteBigInt(w, "X", m->X);
    common::WriteBigInt(w, "Y", m->Y);
    w.EndObject();
  }
  w.EndArray();
  common::WriteBigInt(w, "E", sig.E);
  w.Key("S").BeginArray();
  for (const auto& s : sig.S) {
    if (s) {
      w.Number(s->ToDecimal());
    } else {
      w.Null();
    }
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// Parses the shape only. An absent or null list stays empty and null entries become empty
// optionals; RecordToClose decides later whether the result is complete. A value of the wrong JSON
// type is an error.
Result<RingSignature> UnmarshalRingSignature(std::string_view text) {
  QC_ASSIGN_OR_RETURN(json::Value doc, common::ParseRecord(text));
  RingSignature sig;
  QC_ASSIGN_OR_RETURN(sig.CurveName, common::ReadString(doc, "CurveName"));
  if (const json::Value* members = common::LastMemberFold(doc, "Members");
      members != nullptr && !members->is_null()) {
    if (!members->is_array()) return Status::Error(json::kErrType, "Members");
    for (const json::Value& m : members->elements()) {
      if (m.is_null()) {
        sig.Members.emplace_back();
        continue;
      }
      if (!m.is_object()) return Status::Error(json::kErrType, "Members");
      PublicKeyFactor f;
      QC_ASSIGN_OR_RETURN(f.X, common::ReadBigInt(m, "X"));
      QC_ASSIGN_OR_RETURN(f.Y, common::ReadBigInt(m, "Y"));
      sig.Members.emplace_back(std::move(f));
    }
  }
  QC_ASSIGN_OR_RETURN(sig.E, common::ReadBigInt(doc, "E"));
  if (const json::Value* s = common::LastMemberFold(doc, "S"); s != nullptr && !s->is_null()) {
    if (!s->is_array()) return Status::Error(json::kErrType, "S");
    for (const json::Value& v : s->elements()) {
      if (v.is_null()) {
        sig.S.emplace_back();
        continue;
      }
      if (!v.is_number()) return Status::Error(json::kErrType, "S");
      // Converts from the number's text, as a 256-bit scalar would lose digits in a double.
      QC_ASSIGN_OR_RETURN(BigInt n, BigInt::FromDecimal(v.text()));
      sig.S.emplace_back(std::move(n));
    }
  }
  return sig;
}

// Starts just after the signer with a challenge made from k·G, gives every other member a random
// s, and ends by solving for the signer's own s. An invalid key anywhere in the list fails the
// whole call.
Result<std::string> Sign(const std::vector<math::EcPublicKey>& others,
                         const math::EcPrivateKey* key, std::string_view message) {
  if (key == nullptr || !key->d) return kErrPrivateKeyNil;
  // With the signer added, the smallest ring has three members.
  if (others.size() < 2) return kTooSmallNumOfkeysError;
  const math::Curve* curve = KeyCurve(others[0]);
  if (curve == nullptr) return kNotExactTheSameCurveInputError;
  for (const math::EcPublicKey& k : others) {
    if (k.curve != others[0].curve) return kNotExactTheSameCurveInputError;
  }
  if (key->pub.curve != others[0].curve) return kNotExactTheSameCurveInputError;

  std::vector<math::Point> ring;
  ring.reserve(others.size() + 1);
  for (const math::EcPublicKey& k : others) {
    std::optional<math::Point> p = KeyPoint(k);
    // Others' points are checked here because the chain multiplies each of them.
    if (!p || !math::IsOnCurve(*curve, *p)) return kGenerateRingSignatureError;
    ring.push_back(std::move(*p));
  }
  const size_t n = others.size() + 1;

  // The signer's position, uniform over the ring; it is kept nowhere but in this frame.
  QC_ASSIGN_OR_RETURN(std::string position_seed,
                      rand::GenerateSeedWithStrengthAndKeyLen(kSeedStrength, kPositionSeedBytes));
  uint64_t seed64 = 0;
  // Packs the first eight bytes with the highest first: 00 00 00 00 00 00 01 02 gives 258. The
  // cast keeps bytes of 0x80 and above from being sign-extended.
  for (size_t i = 0; i < 8; ++i) seed64 = seed64 << 8 | static_cast<uint8_t>(position_seed[i]);
  std::mt19937_64 prng(seed64);
  // Both bounds are inclusive, so n − 1 makes each index of the ring possible, including the one
  // after the last other key.
  const size_t j = std::uniform_int_distribution<size_t>(0, n - 1)(prng);

  const BigInt& d = *key->d;
  // The signer's member is computed from d; of key->pub only the curve name is used, so the
  // coordinates there need not be set.
  math::Point own = math::ScalarBaseMult(*curve, d);
  // Keys from index j on move up by one: others {A, B} with j = 1 give {A, own, B}.
  ring.insert(ring.begin() + static_cast<std::ptrdiff_t>(j), own);

  QC_ASSIGN_OR_RETURN(std::string k_bytes,
                      rand::GenerateSeedWithStrengthAndKeyLen(kSeedStrength, kScalarBytes));
  BigInt k = BigInt::FromBytes(k_bytes);
  std::vector<BigInt> e(n), s(n);
  // With n = 4 and j = 2, e[3] comes from k·G, then the loop handles 3, 0 and 1 and fills e[0],
  // e[1] and e[2]. It stops at 2 with the signer's own challenge known.
  size_t i = (j + 1) % n;
  QC_ASSIGN_OR_RETURN(e[i], Challenge(*curve, message, math::ScalarBaseMult(*curve, k)));
  while (i != j) {
    QC_ASSIGN_OR_RETURN(std::string s_bytes,
                        rand::GenerateSeedWithStrengthAndKeyLen(kSeedStrength, kScalarBytes));
    s[i] = BigInt::FromBytes(s_bytes);
    Result<math::Point> x = Step(*curve, s[i], e[i], ring[i]);
    if (!x.ok()) return kGenerateRingSignatureError;
    size_t next = (i + 1) % n;
    QC_ASSIGN_OR_RETURN(e[next], Challenge(*curve, message, *x));
    i = next;
  }
  // Needs e[j], which the last pass of the loop has set. The s wanted here makes s·G + e[j]·P
  // equal k·G again, so s = k − e[j]·d mod N. With N = 11, k = 7, e = 4 and d = 5 that is −13 mod
  // 11 = 9, and 9 + 20 = 29 is 7 again.
  Result<BigInt> closing = schnorr_sign::ComputeSByKEX(*curve, k, e[j], d);
  if (!closing.ok()) return kGenerateRingSignatureError;
  s[j] = std::move(*closing);

  RingSignature sig;
  sig.CurveName = curve->name();
  for (const math::Point& p : ring) sig.Members.push_back(PublicKeyFactor{p.x, p.y});
  // Verify starts at index 0, so the stored challenge is e[0] wherever the signer stands.
  sig.E = e[0];
  for (BigInt& v : s) sig.S.emplace_back(std::move(v));
  return common::MarshalEnvelope(common::kSigTypeSchnorrRing, MarshalRingSignature(sig));
}

// Members stand in the order Sign gave them while the caller's keys may come in another, so each
// member is looked up by its X and its Y is then compared.
Status CheckMembersAreKeys(const std::vector<math::EcPublicKey>& keys, const RingSignature& sig) {
  if (keys.size() != sig.Members.size()) {
    utils::LogLine("key length and ring key length does not match");
    return Status(kKeyParamNotMatchError);
  }
  std::map<std::string, std::string> y_by_x;
  for (const math::EcPublicKey& k : keys) {
    // An absent coordinate is stored as an empty string, which no decimal number equals, so such a
    // key matches no member.
    y_by_x[k.x ? k.x->ToDecimal() : ""] = k.y ? k.y->ToDecimal() : "";
  }
  for (const auto& m : sig.Members) {
    if (!m || !m->X || !m->Y) return Status(kKeyParamNotMatchError);
    std::string x = m->X->ToDecimal(), y = m->Y->ToDecimal();
    auto it = y_by_x.find(x);
    if (it == y_by_x.end() || it->second != y) {
      utils::LogLine("X[" + x + "], publicKeys.Y[" + (it == y_by_x.end() ? "" : it->second) +
                     "], signature.Members.Y[" + y + "]");
      return Status(kKeyParamNotMatchError);
    }
  }
  return Status::OK();
}

// Has three outcomes: an error for unusable input, an empty answer when the signature is simply
// false, and otherwise a signature whose E, S and member coordinates are all set, so Verify can
// dereference them unchecked.
Result<std::optional<RingSignature>> RecordToClose(
    const std::vector<math::EcPublicKey>& keys, std::string_view record, std::string_view message,
    bool (*curve_supported)(const math::EcPublicKey& key)) {
  using Answer = std::optional<RingSignature>;
  if (keys.size() < 2) return Status(kTooSmallNumOfkeysError);
  if (message.empty() || record.empty()) return Answer();
  Result<RingSignature> parsed = UnmarshalRingSignature(record);
  if (!parsed.ok()) {
    return Status::Error("Failed unmashalling schnorr ring signature [" +
                         parsed.status().message() + "]");
  }
  RingSignature& sig = *parsed;
  utils::LogLine("ring signature is: " + MarshalRingSignature(sig));
  // The sizes must agree before the loop below, which uses one index for both lists.
  if (sig.Members.size() != sig.S.size() || !sig.E) return Answer();
  for (size_t i = 0; i < sig.Members.size(); ++i) {
    if (!sig.Members[i] || !sig.Members[i]->X || !sig.Members[i]->Y || !sig.S[i]) return Answer();
  }
  // The record's curve name must equal the keys' name exactly, character for character.
  if (keys[0].curve != sig.CurveName || !curve_supported(keys[0])) {
    return Status(kNotExactTheSameCurveInputError);
  }
  for (const math::EcPublicKey& k : keys) {
    if (k.curve != keys[0].curve) return Status(kNotExactTheSameCurveInputError);
  }
  QC_RETURN_IF_ERROR(CheckMembersAreKeys(keys, sig));
  return Answer(std::move(sig));
}

// Compares the full digest values without reducing them modulo N, so an E that differs by a
// multiple of N does not close the ring. E must be set.
bool RingCloses(const RingSignature& sig, const BigInt& e) {
  utils::LogLine("ring sig.E: " + sig.E->ToDecimal());
  utils::LogLine("ring sig E should be: " + e.ToDecimal());
  return e == *sig.E;
}

Result<bool> Verify(const std::vector<math::EcPublicKey>& keys, std::string_view record,
                    std::string_view message) {
  QC_ASSIGN_OR_RETURN(std::optional<RingSignature> to_close,
                      RecordToClose(keys, record, message, [](const math::EcPublicKey& k) {
                        return KeyCurve(k) != nullptr;
                      }));
  if (!to_close) return false;
  const RingSignature& sig = *to_close;
  // Not null here, since the predicate passed to RecordToClose has already refused unknown curves.
  const math::Curve* curve = KeyCurve(keys[0]);

  BigInt e = *sig.E;
  // Step i turns e[i] into e[i + 1], so after the last member e should be e[0] again. At the
  // signer's index the step yields k·G, the point from which Sign made the next challenge.
  for (size_t i = 0; i < sig.Members.size(); ++i) {
    math::Point member{*sig.Members[i]->X, *sig.Members[i]->Y};
    Result<math::Point> x = Step(*curve, *sig.S[i], e, member);
    if (!x.ok()) return false;  // a member off the curve cannot close the ring
    Result<BigInt> next = Challenge(*curve, message, *x);
    if (!next.ok()) return false;
    e = std::move(*next);
  }
  return RingCloses(sig, e);
}

}  // namespace qchain::crypto::schnorr_ring_sign
