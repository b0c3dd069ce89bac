/*
 * Runs PermissionVerifier on real keys, signatures and envelopes, with in-memory maps answering
 * its ACL and state reads. The fixture makes three signers and two accounts, and the tests build
 * transactions that are all checked against one fixed digest. A test either calls a single check,
 * which reports its own inner reason, or goes through Check, which chains signatures, UTXO inputs
 * and contract methods and reports only the fixed outer errors. Tests that call a later check
 * alone must fill the verified set themselves, because that set is normally the result of the
 * signature stage.
 */
#include "bcs/ledger/qledger/state/verify/permission.h"

#include <gtest/gtest.h>

#include <map>

#include "bcs/ledger/qledger/state/verify/errors.h"
#include "crypto/core/account/account.h"
#include "crypto/core/common/records.h"
#include "crypto/core/hash/hash.h"
#include "crypto/core/multisign/multisign.h"
#include "crypto/core/schnorr_ring_sign/schnorr_ring_sign.h"
#include "kernel/permission/acl/rule/rule.h"
#include "kernel/permission/acl/utils/acl_json.h"
#include "lib/crypto/client/registry.h"

namespace qchain::state {
namespace {

namespace math = crypto::math;
using crypto::base::PrivateKey;
using crypto::base::PublicKey;

// The reader's own failure, kept distinct so that the UTXO table can tell it from the
// kErrParseContractUtxos the verifier must report.
inline constexpr ErrorCode kErrFakeParse{"fake parse failure"};

// A missing ACL is a successful lookup holding no value, not an error. The open-method and
// new-account cases depend on that difference.
class FakeAcl : public acl::AclManager {
 public:
  // `accounts` is keyed by full account name, `methods` by contract and method joined with a dot,
  // such as "token.issue".
  std::map<std::string, protos::Acl> accounts, methods;
  Result<std::optional<protos::Acl>> GetAccountACL(std::string_view a) override {
    auto it = accounts.find(std::string(a));
    // The typed empty optional gives both branches one type; a bare std::nullopt would not combine
    // with an Acl here.
    return it == accounts.end() ? std::optional<protos::Acl>() : it->second;
  }
  // An unknown account gives an empty list and success, so a caller can't tell it from an account
  // without names.
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view a) override {
    std::vector<std::string> out;
    auto it = accounts.find(std::string(a));
    if (it != accounts.end()) acl::ListAclNames(it->second, &out);
    return out;
  }
  Result<std::optional<protos::Acl>> GetContractMethodACL(std::string_view c,
                                                          std::string_view m) override {
    auto it = methods.find(std::string(c) + "." + std::string(m));
    return it == methods.end() ? std::optional<protos::Acl>() : it->second;
  }
};

// Answers from fields a test sets directly. PermissionVerifier holds a pointer to it, so changes
// take effect on the next call.
class FakeState : public PermissionStateReader {
 public:
  // Returned for whatever transaction is passed; a test must add the matching input to the
  // transaction itself.
  std::vector<protos::TxInput> contract_inputs;
  bool parse_fails = false;
  std::map<std::string, ValueStatus> owners;  // contract -> owner record
  Result<std::vector<protos::TxInput>> ParseContractUtxoInputs(
      const qldgpb::Transaction&) override {
    if (parse_fails) return kErrFakeParse;
    return contract_inputs;
  }
  Result<ValueStatus> GetWithTxStatus(std::string_view bucket, std::string_view key) override {
    // The map has no bucket dimension, so this expectation is what catches a read from a bucket
    // other than the contract-to-account one.
    EXPECT_EQ(bucket, acl::kContract2AccountBucket);
    auto it = owners.find(std::string(key));
    // The default ValueStatus has no value and is unconfirmed, so an unknown contract and an
    // unconfirmed one both lead to kErrPureDataNilOrUnconfirmed in the write checks.
    return it == owners.end() ? ValueStatus{} : it->second;
  }
};

// The decoded result is dereferenced unchecked, so pass only JSON that is known to decode.
protos::Acl Acl(const std::string& json) { return acl::ToProto(*acl::DecodeAclJson(json)); }

// One key in the three forms the tests need: the private key signs, the JSON public key goes into
// signature records and envelopes, and the address goes into initiators, auth_require entries and
// ACLs.
struct Signer {
  PrivateKey key;
  std::string pub_json;
  std::string address;
};

// SetUp gives this account an ACL that needs both victim_ and b_, while the next one needs b_
// alone.
const std::string kAccount = "QV1111111111111111@qchain";
const std::string kOwner = "QV2222222222222222@qchain";

// Each test gets a fresh fixture, but the cases of a table inside one test share it, so a case
// that changes state_ or acl_ affects later ones unless it is reset.
class PermissionTest : public ::testing::Test {
 protected:
  // The signers come first because the ACL JSON below embeds their addresses.
  void SetUp() override {
    client_ = *crypto::client::CreateCryptoClient("default");
    victim_ = MakeSigner("victim-seed-000001");
    attacker_ = MakeSigner("attacker-seed-0002");
    b_ = MakeSigner("third-seed-0000003");
    // The digest is not computed from any transaction, so a test can change a transaction after
    // signing it and its signatures still verify.
    digest_ = crypto::hash::HashUsingSha256("transaction digest");
    // Either key alone brings 0.3 and falls short of 0.6; together they bring 0.3 + 0.3 = 0.6,
    // which also shows that reaching the threshold exactly is enough.
    acl_.accounts[kAccount] = Acl(R"({"pm":{"rule":1,"acceptValue":0.6},"aksWeight":{")" +
                                  victim_.address + R"(":0.3,")" + b_.address + R"(":0.3}})");
    acl_.accounts[kOwner] =
        Acl(R"({"pm":{"rule":1,"acceptValue":1},"aksWeight":{")" + b_.address + R"(":1}})");
    // The verifier keeps plain pointers to acl_ and state_, so both must outlive it; the null
    // logger is allowed and silences the warnings.
    verifier_ = std::make_unique<PermissionVerifier>(client_, &acl_, &state_, nullptr);
  }

  // Give each signer its own seed. The address is derived from the same public key as the JSON
  // form, so a record made by Sign(s) matches s.address.
  Signer MakeSigner(const std::string& seed) {
    Signer s;
    s.key = *client_->GenerateKeyBySeed(seed);
    s.pub_json = *client_->GetEcdsaPublicKeyJsonFormatStr(s.key);
    s.address = *client_->GetAddressFromPublicKey(s.key.pub);
    return s;
  }
  // A signature record naming `named`'s key, signed by `by`.
  protos::SignatureInfo Sign(const Signer& named, const Signer& by) {
    // The key comes from `named` and the signature from `by`. When they differ, the record is well
    // formed but its signature does not belong to the key it lists.
    protos::SignatureInfo info;
    info.set_publickey(named.pub_json);
    info.set_sign(*client_->SignECDSA(by.key, digest_));
    return info;
  }
  protos::SignatureInfo Sign(const Signer& s) { return Sign(s, s); }
  // No amount is set, since the checks tested here look only at the owner and at which output is
  // spent.
  static void AddInput(qldgpb::Transaction* tx, const std::string& from, const std::string& txid,
                       int offset) {
    protos::TxInput* in = tx->add_tx_inputs();
    in->set_from_addr(from);
    in->set_ref_txid(txid);
    in->set_ref_offset(offset);
  }
  // A transfer by `initiator`, signed by it, spending one output of `from`.
  qldgpb::Transaction Transfer(const Signer& initiator, const std::string& from) {
    qldgpb::Transaction tx;
    tx.set_initiator(initiator.address);
    *tx.add_initiator_signs() = Sign(initiator);
    // The owner is the caller's choice and need not be the initiator, which lets a test pair a
    // good signature with somebody else's output.
    AddInput(&tx, from, "\x01\x02", 0);
    return tx;
  }
  // Keeps only the status and drops the verified set. Writes are not covered here; they go through
  // CheckWritePermission.
  Status Check(const qldgpb::Transaction& tx) {
    return verifier_->CheckSignersAndPermissions(tx, digest_).status();
  }

  std::shared_ptr<crypto::base::CryptoClient> client_;
  Signer victim_, attacker_, b_;
  std::string digest_;
  // Declared before verifier_, as is state_, so both are destroyed after the object that points to
  // them.
  FakeAcl acl_;
  FakeState state_;
  std::unique_ptr<PermissionVerifier> verifier_;
};

