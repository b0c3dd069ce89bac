/*
 * Signs one SM3 digest with each scheme of the suite and checks which key lists each signature is
 * accepted for and which addresses it then proves. A table of key lists and signatures runs
 * through QovarSigCheck, whose outcome is compared with what QovarSigVerify and
 * QovarSigProvenAddresses give for the same input. Two outcomes are kept apart throughout: an
 * error status, when the input is refused outright, and an ok result whose verdict is invalid.
 * Ring signatures get their own test, because there a valid verdict goes with no proven address.
 */
#include "crypto/gm/signature/signature.h"

#include <gtest/gtest.h>

#include "crypto/core/common/errors.h"
#include "crypto/gm/account/account.h"
#include "crypto/gm/common/common.h"
#include "crypto/gm/hash/hash.h"
#include "crypto/gm/multisign/multisign.h"
#include "crypto/gm/schnorr_ring_sign/schnorr_ring_sign.h"
#include "crypto/gm/schnorr_sign/schnorr_sign.h"
#include "crypto/gm/sign/sign.h"

namespace qchain::gm::signature {
namespace {

using crypto::math::EcPrivateKey;
using crypto::math::EcPublicKey;

EcPrivateKey Key(const char* s) { return *sign::GenerateKeyBySeed(s); }

std::string Addr(const EcPublicKey& k) { return *account::GetAddressFromPublicKey(k); }

TEST(GmEnvelopeTest, AuthorisationTable) {
  EcPrivateKey signer = Key("signer"), victim = Key("victim"), third = Key("third");
  std::string digest = hash::HashUsingSM3("tx digest");
  std::string der = *sign::SignECDSA(signer, digest);
  std::string ecdsa = *sign::SignV2ECDSA(signer, digest);
  std::string schnorr = *schnorr_sign::Sign(&signer, digest);
  std::string multi = *multisign::MultiSign({signer, victim}, digest);
  std::string multi3 = *multisign::MultiSign({signer, victim, third}, digest);
  // Built by hand, since the suite must turn it away by its type. The row pairing it with an empty
  // key list still expects the type error, which pins the type check ahead of the key count.
  std::string tss = common::MarshalEnvelope("TssSig", R"({"S":"AQ==","R":"AQ=="})");
  // Only the curve name differs from the signer's key, so the rows using it show that the name
  // alone causes the refusal.
  EcPublicKey nist = signer.pub;
  nist.curve = "P-256";

  // A row with an error text is judged on that text alone; its valid and proven values are not
  // compared. An empty error with valid false means the check ran and the signature did not match,
  // as when multi3, made by three signers, meets a list of two.
  struct Case {
    const char* name;
    std::vector<EcPublicKey> keys;
    std::string sig;
    bool valid;
    // Expected in the order of the listed keys, not of signing: multi is signed by signer then
    // victim, but its row lists victim first and so expects victim's address first.
    std::vector<std::string> proven;
    std::string error;  // the error text, or its start; empty for none
  } cases[] = {
      {"DER, one key", {signer.pub}, der, true, {Addr(signer.pub)}, ""},
      {"DER, wrong key", {victim.pub}, der, false, {}, ""},
      {"DER listing a second key",
       {signer.pub, victim.pub},
       der,
       false,
       {},
       crypto::kErrEnvelopeKeyCount.text},
      {"ECDSA envelope, one key", {signer.pub}, ecdsa, true, {Addr(signer.pub)}, ""},
      {"ECDSA envelope listing a victim",
       {signer.pub, victim.pub},
       ecdsa,
       false,
       {},
       crypto::kErrEnvelopeKeyCount.text},
      {"Schnorr, one key", {signer.pub}, schnorr, true, {Addr(signer.pub)}, ""},
      {"Schnorr, wrong key", {victim.pub}, schnorr, false, {}, ""},
      {"Schnorr listing a victim",
       {signer.pub, victim.pub},
       schnorr,
       false,
       {},
       crypto::kErrEnvelopeKeyCount.text},
      {"MultiSig proves every key",
       {victim.pub, signer.pub},
       multi,
       true,
       {Addr(victim.pub), Addr(signer.pub)},
       ""},
      {"MultiSig of three",
       {third.pub, signer.pub, victim.pub},
       multi3,
       true,
       {Addr(third.pub), Addr(signer.pub), Addr(victim.pub)},
       ""},
      {"MultiSig with an extra listed key",
       {signer.pub, victim.pub, third.pub},
       multi,
       false,
       {},
       ""},
      {"MultiSig with a key missing", {signer.pub, victim.pub}, multi3, false, {}, ""},
      {"MultiSig with one key", {signer.pub}, multi, false, {}, crypto::kErrTooSmallNumOfkeys.text},
      {"TssSig is not of this suite",
       {signer.pub},
       tss,
       false,
       {},
       "This QovarSignature type[TssSig] is not supported in this version."},
      {"unknown type before the key list",
       {},
       tss,
       false,
       {},
       "This QovarSignature type[TssSig] is not supported in this version."},
      {"null",
       {signer.pub},
       "null",
       false,
       {},
       "This QovarSignature type[] is not supported in this version."},
      {"DER with a P-256 key",
       {nist},
       der,
       false,
       {},
       "This cryptography[P-256] has not been supported yet."},
      {"envelope with a P-256 key",
       {nist},
       ecdsa,
       false,
       {},
       "This cryptography[P-256] has not been supported yet."},
      {"MultiSig with a P-256 first key",
       {nist, victim.pub},
       multi,
       false,
       {},
       "This cryptography[P-256] has not been supported yet."},
      {"no keys", {}, der, false, {}, crypto::kErrEmptyKeyList.text},
  };
  for (const auto& c : cases) {
    auto v = QovarSigCheck(c.keys, c.sig, digest);
    if (!c.error.empty()) {
      ASSERT_FALSE(v.ok()) << c.name;
      // Searching backwards from position 0 can match only at the start, so the message may carry
      // more text after the expected one.
      EXPECT_EQ(v.status().message().rfind(c.error, 0), 0u)
          << c.name << ": " << v.status().message();
      EXPECT_FALSE(QovarSigVerify(c.keys, c.sig, digest).ok()) << c.name;
      // A failed result holds no verdict, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.status().message();
    EXPECT_EQ(v->valid, c.valid) << c.name;
    EXPECT_EQ(v->addresses, c.proven) << c.name;
    // Comparing with valid works because every valid row here proves all its listed keys; a valid
    // ring signature would give an error instead.
    EXPECT_EQ(*QovarSigVerify(c.keys, c.sig, digest), c.valid) << c.name;
    EXPECT_EQ(*QovarSigProvenAddresses(c.keys, c.sig, digest), c.proven) << c.name;
  }
}

TEST(GmEnvelopeTest, RingSignaturesNeverVouch) {
  EcPrivateKey a = Key("a"), b = Key("b"), c = Key("c");
  std::string digest = hash::HashUsingSM3("ring tx");
  // The signer passes the other members' public keys and its own private key. Verification below
  // lists all three as c, a, b, so the listing order need not follow the signing call.
  std::string signed_by_a = *schnorr_ring_sign::Sign({b.pub, c.pub}, &a, digest);
  std::vector<EcPublicKey> ring_keys = {c.pub, a.pub, b.pub};
  Result<EnvelopeVerdict> v = QovarSigCheck(ring_keys, signed_by_a, digest);
  ASSERT_TRUE(v.ok()) << v.status().ToString();
  EXPECT_TRUE(v->valid);
  EXPECT_EQ(v->sig_type, "SchnorrRing");
  EXPECT_TRUE(v->addresses.empty());
  // Asking whether every address is proven yields a distinct error here, not false, while asking
  // for the proven addresses succeeds with an empty list.
  EXPECT_TRUE(
      QovarSigVerify(ring_keys, signed_by_a, digest).status().Is(crypto::kErrRingProvesNoAddress));
  EXPECT_TRUE(QovarSigProvenAddresses(ring_keys, signed_by_a, digest)->empty());
  // A different digest makes the verdict invalid without turning the call into an error.
  EXPECT_FALSE(QovarSigCheck(ring_keys, signed_by_a, hash::HashUsingSM3("other"))->valid);
}

}  // namespace
}  // namespace qchain::gm::signature
