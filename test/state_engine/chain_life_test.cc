// A chain's life on disk: created from a genesis file by the real chain creation with the
// state's root player, opened again as the node opens it (ledger, then state), blocks formatted
// and confirmed by the real ledger and played both ways, a walk back and forth, and a second
// opening that finds the same state.
#include <gtest/gtest.h>

#include "test/state_engine/chain_fixture.h"

namespace qchain::state::chaintest {
namespace {

BigInt Amount(int64_t n) { return BigInt(n); }

TEST(ChainLifeTest, CreatedChainPlaysWalksAndReopensUnchanged) {
  ChainDir chain;
  const Wallet alice = chain.NewWallet("alice");
  const Wallet bob = chain.NewWallet("bob");
  const Wallet miner = chain.NewWallet("miner");
  const std::string genesis = ChainDir::Genesis({{alice.addr, 100000}, {bob.addr, 5000}}, 1000);
  ASSERT_TRUE(chain.Create(genesis).ok());
  EXPECT_EQ(qchain::testing::ReadFile(chain.env().GenDataAbsPath("blockchain") + "/c1/c1.json"),
            genesis);
  EXPECT_EQ(chain.Create(genesis).message(), "blockchain exist");

  ASSERT_TRUE(chain.OpenChain().ok());
  State& s0 = chain.state();
  const std::string root = chain.ledger()->GetMeta()->root_blockid();
  EXPECT_EQ(s0.GetLatestBlockid(), root) << "creation played the root block";
  EXPECT_EQ(*s0.GetBalance(alice.addr), Amount(100000));
  EXPECT_EQ(*s0.GetBalance(bob.addr), Amount(5000));
  EXPECT_EQ(s0.GetTotal(), Amount(105000));
  EXPECT_EQ(*s0.GetLDB()->Get("Mqtotal"), Amount(105000).ToBytes());
  EXPECT_EQ(ChainDir::Sum(ChainDir::StoredCoins(s0)), s0.GetTotal());
  chain.CloseChain();

  // Opened again, as after a restart.
  ASSERT_TRUE(chain.OpenChain().ok());
  State& s = chain.state();
  ASSERT_EQ(s.GetLatestBlockid(), root);
  auto alice_coins = ChainDir::StoredCoins(s, alice.addr);
  ASSERT_EQ(alice_coins.size(), 1u);

  // A received block: the award and a transfer with a fee.
  auto t1 =
      chain.Transfer(alice, alice_coins,
                     {{bob.addr, Amount(30000)}, {"$", Amount(10)}, {alice.addr, Amount(69990)}});
  auto b1 = chain.AddBlock(root, {chain.Award(miner.addr, 1000), *t1}, miner);
  ASSERT_TRUE(b1.ok()) << b1.status().ToString();
  ASSERT_TRUE(s.PlayAndRepost(*b1, false, false).ok());
  EXPECT_EQ(s.GetLatestBlockid(), *b1);
  EXPECT_EQ(*s.GetBalance(bob.addr), Amount(35000));
  EXPECT_EQ(*s.GetBalance(miner.addr), Amount(1010)) << "the award and the fee";
  EXPECT_EQ(s.GetTotal(), Amount(106000));
  EXPECT_EQ(ChainDir::Sum(ChainDir::StoredCoins(s)), s.GetTotal());
  const auto at_b1 = ChainDir::Dump(s);

  // A posted transfer, then the miner's own block holding it.
  auto bob5000 = ChainDir::StoredCoins(s, bob.addr);
  ASSERT_EQ(bob5000.size(), 2u);
  auto t2 = chain.Transfer(bob, {bob5000[0].amount == Amount(5000) ? bob5000[0] : bob5000[1]},
                           {{alice.addr, Amount(4000)}, {"$", Amount(5)}, {bob.addr, Amount(995)}});
  ASSERT_TRUE(s.DoTx(std::make_shared<qldgpb::Transaction>(*t2)).ok());
  EXPECT_EQ(ChainDir::Sum(ChainDir::StoredCoins(s)) + Amount(5), s.GetTotal())
      << "a posted fee waits for its block";
  auto b2 = chain.AddBlock(*b1, {chain.Award(miner.addr, 1000), *t2}, miner);
  ASSERT_TRUE(b2.ok()) << b2.status().ToString();
  ASSERT_TRUE(s.PlayForMiner(*b2).ok());
  EXPECT_TRUE(ChainDir::StoredUnconfirmed(s).empty());
  EXPECT_EQ(*s.GetBalance(miner.addr), Amount(2015));
  EXPECT_EQ(ChainDir::Sum(ChainDir::StoredCoins(s)), s.GetTotal());

  // A received block writing a versioned key.
  auto miner_coins = ChainDir::StoredCoins(s, miner.addr);
  auto t3 = chain.Transfer(miner, {miner_coins[0]}, {{alice.addr, miner_coins[0].amount}},
                           std::make_pair(std::string("color"), std::string("red")),
                           *s.CreateQMReader()->Get(kBucket, "color"));
  auto b3 = chain.AddBlock(*b2, {chain.Award(miner.addr, 1000), *t3}, miner);
  ASSERT_TRUE(b3.ok());
  ASSERT_TRUE(s.PlayAndRepost(*b3, false, false).ok());
  auto color = s.CreateQMReader()->Get(kBucket, "color");
  ASSERT_TRUE(color.ok());
  EXPECT_EQ(ledger::GetValue(color->pure_data.get()), "red");
  EXPECT_EQ(color->ref_txid, t3->txid());
  const auto at_b3 = ChainDir::Dump(s);
  const BigInt alice_b3 = *s.GetBalance(alice.addr);

  // Back to b1 and forward again. Recovery posts the transfers of b2 and b3 again (t3 only
  // when the coin it spent was not b2's award); without them the state is b1's to the byte.
  ASSERT_TRUE(s.Walk(*b1, false).ok());
  s.WaitRecoveryTasks();
  const std::set<std::string> reposted = ChainDir::StoredUnconfirmed(s);
  EXPECT_TRUE(reposted.contains(t2->txid()));
  EXPECT_LE(reposted.size(), reposted.contains(t3->txid()) ? 2u : 1u);
  {
    State::WriteLock l(s);
    ASSERT_TRUE(s.RollBackUnconfirmedTx().ok());
  }
  EXPECT_EQ(ChainDir::Dump(s), at_b1);
  EXPECT_EQ(*s.GetBalance(miner.addr), Amount(1010));
  EXPECT_TRUE(ledger::GetValue(s.CreateQMReader()->Get(kBucket, "color")->pure_data.get()).empty());
  ASSERT_TRUE(s.Walk(*b3, false).ok());
  s.WaitRecoveryTasks();
  EXPECT_EQ(ChainDir::Dump(s), at_b3);
  chain.CloseChain();

  ASSERT_TRUE(chain.OpenChain().ok());
  State& again = chain.state();
  EXPECT_EQ(again.GetLatestBlockid(), *b3);
  EXPECT_EQ(chain.ledger()->GetMeta()->tip_blockid(), *b3);
  EXPECT_EQ(ChainDir::Dump(again), at_b3);
  EXPECT_EQ(*again.GetBalance(alice.addr), alice_b3);
  EXPECT_EQ(again.GetTotal(), Amount(108000));
  EXPECT_EQ(ledger::GetValue(again.CreateQMReader()->Get(kBucket, "color")->pure_data.get()),
            "red");
}

// The root player's two failures: a state that cannot be opened removes the new chain, a
// root block that cannot be played leaves it for inspection.
TEST(ChainLifeTest, RootPlayerFailures) {
  ChainDir chain;
  qconfig::EnvConf bad = chain.env();
  bad.ledger_conf = "missing.yaml";
  StateRootPlayer unopened(&bad);
  const std::string genesis = ChainDir::Genesis({{chain.NewWallet("a").addr, 10}}, 1);
  Status st = ledger_utils::CreateLedgerWithData("nostate", std::string_view(genesis), &chain.env(),
                                                 &unopened);
  EXPECT_TRUE(st.Is(kErrStateCtxLoadConf)) << st.ToString();
  EXPECT_FALSE(fs::exists(chain.env().GenDataAbsPath("blockchain") + "/nostate"));

  StateRootPlayer player(&chain.env());
  EXPECT_FALSE(player.PlayRootAndClose("no such block").ok()) << "nothing opened";
}

}  // namespace
}  // namespace qchain::state::chaintest
