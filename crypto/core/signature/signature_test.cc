/*
 * Checks which keys and addresses an envelope proves, by making real signatures with the signing
 * modules and passing them to the three QovarSig functions. A table covers the pairing of
 * signature types with key lists; separate tests cover ring signatures, a threshold signature
 * assembled step by step, and the spelling of envelope field names. Keys come from fixed seeds, so
 * each test builds its own and shares nothing with the others.
 */
#include "crypto/core/signature/signature.h"

#include <gtest/gtest.h>

#include "crypto/core/account/account.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/multisign/multisign.h"
#include "crypto/core/schnorr_ring_sign/schnorr_ring_sign.h"
#include "crypto/core/schnorr_sign/schnorr_sign.h"
#include "crypto/core/sign/sign.h"
#include "crypto/core/threshold/tss_sign.h"
#include "lib/utils/base64.h"

namespace qchain::crypto::signature {
namespace {

using math::EcPrivateKey;
using math::EcPublicKey;

// The same label gives the same key pair on every call, so tests can name a signer by its string.
EcPrivateKey Key(const char* s) { return sign::GenerateKeyBySeed(math::P256(), s); }

// Dereferences the result unchecked, so it suits only keys for which an address can be made.
std::string Addr(const EcPublicKey& k) { return *account::GetAddressFromPublicKey(k); }

// Each row runs through QovarSigCheck and QovarSigVerify, and rows without an error through
// QovarSigProvenAddresses too, so the three must agree. Rows that list a victim beside the signer
// show that naming a key is not enough to prove it.
TEST(EnvelopeTest, AuthorisationTable) {
  EcPrivateKey signer = Key("signer"), victim = Key("victim"), third = Key("third");
  std::string digest = hash::HashUsingSha256("tx digest");
  std::string der = *sign::SignECDSA(signer, digest);
  std::string ecdsa = *sign::SignV2ECDSA(signer, digest);
  std::string schnorr = *schnorr_sign::Sign(&signer, digest);
  std::string multi = *multisign::MultiSign({signer, victim}, digest);
  std::string multi3 = *multisign::MultiSign({signer, victim, third}, digest);
  // The two strings are placeholders, not a real signature: the row that uses them expects the key
  // count error, which must come whatever the content is.
  std::string tss =
      common::MarshalEnvelope("TssSig", common::MarshalTssSignatureRecord({"a", "b"}));
  // Only the curve name changes; the point stays the signer's, so the refusal must rest on the
  // name.
  EcPublicKey sm2 = signer.pub;
  sm2.curve = "SM2-P-256";

  struct Case {
    const char* name;
    std::vector<EcPublicKey> keys;
    std::string sig;
    bool valid;
    // Compared in order: the addresses must follow the listed keys. One MultiSig row lists the
    // victim first although the signer came first when signing.
    std::vector<std::string> proven;
    // A prefix is enough because EnvelopeKeyRule adds a detail with the type and key count after
    // the fixed text.
    std::string error;  // prefix of the error text; empty for none
  } cases[] = {
      {"DER, one key", {signer.pub}, der, true, {Addr(signer.pub)}, ""},
      {"DER, wrong key", {victim.pub}, der, false, {}, ""},
      {"DER listing a second key",
       {signer.pub, victim.pub},
       der,
       false,
       {},
       kErrEnvelopeKeyCount.text},
      {"ECDSA envelope, one key", {signer.pub}, ecdsa, true, {Addr(signer.pub)}, ""},
      {"ECDSA envelope listing a victim",
       {signer.pub, victim.pub},
       ecdsa,
       false,
       {},
       kErrEnvelopeKeyCount.text},
      {"Schnorr, one key", {signer.pub}, schnorr, true, {Addr(signer.pub)}, ""},
      {"Schnorr listing a victim",
       {signer.pub, victim.pub},
       schnorr,
       false,
       {},
       kErrEnvelopeKeyCount.text},
      {"TssSig listing two keys",
       {signer.pub, victim.pub},
       tss,
       false,
       {},
       kErrEnvelopeKeyCount.text},
      {"MultiSig proves every key",
       {victim.pub, signer.pub},
       multi,
       true,
       {Addr(victim.pub), Addr(signer.pub)},
       ""},
      {"MultiSig of three",
       {signer.pub, victim.pub, third.pub},
       multi3,
       true,
       {Addr(signer.pub), Addr(victim.pub), Addr(third.pub)},
       ""},
      {"MultiSig with an extra listed key",
       {signer.pub, victim.pub, third.pub},
       multi,
       false,
       {},
       ""},
      {"MultiSig with one key", {signer.pub}, multi, false, {}, kErrTooSmallNumOfkeys.text},
      {"lower-case type",
       {signer.pub},
       common::MarshalEnvelope("ecdsa", common::UnmarshalEnvelope(ecdsa)->sig_content),
       false,
       {},
       "This QovarSignature type[ecdsa] is not supported in this version."},
      {"empty object",
       {signer.pub},
       "{}",
       false,
       {},
       "This QovarSignature type[] is not supported in this version."},
      {"null",
       {signer.pub},
       "null",
       false,
       {},
       "This QovarSignature type[] is not supported in this version."},
      {"DER with an SM2 key",
       {sm2},
       der,
       false,
       {},
       "This cryptography[SM2-P-256] has not been supported yet."},
      {"envelope with an SM2 key",
       {sm2},
       ecdsa,
       false,
       {},
       "This cryptography[SM2-P-256] has not been supported yet."},
      {"no keys", {}, der, false, {}, kErrEmptyKeyList.text},
  };
  for (const auto& c : cases) {
    auto v = QovarSigCheck(c.keys, c.sig, digest);
    if (!c.error.empty()) {
      ASSERT_FALSE(v.ok()) << c.name;
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with the expected text.
      EXPECT_EQ(v.status().message().rfind(c.error, 0), 0u)
          << c.name << ": " << v.status().message();
      EXPECT_FALSE(QovarSigVerify(c.keys, c.sig, digest).ok()) << c.name;
      // A failed result holds no verdict, so the checks below, which dereference it, must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.status().message();
    EXPECT_EQ(v->valid, c.valid) << c.name;
    EXPECT_EQ(v->addresses, c.proven) << c.name;
    // Valid and proven coincide here only because the table has no ring signature, for which
    // QovarSigVerify gives an error even when the verdict is valid.
    EXPECT_EQ(*QovarSigVerify(c.keys, c.sig, digest), c.valid) << c.name;
    EXPECT_EQ(*QovarSigProvenAddresses(c.keys, c.sig, digest), c.proven) << c.name;
  }
}

TEST(EnvelopeTest, RingSignaturesNeverVouch) {
  // Whatever the ring verification says, the envelope check reports no proven address and the
  // yes/no check refuses it.
  EcPrivateKey a = Key("a");
  std::string ring = common::MarshalEnvelope("SchnorrRing", "{}");
  EXPECT_FALSE(QovarSigVerify({a.pub}, ring, "m").ok());

  // A valid ring signature shows that some member signed, not that any named member did.
  EcPrivateKey b = Key("b"), c = Key("c");
  std::string digest = hash::HashUsingSha256("ring tx");
  // The signer passes the other members' keys and its own key separately, while verification needs
  // all three. The list below puts them in another order, so the check must not depend on the
  // signer's place in it.
  std::string signed_by_a = *schnorr_ring_sign::Sign({b.pub, c.pub}, &a, digest);
  std::vector<EcPublicKey> ring_keys = {c.pub, a.pub, b.pub};
  Result<EnvelopeVerdict> v = QovarSigCheck(ring_keys, signed_by_a, digest);
  ASSERT_TRUE(v.ok()) << v.status().ToString();
  EXPECT_TRUE(v->valid);
  EXPECT_EQ(v->sig_type, "SchnorrRing");
  EXPECT_TRUE(v->addresses.empty());
  // The same signature that has just been found valid must give an error here, not false, so a
  // caller cannot take the answer for a failed verification.
  EXPECT_TRUE(QovarSigVerify(ring_keys, signed_by_a, digest).status().Is(kErrRingProvesNoAddress));
  EXPECT_TRUE(QovarSigProvenAddresses(ring_keys, signed_by_a, digest)->empty());
  // A wrong digest is an ordinary negative verdict: the result is still ok, with valid false.
  EXPECT_FALSE(QovarSigCheck(ring_keys, signed_by_a, hash::HashUsingSha256("other"))->valid);
}

TEST(EnvelopeTest, ThresholdSignatureProvesTheGroupKey) {
  // A one-party group of one: the shared key is the party's own key, weighted by 1.
  EcPrivateKey k = Key("group");
  std::string digest = hash::HashUsingSha256("tss tx");
  // The nonce is fixed by its seed text and used twice, for r here and for s below; both must come
  // from the same value or the signature would not verify.
  std::string nonce = hash::HashUsingSha256("nonce");
  std::string r = *multisign::GetRiUsingRandomBytes(k.pub, nonce);
  std::string c;
  // Writes the encoded group public key to c, which goes into the computation of s; with a single
  // party it is that party's own point.
  ASSERT_TRUE(math::EncodePoint(math::P256(), math::Point{*k.pub.x, *k.pub.y}, &c));
  // The list holds the coefficient of each party and 0 is this party's index in it, so w is the
  // private key times 1.
  math::BigInt w = *threshold::tss_sign::GetXiWithcoef({math::BigInt::FromInt(1)}, 0, k);
  std::string s = threshold::tss_sign::GetSiUsingKCRMWithCoef(nonce, c, r, digest, w);
  std::string env = *threshold::tss_sign::GenerateTssSignSignature(s, r);
  Result<EnvelopeVerdict> v = QovarSigCheck({k.pub}, env, digest);
  ASSERT_TRUE(v.ok()) << v.status().ToString();
  EXPECT_TRUE(v->valid);
  EXPECT_EQ(v->addresses, std::vector<std::string>{Addr(k.pub)});
  // One key satisfies the key count rule, so a foreign key reaches the verification itself and
  // gives ok with false, not an error.
  EXPECT_FALSE(*QovarSigVerify({Key("other").pub}, env, digest));
}

TEST(EnvelopeTest, EnvelopeNamesMatchInAnyCase) {
  EcPrivateKey k = Key("case");
  std::string digest = hash::HashUsingSha256("x");
  auto env = common::UnmarshalEnvelope(*sign::SignV2ECDSA(k, digest));
  // Written by hand because the field names must differ in case from the usual SigType and
  // SigContent. An unknown member sits between them and must be skipped, and the content is
  // Base64, as in a marshalled envelope.
  std::string text =
      R"({"sigtype":"ECDSA","Unknown":[1],"SIGCONTENT":")" + Base64Encode(env->sig_content) + "\"}";
  auto parsed = common::UnmarshalEnvelope(text);
  ASSERT_TRUE(parsed.ok()) << text;
  // Only the field names may vary in case. The type value is matched exactly: the table above
  // expects "ecdsa" to be refused.
  EXPECT_EQ(parsed->sig_type, "ECDSA");
  EXPECT_EQ(parsed->sig_content, env->sig_content);
  // Runs the altered text through the full check as well, so the tolerance must hold there and not
  // just in the parser.
  EXPECT_TRUE(*QovarSigVerify({k.pub}, text, digest));
}

}  // namespace
}  // namespace qchain::crypto::signature
