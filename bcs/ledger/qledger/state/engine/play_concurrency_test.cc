// Posts from several threads while blocks are played and walked and recovery tasks post
// again: the state's locks keep every invariant (also run under ThreadSanitizer). Each poster
// takes each post's answer before its next transfer, or makes and verifies its next transfer
// while the previous post is pending (its write in flight, its locks held).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"

namespace qchain::state {
namespace {

using testing::Coin;
using testing::StateHarness;
using testing::Wallet;

class PlayConcurrentTest : public ::testing::TestWithParam<bool> {};

TEST_P(PlayConcurrentTest, PostsDuringPlaysAndWalksKeepTheInvariants) {
  const bool overlap = GetParam();
  constexpr int kCoins = 24;
  StateHarness h;
  ASSERT_TRUE(h.status().ok());
  std::vector<Wallet> posters;
  for (int i = 0; i < 3; ++i) posters.push_back(h.NewWallet("poster" + std::to_string(i)));
  Wallet miner = h.NewWallet("miner"), sink = h.NewWallet("sink");
  std::vector<std::pair<std::string, int64_t>> outs;
  for (const auto& w : posters) {
    for (int k = 0; k < kCoins; ++k) outs.push_back({w.addr, 10});
  }
  for (int k = 0; k < kCoins; ++k) outs.push_back({miner.addr, 10});
  auto cb = h.Coinbase(outs);
  std::string tip = h.AddBlock("", {cb});
  ASSERT_TRUE(h.state().Play(tip).ok());
  auto coin = [&](size_t wallet, int k) {
    const int index = static_cast<int>(wallet) * kCoins + k;
    return Coin{cb.txid(), index, 10};
  };

  // Whether the unconfirmed table holds an id is answered as the table would: checked under
  // the write lock, with no post between its two halves, for every id posted so far.
  utils::Mutex ids_mu;
  std::vector<std::string> posted_ids;
  auto answers_as_table = [&](const std::string& when) {
    std::vector<std::string> ids;
    {
      utils::MutexLock l(&ids_mu);
      ids = posted_ids;
    }
    State::WriteLock hold(h.state());
    for (const auto& id : ids) {
      auto has = h.state().HasUnconfirmedTx(id);
      ASSERT_TRUE(has.ok());
      ASSERT_EQ(*has, h.HasStored("N" + id)) << when;
    }
  };

  // Each poster spends its coins one by one, then spends what it received; some of its
  // coins are also spent by the blocks, so some posts conflict and are undone.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (size_t p = 0; p < posters.size(); ++p) {
    threads.emplace_back([&, p] {
      PendingTx pending;
      for (int k = 0; k < kCoins && !stop; ++k) {
        auto tx = h.Transfer(posters[p], {coin(p, k)}, {{sink.addr, 9}, {"$", 1}});
        {
          utils::MutexLock l(&ids_mu);
          posted_ids.push_back(tx->txid());
        }
        (void)h.state().VerifyTx(*tx);
        if (pending.pending()) (void)pending.Wait();
        if (overlap) {
          h.state().StartTx(tx, &pending);
        } else {
          (void)h.state().DoTx(tx);
        }
      }
      if (pending.pending()) (void)pending.Wait();
    });
  }
  std::vector<std::string> path = {tip};
  for (int b = 0; b < kCoins; ++b) {
    std::vector<qldgpb::Transaction> txs;
    txs.push_back(*h.Transfer(miner, {coin(posters.size(), b)}, {{miner.addr, 10}}));
    // A conflict with a poster's transfer of the same coin, pooled or not yet.
    const size_t p = static_cast<size_t>(b) % posters.size();
    txs.push_back(*h.Transfer(posters[p], {coin(p, b)}, {{posters[p].addr, 10}}));
    tip = h.AddBlock(tip, txs, "m");
    // Pooled or not yet posted, the poster's transfer of the coin never stops the block.
    Status st = h.state().PlayAndRepost(tip, false, false);
    ASSERT_TRUE(st.ok()) << "block " << b << ": " << st.ToString();
    answers_as_table("after block " + std::to_string(b));
    path.push_back(tip);
    if (b % 5 == 4) {
      ASSERT_TRUE(h.state().Walk(path[path.size() - 3], false).ok());
      answers_as_table("after the walk back at block " + std::to_string(b));
      ASSERT_TRUE(h.state().Walk(tip, false).ok());
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  h.state().WaitRecoveryTasks();
  answers_as_table("at the end");

  EXPECT_EQ(h.StoredSum() + h.PooledFees(), h.state().GetTotal());
  EXPECT_EQ(h.UnconfirmedTable(), h.PooledIds());
  for (const auto& w : posters) {
    EXPECT_EQ(*h.state().GetBalance(w.addr), h.StoredBalance(w.addr));
  }
  EXPECT_EQ(*h.state().GetBalance(sink.addr), h.StoredBalance(sink.addr));
  EXPECT_TRUE(h.state().mempool().CheckGraph().ok());
  EXPECT_EQ(h.state().utxo()->SpLock().Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, PlayConcurrentTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Overlapped" : "InTurn"; });

}  // namespace
}  // namespace qchain::state
