// Seeded random blocks, valid and broken, played onto the state: whatever a block holds, a
// refused one changes nothing and an accepted one keeps every balance and the total in step.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "bcs/ledger/qledger/state/engine/state.h"
#include "bcs/ledger/qledger/state/engine/testing.h"
#include "lib/utils/hex.h"

namespace qchain::state {
namespace {

using testing::Coin;
using testing::StateHarness;
using testing::Wallet;

struct Owned {
  Coin coin;
  size_t owner;
};

class RandomBlocks {
 public:
  explicit RandomBlocks(uint32_t seed) : rng_(seed) {
    for (int i = 0; i < 4; ++i) wallets_.push_back(h_.NewWallet("w" + std::to_string(i)));
    std::vector<std::pair<std::string, int64_t>> outs;
    for (const auto& w : wallets_) {
      for (int k = 0; k < 3; ++k) outs.push_back({w.addr, 100 + 10 * k});
    }
    tip_ = h_.AddBlock("", {h_.Coinbase(outs)});
    path_.push_back(tip_);
  }

  StateHarness& h() { return h_; }
  const std::vector<std::string>& path() const { return path_; }

  // Unspent outputs of the wallets, read from the database; without `pooled` only those of
  // confirmed transactions.
  std::vector<Owned> Coins(bool pooled = false) {
    std::vector<Owned> out;
    auto it = h_.state().GetLDB()->NewIteratorWithPrefix("U");
    while (it->Next()) {
      std::string key(it->Key());
      size_t last = key.rfind('_'), mid = key.rfind('_', last - 1);
      std::string addr = key.substr(1, mid - 1);
      UtxoItem item;
      EXPECT_TRUE(item.Loads(it->Value()).ok());
      for (size_t w = 0; w < wallets_.size(); ++w) {
        if (wallets_[w].addr != addr) continue;
        auto txid = utils::HexDecode(key.substr(mid + 1, last - mid - 1));
        if (!pooled && h_.state().HasTx(*txid)) continue;
        out.push_back(
            {{*txid, std::stoi(key.substr(last + 1)), std::stoll(item.amount.ToDecimal())}, w});
      }
    }
    it->Release();
    return out;
  }

  // One transaction: mostly a valid transfer, sometimes broken in one of several ways.
  qldgpb::Transaction MakeTx(std::vector<Owned>& coins, std::vector<Owned>& made) {
    std::uniform_int_distribution<int> kind(0, 24);
    const int k = kind(rng_);
    if (k == 0) return h_.Coinbase({{wallets_[Pick(wallets_.size())].addr, 1 + Pick(50)}});
    if (coins.empty() && made.empty()) return h_.Coinbase({{wallets_[0].addr, 5}});
    // Spend a coin from before the block or one made earlier in it.
    const bool chained = !made.empty() && (coins.empty() || Pick(3) == 0);
    std::vector<Owned>& from = chained ? made : coins;
    const size_t at = Pick(from.size());
    Owned o = from[at];
    if (k != 9) from.erase(from.begin() + static_cast<std::ptrdiff_t>(at));  // 9: spent twice
    const Wallet& owner = wallets_[o.owner];
    const size_t to = Pick(wallets_.size());
    const int64_t fee = Pick(3);
    const int64_t pay = o.coin.amount - fee;
    auto tx = h_.Transfer(owner, {o.coin}, {{wallets_[to].addr, pay}, {"$", fee}});
    switch (k) {
      case 1:  // more out than in
        tx->mutable_tx_outputs(0)->set_amount(bigint::BigInt(pay + 1).ToBytes());
        h_.Sign(owner, tx.get());
        break;
      case 2:  // an input that never existed
        tx->mutable_tx_inputs(0)->set_ref_txid(std::string(32, static_cast<char>(Pick(255))));
        h_.Sign(owner, tx.get());
        break;
      case 3:  // the input's amount misstated
        tx->mutable_tx_inputs(0)->set_amount(bigint::BigInt(o.coin.amount + 1).ToBytes());
        tx->mutable_tx_outputs(0)->set_amount(bigint::BigInt(pay + 1).ToBytes());
        h_.Sign(owner, tx.get());
        break;
      case 4:  // signed by somebody else
        h_.Sign(wallets_[(o.owner + 1) % wallets_.size()], tx.get());
        break;
      case 5:  // an offset far outside
        tx->mutable_tx_inputs(0)->set_ref_offset(1 << 30);
        h_.Sign(owner, tx.get());
        break;
      default:
        break;
    }
    if (pay > 0) made.push_back({{tx->txid(), 0, pay}, to});
    return *tx;
  }

  // Posts a valid transfer of a free coin (free in the database: pooled spends are gone).
  void Post() {
    std::vector<Owned> coins = Coins(true);
    if (coins.empty()) return;
    const Owned o = coins[Pick(coins.size())];
    const int64_t fee = Pick(2);
    auto tx =
        h_.Transfer(wallets_[o.owner], {o.coin},
                    {{wallets_[Pick(wallets_.size())].addr, o.coin.amount - fee}, {"$", fee}});
    if (h_.state().DoTx(tx).ok()) posted_.push_back({*tx, o});
  }

