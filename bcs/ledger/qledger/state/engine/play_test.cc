/*
 * These tests play, walk and undo small blocks on a real state and compare four views of the
 * result: the tip, the balances the state answers, the rows stored in the database, and the pool
 * with its unconfirmed table. A test builds transactions with the harness, posts some with DoTx,
 * puts others in blocks with AddBlock, and then applies a block by PlayAndRepost, PlayForMiner or
 * Walk. Refused or failing blocks are checked by taking a dump before and after. Transactions a
 * play or walk takes out of the pool go through background recovery, so WaitRecoveryTasks comes
 * before checks that depend on what was posted again. A process-wide switch makes database writes
 * fail on demand.
 */
#include <gtest/gtest.h>

#include "bcs/ledger/qledger/def/hex.h"
#include "bcs/ledger/qledger/ledger/failing_db.h"
#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"

namespace qchain::state {
namespace {

using testing::Coin;
using testing::StateHarness;
using testing::Wallet;

// Handed to the harness as the wrapper for its database. The wrapper takes ownership of the real
// database, and its writes fail while FailingWrites() is true, which lets a test break exactly one
// play or post.
std::unique_ptr<storage::kvdb::Database> Failing(std::unique_ptr<storage::kvdb::Database> db) {
  return std::make_unique<ledger::testing::FailingDB>(std::move(db));
}

// A chain whose root block pays alice 100 and 50 and bob 30; every later block awards 1.
class PlayTest : public ::testing::Test {
 protected:
  // The award of 1 matters to the tests: a received block whose coinbase pays anything else is
  // refused, so coinbases in played or walked blocks pay 1 unless the refusal is what is tested.
  PlayTest() : h_(R"({"maxblocksize":"1","award":"1"})", Failing) {}
  void SetUp() override {
    // The switch is shared by the whole process, not owned by the fixture. It has to be off before
    // the root block is played, since that play writes.
    ledger::testing::FailingWrites() = false;
    ASSERT_TRUE(h_.status().ok()) << h_.status().ToString();
    alice_ = h_.NewWallet("alice");
    bob_ = h_.NewWallet("bob");
    carol_ = h_.NewWallet("carol");
    // The order of the payments gives the output offsets, which the three coins below repeat as 0,
    // 1 and 2. Together they make the starting total of 180.
    auto cb = h_.Coinbase({{alice_.addr, 100}, {alice_.addr, 50}, {bob_.addr, 30}});
    root_ = h_.AddBlock("", {cb});
    ASSERT_TRUE(state().Play(root_).ok());
    a100_ = {cb.txid(), 0, 100};
    a50_ = {cb.txid(), 1, 50};
    b30_ = {cb.txid(), 2, 30};
  }
  // An ASSERT that ends a test while writes are failing would skip the line that turns the switch
  // off. Clearing it here keeps that from reaching tests that do not use this fixture.
  void TearDown() override { ledger::testing::FailingWrites() = false; }

  State& state() { return h_.state(); }
  // Balance takes the state's own answer, while Stored below takes the harness's sum of stored
  // outputs. Tests check both because a play that goes wrong could leave memory and database
  // apart. The int64 conversion is enough for the small amounts used here and throws on larger
  // ones.
  int64_t Balance(const Wallet& w) { return std::stoll(state().GetBalance(w.addr)->ToDecimal()); }
  int64_t Stored(const std::string& addr) { return std::stoll(h_.StoredBalance(addr).ToDecimal()); }
  // The unconfirmed table keys a row by "N" followed by the raw transaction id. This looks at the
  // stored row itself, whereas HasTx asks the state.
  bool InN(const std::string& txid) { return h_.HasStored("N" + txid); }
  // Returns a copy, so a block built from it keeps its content even if the test edits the shared
  // transaction later.
  qldgpb::Transaction Tx(const std::shared_ptr<qldgpb::Transaction>& t) { return *t; }
  // Sum of every stored unspent output.
  int64_t StoredSum() { return std::stoll(h_.StoredSum().ToDecimal()); }
  // The state's running total. With no fee waiting in the pool it must equal StoredSum(); a posted
  // fee makes the stored sum smaller by that fee until a block gives it to a proposer.
  int64_t Total() { return std::stoll(state().GetTotal().ToDecimal()); }

