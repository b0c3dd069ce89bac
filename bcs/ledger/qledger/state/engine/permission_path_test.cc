// Permission paths through posting: an address counts only as the last element of its
// auth_require entry, where its own signature is checked, for every rule an ACL may use.
#include <gtest/gtest.h>

#include "bcs/ledger/qledger/state/engine/acl_testing.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "bcs/ledger/qledger/state/verify/errors.h"

namespace qchain::state {
namespace {

using testing::Coin;
using testing::MapAcl;
using testing::StateHarness;
using testing::Wallet;

constexpr char kVault[] = "QV1111111111111111@qovar";
constexpr char kMiddle[] = "QV2222222222222222@qovar";

// An ACL that any one of `names` satisfies alone, under either rule that can pass.
protos::Acl AnyOf(protos::PermissionRule rule, const std::vector<std::string>& names) {
  protos::Acl a;
  a.mutable_pm()->set_rule(rule);
  a.mutable_pm()->set_acceptvalue(1);
  for (const std::string& name : names) {
    // A weight of 1 meets the accept value of 1, and under the other rule each name gets a set of
    // its own, so one name is enough either way.
    if (rule == protos::SIGN_THRESHOLD) {
      (*a.mutable_aksweight())[name] = 1;
    } else {
      *(*a.mutable_aksets()->mutable_sets())["by " + name].add_aks() = name;
    }
  }
  return a;
}

// Where the attacked account's ACL is consulted.
enum class Use { kSpend, kMethod, kAccountWrite };

// Holds a state with two coins of 100, one owned by the vault account and one by mallory. Build
// picks the coin, so the vault's consent is needed either for the input or only for what the
// contract request touches.
class PermissionPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h_.status().ok()) << h_.status().ToString();
    h_.state().SetAclMG(&acl_);
    victim_ = h_.NewWallet("victim");
    mallory_ = h_.NewWallet("mallory");
    // Build relies on this order: coins_[0] is the vault's and coins_[1] is mallory's.
    coins_ = h_.Fund({{kVault, 100}, {mallory_.addr, 100}});
  }

  // A transaction of `initiator` whose auth_require entries each sign with their wallet.
  std::shared_ptr<qldgpb::Transaction> Build(
      Use use, const Wallet& initiator, const std::vector<std::pair<std::string, Wallet>>& auth) {
    auto tx = std::make_shared<qldgpb::Transaction>();
    tx->set_version(1);
    // A fresh nonce keeps transactions apart that otherwise spend the same coin in the same way.
    tx->set_nonce("n" + std::to_string(++nonce_));
    tx->set_timestamp(1700000000000000000LL);
    tx->set_initiator(initiator.addr);
    const Coin& coin = use == Use::kSpend ? coins_[0] : coins_[1];
    auto* in = tx->add_tx_inputs();
    in->set_ref_txid(coin.txid);
    in->set_ref_offset(coin.index);
    in->set_from_addr(use == Use::kSpend ? kVault : mallory_.addr);
    in->set_amount(bigint::BigInt(100).ToBytes());
    auto* out = tx->add_tx_outputs();
    out->set_to_addr(mallory_.addr);
    out->set_amount(bigint::BigInt(100).ToBytes());
    if (use != Use::kSpend) {
      auto* r = tx->add_contract_requests();
      r->set_module_name("test");
      r->set_contract_name("vault");
      // The tests give an ACL to "drain" but none to "open", so an account write is judged by the
      // vault's own ACL and not by a method's.
      r->set_method_name(use == Use::kMethod ? "drain" : "open");
    }
    if (use == Use::kAccountWrite) {
      auto* w = tx->add_tx_outputs_ext();
      w->set_bucket("QVAccount");
      w->set_key(kVault);
      w->set_value("{}");
    }
    for (const auto& [entry, w] : auth) tx->add_auth_require(entry);
    // The digest is taken once inputs, outputs, requests and auth_require are all set, since a
    // later change to them would not match the signatures. The transaction id is made last, with
    // the signatures in place.
    auto digest = *txhash::MakeTxDigestHash(*tx);
    auto sign = [&](const Wallet& w, protos::SignatureInfo* s) {
      s->set_publickey(w.pub_json);
      s->set_sign(*h_.crypt()->SignECDSA(w.key, digest));
    };
    sign(initiator, tx->add_initiator_signs());
    // Signatures follow the order of the entries: the signature at position i answers for
    // auth_require entry i.
    for (const auto& [entry, w] : auth) sign(w, tx->add_auth_require_signs());
    tx->set_txid(*txhash::MakeTransactionID(*tx));
    return tx;
  }

  StateHarness h_;
  MapAcl acl_;
  Wallet victim_, mallory_;
  std::vector<Coin> coins_;
  int nonce_ = 0;
};