  // Plays one random block on the tip and checks the invariants. The block may hold pooled
  // transactions, transfers spending pooled outputs, and transfers of coins a pooled
  // transaction spent (conflicts).
  void Step() {
    const int posts = static_cast<int>(Pick(3));
    for (int i = 0; i < posts; ++i) Post();
    // Now and then the block also spends an output that only the pool made.
    std::vector<Owned> coins = Coins(Pick(8) == 0), made;
    std::vector<qldgpb::Transaction> txs;
    const int n = 1 + static_cast<int>(Pick(4));
    for (int i = 0; i < n; ++i) {
      if (!posted_.empty() && Pick(4) == 0) {
        const auto& [ptx, spent] = posted_[Pick(posted_.size())];
        if (Pick(2) == 0) {
          txs.push_back(ptx);  // held by the pool, or gone from it by now
        } else {
          // A conflict: the same coin paid elsewhere.
          auto c = h_.Transfer(wallets_[spent.owner], {spent.coin},
                               {{wallets_[Pick(wallets_.size())].addr, spent.coin.amount}});
          txs.push_back(*c);
        }
        continue;
      }
      txs.push_back(MakeTx(coins, made));
    }
    const auto pool_before = h_.state().mempool().GetTxCounnt();
    const std::string id = h_.AddBlock(tip_, txs, "miner" + std::to_string(Pick(2)));
    const auto before = h_.Dump();
    Status st = h_.state().PlayAndRepost(id, false, false);
    ++steps_;
    if (st.ok()) {
      tip_ = id;
      path_.push_back(id);
      ++accepted_;
    } else {
      ++refused_;
      EXPECT_EQ(h_.Dump(), before) << "a refused block changed the state: " << st.ToString();
      EXPECT_EQ(h_.state().mempool().GetTxCounnt(), pool_before);
    }
    EXPECT_EQ(h_.state().GetLatestBlockid(), tip_);
    h_.state().WaitRecoveryTasks();
    CheckInvariants();
  }

  void CheckInvariants() {
    EXPECT_EQ((h_.StoredSum() + h_.PooledFees()).ToDecimal(), h_.state().GetTotal().ToDecimal())
        << "step " << steps_;
    EXPECT_TRUE(h_.state().mempool().CheckGraph().ok());
    EXPECT_EQ(h_.UnconfirmedTable(), h_.PooledIds()) << "step " << steps_;
    std::set<std::pair<std::string, int>> spent;
    for (const auto& tx : h_.state().GetUnconfirmedTx(false, 0)) {
      for (const auto& in : tx->tx_inputs()) {
        EXPECT_TRUE(spent.insert({in.ref_txid(), in.ref_offset()}).second)
            << "two pooled transactions spend one output, step " << steps_;
      }
    }
    EXPECT_EQ(h_.state().mempool().GetSizes().orphans, 0u) << "step " << steps_;
    for (const auto& w : wallets_) {
      EXPECT_EQ(h_.state().GetBalance(w.addr)->ToDecimal(), h_.StoredBalance(w.addr).ToDecimal())
          << w.addr << " step " << steps_;
    }
  }

  int accepted_ = 0, refused_ = 0, steps_ = 0;

 private:
  int64_t Pick(size_t n) {
    return static_cast<int64_t>(std::uniform_int_distribution<size_t>(0, n - 1)(rng_));
  }

  std::mt19937 rng_;
  StateHarness h_;
  std::vector<Wallet> wallets_;
  std::string tip_;
  std::vector<std::string> path_;
  std::vector<std::pair<qldgpb::Transaction, Owned>> posted_;
};

TEST(RandomBlocksTest, RefusedBlocksChangeNothingAndAcceptedOnesReplayTheSame) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomBlocks r(seed);
    ASSERT_TRUE(r.h().state().Play(r.path()[0]).ok());
    for (int i = 0; i < 60; ++i) r.Step();
    EXPECT_GT(r.accepted_, 5);
    EXPECT_GT(r.refused_, 5);

    // Undoing the accepted blocks one by one and playing them again gives the same bytes
    // (without the pool, whose transactions need not all survive the way back).
    r.h().state().WaitRecoveryTasks();
    {
      State::WriteLock l(r.h().state());
      ASSERT_TRUE(r.h().state().RollBackUnconfirmedTx().ok());
    }
    r.CheckInvariants();
    const auto end = r.h().Dump();
    for (size_t i = r.path().size() - 1; i > 0; --i) {
      ASSERT_TRUE(r.h().state().Walk(r.path()[i - 1], true).ok());
      // The walk hands the transactions of the block it undid to recovery.
      r.h().state().WaitRecoveryTasks();
      r.CheckInvariants();
    }
    ASSERT_TRUE(r.h().state().Walk(r.path().back(), false).ok());
    r.h().state().WaitRecoveryTasks();
    EXPECT_EQ(r.h().Dump(), end);
    r.CheckInvariants();
  }
}

}  // namespace
}  // namespace qchain::state
