/*
 * Checks CheckCanonicalForms with a table of small changes to one well-formed transaction. The
 * base has an address initiator, alice, and one authoriser, bob, each signing the same digest with
 * a P-256 key. Every case gets its own copy, changes it in one respect and names the error
 * expected, or null where the transaction must be admitted.
 */
#include "bcs/ledger/qledger/state/verify/canonical.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/core/account/account.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/sign/sign.h"
#include "crypto/gm/account/account.h"
#include "crypto/gm/sign/sign.h"

namespace qchain::state {
namespace {

using crypto::math::BigInt;

// A key with the two texts derived from it: the suite's own key record, which the canonical check
// compares byte for byte, and the address a transaction names.
struct Signer {
  crypto::math::EcPrivateKey key;
  std::string pub_json, address;
};

Signer P256(const std::string& seed) {
  Signer s{crypto::sign::GenerateKeyBySeed(crypto::math::P256(), seed), {}, {}};
  s.pub_json = *crypto::account::GetEcdsaPublicKeyJsonFormatFromPublicKey(s.key.pub);
  s.address = *crypto::account::GetAddressFromPublicKey(s.key.pub);
  return s;
}

protos::SignatureInfo Sign(const Signer& s, const std::string& digest) {
  protos::SignatureInfo si;
  si.set_publickey(s.pub_json);
  si.set_sign(*crypto::sign::SignECDSA(s.key, digest));
  return si;
}

// (r, N - s): verifies as well, and is the other form.
std::string Twin(const std::string& der) {
  auto rs = *crypto::sign::UnmarshalECDSASignature(der);
  // With a toy N of 23 the upper limit for S is 11: an S of 5 becomes 18, which is over it, so the
  // twin of a canonical signature is never canonical.
  return *crypto::sign::MarshalECDSASignature(rs.first, crypto::math::P256().N() - rs.second);
}

TEST(CanonicalForms, OnlyTheSignersOwnFormIsAdmitted) {
  const Signer alice = P256("alice"), bob = P256("bob");
  const std::string digest = crypto::hash::HashUsingSha256("tx");
  // Builds a new transaction on each call, so one case's change cannot reach the next.
  auto base = [&] {
    qldgpb::Transaction tx;
    tx.set_initiator(alice.address);
    *tx.add_initiator_signs() = Sign(alice, digest);
    tx.add_auth_require(bob.address);
    *tx.add_auth_require_signs() = Sign(bob, digest);
    return tx;
  };
  auto gm_key = *gm::sign::GenerateKeyBySeed("carol");
  struct Case {
    const char* name;
    std::function<void(qldgpb::Transaction&)> change;
    const ErrorCode* want;  // null: admitted
  } cases[] = {
      {"as signed", [](qldgpb::Transaction&) {}, nullptr},
      {"initiator's S replaced by N - S",
       [](qldgpb::Transaction& t) {
         auto* s = t.mutable_initiator_signs(0);
         s->set_sign(Twin(s->sign()));
       },
       &kErrSignatureNotCanonical},
      {"authoriser's S replaced by N - S",
       [](qldgpb::Transaction& t) {
         auto* s = t.mutable_auth_require_signs(0);
         s->set_sign(Twin(s->sign()));
       },
       &kErrSignatureNotCanonical},
      {"key record with a space",
       [&](qldgpb::Transaction& t) {
         std::string k = alice.pub_json;
         // Puts the space just after the opening brace: the JSON means the same, but its bytes
         // differ from the suite's encoding.
         k.insert(1, " ");
         t.mutable_initiator_signs(0)->set_publickey(k);
       },
       &kErrKeyNotCanonical},
      {"key record with keys in other letter case",
       [&](qldgpb::Transaction& t) {
         std::string k = bob.pub_json;
         // The 8 is the length of "Curvname". The record must still decode for this case to hold:
         // one that did not would be left to verification and admitted here.
         k.replace(k.find("Curvname"), 8, "curvname");
         t.mutable_auth_require_signs(0)->set_publickey(k);
       },
       &kErrKeyNotCanonical},
      {"an address initiator with a second, unchecked signature",
       [&](qldgpb::Transaction& t) { *t.add_initiator_signs() = Sign(bob, digest); },
       &kErrUncheckedSignatures},
      {"an account initiator's several signatures (each checked)",
       [&](qldgpb::Transaction& t) {
         // The limit of one signature applies only where IsAccount gives 0, so under an account
         // name both alice's and bob's signatures go on to the check of their form.
         t.set_initiator("QV1234567890123456@qovar");
         *t.add_initiator_signs() = Sign(bob, digest);
       },
       nullptr},
      {"an SM2 key in its own encoding",
       [&](qldgpb::Transaction& t) {
         // Key and signature are replaced together. A canonical record of a curve other than P-256
         // passes without a look at its S.
         auto* s = t.mutable_auth_require_signs(0);
         s->set_publickey(*gm::account::GetEcdsaPublicKeyJsonFormatFromPublicKey(gm_key.pub));
         s->set_sign(*gm::sign::SignECDSA(gm_key, digest));
       },
       nullptr},
      {"a key that does not decode: left to verification",
       [](qldgpb::Transaction& t) { t.mutable_initiator_signs(0)->set_publickey("{"); }, nullptr},
  };
  for (const Case& c : cases) {
    qldgpb::Transaction tx = base();
    c.change(tx);
    Status st = CheckCanonicalForms(tx);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.ToString();
    } else {
      EXPECT_TRUE(st.Is(*c.want)) << c.name << ": " << st.ToString();
    }
  }
}

}  // namespace
}  // namespace qchain::state
