/*
 * Checks the verdicts and error texts that State gives for single transactions, marked
 * transactions and whole blocks, with permissions and contract replay replaced by stubs. The
 * fixture funds one coin each for alice and bob, and its helpers build a valid transfer that a
 * test then spoils in one chosen way. Edits made before signing are covered by the signature and
 * the id, while edits made after it need the id made again, unless a wrong id is the point. The
 * signature tests also depend on a memory of passed signatures kept outside the fixture, so they
 * clear it before each run they measure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <initializer_list>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "kernel/permission/acl/utils/sign.h"
#include "lib/metrics/metrics.h"

namespace qchain::state {
namespace {

using testing::Coin;
using testing::StateHarness;
using testing::Wallet;

constexpr char kOwnedAccount[] = "QV1234567890123456@qovar";

// Methods have no ACL (they are open); only kOwnedAccount exists, owned by a key no test holds.
class NoAcl : public acl::AclManager {
 public:
  Result<std::optional<protos::Acl>> GetAccountACL(std::string_view account) override {
    // An empty optional inside a successful Result means that the account has no ACL. That is a
    // different answer from a lookup that failed, which would carry an error status.
    if (account != kOwnedAccount) return std::optional<protos::Acl>();
    protos::Acl a;
    a.mutable_pm()->set_rule(protos::SIGN_THRESHOLD);
    // One key of weight 1 would be enough to reach this threshold. No wallet in these tests has
    // that address, so the weights of the signers sum to 0, which is below 1, and a write to the
    // account ends in "ACL not enough".
    a.mutable_pm()->set_acceptvalue(1);
    (*a.mutable_aksweight())["owner-address-nobody-holds"] = 1;
    return std::optional<protos::Acl>(a);
  }
  Result<std::vector<std::string>> GetAccountAddresses(std::string_view) override {
    return std::vector<std::string>();
  }
  Result<std::optional<protos::Acl>> GetContractMethodACL(std::string_view,
                                                          std::string_view) override {
    return std::optional<protos::Acl>();
  }
};

// A contract manager whose every call succeeds with `status` (or fails with `invoke_err`) and
// whose replay writes `writes`.
class FakeRunner : public ContractRunner {
 public:
  // Copied into each sandbox when the sandbox is made, so a test must set it before it starts the
  // verification.
  std::vector<ledger::PureData> writes;
  Status invoke_err;
  int64_t status = 200;
  Status context_err;
  // Counts attempts to make a context, including those that then fail with `context_err`. It shows
  // how many requests of a transaction got as far as the runner.
  int contexts = 0;

  class Sandbox : public StateSandbox {
   public:
    explicit Sandbox(std::vector<ledger::PureData> w) : w_(std::move(w)) {}
    Status Flush() override { return Status::OK(); }
    std::vector<ledger::PureData> WriteSet() const override { return w_; }
    // The first half stays empty: the replay reports writes but no reads.
    SandboxRWSet RWSet() const override { return {{}, w_}; }

   private:
    std::vector<ledger::PureData> w_;
  };
  class Context : public ReplayContext {
   public:
    // The context keeps a plain pointer to the runner, which must outlive it. `invoke_err` and
    // `status` are read when Invoke runs, not when the context is made.
    explicit Context(FakeRunner* r) : r_(r) {}
    Result<ReplayResponse> Invoke(std::string_view,
                                  const google::protobuf::Map<std::string, std::string>&) override {
      // An error set here wins over `status`. Without one, the response carries the text "failed"
      // whatever the status is, even 200.
      if (!r_->invoke_err.ok()) return r_->invoke_err;
      return ReplayResponse{r_->status, "failed"};
    }
    Status Release() override { return Status::OK(); }

   private:
    FakeRunner* r_;
  };

  // The recorded reads and inputs are ignored, so a replay's writes come from `writes` alone and
  // never depend on the transaction being verified.
  Result<std::unique_ptr<ReplaySandbox>> NewReplaySandbox(std::vector<ledger::VersionedData>,
                                                          std::vector<protos::TxInput>) override {
    return std::unique_ptr<ReplaySandbox>(std::make_unique<Sandbox>(writes));
  }
  Result<std::unique_ptr<ReplaySandbox>> NewQuerySandbox(ledger::QMReader*) override {
    return std::unique_ptr<ReplaySandbox>(std::make_unique<Sandbox>(writes));
  }
  Result<std::unique_ptr<StateSandbox>> NewStateSandbox(ledger::QMReader*, UtxoReader*) override {
    return std::unique_ptr<StateSandbox>(std::make_unique<Sandbox>(writes));
  }
  Result<std::unique_ptr<ReplayContext>> NewContext(ReplaySandbox*, const ReplayCall&) override {
    ++contexts;
    if (!context_err.ok()) return context_err;
    return std::unique_ptr<ReplayContext>(std::make_unique<Context>(this));
  }
};

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with a
    // harness that did not start.
    ASSERT_TRUE(h_.status().ok()) << h_.status().ToString();
    h_.state().SetAclMG(&acl_);
    h_.state().SetContractMG(runner_);
    alice_ = h_.NewWallet("alice");
    bob_ = h_.NewWallet("bob");
    // The order matters: the helpers and tests spend coins_[0] as alice's and coins_[1] as bob's.
    coins_ = h_.Fund({{alice_.addr, 100}, {bob_.addr, 100}});
  }
  // A signed transfer of alice's coin, edited before it is signed.
  std::shared_ptr<qldgpb::Transaction> Tx(const std::function<void(qldgpb::Transaction*)>& edit) {
    // Spends the whole coin of 100, so no change output is needed. Many cases can spend this same
    // coin, because the tests only verify transactions and never apply one to the state.
    auto tx = h_.Transfer(alice_, {coins_[0]}, {{bob_.addr, 100}});
    if (edit) edit(tx.get());
    h_.Sign(alice_, tx.get());
    return tx;
  }
  // Bob's coin paid to alice, signed by bob; with `broken`, its signature's last byte flipped
  // and its id made again, so that only the signature is wrong.
  std::shared_ptr<qldgpb::Transaction> BobPays(bool broken = false) {
    auto tx = h_.Transfer(bob_, {coins_[1]}, {{alice_.addr, 100}});
    h_.Sign(bob_, tx.get());
    if (broken) {
      // Flipping the lowest bit changes the last byte but keeps the length, for example 0x30
      // becomes 0x31.
      tx->mutable_initiator_signs(0)->mutable_sign()->back() ^= 1;
      tx->set_txid(*txhash::MakeTransactionID(*tx));
    }
    return tx;
  }
  // A block at height 9 holding copies of `txs`.
  static qldgpb::InternalBlock BlockOf(std::initializer_list<const qldgpb::Transaction*> txs) {
    qldgpb::InternalBlock b;
    b.set_height(9);
    for (const auto* t : txs) *b.add_transactions() = *t;
    return b;
  }
  // Adds a contract request together with the write it declares, counter/k = "1". This is the same
  // write the tests put in `runner_->writes`, so the replay agrees with the transaction until a
  // test changes one of the two sides.
  static void Call(qldgpb::Transaction* t, const std::string& amount = "") {
    auto* r = t->add_contract_requests();
    r->set_module_name("test");
    r->set_contract_name("counter");
    r->set_method_name("inc");
    r->set_amount(amount);
    auto* w = t->add_tx_outputs_ext();
    w->set_bucket("counter");
    w->set_key("k");
    w->set_value("1");
  }

  StateHarness h_;
  NoAcl acl_;
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  Wallet alice_, bob_;
  std::vector<Coin> coins_;
};

// Each case goes through the same steps: edit, sign, edit again, verify. Where a later edit
// touches the signatures, it also makes the id again, since otherwise the case would stop at "Txid
// verify failed" and never reach the check it is meant for.
TEST_F(VerifyTest, EveryRejectionClassYieldsItsFixedText) {
  runner_->writes = {{"counter", "k", "1"}};
  using Edit = std::function<void(qldgpb::Transaction*)>;
  struct Case {
    const char* name;
    Edit edit;         // before signing
    Edit after;        // after signing
    const char* text;  // expected error text; null for success
    // Passed on as the second argument of ImmediateVerifyTx. The two version 0 cases differ only
    // in this flag: the same transaction is accepted with it and refused without it.
    bool root = false;
  };
  // 900 * 1024 is 921600 bytes, while 0.8 of 1048576 is about 838861, so the description alone
  // goes over the budget.
  const std::string big(900 * 1024, 'x');  // above 0.8 of a 1 MiB block
  const Case cases[] = {
      {"valid transfer", nullptr, nullptr, nullptr},
      {"version 0 outside the root block", [](auto* t) { t->set_version(0); }, nullptr,
       "Invalid tx version"},
      {"version 0 in the root block", [](auto* t) { t->set_version(0); }, nullptr, nullptr, true},
      {"version 4", [](auto* t) { t->set_version(4); }, nullptr, "Invalid tx version"},
      {"negative version", [](auto* t) { t->set_version(-1); }, nullptr, "Invalid tx version"},
      {"autogen flag", [](auto* t) { t->set_autogen(true); }, nullptr, "found invalid autogen-tx"},
      {"output amount with a leading zero byte",
       [](auto* t) { t->mutable_tx_outputs(0)->set_amount(std::string("\x00\x64", 2)); }, nullptr,
       "amount is not minimal big-endian"},
      {"zero written as a zero byte",
       [](auto* t) {
         auto* o = t->add_tx_outputs();
         o->set_to_addr("x");
         // The explicit length is needed: built from the literal alone, the string would end at
         // the zero byte and come out empty, and the case would no longer test a written zero.
         o->set_amount(std::string("\x00", 1));
       },
       nullptr, "amount is not minimal big-endian"},
      {"encoded size above the budget", [&](auto* t) { t->set_desc(big); }, nullptr,
       "Tx size is too large"},
      {"id differs in one byte", nullptr, [](auto* t) { (*t->mutable_txid())[0] ^= 1; },
       "Txid verify failed"},
      {"signed by another key", [&](auto* t) { t->set_nonce("other"); },
       [&](auto* t) {
         // Bob's key signs the right digest, but the entry still carries what alice's signing put
         // there besides the signature. The signature is therefore well formed and only fails to
         // match its stated signer.
         auto digest = *txhash::MakeTxDigestHash(*t);
         t->mutable_initiator_signs(0)->set_sign(*h_.crypt()->SignECDSA(bob_.key, digest));
         t->set_txid(*txhash::MakeTransactionID(*t));
       },
       "the signature is invalid or not match the address"},
      {"no initiator signature", nullptr,
       [](auto* t) {
         t->clear_initiator_signs();
         t->set_txid(*txhash::MakeTransactionID(*t));
       },
       "the signature is invalid or not match the address"},
      {"spends an output of an address that did not sign",
       [&](auto* t) {
         // The input names bob's real coin and is added before alice signs, so her signature and
         // the id are right. What is refused is spending from bob's address without his signature.
         auto* in = t->add_tx_inputs();
         in->set_ref_txid(coins_[1].txid);
         in->set_ref_offset(coins_[1].index);
         in->set_from_addr(bob_.addr);
         in->set_amount(bigint::BigInt(100).ToBytes());
       },
       nullptr, "ACL not enough"},
      {"pays a contract less than its request", [](auto* t) { Call(t, "10"); }, nullptr,
       "Contract transfer amount error"},
      {"write set without a contract request",
       [](auto* t) {
         // With no contract request there is nothing to replay, so nothing can account for the
         // declared write.
         auto* w = t->add_tx_outputs_ext();
         w->set_bucket("b");
         w->set_key("k");
         w->set_value("v");
       },
       nullptr, "RWSet of transaction invalid"},
      {"writes an account's ACL without its owner",
       [](auto* t) {
         // The request from Call is valid in itself, so the extra write to the account is what
         // gets refused. The replay would not make that write either, so the expected text also
         // shows that permission is judged before the write sets are compared.
         Call(t);
         auto* w = t->add_tx_outputs_ext();
         w->set_bucket("QVAccount");
         w->set_key(kOwnedAccount);
         w->set_value("{}");
       },
       nullptr, "ACL not enough"},
      {"contract call declares writes the replay does not make",
       [](auto* t) {
         Call(t);
         // The replay still writes "1" for this key, so the declared "2" cannot match.
         t->mutable_tx_outputs_ext(0)->set_value("2");
       },
       nullptr, "RWSet of transaction invalid"},
      {"contract call matching its replay", [](auto* t) { Call(t); }, nullptr, nullptr},
      {"fee output of zero",
       [](auto* t) {
         // The amount is left unset, which makes it a fee of zero. The case above passes with the
         // same call, so this output alone turns the verdict.
         Call(t);
         auto* o = t->add_tx_outputs();
         o->set_to_addr("$");
       },
       nullptr, "RWSet of transaction invalid"},
  };
  for (const auto& c : cases) {
    auto tx = Tx(c.edit);
    if (c.after) c.after(tx.get());
    auto [ok, err] = h_.state().ImmediateVerifyTx(*tx, c.root);
    if (c.text == nullptr) {
      EXPECT_TRUE(ok && err.ok()) << c.name << ": " << err.ToString();
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(err.message(), c.text) << c.name;
    }
    // The id and the digest made by the caller beforehand give the same verdict.
    auto made = txhash::MakeTransactionIDAndDigest(*tx);
    ASSERT_TRUE(made.ok()) << c.name;
    // The pair is made from the transaction as it stands after all edits. In the case of the
    // changed id it therefore holds the right id while the transaction carries the wrong one, and
    // the refusal must still come out the same.
    auto [ok_made, err_made] = h_.state().ImmediateVerifyTx(*tx, c.root, &*made);
    EXPECT_EQ(ok_made, ok) << c.name;
    EXPECT_EQ(err_made.message(), err.message()) << c.name;
  }
}

// A replay error that begins with "Gas not enough" is cut down to that fixed text, so the "used 7
// of 5" detail is lost. Any other error tried here, even "out of gas", comes out as an invalid
// read/write set.
TEST_F(VerifyTest, ReplayErrorsMapToGasOrRWSet) {
  struct Case {
    const char* replay_error;
    const char* text;
  };
  const Case cases[] = {
      {"Gas not enough", "Gas not enough"},
      {"Gas not enough: used 7 of 5", "Gas not enough"},
      {"out of gas", "RWSet of transaction invalid"},
  };
  runner_->writes = {{"counter", "k", "1"}};
  for (const auto& c : cases) {
    runner_->invoke_err = Status::Error(c.replay_error);
    auto tx = Tx([](auto* t) { Call(t); });
    auto [ok, err] = h_.state().ImmediateVerifyTx(*tx, false);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err.message(), c.text) << c.replay_error;
  }
}

TEST_F(VerifyTest, GasIsChargedOnDeclaredLimitsOfEachRequest) {
  protos::GasPrice price;
  price.set_cpu_rate(1);
  auto batch = h_.state().NewBatch();
  ASSERT_TRUE(h_.state().meta()->UpdateGasPrice(&price, batch.get()).ok());
  ASSERT_TRUE(batch->Write().ok());
  h_.state().meta()->CommitPending();
  runner_->writes = {{"counter", "k", "1"}};
  // Builds two equal requests with a CPU limit of 60 each. The limits are added after the request
  // is copied, so the loop gives each request exactly one. The transaction stays unsigned, as
  // VerifyTxRWSets is called directly.
  auto two_calls = [&](int64_t fee) {
    auto tx = h_.Transfer(alice_, {coins_[0]}, {{bob_.addr, 100 - fee}, {"$", fee}});
    Call(tx.get());
    auto* second = tx->add_contract_requests();
    *second = tx->contract_requests(0);
    for (auto& r : *tx->mutable_contract_requests()) {
      auto* l = r.add_resource_limits();
      l->set_type(protos::CPU);
      l->set_limit(60);
    }
    return tx;
  };
  runner_->contexts = 0;
  // At a rate of 1 the first request takes 60 of the fee of 100 and leaves 40, too little for the
  // second one's 60. A fee of 120 covers both exactly and passes, so the bound is inclusive.
  EXPECT_EQ(h_.state().VerifyTxRWSets(*two_calls(100)).message(), "out of gas");
  EXPECT_EQ(runner_->contexts, 1) << "the second request fails before it is invoked";
  EXPECT_TRUE(h_.state().VerifyTxRWSets(*two_calls(120)).ok());
  EXPECT_EQ(h_.state()
                .VerifyTxRWSets(*Tx([](auto* t) {
                  Call(t);
                  t->mutable_contract_requests(0)->add_resource_limits()->set_limit(1);
                }))
                .message(),
            "out of gas")
      << "no fee output: a limit of 0";
}

// The cost of the declared limits must not fall through overflow or a negative limit. With both
// rates at 1, two INT64_MAX limits add up to 2^64 - 2, which is -2 in 64-bit signed arithmetic and
// would look cheaper than any fee.
TEST_F(VerifyTest, DeclaredLimitsThatWrapOrGoNegativeBuyNoGas) {
  protos::GasPrice price;
  price.set_cpu_rate(1);
  price.set_mem_rate(1);
  auto batch = h_.state().NewBatch();
  ASSERT_TRUE(h_.state().meta()->UpdateGasPrice(&price, batch.get()).ok());
  ASSERT_TRUE(batch->Write().ok());
  h_.state().meta()->CommitPending();
  runner_->writes = {{"counter", "k", "1"}};
  struct Case {
    const char* what;
    // The outer list holds the requests of one transaction, the inner one the limits of a single
    // request. The split matters: 6 and then -6 in two requests sum to 0, within the fee of 6, and
    // must still be refused.
    std::vector<std::vector<std::pair<protos::ResourceType, int64_t>>> requests;
    int64_t fee;
    bool pass;
  };
  const Case cases[] = {
      {"limits within the fee", {{{protos::CPU, 3}, {protos::MEMORY, 4}}}, 7, true},
      {"zero limits cost nothing", {{{protos::CPU, 0}}}, 1, true},
      {"two INT64_MAX limits wrap to a credit",
       {{{protos::CPU, INT64_MAX}, {protos::MEMORY, INT64_MAX}}},
       1,
       false},
      {"a negative limit is a credit", {{{protos::CPU, -50}}}, 1, false},
      {"several requests, their sum above the fee",
       {{{protos::CPU, 4}}, {{protos::CPU, 4}}},
       7,
       false},
      {"a negative request after a costly one",
       {{{protos::CPU, 6}}, {{protos::CPU, -6}}},
       6,
       false},
  };
  for (const Case& c : cases) {
    auto tx = h_.Transfer(alice_, {coins_[0]}, {{bob_.addr, 100 - c.fee}, {"$", c.fee}});
    Call(tx.get());
    // Drops only the request that Call made and keeps its declared write. The write set still
    // matches the replay, so a refusal can come only from the limits added next.
    tx->clear_contract_requests();
    for (const auto& limits : c.requests) {
      auto* r = tx->add_contract_requests();
      r->set_module_name("test");
      r->set_contract_name("counter");
      r->set_method_name("inc");
      for (auto [type, limit] : limits) {
        auto* l = r->add_resource_limits();
        l->set_type(type);
        l->set_limit(limit);
      }
    }
    Status st = h_.state().VerifyTxRWSets(*tx);
    // The fee may be used up exactly: 3 + 4 passes with a fee of 7, while 4 + 4 = 8 fails with the
    // same fee.
    EXPECT_EQ(st.ok(), c.pass) << c.what << ": " << st.ToString();
  }
}

// The state has never written this key, so its current version is empty and leaves the double
// space before "!=" in the message. The declared version prints as the reference id in
// hexadecimal, an underscore and the offset: bytes 01 02 and offset 3 give 0102_3.
TEST_F(VerifyTest, StaleReadSetEntryNamesKeyAndVersions) {
  auto tx = Tx([](auto* t) {
    Call(t);
    auto* r = t->add_tx_inputs_ext();
    r->set_bucket("counter");
    r->set_key("k");
    r->set_ref_txid("\x01\x02");
    r->set_ref_offset(3);
  });
  EXPECT_EQ(h_.state().VerifyTxRWSets(*tx).message(),
            "prepareEnv fail, key:k, inputs version is not valid:  != 0102_3");
}

TEST_F(VerifyTest, FailedAndPassedCallsAreCounted) {
  auto& counter = metrics::CallMethodCounter();
  auto& bad = counter.WithLabelValues({"qovar", "ImmediateVerifyTx", "InvalidTx"});
  auto& good = counter.WithLabelValues({"qovar", "ImmediateVerifyTx", "OK"});
  // The counters belong to the whole process and other tests raise them too, so only the
  // difference over these two calls can be checked.
  const double b0 = bad.Value(), g0 = good.Value();
  (void)h_.state().ImmediateVerifyTx(*Tx([](auto* t) { t->set_version(9); }), false);
  (void)h_.state().ImmediateVerifyTx(*Tx(nullptr), false);
  EXPECT_EQ(bad.Value(), b0 + 1);
  EXPECT_EQ(good.Value(), g0 + 1);
}

class MarkedTest : public VerifyTest {
 protected:
  void SetUp() override {
    VerifyTest::SetUp();
    authority_ = h_.NewWallet("authority");
  }
  // Marks `tx` as the modifying authority (or `signer`) would.
  void Mark(qldgpb::Transaction* tx, const Wallet& signer, int64_t height = 5) {
    auto* m = tx->mutable_modify_block();
    m->set_marked(true);
    m->set_effective_height(height);
    m->set_public_key(signer.pub_json);
    // The mark stores its signature as hexadecimal text, unlike an initiator signature, which is
    // stored as raw bytes.
    m->set_sign(def::Hex(*h_.crypt()->SignECDSA(signer.key, *txhash::MakeTxDigestHash(*tx))));
  }
  Wallet authority_;
};

TEST_F(MarkedTest, JudgementOfAMarkedTransaction) {
  struct Case {
    const char* name;
    // Runs after Mark, so it spoils a mark that was good. "zz" already fails the hexadecimal
    // decoding, while the other value decodes and is refused only when the signature is checked.
    std::function<void(qldgpb::Transaction*)> edit;
    bool set_authority;
    bool ok;
    const char* text;  // null: no error
  };
  const Case cases[] = {
      {"signed by the authority", nullptr, true, true, nullptr},
      {"no authority configured", nullptr, false, false, "address and public key not match"},
      {"signature not hexadecimal", [](auto* t) { t->mutable_modify_block()->set_sign("zz"); },
       true, false, "invalide arg type: sign byte"},
      {"signature over other data",
       [](auto* t) { t->mutable_modify_block()->set_sign("3006020101020101"); }, true, false,
       "verify marked tx signature failed"},
  };
  for (const auto& c : cases) {
    // Set again for every case, because the loop shares one state and the case before may have
    // left another address.
    h_.state().utxo()->SetModifyBlockAddr(c.set_authority ? authority_.addr : "");
    auto tx = Tx(nullptr);
    Mark(tx.get(), authority_);
    if (c.edit) c.edit(tx.get());
    MarkedJudgement j = h_.state().VerifyMarked(*tx);
    EXPECT_EQ(j.ok, c.ok) << c.name;
    // True in every case, the accepted one included: a transaction that carries a mark itself
    // relies on marking whatever the verdict.
    EXPECT_TRUE(j.relies) << c.name;
    EXPECT_EQ(j.err.message(), c.text ? c.text : "") << c.name;
    EXPECT_TRUE(tx->has_modify_block()) << c.name;
  }
}

// A transaction that spends an output of a marked one is judged by its own block's height against
// the mark's effective height. A mark that the authority did not sign, or a reference that is not
// found, counts as no mark.
TEST_F(MarkedTest, RelianceCountsOnlyAMarkTheAuthoritySigned) {
  h_.state().utxo()->SetModifyBlockAddr(authority_.addr);
  // A confirmed transaction, marked from height 5, and one that spends its output.
  auto marked = h_.Transfer(alice_, {coins_[0]}, {{bob_.addr, 100}});
  Mark(marked.get(), authority_, 5);
  auto forged = h_.Transfer(alice_, {coins_[0]}, {{alice_.addr, 100}});
  Mark(forged.get(), alice_, 5);  // marked by a key that is not the authority's
  qldgpb::InternalBlock blk;
  blk.set_blockid("marked-block");
  // Both marked transactions are confirmed at height 3, below the effective height of 5.
  blk.set_height(3);
  *blk.add_transactions() = *marked;
  *blk.add_transactions() = *forged;
  h_.ledger().AddBlock(blk);
  for (int h : {5, 6}) {
    qldgpb::InternalBlock b;
    b.set_blockid("at" + std::to_string(h));
    b.set_height(h);
    h_.ledger().AddBlock(b);
  }
  auto spender = [&](const std::string& ref, const std::string& blockid) {
    // Offset 0 is the single output of either marked transaction, worth 100.
    auto t = h_.Transfer(bob_, {{ref, 0, 100}}, {{bob_.addr, 100}});
    t->set_blockid(blockid);
    return t;
  };
  // With the mark effective from 5, a spender in block "at5" passes without relying on it, since 5
  // is not above 5. In block "at6", or in no block yet, it is refused and `relies` is set.
  struct Case {
    const char* name;
    std::string ref, blockid;
    bool ok, relies;
  };
  const Case cases[] = {
      {"not yet in a block", marked->txid(), "", false, true},
      {"in a block at the effective height", marked->txid(), "at5", true, false},
      {"in a block above it", marked->txid(), "at6", false, true},
      {"mark not signed by the authority", forged->txid(), "", true, false},
      {"unknown reference", "unknown", "", true, false},
  };
  for (const auto& c : cases) {
    MarkedJudgement j = h_.state().VerifyMarked(*spender(c.ref, c.blockid));
    EXPECT_EQ(j.ok, c.ok) << c.name;
    EXPECT_EQ(j.relies, c.relies) << c.name;
    // A refusal because of the mark is told by `ok` and `relies` alone, so callers cannot wait for
    // an error status to notice it.
    EXPECT_TRUE(j.err.ok()) << c.name;
  }
}

TEST_F(VerifyTest, BlockGroupsRunToTheirEndAndSkipVerifiedOnes) {
  // The id is made again over the broken signature, so the signature check is what refuses the
  // transaction.
  auto bad = [&](const Coin& c, const Wallet& w) {
    auto t = h_.Transfer(w, {c}, {{w.addr, c.amount}});
    t->mutable_initiator_signs(0)->set_sign("broken");
    t->set_txid(*txhash::MakeTransactionID(*t));
    return t;
  };
  qldgpb::InternalBlock empty;
  EXPECT_TRUE(h_.state().VerifyBlockTxs(empty, false, {}).ok());

  qldgpb::InternalBlock blk;
  blk.set_height(9);
  *blk.add_transactions() = *bad(coins_[0], alice_);
  *blk.add_transactions() = *bad(coins_[1], bob_);
  qldgpb::Transaction cb;
  cb.set_coinbase(true);
  // It carries no signature at all and is never the cause of a failure here, as coinbase
  // transactions are passed over.
  cb.set_txid("coinbase-with-no-signature");
  *blk.add_transactions() = cb;
  Status st = h_.state().VerifyBlockTxs(blk, false, {});
  EXPECT_EQ(st.message(), "dotx failed to ImmediateVerifyTx error");

  std::unordered_map<std::string, bool> verified;
  // Every id is listed as verified, the two broken ones included, so the block passes without its
  // signatures being looked at.
  for (const auto& t : blk.transactions()) verified[t.txid()] = true;
  EXPECT_TRUE(h_.state().VerifyBlockTxs(blk, false, verified).ok());
  // An id that is present with the value false counts as not verified. Bob's broken transaction is
  // checked again, and that one failure refuses the block.
  verified[blk.transactions(1).txid()] = false;
  EXPECT_FALSE(h_.state().VerifyBlockTxs(blk, false, verified).ok());

  // A null entry in the list must come back as an error rather than be dereferenced.
  EXPECT_EQ(h_.state().VerifyDAGTxs(1, {nullptr}, false, {}).message(),
            "verifyTx error, tx is nil");
}

// Verifying a block's signatures ahead changes no verdict: a good block still passes, and one
// with a broken signature still fails with the same error.
TEST_F(VerifyTest, SignaturesVerifiedAheadLeaveTheVerdicts) {
  auto good = Tx(nullptr);
  auto broken = BobPays(/*broken=*/true);
  const qldgpb::InternalBlock sound = BlockOf({good.get()});
  const qldgpb::InternalBlock bad = BlockOf({good.get(), broken.get()});
  const std::string refused = h_.state().VerifyBlockTxs(bad, false, {}).message();
  EXPECT_EQ(refused, "dotx failed to ImmediateVerifyTx error");
  // The baseline run above may have left alice's good signature remembered. Without this, the
  // calls ahead could find it already passed and do no work.
  acl::ForgetPassedSignatures();
  State::PreverifyBlockSignatures(sound);
  State::PreverifyBlockSignatures(bad);
  EXPECT_TRUE(h_.state().VerifyBlockTxs(sound, false, {}).ok());
  EXPECT_EQ(h_.state().VerifyBlockTxs(bad, false, {}).message(), refused);

  // Digests handed in by position, as the sync makes them with the downloaded ids: right,
  // wrong or missing, they change no verdict either.
  const std::string good_digest = *txhash::MakeTxDigestHash(*good);
  const std::string broken_digest = *txhash::MakeTxDigestHash(*broken);
  // The block `sound` holds one transaction, so the lists of two are also longer than their block
  // in that run.
  const std::vector<std::string> handed[] = {
      {good_digest, broken_digest},                  // the right ones
      {broken_digest, good_digest},                  // swapped: each the other's
      {"", ""},                                      // none made: made here
      {good_digest},                                 // shorter than the block
      {std::string(32, 'x'), std::string(32, 'y')},  // not any transaction's
  };
  for (const auto& digests : handed) {
    acl::ForgetPassedSignatures();
    State::PreverifyBlockSignatures(sound, &digests);
    State::PreverifyBlockSignatures(bad, &digests);
    EXPECT_TRUE(h_.state().VerifyBlockTxs(sound, false, {}).ok()) << digests.size();
    EXPECT_EQ(h_.state().VerifyBlockTxs(bad, false, {}).message(), refused) << digests.size();
  }
}