  StateHarness h_;
  Wallet alice_, bob_, carol_;
  std::string root_;
  Coin a100_, a50_, b30_;
};

// Worked through: alice's 100 becomes 60 for bob, 5 as fee and 35 back to her. Bob then has 30 +
// 60 = 90, alice 50 + 35 = 85, and the coinbase of 1 lifts the total from 180 to 181.
TEST_F(PlayTest, ReceivedBlockMovesTipBalancesFeesAndTotal) {
  EXPECT_EQ(state().GetLatestBlockid(), root_);
  EXPECT_EQ(Total(), 180);
  // An output to "$" is the fee. It stands second in the list, so it has offset 1, and that is the
  // offset under which the proposer's stored output is looked up below.
  auto t = h_.Transfer(alice_, {a100_}, {{bob_.addr, 60}, {"$", 5}, {alice_.addr, 35}});
  auto cb = h_.Coinbase({{carol_.addr, 1}});
  std::string b1 = h_.AddBlock(root_, {cb, Tx(t)}, "miner");
  ASSERT_TRUE(state().PlayAndRepost(b1, false, false).ok());
  EXPECT_EQ(state().GetLatestBlockid(), b1);
  EXPECT_EQ(state().WaitBlockHeight(1), 1);
  EXPECT_EQ(Balance(bob_), 90);
  EXPECT_EQ(Balance(alice_), 85);
  EXPECT_EQ(Stored("miner"), 5) << "the fee output belongs to the proposer";
  EXPECT_TRUE(h_.HasStored(MakeUtxoKeyText("miner", t->txid(), 1)));
  EXPECT_EQ(Total(), 181) << "the coinbase raises the total, the fee does not";
  EXPECT_EQ(StoredSum(), Total());
  // The tip is also kept in the database under its own key. It must move together with the
  // outputs, or a reopened state would start from a tip that does not match them.
  EXPECT_EQ(*state().GetLDB()->Get("Mpointer"), b1);
}

// The post already applied t, so the block must confirm it without applying it a second time: bob
// ends at 90, not 150. Only the fee is new to the stored outputs, raising their sum from 175 to
// 180.
TEST_F(PlayTest, PooledTransactionsKeepTheirEffectsAndAreConfirmed) {
  auto t = h_.Transfer(alice_, {a100_}, {{bob_.addr, 60}, {"$", 5}, {alice_.addr, 35}});
  ASSERT_TRUE(state().DoTx(t).ok());
  ASSERT_TRUE(InN(t->txid()));
  EXPECT_EQ(StoredSum(), Total() - 5) << "a posted fee waits for its block";
  std::string b1 = h_.AddBlock(root_, {Tx(t)}, "miner");
  ASSERT_TRUE(state().PlayAndRepost(b1, false, false).ok());
  EXPECT_FALSE(InN(t->txid()));
  // 'u' means unconfirmed in the pool. The check is only that t is no longer that, because a
  // confirmed transaction may still be kept in the graph under another mark while it has pooled
  // children.
  EXPECT_NE(state().mempool().WhereIs(t->txid()), 'u');
  EXPECT_EQ(Balance(bob_), 90);
  EXPECT_EQ(Stored(bob_.addr), 90);
  EXPECT_EQ(Stored("miner"), 5);
  EXPECT_EQ(StoredSum(), Total());
}

// The pool has already applied t, so playing the miner's block adds only the coinbase: bob stays
// at 30 + 100 = 130 and the total goes from 180 to 189.
TEST_F(PlayTest, MinerBlockAppliesOnlyItsCoinbase) {
  auto t = h_.Transfer(alice_, {a100_}, {{bob_.addr, 100}});
  ASSERT_TRUE(state().DoTx(t).ok());
  // The coinbase pays 9 although the award is 1, and this play accepts it. The award check that
  // refuses such a block is met on the received road, tested further down.
  auto cb = h_.Coinbase({{carol_.addr, 9}});
  std::string b1 = h_.AddBlock(root_, {cb, Tx(t)}, "miner");
  ASSERT_TRUE(state().PlayForMiner(b1).ok());
  EXPECT_EQ(state().GetLatestBlockid(), b1);
  EXPECT_FALSE(InN(t->txid()));
  EXPECT_EQ(Stored(bob_.addr), 130);
  EXPECT_EQ(Stored(carol_.addr), 9);
  EXPECT_EQ(state().mempool().GetTxCounnt(), 0);
  EXPECT_EQ(StoredSum(), Total());
  // Not the tip's child any more.
  EXPECT_TRUE(state().PlayForMiner(b1).Is(kErrPreBlockMissMatch));
}

// A miner block whose pool copy of a transaction differs from the block's is refused, unless
// the miner names the pool's very transaction as the one it copied: that one is not compared.
TEST_F(PlayTest, MinerBlockComparesThePoolCopyUnlessPackedFromIt) {
  auto t = h_.Transfer(alice_, {a100_}, {{bob_.addr, 100}});
  ASSERT_TRUE(state().DoTx(t).ok());
  // This is the pool's own pointer, not just an equal transaction. The last part of the test
  // depends on that identity.
  const TxPtr pooled = state().mempool().GetTx(t->txid());
  ASSERT_NE(pooled, nullptr);
  // The id is copied and not computed again after the edit, so the pool finds its transaction by
  // id while the contents differ.
  qldgpb::Transaction altered = *t;
  altered.set_desc("altered");  // same id, other content
  const std::string b1 = h_.AddBlock(root_, {altered}, "miner");
  const BlockPtr block = *h_.ledger().QueryBlock(b1);
  // Taken after the block is added, so that any difference found later comes from the play alone.
  const auto before = h_.Dump();
  // Neither list holds the pool's pointer: one is empty and the other holds an equal transaction
  // in a different object. Equal content is therefore not enough to skip the comparison with the
  // pool's copy.
  const std::vector<TxPtr> none, equal_copy = {std::make_shared<const qldgpb::Transaction>(*t)};
  for (const auto* sources : {&none, &equal_copy}) {
    EXPECT_TRUE(state().PlayForMiner(block, *sources).Is(kErrMinerPoolCopyDiffers));
    EXPECT_EQ(state().GetLatestBlockid(), root_);
    EXPECT_EQ(h_.Dump(), before);
  }
  // A sibling of the refused block, holding the unaltered content. It can be played because the
  // tip is still the root.
  const std::string b2 = h_.AddBlock(root_, {*t}, "miner");
  const std::vector<TxPtr> packed_from = {pooled};
  ASSERT_TRUE(state().PlayForMiner(*h_.ledger().QueryBlock(b2), packed_from).ok());
  EXPECT_EQ(state().GetLatestBlockid(), b2);
  EXPECT_FALSE(InN(t->txid()));
  EXPECT_EQ(Stored(bob_.addr), 130);
  EXPECT_EQ(StoredSum(), Total());
}

TEST_F(PlayTest, MinerBlockAppliesATransactionThatLeftThePool) {
  auto t = h_.Transfer(alice_, {a100_}, {{bob_.addr, 100}});
  ASSERT_TRUE(state().DoTx(t).ok());
  // Packed, then taken out of the pool (and its effects undone) before the block is played.
  {
    // The rollback is called with the state's write lock held by the caller, and the inner scope
    // releases it before the plays below.
    State::WriteLock l(state());
    ASSERT_TRUE(state().RollBackUnconfirmedTx().ok());
  }
  ASSERT_FALSE(state().HasTx(t->txid()));
  ASSERT_EQ(Stored(bob_.addr), 30);
  // With t out of the pool its effects are gone, so this play must verify and apply it in full:
  // bob goes from 30 to 130 and alice keeps only her 50.
  std::string b1 = h_.AddBlock(root_, {Tx(t)}, "miner");
  ASSERT_TRUE(state().PlayForMiner(b1).ok());
  EXPECT_EQ(Stored(bob_.addr), 130);
  EXPECT_EQ(Balance(bob_), 130);
  EXPECT_EQ(Stored(alice_.addr), 50);
  EXPECT_EQ(StoredSum(), Total());

  // One that was never valid is refused, and the block is not played.
  auto forged = h_.Transfer(alice_, {a50_}, {{carol_.addr, 50}});
  // Changing the receiver after signing leaves the signature made for carol on a payment to bob.
  // The transaction is not in the pool, so it is verified and the block refused.
  forged->mutable_tx_outputs(0)->set_to_addr(bob_.addr);  // after signing
  std::string b2 = h_.AddBlock(b1, {Tx(forged)}, "miner");
  const auto before = h_.Dump();
  EXPECT_FALSE(state().PlayForMiner(b2).ok());
  EXPECT_EQ(state().GetLatestBlockid(), b1);
  EXPECT_EQ(h_.Dump(), before);
}

TEST_F(PlayTest, BlockMayNotCarryCoinbaseOrAutogenThatSpendsOrMints) {
  // Every later block awards 1. `steal` spends bob's output without his signature.
  auto steal = [&](qldgpb::Transaction* t) {
    // The input names bob's coin correctly and the added output pays out the same 30, so the
    // amounts agree. What remains to refuse is that a special transaction spends at all.
    auto* in = t->add_tx_inputs();
    in->set_ref_txid(b30_.txid);
    in->set_ref_offset(b30_.index);
    in->set_from_addr(bob_.addr);
    in->set_amount(bigint::BigInt(30).ToBytes());
    auto* out = t->add_tx_outputs();
    out->set_to_addr(carol_.addr);
    out->set_amount(bigint::BigInt(30).ToBytes());
  };
  auto finish = [](qldgpb::Transaction t) {
    // The id is computed again after every edit. With a stale id the block could be refused for
    // that instead of for the rule the case is about.
    t.set_txid(*txhash::MakeTransactionID(t));
    return t;
  };
  auto autogen = [&](const std::function<void(qldgpb::Transaction*)>& edit) {
    qldgpb::Transaction t;
    t.set_version(1);
    t.set_autogen(true);
    t.set_nonce("auto");
    edit(&t);
    return finish(t);
  };
  auto coinbase = [&](const std::function<void(qldgpb::Transaction*)>& edit) {
    qldgpb::Transaction t = h_.Coinbase({{carol_.addr, 1}});
    edit(&t);
    return finish(t);
  };
  auto nothing = [](qldgpb::Transaction*) {};
  struct Case {
    const char* what;
    std::vector<qldgpb::Transaction> txs;
    const ErrorCode* want;  // null: played
  };
  // Amounts are raw bytes: "\x02" is 2, above the award of 1. Bytes 00 01 also read as 1, so that
  // case fails only for its form, not for its value. It passes an explicit length of 2 because a
  // plain C string would end at the zero byte.
  const Case cases[] = {
      {"coinbase spending another's output", {coinbase(steal)}, &kErrSpecialTxSpends},
      {"coinbase writing a key",
       {coinbase([](auto* t) {
         auto* w = t->add_tx_outputs_ext();
         w->set_bucket("QVAccount");
         w->set_key("QV1111111111111111@qovar");
         w->set_value("{}");
       })},
       &kErrSpecialTxSpends},
      {"coinbase calling a contract",
       {coinbase([](auto* t) { t->add_contract_requests()->set_contract_name("c"); })},
       &kErrSpecialTxSpends},
      {"coinbase above the award",
       {coinbase([&](auto* t) { t->mutable_tx_outputs(0)->set_amount("\x02"); })},
       &kErrCoinbaseAward},
      {"coinbase below the award",
       {coinbase([&](auto* t) { t->mutable_tx_outputs(0)->clear_amount(); })},
       &kErrCoinbaseAward},
      {"two coinbases", {coinbase(nothing), h_.Coinbase({{bob_.addr, 1}})}, &kErrCoinbaseCount},
      {"the award with a leading zero byte",
       {coinbase(
           [&](auto* t) { t->mutable_tx_outputs(0)->set_amount(std::string("\x00\x01", 2)); })},
       &kErrAmountNotMinimal},
      {"autogen spending another's output", {autogen(steal)}, &kErrSpecialTxSpends},
      {"autogen creating an output",
       {autogen([&](auto* t) {
         auto* out = t->add_tx_outputs();
         out->set_to_addr(carol_.addr);
         out->set_amount("\x05");
       })},
       &kErrSpecialTxSpends},
      {"the award alone", {coinbase(nothing)}, nullptr},
  };
  for (const Case& c : cases) {
    // Both roads a received block takes into the state: play and walk.
    for (bool walk : {false, true}) {
      // Only the accepted case moves the tip. After its play pass, the state has to be taken back
      // to the root, or the walk pass would not start where the play did.
      if (state().GetLatestBlockid() != root_) {
        ASSERT_TRUE(state().Walk(root_, false).ok());
      }
      std::string b = h_.AddBlock(root_, c.txs, "m");
      const auto before = h_.Dump();
      Status st = walk ? state().Walk(b, false) : state().PlayAndRepost(b, false, false);
      if (c.want == nullptr) {
        EXPECT_TRUE(st.ok()) << c.what << " walk=" << walk << ": " << st.ToString();
        // The second pass also expects 1, not 2: walking back to the root took away the award of
        // the first pass.
        EXPECT_EQ(Balance(carol_), 1) << c.what;
        continue;
      }
      EXPECT_FALSE(st.ok()) << c.what << " walk=" << walk;
      // The exact code is compared only for a play. A walk reports a failed block with its own
      // message, so for that road the refusal and the unchanged state are what is checked.
      if (!walk) {
        EXPECT_TRUE(st.Is(*c.want)) << c.what << ": " << st.ToString();
      }
      EXPECT_EQ(h_.Dump(), before) << c.what << " walk=" << walk;
      EXPECT_EQ(Balance(bob_), 30) << c.what;
      EXPECT_EQ(Balance(carol_), 0) << c.what;
    }
  }
}

TEST_F(PlayTest, ConflictingPoolTransactionsAreUndoneAndNotPostedAgain) {
  // P spends a100 like the block's B; C spends P's output. Q is independent and stays.
  auto p = h_.Transfer(alice_, {a100_}, {{carol_.addr, 100}});
  // c depends on an output of p, so undoing p must take c along. Otherwise bob would keep 100 that
  // came from an output which no longer exists.
  auto c = h_.Transfer(carol_, {{p->txid(), 0, 100}}, {{bob_.addr, 100}});
  auto q = h_.Transfer(bob_, {b30_}, {{bob_.addr, 30}});
  for (const auto& t : {p, c, q}) ASSERT_TRUE(state().DoTx(t).ok());
  auto b = h_.Transfer(alice_, {a100_}, {{alice_.addr, 100}});
  std::string b1 = h_.AddBlock(root_, {Tx(b)});
  ASSERT_TRUE(state().PlayAndRepost(b1, false, false).ok());
  // The absence of p and c means something only once recovery is finished, because a repost could
  // still be running before that.
  state().WaitRecoveryTasks();
  EXPECT_FALSE(state().HasTx(p->txid()));
  EXPECT_FALSE(state().HasTx(c->txid()));
  EXPECT_FALSE(InN(p->txid()));
  EXPECT_FALSE(InN(c->txid()));
  EXPECT_TRUE(state().HasTx(q->txid()));
  EXPECT_TRUE(InN(q->txid()));
  EXPECT_EQ(Stored(carol_.addr), 0);
  // The block pays alice's 100 back to her as a new output, and with the untouched 50 she has 150.
  // Carol's 100 from p is gone.
  EXPECT_EQ(Stored(alice_.addr), 150);
  EXPECT_EQ(Balance(alice_), 150);
  EXPECT_EQ(Balance(carol_), 0);
  EXPECT_EQ(StoredSum(), Total());
  EXPECT_TRUE(state().mempool().CheckGraph().ok());
}

TEST_F(PlayTest, CloseRunsTheQueuedRecoveryAndJoinsIt) {
  // A walk takes q out of the state and hands it to recovery; Close() returns only once the
  // recovery ran (q is posted again) and its worker is gone. A later list is dropped.
  auto q = h_.Transfer(bob_, {b30_}, {{bob_.addr, 30}});
  ASSERT_TRUE(state().DoTx(q).ok());
  std::string b1 = h_.AddBlock(root_, {h_.Coinbase({{carol_.addr, 1}})});
  ASSERT_TRUE(state().Walk(b1, false).ok());
  state().Close();
  EXPECT_TRUE(state().HasTx(q->txid()));
  // After reopening, q has to come from what was written to the database, so this shows that the
  // recovered post reached storage before Close() returned.
  ASSERT_TRUE(h_.Open().ok());
  EXPECT_TRUE(state().HasTx(q->txid())) << "the recovered post was stored";
}

TEST_F(PlayTest, PoolChildOfABlockTransactionStaysInThePool) {
  auto parent = h_.Transfer(alice_, {a100_}, {{carol_.addr, 100}});
  auto child = h_.Transfer(carol_, {{parent->txid(), 0, 100}}, {{bob_.addr, 100}});
  ASSERT_TRUE(state().DoTx(parent).ok());
  ASSERT_TRUE(state().DoTx(child).ok());
  std::string b1 = h_.AddBlock(root_, {Tx(parent)});
  ASSERT_TRUE(state().PlayAndRepost(b1, false, false).ok());
  state().WaitRecoveryTasks();
  // The confirmed parent is kept in the graph with the mark 'c' because its child is still
  // unconfirmed ('u'). Bob's stored 130 shows that the child's effects were kept throughout.
  EXPECT_EQ(state().mempool().WhereIs(parent->txid()), 'c');
  EXPECT_EQ(state().mempool().WhereIs(child->txid()), 'u');
  EXPECT_TRUE(InN(child->txid()));
  EXPECT_EQ(Stored(bob_.addr), 130);
}

TEST_F(PlayTest, RefusedBlocksChangeNothing) {
  // This pooled transaction conflicts with none of the blocks below. It is there to show that a
  // refusal also leaves the pool and its table row alone.
  auto pooled = h_.Transfer(bob_, {b30_}, {{carol_.addr, 30}});
  ASSERT_TRUE(state().DoTx(pooled).ok());
  auto t1 = h_.Transfer(alice_, {a100_}, {{bob_.addr, 100}});
  auto t2 = h_.Transfer(alice_, {a100_}, {{carol_.addr, 100}});
  auto twice = h_.Transfer(alice_, {a50_}, {{carol_.addr, 50}});
  // The same input is listed twice and the transaction signed again, so the signature fits the
  // edited content and the double spend is the reason for the refusal.
  twice->add_tx_inputs()->CopyFrom(twice->tx_inputs(0));
  h_.Sign(alice_, twice.get());
  auto maker = h_.Transfer(alice_, {a50_}, {{carol_.addr, 50}});
  // early spends what maker creates. The last two blocks put early before maker, so its input does
  // not exist yet at that point in the block.
  auto early = h_.Transfer(carol_, {{maker->txid(), 0, 50}}, {{bob_.addr, 50}});
  struct Case {
    const char* name;
    std::string block;
    const ErrorCode* want;
  } cases[] = {
      {"two transactions spend one output", h_.AddBlock(root_, {Tx(t1), Tx(t2)}),
       &kErrUTXODuplicated},
      {"one transaction spends an output twice", h_.AddBlock(root_, {Tx(twice)}),
       &kErrUTXODuplicated},
      {"not the tip's child", h_.AddBlock(h_.AddBlock(root_, {}), {Tx(t1)}),
       &kErrPreBlockMissMatch},
      // With several faults, the first in block order is the block's.
      {"a spend ahead of its making, then two spends of one output",
       h_.AddBlock(root_, {Tx(early), Tx(t1), Tx(t2), Tx(maker)}), &kErrUTXONotFound},
      {"two spends of one output, then a spend ahead of its making",
       h_.AddBlock(root_, {Tx(t1), Tx(t2), Tx(early), Tx(maker)}), &kErrUTXODuplicated},
  };
  // One snapshot serves every case: all the blocks are already in the ledger, and no refused play
  // may change anything.
  const auto before = h_.Dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = state().PlayAndRepost(c.block, false, false);
    EXPECT_TRUE(st.Is(*c.want)) << st.ToString();
    EXPECT_EQ(state().GetLatestBlockid(), root_);
    EXPECT_EQ(h_.Dump(), before);
    EXPECT_TRUE(InN(pooled->txid()));
    EXPECT_TRUE(state().HasTx(pooled->txid()));
    EXPECT_EQ(Balance(alice_), 150);
  }
}

// A block whose first transaction applies and whose second fails must leave nothing behind:
// the first one's outputs were already in the UTXO cache and the balances.
TEST_F(PlayTest, FailedBlockLeavesNoTraceInMemory) {
  auto t1 = h_.Transfer(alice_, {a100_}, {{carol_.addr, 100}});
  auto cb = h_.Coinbase({{carol_.addr, 1}});
  // The input names a transaction that does not exist. It stands last in the block, so the
  // coinbase and t1 come ahead of the failure and their effects have to be withdrawn.
  auto bad = h_.Transfer(bob_, {{std::string(32, 'x'), 0, 30}}, {{bob_.addr, 30}});
  std::string b1 = h_.AddBlock(root_, {cb, Tx(t1), Tx(bad)});
  const auto before = h_.Dump();
  EXPECT_FALSE(state().PlayAndRepost(b1, false, false).ok());
  EXPECT_EQ(h_.Dump(), before);
  EXPECT_EQ(Total(), 180) << "the coinbase of a failed block issued nothing";
  EXPECT_EQ(Balance(carol_), 0);
  EXPECT_EQ(Balance(alice_), 150);

  // Spending the failed block's outputs is refused; the output it spent is still free.
  auto spend_new = h_.Transfer(carol_, {{t1->txid(), 0, 100}}, {{carol_.addr, 100}});
  // If the failed block had left its outputs in the cache, this post and the next would find their
  // inputs. Both must be refused.
  EXPECT_FALSE(state().DoTx(spend_new).ok());
  auto spend_cb = h_.Transfer(carol_, {{cb.txid(), 0, 1}}, {{carol_.addr, 1}});
  EXPECT_FALSE(state().DoTx(spend_cb).ok());
  auto spend_old = h_.Transfer(alice_, {a100_}, {{bob_.addr, 100}});
  // The opposite check: the coin t1 spent must not stay marked as spent, or this valid transfer
  // would be turned away.
  ASSERT_TRUE(state().DoTx(spend_old).ok());

  std::string b2 = h_.AddBlock(root_, {Tx(spend_old)});
  ASSERT_TRUE(state().PlayAndRepost(b2, false, false).ok());
  EXPECT_EQ(Stored(bob_.addr), 130);
  EXPECT_EQ(StoredSum(), Total());
}

TEST_F(PlayTest, MinerBlockWithFailingWriteLeavesNoTrace) {
  auto cb = h_.Coinbase({{carol_.addr, 1000}});
  std::string b1 = h_.AddBlock(root_, {cb}, "miner");
  // Writes fail only for the one play. The block itself was added before, so the ledger has it and
  // it can be played again below.
  ledger::testing::FailingWrites() = true;
  EXPECT_FALSE(state().PlayForMiner(b1).ok());
  ledger::testing::FailingWrites() = false;
  EXPECT_EQ(state().GetLatestBlockid(), root_);
  EXPECT_EQ(Total(), 180);
  EXPECT_EQ(Balance(carol_), 0);
  auto spend_cb = h_.Transfer(carol_, {{cb.txid(), 0, 1000}}, {{carol_.addr, 1000}});
  // A play that could not write must not leave its new output spendable in memory, even though
  // everything before the write went well.
  EXPECT_FALSE(state().DoTx(spend_cb).ok());

  // The same block is played again without being rebuilt. The total becomes 180 + 1000 = 1180, so
  // the failed attempt counted nothing.
  ASSERT_TRUE(state().PlayForMiner(b1).ok());
  EXPECT_EQ(Total(), 1180);
  EXPECT_EQ(Balance(carol_), 1000);
  EXPECT_EQ(StoredSum(), Total());
}

TEST_F(PlayTest, ReceivedBlockWithFailingWriteCanBePlayedAgain) {
  auto p = h_.Transfer(alice_, {a100_}, {{carol_.addr, 100}});
  ASSERT_TRUE(state().DoTx(p).ok());
  auto b = h_.Transfer(alice_, {a100_}, {{bob_.addr, 100}});
  std::string b1 = h_.AddBlock(root_, {Tx(b)});
  ledger::testing::FailingWrites() = true;
  EXPECT_FALSE(state().PlayAndRepost(b1, false, false).ok());
  ledger::testing::FailingWrites() = false;
  EXPECT_EQ(state().GetLatestBlockid(), root_);
  EXPECT_TRUE(state().HasTx(p->txid())) << "the pool is changed only after the write";
  // p's effects are still there after the failed play: carol holds the 100 and alice only her
  // other 50. The second play then undoes p, and bob gets 30 + 100 = 130.
  EXPECT_EQ(Balance(carol_), 100);
  EXPECT_EQ(Balance(alice_), 50);

  ASSERT_TRUE(state().PlayAndRepost(b1, false, false).ok());
  state().WaitRecoveryTasks();
  EXPECT_FALSE(state().HasTx(p->txid()));
  EXPECT_EQ(Balance(carol_), 0);
  EXPECT_EQ(Stored(bob_.addr), 130);
  EXPECT_EQ(StoredSum(), Total());
}

// The block undoes pool transaction P (deleting P's output D in its batch) and then spends
// D: the database still holds D until the write, yet D no longer exists.
TEST_F(PlayTest, OutputOfAnUndonePoolTransactionCannotBeSpentInTheBlock) {
  auto p = h_.Transfer(alice_, {a100_}, {{carol_.addr, 100}});
  ASSERT_TRUE(state().DoTx(p).ok());
  auto b = h_.Transfer(alice_, {a100_}, {{alice_.addr, 100}});
  auto spend_d = h_.Transfer(carol_, {{p->txid(), 0, 100}}, {{carol_.addr, 100}});
  std::string b1 = h_.AddBlock(root_, {Tx(b), Tx(spend_d)});
  EXPECT_FALSE(state().PlayAndRepost(b1, false, false).ok());
  EXPECT_EQ(state().GetLatestBlockid(), root_);
  EXPECT_EQ(StoredSum(), Total() - 0);
  EXPECT_TRUE(state().HasTx(p->txid()));
}

// An output that only a pool transaction made is not on the chain: a block spending it
// without holding its maker is refused.
TEST_F(PlayTest, BlockCannotSpendAnOutputOnlyThePoolMade) {
  auto p = h_.Transfer(alice_, {a100_}, {{carol_.addr, 100}});
  ASSERT_TRUE(state().DoTx(p).ok());
  auto x = h_.Transfer(carol_, {{p->txid(), 0, 100}}, {{bob_.addr, 100}});
  std::string b1 = h_.AddBlock(root_, {Tx(x)});
  const auto before = h_.Dump();
  EXPECT_FALSE(state().PlayAndRepost(b1, false, false).ok());
  EXPECT_EQ(h_.Dump(), before);
  EXPECT_TRUE(state().HasTx(p->txid()));
  EXPECT_EQ(StoredSum(), Total());
}

// The block holds H (a pooled child of pooled P) and, later, B conflicting with P. The
// conflict search for B skips H, already met as a block transaction; P must still not be
// undone without H, or P's output that H spent would come back.
TEST_F(PlayTest, UndoingAPoolTransactionTakesItsHeldChildToo) {
  auto p = h_.Transfer(alice_, {a100_}, {{carol_.addr, 100}});
  auto held = h_.Transfer(carol_, {{p->txid(), 0, 100}}, {{bob_.addr, 100}});
  ASSERT_TRUE(state().DoTx(p).ok());
  ASSERT_TRUE(state().DoTx(held).ok());
  auto b = h_.Transfer(alice_, {a100_}, {{alice_.addr, 100}});
  std::string b1 = h_.AddBlock(root_, {Tx(held), Tx(b)});
  const auto before = h_.Dump();
  EXPECT_FALSE(state().PlayAndRepost(b1, false, false).ok());
  EXPECT_EQ(h_.Dump(), before);
  EXPECT_EQ(StoredSum(), Total());
  // Both pooled transactions still stand: p gave carol 100, and held passed it on to bob, who has
  // 30 + 100 = 130.
  EXPECT_EQ(Balance(bob_), 130);
}

// The block holds pooled P after its child C: with P's effects already in the state, C's
// input exists, but no node without P pooled could apply the block, and undoing it would bring
// back P's output.
TEST_F(PlayTest, BlockSpendingAnOutputMadeLaterInItIsRefused) {
  auto p = h_.Transfer(alice_, {a100_}, {{carol_.addr, 100}});
  auto c = h_.Transfer(carol_, {{p->txid(), 0, 100}}, {{bob_.addr, 100}});
  ASSERT_TRUE(state().DoTx(p).ok());
  std::string b1 = h_.AddBlock(root_, {Tx(c), Tx(p)});
  const auto before = h_.Dump();
  EXPECT_TRUE(state().PlayAndRepost(b1, false, false).Is(kErrUTXONotFound));
  EXPECT_EQ(h_.Dump(), before);
  EXPECT_TRUE(state().HasTx(p->txid()));
  // The walk refuses the block as well, but with its general message instead of the exact code.
  // Recovery has to finish before the sums are read, since it may still be posting.
  EXPECT_EQ(state().Walk(b1, false).message(), "walk todo block fail");
  state().WaitRecoveryTasks();
  EXPECT_EQ(state().GetLatestBlockid(), root_);
  EXPECT_EQ(StoredSum(), Total());
}

// A block copy with the pool's id but other content is verified, not taken as held.
TEST_F(PlayTest, BlockCopyDifferingFromThePoolsIsVerified) {
  auto p = h_.Transfer(alice_, {a100_}, {{carol_.addr, 100}});
  ASSERT_TRUE(state().DoTx(p).ok());
  // The copy keeps p's id, so a lookup by id alone would take it for the pooled transaction, and
  // the block's payment to bob would go unverified.
  qldgpb::Transaction forged = *p;
  forged.mutable_tx_outputs(0)->set_to_addr(bob_.addr);  // same id, other receiver
  std::string b1 = h_.AddBlock(root_, {forged});
  EXPECT_FALSE(state().PlayAndRepost(b1, false, false).ok());
  EXPECT_EQ(state().GetLatestBlockid(), root_);
  EXPECT_EQ(Balance(bob_), 30);
  EXPECT_EQ(Balance(carol_), 100);
  EXPECT_TRUE(state().HasTx(p->txid()));
  EXPECT_TRUE(InN(p->txid()));
}

TEST_F(PlayTest, WalkBackAndForthEqualsAReplay) {
  auto t1 = h_.Transfer(alice_, {a100_}, {{bob_.addr, 60}, {"$", 5}, {alice_.addr, 35}});
  std::string b1 = h_.AddBlock(root_, {h_.Coinbase({{carol_.addr, 1}}), Tx(t1)}, "m1");
  ASSERT_TRUE(state().PlayAndRepost(b1, false, false).ok());
  auto t2 = h_.Transfer(bob_, {{t1->txid(), 0, 60}}, {{carol_.addr, 60}});
  std::string b2 = h_.AddBlock(b1, {Tx(t2)}, "m2");
  ASSERT_TRUE(state().PlayAndRepost(b2, false, false).ok());
  // Pending: spends an output of b2.
  auto pending = h_.Transfer(carol_, {{t2->txid(), 0, 60}}, {{alice_.addr, 60}});
  ASSERT_TRUE(state().DoTx(pending).ok());
  // The dump is taken with the pending transaction posted, so the comparison at the end covers the
  // pool's stored effects as well as the blocks'.
  const auto at_b2 = h_.Dump();

  ASSERT_TRUE(state().Walk(b1, false).ok());
  state().WaitRecoveryTasks();
  EXPECT_EQ(state().GetLatestBlockid(), b1);
  EXPECT_EQ(Stored("m2"), 0);
  EXPECT_TRUE(state().HasTx(t2->txid())) << "b2 is above the tip: its transfer is posted again";
  EXPECT_TRUE(state().HasTx(pending->txid())) << "and the pending one on top of it";
  EXPECT_EQ(Balance(carol_), 1);
  // The same balances hold as on b2, because both transfers are posted again: alice has 50 + 35 +
  // 60 = 145, and carol has passed on the 60 and keeps the award of 1.
  EXPECT_EQ(Balance(alice_), 145);
  EXPECT_EQ(StoredSum(), Total());

  ASSERT_TRUE(state().Walk(b2, false).ok());
  state().WaitRecoveryTasks();
  EXPECT_FALSE(InN(t2->txid())) << "confirmed by b2 again, not posted twice";
  EXPECT_NE(state().mempool().WhereIs(t2->txid()), 'u');
  EXPECT_TRUE(state().HasTx(pending->txid()));
  EXPECT_EQ(h_.Dump(), at_b2);
  EXPECT_EQ(Balance(carol_), 1);
  EXPECT_EQ(StoredSum(), Total());
}

// The transactions of a block the state walks back over are posted again by recovery: the
// ledger still records them in that block (until it cuts the block, and after, as a cut keeps
// the records), but no block of the state's chain holds them any more.
TEST_F(PlayTest, WalkBackOverABlockPostsItsTransactionsAgain) {
  auto t = h_.Transfer(alice_, {a100_}, {{bob_.addr, 100}});
  auto child = h_.Transfer(bob_, {{t->txid(), 0, 100}}, {{carol_.addr, 100}});
  std::string b1 = h_.AddBlock(root_, {h_.Coinbase({{carol_.addr, 1}}), Tx(t)}, "m1");
  std::string b2 = h_.AddBlock(b1, {Tx(child)}, "m2");
  ASSERT_TRUE(state().PlayAndRepost(b1, false, false).ok());
  ASSERT_TRUE(state().PlayAndRepost(b2, false, false).ok());

  // Two blocks are undone in one walk. Recovery must post t before child, as child's only input is
  // the output t makes.
  ASSERT_TRUE(state().Walk(root_, false).ok());
  state().WaitRecoveryTasks();
  EXPECT_EQ(state().GetLatestBlockid(), root_);
  for (const auto& tx : {t, child}) {
    EXPECT_TRUE(state().HasTx(tx->txid())) << "unconfirmed again, parent before child";
    EXPECT_TRUE(InN(tx->txid()));
  }
  EXPECT_EQ(Balance(carol_), 100) << "the award of b1 is gone with it";
  EXPECT_EQ(Balance(bob_), 30);
  EXPECT_EQ(StoredSum(), Total());

  // Back on b2 both are confirmed again, and neither is posted twice.
  ASSERT_TRUE(state().Walk(b2, false).ok());
  state().WaitRecoveryTasks();
  for (const auto& tx : {t, child}) {
    EXPECT_FALSE(InN(tx->txid()));
    EXPECT_NE(state().mempool().WhereIs(tx->txid()), 'u');
  }
  // Confirmed once again, child gives carol 100 and the coinbase of b1 gives back the 1 that was
  // lost on the way down.
  EXPECT_EQ(Balance(carol_), 101);
  EXPECT_EQ(StoredSum(), Total());
}

// The state answers whether the unconfirmed table holds an id without reading the table when
// it cannot: that answer must be the table's after posts that were written or not, plays that
// confirmed or undid pool transactions (their writes failing or not), walks whose recovery
// posted some transactions again and not others, and a reopening of the database.
TEST_F(PlayTest, UnconfirmedQueryAnswersAsTheTableThroughEveryWriter) {
  auto p = h_.Transfer(alice_, {a100_}, {{carol_.addr, 100}});
  auto f = h_.Transfer(bob_, {b30_}, {{carol_.addr, 30}});
  auto q = h_.Transfer(alice_, {a50_}, {{carol_.addr, 50}});
  // q and q2 both spend alice's 50. q is posted and q2 goes into a block, which makes the conflict
  // that undoes q.
  auto q2 = h_.Transfer(alice_, {a50_}, {{bob_.addr, 50}});
  auto m = h_.Transfer(carol_, {{p->txid(), 0, 100}}, {{bob_.addr, 100}});
  // After every step all five ids are asked about, including ones not yet posted or already gone,
  // so a wrong "yes" is caught as well as a wrong "no".
  auto answers_as_table = [&](const char* step) {
    for (const auto& t : {p, f, q, q2, m}) {
      auto has = state().HasUnconfirmedTx(t->txid());
      ASSERT_TRUE(has.ok()) << step;
      EXPECT_EQ(*has, InN(t->txid())) << step << ": " << def::Hex(t->txid());
    }
  };
  struct Expect {
    const std::shared_ptr<qldgpb::Transaction>& tx;
    bool stored;
  };
  auto expect = [&](const char* step, std::initializer_list<Expect> table) {
    for (const auto& e : table) EXPECT_EQ(InN(e.tx->txid()), e.stored) << step;
    answers_as_table(step);
  };

  ASSERT_TRUE(state().DoTx(p).ok());
  ledger::testing::FailingWrites() = true;
  EXPECT_FALSE(state().DoTx(f).ok());
  ledger::testing::FailingWrites() = false;
  expect("posted, and a failed write", {{p, true}, {f, false}});
  // The same post succeeds once writes work again, so the failed one did not leave f's input taken
  // or f counted as present.
  ASSERT_TRUE(state().DoTx(f).ok());
  expect("posted again", {{f, true}});

  std::string b1 = h_.AddBlock(root_, {Tx(p)});
  ledger::testing::FailingWrites() = true;
  EXPECT_FALSE(state().PlayAndRepost(b1, false, false).ok());
  ledger::testing::FailingWrites() = false;
  expect("a confirming play whose write failed", {{p, true}});
  ASSERT_TRUE(state().PlayAndRepost(b1, false, false).ok());
  expect("confirmed", {{p, false}, {f, true}});

  ASSERT_TRUE(state().DoTx(q).ok());
  std::string b2 = h_.AddBlock(b1, {Tx(q2)});
  ASSERT_TRUE(state().PlayAndRepost(b2, false, false).ok());
  state().WaitRecoveryTasks();
  expect("undone by a conflicting block", {{q, false}, {q2, false}, {f, true}});

  ASSERT_TRUE(state().DoTx(m).ok());
  std::string b3 = h_.AddBlock(b2, {Tx(m)}, "miner");
  ledger::testing::FailingWrites() = true;
  EXPECT_FALSE(state().PlayForMiner(b3).ok());
  ledger::testing::FailingWrites() = false;
  expect("the miner's play whose write failed", {{m, true}});
  ASSERT_TRUE(state().PlayForMiner(b3).ok());
  expect("the miner's play", {{m, false}});

  // Back to b1: f is rolled back but its recovery cannot look it up, and the transactions of
  // b2 and b3 are posted again.
  h_.ledger().FailLookupOf(f->txid());
  ASSERT_TRUE(state().Walk(b1, false).ok());
  state().WaitRecoveryTasks();
  expect("walked back", {{f, false}, {q2, true}, {m, true}});

  // Whatever the state remembered about the table is gone after a reopening, so its answers must
  // be built again from what is stored.
  ASSERT_TRUE(h_.Open().ok());
  expect("reopened", {{f, false}, {q2, true}, {m, true}});
  ASSERT_TRUE(state().Walk(b3, false).ok());
  state().WaitRecoveryTasks();
  expect("walked on after reopening", {{q2, false}, {m, false}});
}

TEST_F(PlayTest, WalkToTheTipKeepsThePool) {
  auto t = h_.Transfer(alice_, {a100_}, {{bob_.addr, 100}});
  ASSERT_TRUE(state().DoTx(t).ok());
  ASSERT_TRUE(state().Walk(root_, false).ok());
  // Checked without waiting for recovery: a walk to the current tip does not take the pool out, so
  // t must still be there as soon as the call returns.
  EXPECT_TRUE(state().HasTx(t->txid()));
  EXPECT_TRUE(InN(t->txid()));
}

TEST_F(PlayTest, FailedWalkStillRecoversTheRolledBackTransactions) {
  auto t = h_.Transfer(alice_, {a100_}, {{bob_.addr, 100}});
  ASSERT_TRUE(state().DoTx(t).ok());
  auto u1 = h_.Transfer(alice_, {a50_}, {{carol_.addr, 50}});
  auto u2 = h_.Transfer(alice_, {a50_}, {{bob_.addr, 50}});
  // Two transactions of one block spend a50: applying them along a walk must fail.
  std::string bad = h_.AddBlock(root_, {Tx(u1), Tx(u2)});
  // The walk had already rolled back t before the block failed. t must come back even though the
  // walk did not reach its target, or a bad block would empty the pool.
  EXPECT_EQ(state().Walk(bad, false).message(), "walk todo block fail");
  state().WaitRecoveryTasks();
  EXPECT_EQ(state().GetLatestBlockid(), root_);
  EXPECT_TRUE(state().HasTx(t->txid())) << "posted again by recovery";
  EXPECT_TRUE(InN(t->txid()));
  EXPECT_EQ(Stored(carol_.addr), 0);
  EXPECT_EQ(Balance(alice_), 50);
  EXPECT_EQ(Balance(carol_), 0);
  EXPECT_EQ(StoredSum(), Total());
}

TEST_F(PlayTest, WalkToAChildThatConfirmsAPooledTransactionDoesNotPostItTwice) {
  auto t = h_.Transfer(alice_, {a100_}, {{bob_.addr, 100}});
  auto u = h_.Transfer(alice_, {a50_}, {{carol_.addr, 50}});
  ASSERT_TRUE(state().DoTx(t).ok());
  ASSERT_TRUE(state().DoTx(u).ok());
  std::string b1 = h_.AddBlock(root_, {Tx(t)});
  // Both pooled transactions are rolled back for the walk. The block then confirms t, so recovery
  // must skip it and post only u.
  ASSERT_TRUE(state().Walk(b1, false).ok());
  state().WaitRecoveryTasks();
  EXPECT_FALSE(state().HasTx(t->txid()));
  EXPECT_FALSE(InN(t->txid()));
  EXPECT_TRUE(state().HasTx(u->txid())) << "still valid on b1: posted again";
  EXPECT_TRUE(InN(u->txid()));
  EXPECT_EQ(Stored(bob_.addr), 130);
  EXPECT_EQ(Stored(carol_.addr), 50);
  EXPECT_EQ(Balance(alice_), 0);
  EXPECT_EQ(StoredSum(), Total());
}

TEST_F(PlayTest, RecoverySkipsATransactionItCannotLookUpAndGoesOn) {
  auto t = h_.Transfer(alice_, {a100_}, {{bob_.addr, 100}});
  auto u = h_.Transfer(alice_, {a50_}, {{carol_.addr, 50}});
  ASSERT_TRUE(state().DoTx(t).ok());
  ASSERT_TRUE(state().DoTx(u).ok());
  h_.ledger().FailLookupOf(t->txid());
  std::string b1 = h_.AddBlock(root_, {h_.Coinbase({{carol_.addr, 1}})});
  ASSERT_TRUE(state().Walk(b1, false).ok());
  state().WaitRecoveryTasks();
  EXPECT_FALSE(state().HasTx(t->txid()));
  EXPECT_TRUE(state().HasTx(u->txid()));
  // t's 100 is alice's again and u has spent her 50, which leaves 100. One lookup that fails must
  // not stop the transactions after it.
  EXPECT_EQ(Balance(alice_), 100) << "t's effects are gone with it, u's are back";
  EXPECT_EQ(StoredSum(), Total());
}

TEST_F(PlayTest, RepostHandOffQueuesThePoolWithoutWaiting) {
  auto t = h_.Transfer(alice_, {a100_}, {{bob_.addr, 100}});
  ASSERT_TRUE(state().DoTx(t).ok());
  std::string b1 = h_.AddBlock(root_, {h_.Coinbase({{carol_.addr, 1}})});
  // With the second argument true, the play puts the pool's transactions on the channel. The list
  // is there when the call returns, so TryPop can take it without waiting.
  ASSERT_TRUE(state().PlayAndRepost(b1, true, false).ok());
  auto item = state().utxo()->OfflineTxChan().TryPop();
  ASSERT_TRUE(item.has_value());
  ASSERT_EQ(item->size(), 1u);
  EXPECT_EQ((*item)[0].txid(), t->txid());
}

TEST_F(PlayTest, WalkRefusesABlockWhoseTransactionFailsItsChecks) {
  auto good = h_.Transfer(bob_, {b30_}, {{carol_.addr, 30}});
  auto forged = h_.Transfer(alice_, {a100_}, {{carol_.addr, 100}});
  h_.Sign(bob_, forged.get());  // alice's coin, bob's signature
  std::string b1 = h_.AddBlock(root_, {Tx(good), Tx(forged)});
  const auto before = h_.Dump();
  // good comes first in the block and passes. When forged fails its checks, good's effects must go
  // too, which the dump and both balances confirm.
  EXPECT_EQ(state().Walk(b1, false).message(), "walk todo block fail");
  EXPECT_EQ(state().GetLatestBlockid(), root_);
  EXPECT_EQ(h_.Dump(), before);
  EXPECT_EQ(Balance(carol_), 0);
  EXPECT_EQ(Balance(bob_), 30);
}

// A transaction whose content the modifying authority erased no longer verifies by its own
// signature; the authority's mark lets a play accept it, and a walk must accept it too.
TEST_F(PlayTest, MarkedTransactionPlaysAndWalksAlike) {
  Wallet authority = h_.NewWallet("authority");
  state().utxo()->SetModifyBlockAddr(authority.addr);
  auto t = h_.Transfer(alice_, {a100_}, {{bob_.addr, 100}});
  t->mutable_initiator_signs(0)->set_sign("erased");
  auto* m = t->mutable_modify_block();
  m->set_marked(true);
  m->set_effective_height(1);
  m->set_public_key(authority.pub_json);
  // The authority signs the digest of t as it stands here, so the erased signature and the mark's
  // other fields are set before this line.
  m->set_sign(def::Hex(*h_.crypt()->SignECDSA(authority.key, *txhash::MakeTxDigestHash(*t))));
  // Shows that t fails verification on its own. If it passed, the play and the walk below would
  // say nothing about the mark.
  ASSERT_FALSE(state().ImmediateVerifyTx(*t, false).first);
  std::string b1 = h_.AddBlock(root_, {Tx(t)});
  ASSERT_TRUE(state().PlayAndRepost(b1, false, false).ok());
  const auto played = h_.Dump();
  ASSERT_TRUE(state().Walk(root_, false).ok());
  EXPECT_EQ(state().Walk(b1, false).ToString(), "ok");
  EXPECT_EQ(h_.Dump(), played);
}

TEST(WalkPruneTest, UndoAtTheIrreversibleHeightNeedsPrune) {
  StateHarness h(R"({"maxblocksize":"1","irreversibleslidewindow":"1","award":"1"})");
  ASSERT_TRUE(h.status().ok());
  Wallet a = h.NewWallet("a");
  std::string root = h.AddBlock("", {h.Coinbase({{a.addr, 1}})});
  ASSERT_TRUE(h.state().Play(root).ok());
  std::string b1 = h.AddBlock(root, {h.Coinbase({{a.addr, 1}})});
  std::string b2 = h.AddBlock(b1, {h.Coinbase({{a.addr, 1}})});
  ASSERT_TRUE(h.state().PlayAndRepost(b1, false, false).ok());
  ASSERT_TRUE(h.state().PlayAndRepost(b2, false, false).ok());
  // With a window of 1 and the tip at height 2, the irreversible height is 2 - 1 = 1, which is the
  // height of b1.
  EXPECT_EQ(h.state().meta()->GetIrreversibleBlockHeight(), 1);
  std::string fork = h.AddBlock(root, {h.Coinbase({{a.addr, 1}})});

  // The way to the fork undoes b2 at height 2, which is allowed, and then b1 at height 1, which is
  // not without prune. The walk stops between the two, with the tip on b1.
  EXPECT_EQ(h.state().Walk(fork, false).message(), "walk undo block fail");
  EXPECT_EQ(h.state().GetLatestBlockid(), b1) << "b2 was undone before the refusal";
  // With prune the walk goes on from b1 and undoes it. The fork is at height 1, so the
  // irreversible height falls back to 1 - 1 = 0, and root and fork leave a total of 2.
  ASSERT_TRUE(h.state().Walk(fork, true).ok());
  EXPECT_EQ(h.state().GetLatestBlockid(), fork);
  EXPECT_EQ(*h.state().GetBalance(a.addr), bigint::BigInt(2));
  EXPECT_EQ(h.state().GetTotal(), bigint::BigInt(2));
  EXPECT_EQ(h.state().meta()->GetIrreversibleBlockHeight(), 0);
}

// The capacity is one list, and an empty list counts as an entry. The second push returns false at
// once and leaves the size at 1, so a caller holding locks is not blocked by a full queue.
TEST(TxListQueueTest, TryPushNeverWaits) {
  TxListQueue q(1);
  EXPECT_TRUE(q.TryPush({}));
  EXPECT_FALSE(q.TryPush({}));
  EXPECT_EQ(q.Size(), 1u);
}

}  // namespace
}  // namespace qchain::state