// Mallory initiates every transaction, and each of the four cases runs under two rules and three
// uses, 24 in all. In the vault/victim/mallory path only mallory has signed, so the victim's
// address in the middle proves nothing and the vault's ACL, which names the victim alone, must
// stay unmet.
TEST_F(PermissionPathTest, AddressInsideAPathNeverSatisfiesAnAcl) {
  const std::string vault = kVault, middle = kMiddle;
  struct Case {
    const char* what;
    std::vector<std::string> entries;  // each signed by mallory unless `victim_signs`
    bool victim_signs;
    bool refused;
  };
  const Case cases[] = {
      {"the victim's address inside mallory's path", {vault + "/%V/%M"}, false, true},
      {"the victim's address first, then mallory", {"%V/%M"}, false, true},
      {"an account that does not admit the next element",
       {vault + "/" + middle + "/%M"},
       false,
       true},
      {"the victim signs for the account", {vault + "/%V"}, true, false},
  };
  const protos::PermissionRule rules[] = {protos::SIGN_THRESHOLD, protos::SIGN_AKSET};
  const Use uses[] = {Use::kSpend, Use::kMethod, Use::kAccountWrite};
  for (protos::PermissionRule rule : rules) {
    acl_.accounts.clear();
    acl_.methods.clear();
    acl_.accounts[kVault] = AnyOf(rule, {victim_.addr});
    acl_.accounts[kMiddle] = AnyOf(rule, {mallory_.addr});  // mallory owns the middle account
    // The method admits the victim directly as well as through the vault, so the victim/mallory
    // path would pass here if an address counted before the last element.
    acl_.methods["vault.drain"] = AnyOf(rule, {kVault, victim_.addr});
    for (Use use : uses) {
      for (const Case& c : cases) {
        std::vector<std::pair<std::string, Wallet>> auth;
        // Each entry is copied, so the table keeps its marks for the next rule and use. A mark is
        // two characters long and is replaced once per entry.
        for (std::string e : c.entries) {
          for (auto [mark, addr] : {std::pair{"%V", victim_.addr}, {"%M", mallory_.addr}}) {
            if (auto p = e.find(mark); p != std::string::npos) e.replace(p, 2, addr);
          }
          auth.emplace_back(e, c.victim_signs ? victim_ : mallory_);
        }
        auto tx = Build(use, mallory_, auth);
        // Posting verifies with VerifyTx before it applies.
        auto [ok, err] = h_.state().VerifyTx(*tx);
        std::string label = std::string(c.what) + " / rule " + std::to_string(rule) + " / use " +
                            std::to_string(static_cast<int>(use));
        if (c.refused) {
          EXPECT_FALSE(ok) << label;
          // The exact error matters: a refusal for another reason, such as a bad signature, would
          // not show that the ACL was what stopped it.
          EXPECT_TRUE(err.Is(kErrACLNotEnough)) << label << ": " << err.ToString();
        } else {
          // The legitimate path passes every permission check (a contract call then fails at
          // its replay: no contract manager is attached).
          EXPECT_FALSE(err.Is(kErrACLNotEnough)) << label << ": " << err.ToString();
          EXPECT_FALSE(err.Is(kErrInvalidSignature)) << label << ": " << err.ToString();
          if (use == Use::kSpend) {
            EXPECT_TRUE(ok) << label << ": " << err.ToString();
          }
        }
      }
    }
  }
}

// Only the paths are passed here, with no signatures, so the answer rests on the shape of each
// path. The method admits the vault and the vault admits the victim, so vault/victim is allowed,
// while adding mallory at the end makes mallory the address that counts.
TEST_F(PermissionPathTest, ContractCallPermissionRefusesAddressesInsideAPath) {
  // What the contract bridge asks before one contract calls another.
  acl_.accounts[kVault] = AnyOf(protos::SIGN_THRESHOLD, {victim_.addr});
  acl_.methods["vault.drain"] = AnyOf(protos::SIGN_THRESHOLD, {kVault});
  const std::string vault = kVault;
  struct Case {
    std::vector<std::string> auth_require;
    bool allowed;
  } cases[] = {
      {{vault + "/" + victim_.addr + "/" + mallory_.addr}, false},
      {{victim_.addr + "/" + mallory_.addr}, false},
      {{vault + "/" + victim_.addr}, true},
  };
  for (const auto& c : cases) {
    auto got = h_.state().VerifyContractPermission(mallory_.addr, c.auth_require, "vault", "drain");
    // An error counts as not allowed, so a refused case may end in either false or a failed
    // status.
    EXPECT_EQ(got.ok() && *got, c.allowed) << c.auth_require[0];
  }
}

}  // namespace
}  // namespace qchain::state
