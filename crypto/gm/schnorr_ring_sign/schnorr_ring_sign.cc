/*
 * Signs and verifies by walking a closed loop of challenges, each the hash of the message and the
 * point s·G + e·P of the slot before. Sign starts just after the signer's slot from k·G, gives the
 * other members random responses, and closes the loop with the one response that needs the private
 * scalar. Verify starts from the published E, walks the members in the record's order and accepts
 * if it arrives back at E. Both must use the same Challenge and Step, or no loop would close.
 */
#include "crypto/gm/schnorr_ring_sign/schnorr_ring_sign.h"

#include <optional>
#include <random>
#include <utility>

#include "crypto/common/utils/utils.h"
#include "crypto/gm/common/common.h"
#include "crypto/gm/gmsm/sm2/curve.h"
#include "crypto/gm/schnorr_sign/schnorr_sign.h"
#include "crypto/gm/sign/keys.h"

namespace qchain::gm::schnorr_ring_sign {
namespace {

using common::BigInt;
using common::Point;
using crypto::math::EcPrivateKey;
using crypto::math::EcPublicKey;

constexpr size_t kPositionSeedBytes = 64;

// e = SM3(M ‖ encoding of X).
BigInt Challenge(std::string_view message, const Point& x) {
  return common::HashToInt(std::string(message) + common::EncodePoint(x));
}

// s·G + e·P.
Point Step(const BigInt& s, const BigInt& e, const Point& p) {
  // For the signer's slot s = k − e·d, so this gives k·G again, the point the loop was started
  // from.
  return common::Add(common::ScalarBaseMult(s), common::ScalarMult(p, e));
}

}  // namespace

Result<std::string> Sign(const std::vector<EcPublicKey>& others, const EcPrivateKey* key,
                         std::string_view message) {
  if (key == nullptr || !key->d) return Status(kErrPrivateKeyNil);
  if (others.size() < 2) return Status(kTooSmallNumOfkeysError);
  if (others[0].curve != sm2::kCurveName) return Status(kNotExactTheSameCurveInputError);
  for (const EcPublicKey& k : others) {
    if (k.curve != others[0].curve) return Status(kNotExactTheSameCurveInputError);
  }
  if (key->pub.curve != others[0].curve) return Status(kNotExactTheSameCurveInputError);
  // Checked after the key, ring size and curve names, so those mistakes keep their own error
  // values and an invalid key gets the general one.
  if (!keys::CheckPrivateKey(*key).ok()) return Status(kGenerateRingSignatureError);

  std::vector<Point> ring;
  ring.reserve(others.size() + 1);
  for (const EcPublicKey& k : others) {
    Result<Point> p = common::KeyPoint(k);
    if (!p.ok()) return Status(kGenerateRingSignatureError);
    ring.push_back(std::move(*p));
  }
  const size_t n = others.size() + 1;

  // The signer's position, uniform over the ring; it is kept nowhere but in this frame.
  QC_ASSIGN_OR_RETURN(std::string position_seed, common::RandomBytes(kPositionSeedBytes));
  uint64_t seed64 = 0;
  for (size_t i = 0; i < 8; ++i) seed64 = seed64 << 8 | static_cast<uint8_t>(position_seed[i]);
  std::mt19937_64 prng(seed64);
  const size_t j = std::uniform_int_distribution<size_t>(0, n - 1)(prng);

  const BigInt& d = *key->d;
  // The signer's point is computed from d, not copied from key->pub, so it matches the scalar that
  // closes the loop. With three others and j = 3 this appends.
  ring.insert(ring.begin() + static_cast<std::ptrdiff_t>(j), common::ScalarBaseMult(d));

  QC_ASSIGN_OR_RETURN(std::string k_bytes, common::RandomBytes(common::kScalarBytes));
  const BigInt k = BigInt::FromBytes(k_bytes);
  std::vector<BigInt> e(n), s(n);
  // With n = 4 and j = 2, i starts at 3: the walk sets s[3], s[0], s[1] and e[0], e[1], e[2], then
  // stops with only s[2] missing.
  size_t i = (j + 1) % n;
  e[i] = Challenge(message, common::ScalarBaseMult(k));
  while (i != j) {
    QC_ASSIGN_OR_RETURN(std::string s_bytes, common::RandomBytes(common::kScalarBytes));
    s[i] = BigInt::FromBytes(s_bytes);
    const size_t next = (i + 1) % n;
    e[next] = Challenge(message, Step(s[i], e[i], ring[i]));
    i = next;
  }
  Result<BigInt> closing = schnorr_sign::ComputeSByKEX(k, e[j], d);
  if (!closing.ok()) return Status(kGenerateRingSignatureError);
  s[j] = std::move(*closing);

  RingSignature sig;
  sig.CurveName = sm2::kCurveName;
  for (const Point& p : ring) sig.Members.push_back(PublicKeyFactor{p.x, p.y});
  // E is the challenge of slot 0 wherever the signer sits, so the starting point does not give
  // away j.
  sig.E = e[0];
  for (BigInt& v : s) sig.S.emplace_back(std::move(v));
  return common::MarshalEnvelope(common::kSigTypeSchnorrRing, MarshalRingSignature(sig));
}

Result<bool> Verify(const std::vector<EcPublicKey>& keys, std::string_view record,
                    std::string_view message) {
  QC_ASSIGN_OR_RETURN(
      std::optional<RingSignature> to_close,
      crypto::schnorr_ring_sign::RecordToClose(
          keys, record, message, [](const EcPublicKey& k) { return k.curve == sm2::kCurveName; }));
  if (!to_close) return false;
  const RingSignature& sig = *to_close;

  // The dereferences below rely on RecordToClose returning only records with E, the responses and
  // the coordinates present.
  BigInt e = *sig.E;
  for (size_t i = 0; i < sig.Members.size(); ++i) {
    Point member{*sig.Members[i]->X, *sig.Members[i]->Y};
    if (!common::IsOnCurve(member)) return false;  // a point off the curve cannot close the ring
    // After member i, e is the challenge for member i + 1; after the last it belongs to slot 0
    // again and is compared with E.
    e = Challenge(message, Step(*sig.S[i], e, member));
  }
  return crypto::schnorr_ring_sign::RingCloses(sig, e);
}

}  // namespace qchain::gm::schnorr_ring_sign