// Calls VerifySignatures directly, so every failing case can name the exact inner reason.
TEST_F(PermissionTest, SignatureCases) {
  struct Case {
    const char* what;
    // Receives a transaction that already passes, with victim_ as initiator and its signature, and
    // changes just what the case is about.
    std::function<void(qldgpb::Transaction*)> build;
    const ErrorCode* error;  // nullptr: passes
    std::vector<std::string> verified;
  } cases[] = {
      {"address initiator", [&](auto* tx) {}, nullptr, {victim_.address}},
      {"no initiator signature", [&](auto* tx) { tx->clear_initiator_signs(); },
       &kErrInvalidSignatureParam},
      {"auth_require without its signature",
       [&](auto* tx) {
         // Two entries with one signature: the count is wrong, and b_'s own valid signature
         // doesn't rescue the transaction.
         tx->add_auth_require(b_.address);
         tx->add_auth_require(attacker_.address);
         *tx->add_auth_require_signs() = Sign(b_);
       },
       &kErrInvalidSignatureParam},
      {"only the first initiator signature counts",
       [&](auto* tx) { *tx->add_initiator_signs() = Sign(b_, attacker_); },
       nullptr,
       {victim_.address}},
      {"empty initiator", [&](auto* tx) { tx->set_initiator(""); }, &kErrInvalidSignature},
      {"signature over another digest",
       [&](auto* tx) {
         // The listed key is still the right one, so only the signed digest differs and the
         // failure must come from the signature itself.
         tx->mutable_initiator_signs(0)->set_sign(*client_->SignECDSA(victim_.key, "other"));
       },
       &kErrSignatureNotValid},
      {"auth_require naming the initiator needs no signature of its own",
       [&](auto* tx) {
         // The AK after the last "/" is victim_'s address, which the initiator signature has
         // already proved, so the junk record next to it is not verified. The record keeps one
         // signature per entry.
         tx->add_auth_require(kAccount + "/" + victim_.address);
         tx->add_auth_require_signs()->set_sign("junk");
       },
       nullptr,
       {victim_.address}},
      {"auth_require signer",
       [&](auto* tx) {
         tx->add_auth_require(kAccount + "/" + b_.address);
         *tx->add_auth_require_signs() = Sign(b_);
       },
       nullptr,
       {victim_.address, b_.address}},
      {"account initiator satisfied by two keys",
       [&](auto* tx) {
         // An account has no key of its own, so several initiator signatures stand for it: 0.3 +
         // 0.3 reaches 0.6. The verified set receives the two addresses, not the account name.
         tx->set_initiator(kAccount);
         tx->clear_initiator_signs();
         *tx->add_initiator_signs() = Sign(victim_);
         *tx->add_initiator_signs() = Sign(b_);
       },
       nullptr,
       {victim_.address, b_.address}},
      {"account initiator below its threshold",
       [&](auto* tx) {
         // One signature gives 0.3 against the required 0.6. It verifies, so the error is about
         // the account and not about the signature.
         tx->set_initiator(kAccount);
         tx->clear_initiator_signs();
         *tx->add_initiator_signs() = Sign(victim_);
       },
       &kErrAccountPermission},
      {"account initiator with a signer outside its ACL",
       [&](auto* tx) {
         // The weight is again just 0.3, yet the expected error differs from the previous case: a
         // signer the ACL does not list is reported as not admitted, rather than as a missed
         // threshold.
         tx->set_initiator(kAccount);
         tx->clear_initiator_signs();
         *tx->add_initiator_signs() = Sign(victim_);
         *tx->add_initiator_signs() = Sign(attacker_);
       },
       &acl::kErrAKPathNotAdmitted},
  };
  for (const auto& c : cases) {
    qldgpb::Transaction tx;
    tx.set_initiator(victim_.address);
    *tx.add_initiator_signs() = Sign(victim_);
    c.build(&tx);
    auto got = verifier_->VerifySignatures(tx, digest_);
    if (c.error) {
      EXPECT_TRUE(got.status().Is(*c.error)) << c.what << ": " << got.status().message();
      // A failed result has no set to read, so the comparison below is skipped.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
    // Compares whole sets, so an address proved by mistake fails the case just as a missing one
    // does.
    EXPECT_EQ(*got, VerifiedSet(c.verified.begin(), c.verified.end())) << c.what;
  }
}

// Naming a key or address must not count as proof when its holder did not sign. Each variant goes
// through Check, since that is where the inner reasons become kErrInvalidSignature.
TEST_F(PermissionTest, VictimKeyListedWithOnlyTheAttackersSignatureIsRefused) {
  // The victim's key named as the initiator's, signed by the attacker.
  qldgpb::Transaction as_initiator;
  // Address and listed key agree here, leaving the signature as the sole mismatch.
  as_initiator.set_initiator(victim_.address);
  *as_initiator.add_initiator_signs() = Sign(victim_, attacker_);
  AddInput(&as_initiator, victim_.address, "\x01", 0);
  EXPECT_TRUE(Check(as_initiator).Is(kErrInvalidSignature));

  // The victim named in auth_require, its key listed, the attacker's signature beside it.
  qldgpb::Transaction as_signer = Transfer(attacker_, victim_.address);
  as_signer.add_auth_require(victim_.address);
  *as_signer.add_auth_require_signs() = Sign(victim_, attacker_);
  EXPECT_TRUE(Check(as_signer).Is(kErrInvalidSignature));
  // ... or the attacker's own key under the victim's name.
  as_signer.mutable_auth_require_signs(0)->CopyFrom(Sign(attacker_));
  // This signature does verify under the key it lists; it is refused because that key's address is
  // not the one auth_require names.
  EXPECT_TRUE(Check(as_signer).Is(kErrInvalidSignature));

  // One envelope listing both keys, holding only the attacker's signature, plain or wrapped.
  for (const std::string& sig :
       {*client_->SignECDSA(attacker_.key, digest_),
        crypto::common::MarshalEnvelope("ECDSA", *client_->SignECDSA(attacker_.key, digest_))}) {
    qldgpb::Transaction tx;
    tx.set_initiator(attacker_.address);
    tx.add_auth_require(victim_.address);
    // Keys follow the order of the addresses, initiator first and then auth_require, so the count
    // and address checks have nothing to object to and the signature must decide.
    tx.mutable_qovar_sign()->add_public_keys(attacker_.pub_json);
    tx.mutable_qovar_sign()->add_public_keys(victim_.pub_json);
    tx.mutable_qovar_sign()->set_signature(sig);
    AddInput(&tx, victim_.address, "\x01", 0);
    // The bare and the wrapped signature may fail for different inner reasons, so the direct call
    // only has to fail, while Check must give one fixed error.
    EXPECT_FALSE(verifier_->VerifyQovarSign(tx, digest_).ok());
    EXPECT_TRUE(Check(tx).Is(kErrInvalidSignature));
  }

  // Controls: the attacker may spend its own output, and the victim's output needs the victim.
  EXPECT_TRUE(Check(Transfer(attacker_, attacker_.address)).ok());
  // The signature stage passes and the UTXO stage refuses, hence kErrACLNotEnough instead of
  // kErrInvalidSignature.
  EXPECT_TRUE(Check(Transfer(attacker_, victim_.address)).Is(kErrACLNotEnough));
  EXPECT_TRUE(Check(Transfer(victim_, victim_.address)).ok());
}

// If keys were combined by plain addition, the secret x alone could sign for both listed keys,
// because V + (xG - V) = xG. The test builds such signatures and expects the multi-signature check
// to refuse them.
TEST_F(PermissionTest, RogueKeyMultiSigIsRefused) {
  // The attacker publishes rogue = xG - victim, so that a plain sum of the two keys is xG.
  const math::Curve& curve = math::P256();
  // x is attacker_'s private scalar, so xG below is that signer's ordinary public point.
  math::BigInt x = *attacker_.key.d;
  math::Point xg = math::ScalarBaseMult(curve, x);
  math::Point rogue = *math::Add(
      curve, xg, math::Negate(curve, math::Point{*victim_.key.pub.x, *victim_.key.pub.y}));
  // The difference is a normal curve point, so it gets a JSON form and an address like any other
  // key and passes the key and address checks.
  PublicKey rogue_key{"P-256", rogue.x, rogue.y};
  std::string rogue_json = *crypto::account::GetEcdsaPublicKeyJsonFormatFromPublicKey(rogue_key);
  std::string rogue_addr = *client_->GetAddressFromPublicKey(rogue_key);
  std::vector<PublicKey> keys = {victim_.key.pub, rogue_key};

  // A fixed nonce makes the run repeatable; r is the encoding of kG that goes into both the
  // challenge and the signature.
  math::BigInt k = math::BigInt::FromBytes(crypto::hash::HashUsingSha256("nonce"));
  std::string r, plain_c;
  math::EncodePoint(curve, math::ScalarBaseMult(curve, k), &r);
  math::EncodePoint(curve, xg, &plain_c);
  std::string agg_c = *crypto::multisign::GetSharedPublicKeyForPublicKeys(keys);
  // Tries the challenge over the plain sum and over the library's own shared key, so the refusal
  // does not depend merely on hashing a different key encoding.
  for (const std::string& c : {plain_c, agg_c}) {
    math::BigInt e = math::BigInt::FromBytes(crypto::hash::HashUsingSha256(c + r + digest_));
    // This satisfies sG = kG + e(xG), the Schnorr equation for the key xG. With a group order of
    // 11, k = 3, e = 4 and x = 5, s is 23 mod 11 = 1, and 3G + 20G = 23G is also 1G.
    std::string s = (k + e * x).Mod(curve.N()).ToBytes();
    qldgpb::Transaction tx;
    tx.set_initiator(victim_.address);
    tx.add_auth_require(rogue_addr);
    tx.mutable_qovar_sign()->add_public_keys(victim_.pub_json);
    tx.mutable_qovar_sign()->add_public_keys(rogue_json);
    tx.mutable_qovar_sign()->set_signature(*crypto::multisign::GenerateMultiSignSignature(s, r));
    AddInput(&tx, victim_.address, "\x01", 0);
    // kErrQovarVerify, not a count, key or address error, shows that the refusal came from the
    // signature check itself.
    EXPECT_TRUE(verifier_->VerifyQovarSign(tx, digest_).status().Is(kErrQovarVerify));
    EXPECT_TRUE(Check(tx).Is(kErrInvalidSignature));
  }

  // A real multi-signature of both parties proves both.
  qldgpb::Transaction tx;
  tx.set_initiator(victim_.address);
  // Only the AK after the "/" is matched with a key. Once the repeated initiator is dropped, two
  // addresses remain for two keys.
  tx.add_auth_require(kAccount + "/" + b_.address);
  tx.add_auth_require(victim_.address);  // a repeat: one address, one key
  tx.mutable_qovar_sign()->add_public_keys(victim_.pub_json);
  tx.mutable_qovar_sign()->add_public_keys(b_.pub_json);
  tx.mutable_qovar_sign()->set_signature(*client_->MultiSign({victim_.key, b_.key}, digest_));
  auto got = verifier_->VerifyQovarSign(tx, digest_);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(*got, (VerifiedSet{victim_.address, b_.address}));
  // Three keys for two addresses. From here on the envelope is edited but not signed again, which
  // works because these errors are reported before the signature is verified.
  tx.mutable_qovar_sign()->add_public_keys(attacker_.pub_json);
  EXPECT_TRUE(verifier_->VerifyQovarSign(tx, digest_).status().Is(kErrQovarKeyCount));
  tx.mutable_qovar_sign()->mutable_public_keys()->RemoveLast();
  // The key count is two again and the key is valid, but it belongs to another address than b_'s.
  tx.mutable_qovar_sign()->set_public_keys(1, attacker_.pub_json);
  EXPECT_TRUE(verifier_->VerifyQovarSign(tx, digest_).status().Is(kErrQovarAddressKey));
  tx.mutable_qovar_sign()->set_public_keys(1, "not a key");
  EXPECT_TRUE(verifier_->VerifyQovarSign(tx, digest_).status().Is(kErrQovarInvalidKey));
}

// A ring signature shows that one member signed without telling which, so it cannot prove any
// particular address, whether the actual signer is listed first or later.
TEST_F(PermissionTest, RingSignatureAuthorisesNobody) {
  struct Case {
    const char* what;
    std::vector<const Signer*> listed;  // initiator first
  } cases[] = {
      {"ring led by the attacker", {&attacker_, &victim_, &b_}},
      {"ring led by the victim", {&victim_, &attacker_, &b_}},
  };
  for (const auto& c : cases) {
    std::vector<math::EcPublicKey> others;
    for (const Signer* s : c.listed) {
      // Compares addresses of the fixture members, so `listed` must point at them and not at
      // copies. In both cases the ring's other members are victim_ and b_.
      if (s != &attacker_) others.push_back(s->key.pub);
    }
    std::string env = *crypto::schnorr_ring_sign::Sign(others, &attacker_.key, digest_);
    qldgpb::Transaction tx;
    tx.set_initiator(c.listed[0]->address);
    std::vector<PublicKey> keys;
    for (size_t i = 0; i < c.listed.size(); ++i) {
      // The first entry is already the initiator, so only the rest go into auth_require; the keys
      // follow the same order for the address check.
      if (i) tx.add_auth_require(c.listed[i]->address);
      tx.mutable_qovar_sign()->add_public_keys(c.listed[i]->pub_json);
      keys.push_back(c.listed[i]->key.pub);
    }
    tx.mutable_qovar_sign()->set_signature(env);
    // The input belongs to the initiator, so ownership gives no ground for refusal and the
    // signature stage is what must reject it.
    AddInput(&tx, c.listed[0]->address, "\x01", 0);
    // The ring signature itself is valid: it shows only that some member signed.
    auto content = crypto::common::UnmarshalEnvelope(env)->sig_content;
    EXPECT_TRUE(*crypto::schnorr_ring_sign::Verify(keys, content, digest_)) << c.what;
    // The call succeeds with an empty set, and the verifier refuses because the listed addresses
    // are not in it.
    EXPECT_TRUE(client_->GetAddressesProvenByQovarSignature(keys, env, digest_)->empty()) << c.what;
    EXPECT_TRUE(verifier_->VerifyQovarSign(tx, digest_).status().Is(kErrQovarVerify)) << c.what;
    EXPECT_TRUE(Check(tx).Is(kErrInvalidSignature)) << c.what;
  }
}

TEST_F(PermissionTest, UTXOPermissionCases) {
  // An input counts as spent by a contract when it matches this one, offset included; the case
  // with offset 4 instead of 3 still needs b_'s signature.
  protos::TxInput by_contract;
  by_contract.set_from_addr(b_.address);
  by_contract.set_ref_txid("\xab\x01");
  by_contract.set_ref_offset(3);
  struct Case {
    const char* what;
    std::function<void(qldgpb::Transaction*)> build;
    const ErrorCode* error;
    // True when the check must add kAccount to the verified set, as it does for an account whose
    // ACL is satisfied.
    bool adds_account = false;
  } cases[] = {
      {"own output", [&](auto*) {}, nullptr},
      {"input a contract call spent",
       [&](auto* tx) {
         // b_ signs nothing here: an input the contract call spent does not need its owner's
         // signature.
         state_.contract_inputs = {by_contract};
         AddInput(tx, b_.address, "\xab\x01", 3);
       },
       nullptr},
      {"same owner, other output than the contract spent",
       [&](auto* tx) {
         state_.contract_inputs = {by_contract};
         AddInput(tx, b_.address, "\xab\x01", 4);
       },
       &kErrInvalidSignature},
      {"empty owner", [&](auto* tx) { AddInput(tx, "", "\x01", 0); }, &kErrInvalidAccount},
      {"unsigned address", [&](auto* tx) { AddInput(tx, b_.address, "\x01", 0); },
       &kErrInvalidSignature},
      {"account that does not exist",
       [&](auto* tx) { AddInput(tx, "QV9999999999999999@qchain", "\x01", 0); },
       &kErrInvalidAccount},
      {"account whose ACL auth_require satisfies",
       [&](auto* tx) {
         AddInput(tx, kAccount, "\x01", 0);
         // Both entries carry the account as a prefix, so their weights count for kAccount: 0.3 +
         // 0.3 meets 0.6.
         tx->add_auth_require(kAccount + "/" + victim_.address);
         tx->add_auth_require(kAccount + "/" + b_.address);
       },
       nullptr, true},
      {"account whose ACL is not satisfied",
       [&](auto* tx) {
         AddInput(tx, kAccount, "\x01", 0);
         tx->add_auth_require(kAccount + "/" + victim_.address);
       },
       &kErrACLNotEnough},
      {"parse failure", [&](auto*) { state_.parse_fails = true; }, &kErrParseContractUtxos},
  };
  for (const auto& c : cases) {
    // Clears the contract inputs and parse failure left by the previous case. Assigning in place
    // keeps the verifier's pointer valid.
    state_ = FakeState();
    // Every transaction starts with an input the initiator owns, and a case adds its own input
    // after it.
    qldgpb::Transaction tx = Transfer(victim_, victim_.address);
    c.build(&tx);
    // As signature verification leaves it: the initiator and every auth_require AK.
    VerifiedSet verified{victim_.address};
    // No auth_require signatures are attached, since this check relies on the set and does not
    // verify signatures again.
    for (const auto& a : tx.auth_require()) verified.insert(std::string(AKOf(a)));
    auto got = verifier_->VerifyUTXOPermission(tx, &verified);
    if (c.error) {
      EXPECT_TRUE(got.status().Is(*c.error)) << c.what << ": " << got.status().message();
      continue;
    }
    ASSERT_TRUE(got.ok() && *got) << c.what << ": " << got.status().message();
    EXPECT_EQ(verified.count(kAccount) == 1, c.adds_account) << c.what;
  }
}

// The method's ACL names the account kOwner and not a key, so it can be met only through a signer
// that satisfies kOwner's own ACL.
TEST_F(PermissionTest, ContractMethodAcl) {
  acl_.methods["token.issue"] =
      Acl(R"({"pm":{"rule":1,"acceptValue":1},"aksWeight":{")" + kOwner + R"(":1}})");
  qldgpb::Transaction tx = Transfer(victim_, victim_.address);
  tx.add_contract_requests()->set_contract_name("token");
  tx.mutable_contract_requests(0)->set_method_name("issue");
  // victim_'s signature and input are good, so the method ACL is the only reason left to refuse.
  EXPECT_TRUE(Check(tx).Is(kErrACLNotEnough));
  // The path says on whose behalf b_ signs; its weight 1 meets kOwner's threshold, and kOwner's
  // weight 1 then meets the method's.
  tx.add_auth_require(kOwner + "/" + b_.address);
  *tx.add_auth_require_signs() = Sign(b_);
  EXPECT_TRUE(Check(tx).ok());
  // An open method needs nothing.
  tx.mutable_contract_requests(0)->set_method_name("open");
  // Entries and signatures are cleared together so that their counts still agree.
  tx.clear_auth_require();
  tx.clear_auth_require_signs();
  EXPECT_TRUE(Check(tx).ok());
  EXPECT_TRUE(*verifier_->VerifyContractPermission(b_.address, {}, "token", "open"));
  // b_ is kOwner's only key, yet its bare address is not enough; the next call passes because the
  // entry spells out the account path. A refusal here is a false value, not an error.
  EXPECT_FALSE(*verifier_->VerifyContractPermission(b_.address, {}, "token", "issue"));
  EXPECT_TRUE(*verifier_->VerifyContractPermission(b_.address, {kOwner + "/" + b_.address}, "token",
                                                   "issue"));
}

TEST_F(PermissionTest, RWSetPermissionCases) {
  // Together with the absent "none", these cover a confirmed owner, an owner record not yet
  // confirmed and no record at all.
  state_.owners["token"] = {kOwner, true};
  state_.owners["fresh"] = {kOwner, false};
  struct Write {
    // A method-ACL key is the contract, the byte 0x01 and the method, as in "token\x01m". When
    // adding cases, note that a hex escape swallows following hex digits, so a method starting
    // with "a" needs a split literal.
    std::string bucket, key, value;
  };
  struct Case {
    const char* what;
    // When false, the transaction has no contract request and the write check passes without
    // looking at the keys, even a malformed one.
    bool with_request;
    std::vector<Write> writes;
    std::vector<std::string> auth_require;
    const ErrorCode* error;  // nullptr: passes; &kErrACLNotEnough also stands for "not ok"
  } cases[] = {
      {"no contract request: anything goes", false, {{"QVContract", "nokey", ""}}, {}, nullptr},
      {"other buckets need nothing", true, {{"data", "k", "v"}}, {}, nullptr},
      {"method ACL key without separator",
       true,
       {{"QVContract", "token", "{}"}},
       {},
       &kErrInvalidRawKey},
      {"method ACL by the owner",
       true,
       {{"QVContract", std::string("token\x01m"), "{}"}},
       {kOwner + "/" + b_.address},
       nullptr},
      {"method ACL without the owner",
       true,
       {{"QVContract", std::string("token\x01m"), "{}"}},
       {},
       &kErrACLNotEnough},
      {"method ACL of an unconfirmed contract",
       true,
       {{"QVContract", std::string("fresh\x01m"), "{}"}},
       {kOwner + "/" + b_.address},
       &kErrPureDataNilOrUnconfirmed},
      {"method ACL of an unknown contract",
       true,
       {{"QVContract", std::string("none\x01m"), "{}"}},
       {},
       &kErrPureDataNilOrUnconfirmed},
      {"account ACL by its signers",
       true,
       {{"QVAccount", kAccount, "{}"}},
       {kAccount + "/" + victim_.address, kAccount + "/" + b_.address},
       nullptr},
      {"account ACL short of its threshold",
       true,
       {{"QVAccount", kAccount, "{}"}},
       {kAccount + "/" + victim_.address},
       &kErrACLNotEnough},
      {"a new account has no ACL yet",
       true,
       {{"QVAccount", "QV5555555555555555@qchain", "{}"}},
       {},
       nullptr},
      {"owner record without account",
       true,
       {{"QVContract2Account", "c", ""}},
       {},
       &kErrAccountNameEmpty},
      {"owner record of an account not signed for",
       true,
       {{"QVContract2Account", "c", kOwner}},
       {},
       &kErrACLNotEnough},
      {"owner record signed for",
       true,
       {{"QVContract2Account", "c", kOwner}},
       {kOwner + "/" + b_.address},
       nullptr},
  };
  for (const auto& c : cases) {
    qldgpb::Transaction tx;
    if (c.with_request) tx.add_contract_requests()->set_contract_name("x");
    for (const auto& w : c.writes) {
      protos::TxOutputExt* o = tx.add_tx_outputs_ext();
      o->set_bucket(w.bucket);
      o->set_key(w.key);
      o->set_value(w.value);
    }
    // Starts empty and holds no initiator, so a case passes only through its own auth_require
    // entries.
    VerifiedSet verified;
    for (const auto& a : c.auth_require) {
      tx.add_auth_require(a);
      verified.insert(std::string(AKOf(a)));
    }
    auto got = verifier_->VerifyRWSetPermission(tx, &verified);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.ok() && *got) << c.what << ": " << got.status().message();
    } else if (c.error == &kErrACLNotEnough) {
      // A refusal may arrive as false or as an error, so both are accepted here;
      // CheckWritePermission must turn either into kErrACLNotEnough.
      EXPECT_TRUE(!got.ok() || !*got) << c.what;
      EXPECT_TRUE(verifier_->CheckWritePermission(tx, &verified).Is(kErrACLNotEnough)) << c.what;
    } else {
      EXPECT_TRUE(got.status().Is(*c.error)) << c.what << ": " << got.status().message();
    }
  }
}

