// Signed transfers posted from many threads with deliberate double spends among them; each
// thread takes each post's answer before it verifies its next transfer, or verifies the next
// while the previous post's write is in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"

namespace qchain::state {
namespace {

using testing::Coin;
using testing::StateHarness;
using testing::Wallet;

class PostConcurrencyTest : public ::testing::TestWithParam<bool> {};

TEST_P(PostConcurrencyTest, TenThousandTransfersFromSixteenThreadsWithDoubleSpends) {
  const bool overlap = GetParam();
  constexpr int kWallets = 100;
  constexpr int kCoinsEach = 90;
  constexpr int kSingles = 8000;  // coins spent once; the other 1000 are spent twice
  constexpr int64_t kAmount = 10;
  StateHarness h;
  ASSERT_TRUE(h.status().ok()) << h.status().ToString();
  std::vector<Wallet> w;
  for (int i = 0; i < kWallets; ++i) w.push_back(h.NewWallet("w" + std::to_string(i)));
  std::vector<std::pair<std::string, int64_t>> outs;
  for (int c = 0; c < kCoinsEach; ++c) {
    for (int i = 0; i < kWallets; ++i) outs.emplace_back(w[i].addr, kAmount);
  }
  std::vector<Coin> coins = h.Fund(outs);
  ASSERT_EQ(coins.size(), size_t{kWallets * kCoinsEach});

  // Units of one transfer, or two that spend the same coin to different receivers; the two of
  // a pair stay adjacent so that they meet in concurrent posts.
  struct Post {
    std::shared_ptr<qldgpb::Transaction> tx;
    int owner, receiver, pair;  // pair -1 for a single
    Status result;
  };
  std::vector<std::vector<Post>> units;
  for (size_t k = 0; k < coins.size(); ++k) {
    const int owner = static_cast<int>(k % kWallets);
    const int to1 = (owner + 1 + static_cast<int>(k / kWallets)) % kWallets;
    const int to2 = (to1 + 7) % kWallets;
    std::vector<Post> u;
    u.push_back({h.Transfer(w[owner], {coins[k]}, {{w[to1].addr, kAmount}}), owner, to1, -1, {}});
    if (static_cast<int>(k) >= kSingles) {
      const int pair = static_cast<int>(k);
      u[0].pair = pair;
      u.push_back(
          {h.Transfer(w[owner], {coins[k]}, {{w[to2].addr, kAmount}}), owner, to2, pair, {}});
    }
    units.push_back(std::move(u));
  }
  std::shuffle(units.begin(), units.end(), std::mt19937(7));
  std::vector<Post> posts;
  for (auto& u : units) {
    for (auto& p : u) posts.push_back(std::move(p));
  }
  ASSERT_EQ(posts.size(), 10000u);

  std::atomic<size_t> next{0};
  std::atomic<int> unverified{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      PendingTx pending;
      Status* answer = nullptr;  // the pending post's
      for (size_t i = next++; i < posts.size(); i = next++) {
        if (!h.state().VerifyTx(*posts[i].tx).first) ++unverified;
        if (pending.pending()) *answer = pending.Wait();
        if (overlap) {
          h.state().StartTx(posts[i].tx, &pending);
          answer = &posts[i].result;
        } else {
          posts[i].result = h.state().DoTx(posts[i].tx);
        }
      }
      if (pending.pending()) *answer = pending.Wait();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unverified.load(), 0);

  std::map<int, int> accepted_of_pair;
  std::map<std::string, bigint::BigInt> expect;
  for (const auto& x : w) expect[x.addr] = bigint::BigInt(kAmount * kCoinsEach);
  int accepted = 0;
  for (const auto& p : posts) {
    if (p.pair < 0) {
      EXPECT_TRUE(p.result.ok()) << p.result.ToString();
    } else if (!p.result.ok()) {
      EXPECT_TRUE(p.result.Is(kErrDoubleSpent) || p.result.Is(kErrUTXONotFound))
          << p.result.ToString();
    }
    if (p.pair >= 0 && p.result.ok()) ++accepted_of_pair[p.pair];
    if (!p.result.ok()) {
      EXPECT_FALSE(h.state().HasTx(p.tx->txid()));
      continue;
    }
    ++accepted;
    EXPECT_TRUE(h.state().HasTx(p.tx->txid()));
    EXPECT_TRUE(h.HasStored("N" + p.tx->txid()));
    expect[w[p.owner].addr] -= bigint::BigInt(kAmount);
    expect[w[p.receiver].addr] += bigint::BigInt(kAmount);
  }
  EXPECT_EQ(accepted_of_pair.size(), 1000u) << "one of each pair is accepted";
  for (const auto& [pair, n] : accepted_of_pair) EXPECT_EQ(n, 1) << "pair " << pair;
  EXPECT_EQ(accepted, kSingles + 1000);
  EXPECT_EQ(h.state().mempool().GetTxCounnt(), accepted);

  bigint::BigInt total;
  for (const auto& x : w) {
    EXPECT_EQ(*h.state().GetBalance(x.addr), expect[x.addr]);
    EXPECT_EQ(h.StoredBalance(x.addr), expect[x.addr]);
    total += h.StoredBalance(x.addr);
  }
  EXPECT_EQ(total, bigint::BigInt(kAmount * kWallets * kCoinsEach));
  EXPECT_EQ(h.state().utxo()->SpLock().Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Answers, PostConcurrencyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Overlapped" : "InTurn"; });

}  // namespace
}  // namespace qchain::state