// The digests the sync made with the downloaded ids, handed to the verification itself, where
// they are not made again: by position, where made or missing, the verdicts stand, and a
// broken signature is refused with its right digest.
TEST_F(VerifyTest, DigestsMadeWithTheIdsLeaveTheVerdicts) {
  auto good = Tx(nullptr);
  auto other = BobPays();
  auto broken = BobPays(/*broken=*/true);
  const qldgpb::InternalBlock sound = BlockOf({good.get(), other.get()});
  const qldgpb::InternalBlock bad = BlockOf({good.get(), broken.get()});
  const std::string refused = h_.state().VerifyBlockTxs(bad, false, {}).message();
  ASSERT_EQ(refused, "dotx failed to ImmediateVerifyTx error");
  const std::string g = *txhash::MakeTxDigestHash(*good);
  const std::string o = *txhash::MakeTxDigestHash(*other);
  const std::string b = *txhash::MakeTxDigestHash(*broken);
  struct Case {
    // Digests for the two blocks of a case, matched by position to the transactions of `sound` and
    // `bad`.
    std::vector<std::string> sound, bad;
  };
  // The verification uses these digests as they are, so the lists hold only right or missing ones,
  // with no swapped or foreign digests as in the test before. In the second case the broken
  // transaction's digest is the missing one.
  const Case cases[] = {
      {{g, o}, {g, b}},    // every one made
      {{"", o}, {g, ""}},  // some made here
      {{g}, {g}},          // shorter than the block
      {{}, {}},            // none
  };
  for (const Case& c : cases) {
    acl::ForgetPassedSignatures();
    EXPECT_TRUE(h_.state().VerifyBlockTxs(sound, false, {}, nullptr, nullptr, &c.sound).ok())
        << c.sound.size();
    EXPECT_EQ(h_.state().VerifyBlockTxs(bad, false, {}, nullptr, nullptr, &c.bad).message(),
              refused)
        << c.bad.size();
  }
}