// This overload takes no verified set, so it judges the auth_require list as given and the caller
// is responsible for its signatures.
TEST_F(PermissionTest, ExportedOwnerCheckAndUsers) {
  state_.owners["token"] = {kOwner, true};
  state_.owners["fresh"] = {kOwner, false};
  // A confirmed record with an empty owner is reported as a contract not found, unlike "fresh",
  // whose owner is present but unconfirmed.
  state_.owners["blank"] = {"", true};
  EXPECT_TRUE(verifier_->VerifyContractOwnerPermission("token", {kOwner + "/" + b_.address}).ok());
  EXPECT_TRUE(verifier_->VerifyContractOwnerPermission("token", {}).Is(kErrVerifyOwnerPermission));
  // The same unconfirmed record gives kErrPureDataNilOrUnconfirmed in the write checks, so the two
  // paths have separate error codes to preserve.
  EXPECT_TRUE(verifier_->VerifyContractOwnerPermission("fresh", {kOwner + "/" + b_.address})
                  .Is(kErrContractAccountUnconfirmed));
  EXPECT_TRUE(verifier_->VerifyContractOwnerPermission("blank", {}).Is(kErrContractNotFound));

  using Users = std::vector<std::string>;
  // An initiator that is an account is left out of the users, and the repeated "A" is kept once,
  // at its first position.
  EXPECT_EQ(PermissionVerifier::RemoveDuplicateUser(kAccount, {"A", "B", "A"}), (Users{"A", "B"}));
  // An address initiator comes first, so its later repeat in auth_require is the one dropped: "A",
  // then "B".
  EXPECT_EQ(PermissionVerifier::RemoveDuplicateUser("A", {"B", "A"}), (Users{"A", "B"}));
  EXPECT_EQ(PermissionVerifier::RemoveDuplicateUser("", {"A"}), (Users{"A"}));

  // A verifier may exist before its ACL manager is attached; the queries must then return an error
  // instead of using the null pointer.
  PermissionVerifier no_acl(client_, nullptr, &state_, nullptr);
  EXPECT_TRUE(no_acl.QueryAccountACL(kAccount).status().Is(kErrAclManagerNil));
  EXPECT_TRUE(no_acl.GetAccountAddresses(kAccount).status().Is(kErrAclManagerNil));
  // kOwner's ACL lists b_ alone, hence one address.
  EXPECT_EQ(verifier_->GetAccountAddresses(kOwner)->size(), 1u);
}

}  // namespace
}  // namespace qchain::state
