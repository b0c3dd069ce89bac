/*
 * Signs with a ring of seeded keys and checks the record as Verify sees it: with the signer at
 * each position, with the ring listed in several orders, and after changes to the record. The
 * tests separate two kinds of refusal. A key list that does not fit the record is an error, while
 * a readable record whose loop does not close is false without one.
 */
#include "crypto/gm/schnorr_ring_sign/schnorr_ring_sign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "crypto/gm/common/common.h"
#include "crypto/gm/hash/hash.h"
#include "crypto/gm/sign/sign.h"

namespace qchain::gm::schnorr_ring_sign {
namespace {

using crypto::math::BigInt;
using crypto::math::EcPrivateKey;
using crypto::math::EcPublicKey;

EcPrivateKey Key(const std::string& seed) { return *sign::GenerateKeyBySeed(seed); }

std::string Content(const std::string& envelope) {
  auto env = common::UnmarshalEnvelope(envelope);
  EXPECT_EQ(env->sig_type, "SchnorrRing");
  return env->sig_content;
}

// The position of `key` among the signature's members, or -1.
int PositionOf(const RingSignature& sig, const EcPublicKey& key) {
  // Compares both coordinates, since two different points, P and −P, share the same X.
  for (size_t i = 0; i < sig.Members.size(); ++i) {
    if (sig.Members[i]->X == key.x && sig.Members[i]->Y == key.y) return static_cast<int>(i);
  }
  return -1;
}

TEST(GmRingSignTest, VerifiesWithTheSignerAtEveryPosition) {
  EcPrivateKey signer = Key("signer");
  std::vector<EcPublicKey> others = {Key("o1").pub, Key("o2").pub, Key("o3").pub};
  std::vector<EcPublicKey> ring = others;
  ring.push_back(signer.pub);
  const std::vector<EcPublicKey> before = others;
  std::string msg = hash::HashUsingSM3("ring");
  std::set<int> seen;
  // The position is drawn uniformly from four; 200 draws miss one with odds below 1e-24.
  for (int round = 0; round < 200 && seen.size() < ring.size(); ++round) {
    std::string content = Content(*Sign(others, &signer, msg));
    auto sig = *UnmarshalRingSignature(content);
    ASSERT_EQ(sig.Members.size(), 4u);
    ASSERT_EQ(sig.S.size(), 4u);
    EXPECT_EQ(sig.CurveName, "SM2-P-256");
    int pos = PositionOf(sig, signer.pub);
    ASSERT_GE(pos, 0);
    // Signing is repeated until a new position turns up, but the costlier checks below run once
    // per position.
    if (!seen.insert(pos).second) continue;
    // Verifies with the ring's keys in any order.
    std::vector<EcPublicKey> listed = ring;
    for (int turn = 0; turn < 4; ++turn) {
      // Four turns by one place pass through all four rotations and end at the original order. The
      // members in the record stay where they are; only the caller's list moves.
      std::rotate(listed.begin(), listed.begin() + 1, listed.end());
      auto v = Verify(listed, content, msg);
      ASSERT_TRUE(v.ok()) << pos << ": " << v.status().ToString();
      EXPECT_TRUE(*v) << "signer at " << pos;
    }
    EXPECT_FALSE(*Verify(ring, content, hash::HashUsingSM3("other"))) << pos;
  }
  EXPECT_EQ(seen.size(), ring.size());
  // The caller's list is not changed.
  for (size_t i = 0; i < others.size(); ++i) EXPECT_EQ(others[i].x, before[i].x);
}

TEST(GmRingSignTest, RefusesOtherRingsAndTampering) {
  EcPrivateKey signer = Key("signer");
  std::vector<EcPublicKey> others = {Key("o1").pub, Key("o2").pub};
  std::vector<EcPublicKey> ring = {others[0], others[1], signer.pub};
  std::string msg = "m";
  std::string content = Content(*Sign(others, &signer, msg));

  // One key left out, or a key of another value in its place.
  EXPECT_TRUE(Verify(others, content, msg).status().Is(kKeyParamNotMatchError));
  EXPECT_TRUE(Verify({others[0], others[1], Key("stranger").pub}, content, msg)
                  .status()
                  .Is(kKeyParamNotMatchError));
  // The signer's own key must be listed too.
  EXPECT_TRUE(
      Verify({others[0], others[1], others[0]}, content, msg).status().Is(kKeyParamNotMatchError));

  auto sig = *UnmarshalRingSignature(content);
  RingSignature changed_s = sig;
  // Raises one response by 1, which moves the point of slot 1 by G and so changes each challenge
  // after it.
  changed_s.S[1] = *changed_s.S[1] + BigInt::FromInt(1);
  RingSignature changed_e = sig;
  changed_e.E = *changed_e.E + BigInt::FromInt(1);
  RingSignature short_s = sig;
  // Leaves two responses for three members, which must be turned down before the walk could index
  // past the end of S.
  short_s.S.pop_back();
  RingSignature no_e = sig;
  no_e.E.reset();
  for (const RingSignature* bad : {&changed_s, &changed_e, &short_s, &no_e}) {
    auto v = Verify(ring, MarshalRingSignature(*bad), msg);
    ASSERT_TRUE(v.ok()) << v.status().ToString();
    EXPECT_FALSE(*v);
  }
  EXPECT_FALSE(*Verify(ring, content, ""));
  // An empty record is false without an error, unlike the malformed "{" in the Errors test.
  EXPECT_FALSE(*Verify(ring, "", msg));
}

TEST(GmRingSignTest, Errors) {
  EcPrivateKey signer = Key("signer");
  std::vector<EcPublicKey> others = {Key("o1").pub, Key("o2").pub};
  EXPECT_TRUE(Sign(others, nullptr, "m").status().Is(kErrPrivateKeyNil));
  // One other key plus the signer would be a ring of two; Sign asks for at least two others.
  EXPECT_TRUE(Sign({others[0]}, &signer, "m").status().Is(kTooSmallNumOfkeysError));
  std::vector<EcPublicKey> mixed = others;
  mixed[1].curve = "P-256";
  EXPECT_TRUE(Sign(mixed, &signer, "m").status().Is(kNotExactTheSameCurveInputError));
  EcPrivateKey nist = signer;
  // The ring is consistent here and only the signer's curve name differs, so this reaches the
  // separate check on the key.
  nist.pub.curve = "P-256";
  EXPECT_TRUE(Sign(others, &nist, "m").status().Is(kNotExactTheSameCurveInputError));

  std::string content = Content(*Sign(others, &signer, "m"));
  std::vector<EcPublicKey> ring = {others[0], others[1], signer.pub};
  // The single key does belong to the ring, so the error shows that the size is checked before the
  // keys are matched.
  EXPECT_TRUE(Verify({ring[0]}, content, "m").status().Is(kTooSmallNumOfkeysError));
  std::vector<EcPublicKey> nist_ring = ring;
  // All keys agree with each other here, and the ring is still refused because the shared name is
  // not that of the SM2 curve.
  for (auto& k : nist_ring) k.curve = "P-256";
  EXPECT_TRUE(Verify(nist_ring, content, "m").status().Is(kNotExactTheSameCurveInputError));
  auto bad = Verify(ring, "{", "m");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().rfind("Failed unmashalling schnorr ring signature [", 0), 0u);
}

}  // namespace
}  // namespace qchain::gm::schnorr_ring_sign
