// Signed transfers posted from many threads with deliberate double spends among them; each
// thread takes each post's answer before it verifies its next transfer, or verifies the next
// while the previous post's write is in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "bcs/ledger/qledger/ledger/failing_db.h"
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

// Holds the database's batch writes at a gate while it is closed; each write let through
// fails or succeeds as the test says.
class WriteGate {
 public:
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  // Lets the oldest held write through (failing it with `fail`), or all from now on.
  void PassOne(bool fail) {
    std::lock_guard l(mu_);
    passes_.push_back(fail);
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard l(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  // Waits until `n` writes have reached the gate since it was made.
  void AwaitArrivals(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return arrived_ >= n; });
  }
  bool Pass() {
    std::unique_lock l(mu_);
    if (!closed_) return false;
    ++arrived_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !closed_ || !passes_.empty(); });
    if (passes_.empty()) return false;
    bool fail = passes_.front();
    passes_.erase(passes_.begin());
    return fail;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int arrived_ = 0;
  std::vector<bool> passes_;
};

class GatedBatch final : public ledger::testing::ForwardingBatch {
 public:
  GatedBatch(std::unique_ptr<storage::kvdb::Batch> b, WriteGate* g)
      : ForwardingBatch(std::move(b)), g_(g) {}
  Status Write() override {
    if (g_->Pass()) return Status::Error("injected write failure");
    return ForwardingBatch::Write();
  }
  Status Append(const storage::kvdb::Batch& other) override {
    const auto* g = dynamic_cast<const GatedBatch*>(&other);
    return g != nullptr ? inner().Append(g->inner()) : inner().Append(other);
  }

 private:
  WriteGate* g_;
};

class GatedDB final : public ledger::testing::ForwardingDB {
 public:
  GatedDB(std::unique_ptr<storage::kvdb::Database> db, WriteGate* g)
      : ForwardingDB(std::move(db)), g_(g) {}
  std::unique_ptr<storage::kvdb::Batch> NewBatch() override {
    return std::make_unique<GatedBatch>(ForwardingDB::NewBatch(), g_);
  }

 private:
  WriteGate* g_;
};

// A balance read while a post's changes are applied but its write is held: the cache must not
// keep what that read scanned. With `fail_other`, another post's write fails first and clears
// the caches while the held post is in flight.
class BalanceCacheRaceTest : public ::testing::TestWithParam<bool> {};

TEST_P(BalanceCacheRaceTest, ReadDuringAHeldWriteLeavesTheCacheEqualToAScan) {
  const bool fail_other = GetParam();
  WriteGate gate;
  StateHarness h(R"({"maxblocksize":"1"})", [&](std::unique_ptr<storage::kvdb::Database> db) {
    return std::unique_ptr<storage::kvdb::Database>(
        std::make_unique<GatedDB>(std::move(db), &gate));
  });
  ASSERT_TRUE(h.status().ok()) << h.status().ToString();
  Wallet a = h.NewWallet("a"), b = h.NewWallet("b"), c = h.NewWallet("c"), d = h.NewWallet("d");
  std::vector<Coin> coins = h.Fund({{a.addr, 100}, {c.addr, 30}});
  auto held = h.Transfer(a, {coins[0]}, {{b.addr, 60}, {a.addr, 40}});
  auto failing = h.Transfer(c, {coins[1]}, {{d.addr, 30}});
  const std::vector<std::string> addrs = {a.addr, b.addr, c.addr, d.addr};
  // Cached before the posts: a hit moves with the post's changes.
  EXPECT_EQ(*h.state().GetBalance(a.addr), bigint::BigInt(100));
  gate.Close();
  Status failing_st, held_st;
  std::thread tf, th;
  int arrivals = 0;
  if (fail_other) {
    tf = std::thread([&] { failing_st = h.state().DoTx(failing); });
    gate.AwaitArrivals(++arrivals);
  }
  th = std::thread([&] { held_st = h.state().DoTx(held); });
  if (fail_other) {
    // The held post's changes are applied once it is pooled; then the other's write fails.
    while (!h.state().HasTx(held->txid())) std::this_thread::yield();
    gate.PassOne(true);
    tf.join();
    EXPECT_FALSE(failing_st.ok());
  }
  gate.AwaitArrivals(++arrivals);
  // The held post is applied, not written: these reads scan the old outputs.
  EXPECT_EQ(*h.state().GetBalance(b.addr), bigint::BigInt(0));
  EXPECT_EQ(*h.state().GetBalance(c.addr), bigint::BigInt(30));
  if (fail_other) {
    EXPECT_EQ(*h.state().GetBalance(a.addr), bigint::BigInt(100));
  }
  gate.Open();
  th.join();
  ASSERT_TRUE(held_st.ok()) << held_st.ToString();
  for (const auto& addr : addrs) {
    EXPECT_EQ(h.state().GetBalance(addr)->ToDecimal(), h.StoredBalance(addr).ToDecimal()) << addr;
  }
  EXPECT_EQ(h.StoredBalance(a.addr), bigint::BigInt(40));
  EXPECT_EQ(h.StoredBalance(b.addr), bigint::BigInt(60));
}

INSTANTIATE_TEST_SUITE_P(Posts, BalanceCacheRaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OtherFails" : "Alone"; });

INSTANTIATE_TEST_SUITE_P(Answers, PostConcurrencyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Overlapped" : "InTurn"; });

}  // namespace
}  // namespace qchain::state