// The checks a play runs ahead on idle workers pass only good signatures, run only until
// stopped, and are not run when every signature is to be verified again. Counted on this
// thread: VerifyDAGTxs verifies here what no pass spares.
TEST_F(VerifyTest, SignaturesCheckedFromTheEndPassOnlyGoodOnesUntilStopped) {
  auto good = Tx(nullptr);
  auto broken = BobPays(/*broken=*/true);
  const qldgpb::InternalBlock blk = BlockOf({good.get(), broken.get()});
  // Signatures VerifyDAGTxs verifies on this thread for `tx`, and whether it passed.
  auto verify = [&](const qldgpb::Transaction& tx) {
    // The counter only grows, so the count for one call is the difference around it. Verdict(1,
    // true) means that one signature was verified here and the transaction passed.
    const uint64_t before = acl::SignaturesVerifiedOnThisThread();
    const bool ok = h_.state().VerifyDAGTxs(9, {&tx}, false, {}).ok();
    return std::pair<uint64_t, bool>{acl::SignaturesVerifiedOnThisThread() - before, ok};
  };
  using Verdict = std::pair<uint64_t, bool>;

  acl::ForgetPassedSignatures();
  {
    // The flag is declared before the job, so on leaving the scope the job is destroyed first.
    std::atomic<bool> stop{true};  // stopped before any call: nothing checked ahead
    auto job = State::PreverifyFromEnd(blk, stop);
    ASSERT_NE(job, nullptr);
    job->Wait();
  }
  EXPECT_EQ(verify(*good), Verdict(1, true));

  // The call just made verified the good signature and may have remembered it. Left in place, that
  // would give the count of 0 below even if the job had checked nothing.
  acl::ForgetPassedSignatures();
  {
    std::atomic<bool> stop{false};
    auto job = State::PreverifyFromEnd(blk, stop);
    ASSERT_NE(job, nullptr);
    job->Wait();  // every call ran, on the workers or here
    stop = true;
  }
  EXPECT_EQ(verify(*good), Verdict(0, true));     // passed ahead
  EXPECT_EQ(verify(*broken), Verdict(1, false));  // a failure is not remembered

  acl::ForgetPassedSignatures();
  {
    acl::VerifyEverySignature every;
    std::atomic<bool> stop{false};
    // No job is made while `every` is alive, so callers must be ready for a null pointer.
    EXPECT_EQ(State::PreverifyFromEnd(blk, stop), nullptr);
  }
}

}  // namespace
}  // namespace qchain::state
