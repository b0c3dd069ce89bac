/*
 * Exercises opening a state and posting transactions to it through a harness that supplies
 * wallets, funded coins and transfers. A typical test builds a signed transfer, hands it to DoTx
 * and then compares several places that must agree: the stored database entries, the pool, and the
 * balances the state reports. Refusals are checked both by error code and by the absence of
 * leftovers, because a refused or failed post must leave neither an "N" entry nor a pool
 * transaction. Tests that need a setting DoTx would not allow go beneath it, taking key locks
 * directly or calling DoTxInternal under the write lock. The parameterized tests share a fixture
 * that funds alice with coins of 100 and 50 before each one.
 */
#include "bcs/ledger/qledger/state/engine/state.h"

#include <gtest/gtest.h>

#include <thread>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/ledger/failing_db.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "bcs/ledger/qledger/state/utxo/splock.h"

namespace qchain::state {
namespace {

using testing::Coin;
using testing::StateHarness;
using testing::Wallet;

// The posting tests run for each crypto kind; the genesis names it.
class PostTest : public ::testing::TestWithParam<const char*> {
 protected:
  // The parameter is pasted into the genesis JSON as the value of "crypto", so it must be plain
  // text that needs no escaping.
  PostTest() : h_(std::string(R"({"maxblocksize":"1","crypto":")") + GetParam() + R"("})") {}
  void SetUp() override {
    ASSERT_TRUE(h_.status().ok()) << h_.status().ToString();
    alice_ = h_.NewWallet("alice");
    bob_ = h_.NewWallet("bob");
    coins_ = h_.Fund({{alice_.addr, 100}, {alice_.addr, 50}});
  }
  // Database key of an unconfirmed transaction: the letter N followed directly by the id as txid()
  // returns it, with no hex encoding.
  std::string NKey(const std::string& txid) { return "N" + txid; }

  StateHarness h_;
  Wallet alice_, bob_;
  std::vector<Coin> coins_;
};

TEST(StateOpenTest, EmptyDatabaseThenStoredTipAndUnconfirmed) {
  StateHarness h;
  ASSERT_TRUE(h.status().ok()) << h.status().ToString();
  EXPECT_EQ(h.state().GetLatestBlockid(), "");
  EXPECT_EQ(h.state().GetMeta().utxo_total(), "0");
  // Target 0 is already met on an empty state, so the call returns at once. This form has no stop
  // token, and a higher target would block the test because nothing here plays a block.
  EXPECT_EQ(h.state().WaitBlockHeight(0), 0);

  Wallet a = h.NewWallet("a");
  auto coins = h.Fund({{a.addr, 7}});
  auto tx = h.Transfer(a, coins, {{a.addr, 7}});
  ASSERT_TRUE(h.state().DoTx(tx).ok());
  // Written straight to the database, past the state, so the tip seen after Open can only have
  // come from storage.
  ASSERT_TRUE(h.state().GetLDB()->Put("Mpointer", "tip-block-id").ok());
  ASSERT_TRUE(h.Open().ok());
  EXPECT_EQ(h.state().GetLatestBlockid(), "tip-block-id");
  EXPECT_TRUE(h.state().HasTx(tx->txid())) << "the N table is reloaded into the pool";
}

// The ledger and the crypto client stay null. The expected message shows that the configuration is
// refused for that, not for a path that cannot be opened.
TEST(StateOpenTest, MissingLedgerOrNameRefused) {
  StateConfig c;
  c.bc_name = "x";
  c.db_path = "/nonexistent";
  auto s = State::NewState(c);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(), "create state failed because context set error");
}

TEST_P(PostTest, AppliesOutputsInputsPoolAndUnconfirmedEntryInOneBatch) {
  // Index 1 is a zero output and index 2 the fee: neither is stored, index 3 keeps its own
  // index in its key.
  auto tx = h_.Transfer(alice_, {coins_[0]},
                        {{bob_.addr, 60}, {bob_.addr, 0}, {"$", 5}, {alice_.addr, 35}});
  ASSERT_TRUE(h_.state().VerifyTx(*tx).first);
  ASSERT_TRUE(h_.state().DoTx(tx).ok());
  EXPECT_FALSE(h_.HasStored(MakeUtxoKeyText(alice_.addr, coins_[0].txid, 0)));
  EXPECT_TRUE(h_.HasStored(MakeUtxoKeyText(bob_.addr, tx->txid(), 0)));
  EXPECT_FALSE(h_.HasStored(MakeUtxoKeyText(bob_.addr, tx->txid(), 1)));
  EXPECT_FALSE(h_.HasStored(MakeUtxoKeyText("$", tx->txid(), 2)));
  EXPECT_TRUE(h_.HasStored(MakeUtxoKeyText(alice_.addr, tx->txid(), 3)));
  EXPECT_EQ(h_.StoredBalance(bob_.addr), bigint::BigInt(60));
  EXPECT_EQ(*h_.state().GetBalance(bob_.addr), bigint::BigInt(60));
  // Alice keeps the untouched 50 and gets 35 back as change. With bob's 60 and the fee of 5, that
  // accounts for the 150 she was funded with.
  EXPECT_EQ(*h_.state().GetBalance(alice_.addr), bigint::BigInt(85));

  auto stored = h_.state().GetLDB()->Get(NKey(tx->txid()));
  ASSERT_TRUE(stored.ok());
  qldgpb::Transaction back;
  ASSERT_TRUE(back.ParseFromString(*stored));
  EXPECT_NE(back.received_timestamp(), 0);
  // DoTx stamps the caller's own object, so equal bytes mean the entry was serialized after the
  // timestamp was set.
  EXPECT_EQ(back.SerializeAsString(), tx->SerializeAsString());
  EXPECT_TRUE(h_.state().HasTx(tx->txid()));

  // The same transaction again.
  auto again = std::make_shared<qldgpb::Transaction>(*tx);
  // The input is already spent by now, yet the error names the duplicate and not a missing output:
  // a repeated post is recognized before its inputs are looked up.
  Status st = h_.state().DoTx(again);
  EXPECT_TRUE(st.Is(kErrAlreadyInUnconfirmed)) << st.ToString();
  EXPECT_EQ(st.message(), "this transaction is in unconfirmed state");
}

TEST_P(PostTest, RefusedBeforeAnyLockWithTimestampOverwritten) {
  struct Case {
    const char* name;
    std::function<void(qldgpb::Transaction*)> edit;
  };
  // Each edit alone must cause the refusal. In the last case, calling mutable_modify_block()
  // creates an empty record, and its mere presence is enough.
  const Case cases[] = {
      {"coinbase", [](qldgpb::Transaction* t) { t->set_coinbase(true); }},
      {"block id", [](qldgpb::Transaction* t) { t->set_blockid("blk"); }},
      // Minting: outputs above inputs with a self-set mark that would skip the balance check.
      {"self-set mark",
       [](qldgpb::Transaction* t) {
         t->mutable_tx_outputs(0)->set_amount(bigint::BigInt(1000000).ToBytes());
         t->mutable_modify_block()->set_marked(true);
       }},
      {"empty modification record", [](qldgpb::Transaction* t) { t->mutable_modify_block(); }},
  };
  for (const auto& c : cases) {
    auto tx = h_.Transfer(alice_, {coins_[0]}, {{bob_.addr, 100}});
    c.edit(tx.get());
    // A recognizable value that must be gone even though the post is refused: the stamp is set
    // before the checks, and a sender's own time is not kept.
    tx->set_received_timestamp(42);
    Status st = h_.state().DoTx(tx);
    EXPECT_TRUE(st.Is(kErrUnexpected)) << c.name << ": " << st.ToString();
    EXPECT_NE(tx->received_timestamp(), 42) << c.name;
    EXPECT_FALSE(h_.state().HasTx(tx->txid())) << c.name;
    EXPECT_FALSE(h_.HasStored(NKey(tx->txid()))) << c.name;
  }
  EXPECT_EQ(h_.StoredBalance(bob_.addr), bigint::BigInt(0));
}

TEST_P(PostTest, HeldKeyRefusesAtOnceThenPostsAfterRelease) {
  auto tx = h_.Transfer(alice_, {coins_[0]}, {{bob_.addr, 100}});
  auto keys = ExtractLockKeys(*tx);
  // Takes the same keys the post will need. This thread also makes the post, so an attempt that
  // waited for the keys would hang here instead of returning kErrDoubleSpent.
  auto [held, all] = h_.state().utxo()->SpLock().TryLock(keys);
  ASSERT_TRUE(all);
  Status st = h_.state().DoTx(tx);
  EXPECT_TRUE(st.Is(kErrDoubleSpent)) << st.ToString();
  EXPECT_EQ(st.message(), "utxo can not be spent more than once");
  EXPECT_FALSE(h_.HasStored(NKey(tx->txid())));
  EXPECT_FALSE(h_.state().HasTx(tx->txid()));
  h_.state().utxo()->SpLock().Unlock(held);
  EXPECT_TRUE(h_.state().DoTx(tx).ok());
  EXPECT_EQ(h_.state().utxo()->SpLock().Size(), 0u) << "every key lock is released";
}

TEST_P(PostTest, SpentOutputAndUnbalancedTransferRefused) {
  auto first = h_.Transfer(alice_, {coins_[0]}, {{bob_.addr, 100}});
  ASSERT_TRUE(h_.state().DoTx(first).ok());
  auto second = h_.Transfer(alice_, {coins_[0]}, {{alice_.addr, 100}});
  EXPECT_TRUE(h_.state().DoTx(second).Is(kErrUTXONotFound));
  // Outputs of 51 against an input of 50: one unit too many is enough to fail the balance check.
  auto mint = h_.Transfer(alice_, {coins_[1]}, {{bob_.addr, 51}});
  EXPECT_TRUE(h_.state().DoTx(mint).Is(kErrInputOutputNotEqual));
  EXPECT_FALSE(h_.state().HasTx(mint->txid()));
  EXPECT_EQ(h_.StoredBalance(bob_.addr), bigint::BigInt(100));
}

// The mark skips the balance check only when the modifying authority signed it.
TEST_P(PostTest, MarkSkipsBalanceCheckOnlyWhenAuthoritySigned) {
  Wallet authority = h_.NewWallet("authority");
  // DoTx refuses any modification record, so the transaction is applied directly, with the write
  // lock covering the shared hold DoTxInternal requires. The batch is dropped unwritten, which
  // leaves the 50 coin in the database for the next attempt.
  auto apply = [&](const qldgpb::Transaction& tx) {
    State::WriteLock l(h_.state());
    auto batch = h_.state().NewBatch();
    return h_.state().DoTxInternal(tx, batch.get(), nullptr);
  };
  auto mint = h_.Transfer(alice_, {coins_[1]}, {{bob_.addr, 5000}});
  mint->mutable_modify_block()->set_marked(true);
  mint->mutable_modify_block()->set_public_key(authority.pub_json);
  // Unsigned, and no authority configured.
  EXPECT_TRUE(apply(*mint).Is(kErrInputOutputNotEqual));
  // From here an authority is configured and matches the record's public key, so the signature
  // alone decides the outcome.
  h_.state().utxo()->SetModifyBlockAddr(authority.addr);
  mint->mutable_modify_block()->set_sign("00ff");
  EXPECT_TRUE(apply(*mint).Is(kErrInputOutputNotEqual));
  // The digest is computed while the bad signature is still in the record, so acceptance below
  // depends on the digest not covering that field.
  auto digest = *txhash::MakeTxDigestHash(*mint);
  mint->mutable_modify_block()->set_sign(def::Hex(*h_.crypt()->SignECDSA(authority.key, digest)));
  EXPECT_TRUE(apply(*mint).ok());
}

// A batch write that fails leaves no pool entry, no stored entry and no cached output that a
// later spend could rely on.
TEST(PostFailureTest, FailedWriteLeavesNoPoolEntryNorPhantomOutput) {
  StateHarness h(R"({"maxblocksize":"1"})", [](std::unique_ptr<storage::kvdb::Database> db) {
    return std::unique_ptr<storage::kvdb::Database>(
        std::make_unique<ledger::testing::FailingDB>(std::move(db)));
  });
  ASSERT_TRUE(h.status().ok()) << h.status().ToString();
  Wallet a = h.NewWallet("a"), b = h.NewWallet("b");
  auto coins = h.Fund({{a.addr, 10}});
  auto tx = h.Transfer(a, coins, {{b.addr, 10}});
  // The switch is not tied to one database object, so it goes back off right after the post,
  // before an assertion could end the test and leave later writes failing.
  ledger::testing::FailingWrites() = true;
  Status st = h.state().DoTx(tx);
  ledger::testing::FailingWrites() = false;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "injected write failure");
  EXPECT_FALSE(h.state().HasTx(tx->txid()));
  EXPECT_EQ(h.state().mempool().GetTxCounnt(), 0);
  EXPECT_FALSE(h.HasStored("N" + tx->txid()));
  const std::string phantom = MakeUtxoKeyText(b.addr, tx->txid(), 0);
  EXPECT_FALSE(h.HasStored(phantom));
  UtxoItem cached;
  // The cache is checked apart from the database, since a cached output alone could let a later
  // spend through.
  EXPECT_FALSE(h.state().utxo()->Cache()->Find(b.addr, phantom, &cached));
  EXPECT_EQ(*h.state().GetBalance(b.addr), bigint::BigInt(0));
  EXPECT_EQ(*h.state().GetBalance(a.addr), bigint::BigInt(10));
  // Spending the output that was never stored is refused.
  auto spend = h.Transfer(b, {{tx->txid(), 0, 10}}, {{a.addr, 10}});
  EXPECT_TRUE(h.state().DoTx(spend).Is(kErrUTXONotFound));
  // The same transfer posts once writes work again.
  EXPECT_TRUE(h.state().DoTx(tx).ok());
  EXPECT_TRUE(h.state().HasTx(tx->txid()));
}

TEST_P(PostTest, QueriesOfStoredOutputs) {
  auto tx = h_.Transfer(alice_, {coins_[0]}, {{bob_.addr, 60}, {alice_.addr, 40}});
  tx->mutable_tx_outputs(0)->set_frozen_height(-1);
  // Changing the output invalidates what Transfer signed, so the transaction is signed again
  // before posting.
  h_.Sign(alice_, tx.get());
  ASSERT_TRUE(h_.state().DoTx(tx).ok());
  EXPECT_EQ(*h_.state().GetFrozenBalance(bob_.addr), bigint::BigInt(60));
  auto detail = *h_.state().GetBalanceDetail(alice_.addr);
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_TRUE(detail[0].isfrozen());
  EXPECT_EQ(detail[0].balance(), "0");
  // The unspent 50 plus the change of 40; the entry before it holds the frozen part, here zero.
  EXPECT_EQ(detail[1].balance(), "90");
  // The prefix of one address does not reach a longer one.
  EXPECT_EQ(*h_.state().GetFrozenBalance(bob_.addr.substr(0, bob_.addr.size() - 1)),
            bigint::BigInt(0));
  EXPECT_EQ(h_.state().GetUnconfirmedTxFromId(tx->txid())->txid(), tx->txid());
  auto q = h_.state().QueryTx(tx->txid());
  ASSERT_TRUE(q.ok());
  // The flag is false while the transaction is only in the pool and true for the one that funded
  // alice.
  EXPECT_FALSE(q->second);
  auto c = h_.state().QueryTx(coins_[0].txid);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->second);
}

// Runs every PostTest case once per crypto kind; the plain TEST cases above run once.
INSTANTIATE_TEST_SUITE_P(CryptoKinds, PostTest, ::testing::Values("default", "gm"));

}  // namespace
}  // namespace qchain::state
