/*
 * Exercises ring signing and verification end to end on P-256 with freshly generated keys. The
 * usual path is that Sign returns an envelope, RecordOf takes the inner record out of it, and
 * Verify judges that record against a list of public keys. To alter a record, a test unmarshals it
 * into a RingSignature, edits a copy and marshals it again. The assertions keep two kinds of
 * refusal apart: an error status, and an ok result that holds false.
 */
#include "crypto/core/schnorr_ring_sign/schnorr_ring_sign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "crypto/core/common/records.h"
#include "crypto/core/sign/sign.h"

namespace qchain::crypto::schnorr_ring_sign {
namespace {

using math::EcPrivateKey;
using math::EcPublicKey;

EcPrivateKey NewKey() { return *sign::GenerateKey(math::P256()); }

std::vector<EcPrivateKey> NewKeys(size_t n) {
  std::vector<EcPrivateKey> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back(NewKey());
  return keys;
}

std::vector<EcPublicKey> Publics(const std::vector<EcPrivateKey>& keys) {
  std::vector<EcPublicKey> out;
  for (const auto& k : keys) out.push_back(k.pub);
  return out;
}

// The record inside a signing result, checking the envelope's type on the way.
std::string RecordOf(const std::string& envelope) {
  // Verify takes the inner record rather than the envelope that Sign returns, so the envelope has
  // to be opened first.
  Result<common::QovarSignature> env = common::UnmarshalEnvelope(envelope);
  EXPECT_TRUE(env.ok());
  EXPECT_EQ(env->sig_type, "SchnorrRing");
  return env->sig_content;
}

// Where the signer's key sits in the ring of a record.
size_t SignerPosition(const std::string& record, const EcPublicKey& signer) {
  // Both coordinates must match. When no member does, the result is the ring's size, one past the
  // last valid position.
  RingSignature sig = *UnmarshalRingSignature(record);
  for (size_t i = 0; i < sig.Members.size(); ++i) {
    if (*sig.Members[i]->X == *signer.x && *sig.Members[i]->Y == *signer.y) return i;
  }
  return sig.Members.size();
}

const std::string kMessage = "transfer 10 to the ring's treasurer";

// Signs until the signer has been seen at n different positions or 80 rounds have passed. With
// uniform placement, a ring of five misses a given position with probability 0.8^80, about 2 in
// 10^8, so a failure points to the placement rather than to bad luck. Rings start at three because
// Sign refuses a single other key.
TEST(SchnorrRingSignTest, EveryRingSizeOrderAndPosition) {
  // The fixed seed repeats only the shuffling; keys and signer positions still differ from run to
  // run.
  std::mt19937 shuffle(11);
  for (size_t n = 3; n <= 5; ++n) {
    std::vector<EcPrivateKey> others = NewKeys(n - 1);
    EcPrivateKey signer = NewKey();
    std::vector<EcPublicKey> ring = Publics(others);
    ring.push_back(signer.pub);
    std::set<size_t> positions;
    for (int round = 0; round < 80 && positions.size() < n; ++round) {
      Result<std::string> env = Sign(Publics(others), &signer, kMessage);
      ASSERT_TRUE(env.ok()) << env.status().ToString();
      std::string record = RecordOf(*env);
      positions.insert(SignerPosition(record, signer.pub));
      // The keys are shuffled each round because Verify must not depend on their matching the
      // record's member order.
      std::vector<EcPublicKey> keys = ring;
      std::shuffle(keys.begin(), keys.end(), shuffle);
      Result<bool> ok = Verify(keys, record, kMessage);
      ASSERT_TRUE(ok.ok()) << ok.status().ToString();
      EXPECT_TRUE(*ok) << "ring of " << n;
      EXPECT_FALSE(*Verify(keys, record, kMessage + ".")) << "ring of " << n;
    }
    // The signer lands at every position of the ring.
    EXPECT_EQ(positions.size(), n) << "ring of " << n;
  }
}

// The key list must equal the ring exactly, so a replaced, added, dropped or altered key gives
// kKeyParamNotMatchError, not a plain false.
TEST(SchnorrRingSignTest, KeysOutsideTheRing) {
  std::vector<EcPrivateKey> others = NewKeys(3);
  EcPrivateKey signer = NewKey();
  std::string record = RecordOf(*Sign(Publics(others), &signer, kMessage));
  std::vector<EcPublicKey> ring = Publics(others);
  ring.push_back(signer.pub);
  EcPublicKey outsider = NewKey().pub;

  std::vector<EcPublicKey> replaced = ring;
  replaced[1] = outsider;
  std::vector<EcPublicKey> extra = ring;
  extra.push_back(outsider);
  // Drops the signer, which was appended last, leaving three keys for four members.
  std::vector<EcPublicKey> missing(ring.begin(), ring.end() - 1);
  std::vector<EcPublicKey> wrong_y = ring;
  // X stays the same and only Y moves by one, so a comparison by X alone would let this list
  // through.
  wrong_y[0].y = *wrong_y[0].y + BigInt::FromInt(1);
  for (const auto& keys : {replaced, extra, missing, wrong_y}) {
    EXPECT_TRUE(Verify(keys, record, kMessage).status().Is(kKeyParamNotMatchError));
  }

  // A ring signed by an outsider who lists the members does not verify as the members' ring.
  std::vector<EcPublicKey> two = {ring[0], ring[1]};
  // The foreign ring has three members, two listed keys and the signer, and is checked against
  // three keys. The counts agree, so the refusal has to come from the signer's key not being among
  // them.
  std::string foreign = RecordOf(*Sign(two, &signer, kMessage));
  std::vector<EcPublicKey> members_only = {ring[0], ring[1], ring[2]};
  EXPECT_TRUE(Verify(members_only, foreign, kMessage).status().Is(kKeyParamNotMatchError));
}

// Edits one part of a good record at a time. Each case starts again from `good`, so changes do not
// pile up.
TEST(SchnorrRingSignTest, TamperingNeverVerifies) {
  std::vector<EcPrivateKey> others = NewKeys(2);
  EcPrivateKey signer = NewKey();
  std::vector<EcPublicKey> ring = Publics(others);
  ring.push_back(signer.pub);
  const std::string record = RecordOf(*Sign(Publics(others), &signer, kMessage));
  const RingSignature good = *UnmarshalRingSignature(record);

  std::vector<std::pair<std::string, RingSignature>> cases;
  RingSignature s = good;
  s.E = *s.E + BigInt::FromInt(1);
  cases.emplace_back("E changed", s);
  for (size_t i = 0; i < good.S.size(); ++i) {
    s = good;
    s.S[i] = *s.S[i] + BigInt::FromInt(1);
    cases.emplace_back("S changed at " + std::to_string(i), s);
  }
  s = good;
  s.Members[2]->X = *s.Members[2]->X + BigInt::FromInt(1);
  cases.emplace_back("member X changed", s);
  s = good;
  // P - Y gives a point that is still on the curve with the same X, so neither an on-curve check
  // nor a match by X would notice it.
  s.Members[0]->Y = math::P256().P() - *s.Members[0]->Y;  // the negated point
  cases.emplace_back("member Y changed", s);
  s = good;
  s.S.pop_back();
  cases.emplace_back("one S missing", s);
  s = good;
  s.E.reset();
  cases.emplace_back("E absent", s);
  s = good;
  s.S[1].reset();
  cases.emplace_back("S entry null", s);
  s = good;
  s.Members[1].reset();
  cases.emplace_back("member null", s);
  s = good;
  // Each S moves along with its member, and the set of members still equals the keys. What changes
  // is the ring order, which E and the chain of challenges depend on.
  std::swap(s.Members[0], s.Members[1]);
  std::swap(s.S[0], s.S[1]);
  cases.emplace_back("two members swapped", s);

  for (const auto& [what, sig] : cases) {
    // Edits to a member's coordinates may end in the key mismatch error, the others in false; both
    // count as a refusal, but any other error fails the test.
    Result<bool> r = Verify(ring, MarshalRingSignature(sig), kMessage);
    EXPECT_TRUE(!r.ok() ? r.status().Is(kKeyParamNotMatchError) : !*r) << what;
  }
  // The untouched record survives the same unmarshal and marshal round trip, so the refusals above
  // come from the edits and not from the conversion.
  EXPECT_TRUE(*Verify(ring, MarshalRingSignature(good), kMessage));
  EXPECT_FALSE(*Verify(ring, record, "another message"));
}

TEST(SchnorrRingSignTest, ErrorsAndDegenerateInput) {
  std::vector<EcPrivateKey> others = NewKeys(2);
  EcPrivateKey signer = NewKey();
  std::vector<EcPublicKey> ring = Publics(others);
  ring.push_back(signer.pub);
  const std::string record = RecordOf(*Sign(Publics(others), &signer, kMessage));

  EXPECT_TRUE(Sign({others[0].pub}, &signer, kMessage).status().Is(kTooSmallNumOfkeysError));
  EXPECT_EQ(Sign(Publics(others), nullptr, kMessage).status().message(),
            "Invalid privateKey. PrivateKey must not be nil.");
  // Only the curve's name is changed while the point stays the same, which shows that the curves
  // are told apart by name.
  EcPrivateKey other_curve = signer;
  other_curve.pub.curve = "SM2-P-256";
  EXPECT_TRUE(
      Sign(Publics(others), &other_curve, kMessage).status().Is(kNotExactTheSameCurveInputError));
  std::vector<EcPublicKey> mixed = Publics(others);
  mixed[1].curve = "SM2-P-256";
  EXPECT_TRUE(Sign(mixed, &signer, kMessage).status().Is(kNotExactTheSameCurveInputError));

  // Verification refuses a single key.
  EXPECT_TRUE(Verify({ring[0]}, record, kMessage).status().Is(kTooSmallNumOfkeysError));
  // An empty message or record is answered with false, while text that is present but unreadable
  // is an error.
  EXPECT_FALSE(*Verify(ring, record, ""));
  EXPECT_FALSE(*Verify(ring, "", kMessage));
  EXPECT_THAT(Verify(ring, "{not json", kMessage).status().message(),
              ::testing::StartsWith("Failed unmashalling schnorr ring signature ["));

  RingSignature renamed = *UnmarshalRingSignature(record);
  renamed.CurveName = "P-384";
  EXPECT_TRUE(Verify(ring, MarshalRingSignature(renamed), kMessage)
                  .status()
                  .Is(kNotExactTheSameCurveInputError));

  // Member names are read in any case.
  std::string lower = record;
  // X and S are searched for with their quotes so that only the member names match, not single
  // letters elsewhere. The inner search can restart from the beginning because a lowered name no
  // longer matches; E keeps its case.
  for (const char* name : {"CurveName", "Members", "\"X\"", "\"S\""}) {
    std::string n(name), l = n;
    std::transform(l.begin(), l.end(), l.begin(), ::tolower);
    for (size_t at = lower.find(n); at != std::string::npos; at = lower.find(n)) {
      lower.replace(at, n.size(), l);
    }
  }
  EXPECT_TRUE(*Verify(ring, lower, kMessage));
}

TEST(SchnorrRingSignTest, RecordJsonShape) {
  RingSignature sig;
  sig.CurveName = "P-256";
  sig.Members.push_back(PublicKeyFactor{BigInt::FromInt(1), BigInt::FromInt(2)});
  // The order of P-256 needs 256 bits, so this also pins down that large values are written as
  // full, unquoted decimal numbers.
  sig.E = math::P256().N();
  sig.S = {BigInt::FromInt(3)};
  EXPECT_EQ(MarshalRingSignature(sig),
            "{\"CurveName\":\"P-256\",\"Members\":[{\"X\":1,\"Y\":2}],\"E\":" +
                math::P256().N().ToDecimal() + ",\"S\":[3]}");
}

}  // namespace
}  // namespace qchain::crypto::schnorr_ring_sign
