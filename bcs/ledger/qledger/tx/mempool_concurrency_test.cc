// Many threads admitting, confirming and removing transactions with
// dependencies leave the pool as the same operations run one thread after
// another do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bcs/ledger/qledger/tx/errors.h"
#include "bcs/ledger/qledger/tx/mempool.h"
#include "bcs/ledger/qledger/tx/test_util.h"

namespace qchain::tx {
namespace {

using testing::FakeLedger;
using testing::MakeTx;

constexpr int kThreads = 8;
constexpr int kChain = 300;

// One thread's operations, in its order.
struct Op {
  enum Kind { kPut, kConfirm, kDelete } kind;
  std::vector<TxPtr> txs;  // kPut: one transaction; kConfirm: a batch
  std::string id;          // kDelete
};

// Thread t's chain spends, at every 10th step, an output of the shared ledger
// transaction "L" and of the shared pool transaction "S"; every 2nd transaction
// reads the key version "S" wrote, every 7th overwrites a key of the thread's
// own, and the 5th writes a key of its own from the empty version. Every 50th
// transaction is admitted before its parent, so it waits as an orphan (its
// parent fills a placeholder). Then a prefix is confirmed and a middle
// transaction is removed with its descendants.
std::vector<Op> ThreadOps(int t) {
  std::vector<TxPtr> chain;
  const std::string key = "k" + std::to_string(t);
  std::string prev, writer = "S";
  for (int i = 0; i < kChain; ++i) {
    const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
    std::vector<testing::In> ins;
    std::vector<testing::Read> reads;
    std::vector<testing::Write> writes;
    if (i % 10 == 0) {
      ins.push_back({"L", t * kChain + i});
      ins.push_back({"S", t * kChain + i});
    }
    if (i % 2 == 0) reads.push_back({"shared", "key", "S", 0});
    if (i > 0) ins.push_back({prev, 0});
    if (i % 7 == 0) {
      reads.push_back({"b", key, writer, writer == "S" ? t + 1 : 0});
      writes.push_back({"b", key});
      writer = id;
    }
    if (i == 5) {
      reads.push_back({"e", key, "", 0});
      writes.push_back({"e", key});
    }
    chain.push_back(MakeTx(id, ins, 2, reads, writes));
    prev = id;
  }
  std::vector<Op> ops;
  for (int i = 0; i < kChain; ++i) {
    if (i % 50 == 1 && i + 1 < kChain) {
      ops.push_back({Op::kPut, {chain[i + 1]}, {}});
      ops.push_back({Op::kPut, {chain[i]}, {}});
      ++i;
      continue;
    }
    ops.push_back({Op::kPut, {chain[i]}, {}});
    if (i == kChain / 2) {
      ops.push_back({Op::kConfirm, {chain.begin(), chain.begin() + kChain / 4}, {}});
    }
  }
  ops.push_back({Op::kDelete, {}, chain[kChain * 3 / 4]->txid()});
  return ops;
}

void Play(Mempool &pool, const std::vector<Op> &ops) {
  for (const auto &op : ops) {
    switch (op.kind) {
      case Op::kPut:
        ASSERT_TRUE(pool.PutTx(op.txs[0]).ok()) << op.txs[0]->txid();
        break;
      case Op::kConfirm:
        pool.BatchConfirmTx(op.txs);
        break;
      case Op::kDelete:
        pool.DeleteTxAndChildren(op.id);
        break;
    }
  }
}

struct Final {
  std::map<std::string, char> where;
  std::set<std::string> walk;
  Mempool::Sizes sizes;
};

Final Snapshot(Mempool &pool, const std::vector<std::vector<Op>> &all) {
  pool.BatchConfirmTx({});  // cleans the confirmed nodes no transaction needs any more
  EXPECT_TRUE(pool.CheckGraph().ok()) << pool.CheckGraph().message();
  Final f;
  for (const auto &ops : all)
    for (const auto &op : ops)
      for (const auto &tx : op.txs) f.where[tx->txid()] = pool.WhereIs(tx->txid());
  for (const char *id : {"L", "S"}) f.where[id] = pool.WhereIs(id);
  pool.Range([&](const TxPtr &tx) { return f.walk.insert(tx->txid()), true; });
  f.sizes = pool.GetSizes();
  return f;
}

TEST(MempoolConcurrencyTest, ThreadsLeaveThePoolAsASequentialRun) {
  FakeLedger ledger;
  ledger.Add(MakeTx("L", {}, kThreads * kChain, {}, {{"b", "k"}}));
  std::vector<testing::Write> writes = {{"shared", "key"}};
  for (int t = 0; t < kThreads; ++t) writes.push_back({"b", "k" + std::to_string(t)});
  const TxPtr shared = MakeTx("S", {{"L", kThreads * kChain - 1}}, kThreads * kChain, {}, writes);
  std::vector<std::vector<Op>> all;
  for (int t = 0; t < kThreads; ++t) all.push_back(ThreadOps(t));

  Mempool sequential(&ledger, 0);
  ASSERT_TRUE(sequential.PutTx(shared).ok());
  for (const auto &ops : all) Play(sequential, ops);
  const Final want = Snapshot(sequential, all);
  EXPECT_GT(want.walk.size(), static_cast<size_t>(kThreads * kChain / 4));

  for (int round = 0; round < 10; ++round) {
    Mempool pool(&ledger, 0);
    ASSERT_TRUE(pool.PutTx(shared).ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { Play(pool, all[t]); });
    for (auto &th : threads) th.join();
    const Final got = Snapshot(pool, all);
    EXPECT_EQ(got.where, want.where) << "round " << round;
    EXPECT_EQ(got.walk, want.walk) << "round " << round;
    EXPECT_EQ(got.sizes.confirmed, want.sizes.confirmed);
    EXPECT_EQ(got.sizes.unconfirmed, want.sizes.unconfirmed);
    EXPECT_EQ(got.sizes.orphans, want.sizes.orphans);
    EXPECT_EQ(got.sizes.bucket_keys, want.sizes.bucket_keys);
  }
}

// Admissions racing for the last places of the pool take exactly as many as
// the limit leaves, the others are refused as full and leave no trace; places
// freed by a confirmation are taken again exactly.
TEST(MempoolConcurrencyTest, TheLimitHoldsExactlyUnderRacingAdmissions) {
  constexpr int kRacers = 16, kEach = 64, kLimit = 700, kFreed = 100;
  FakeLedger ledger;
  ledger.Add(MakeTx("L", {}, kRacers * kEach));
  std::vector<std::vector<TxPtr>> offered(kRacers);
  for (int t = 0; t < kRacers; ++t)
    for (int i = 0; i < kEach; ++i)
      offered[t].push_back(
          MakeTx("r" + std::to_string(t) + "-" + std::to_string(i), {{"L", t * kEach + i}}, 1));
  Mempool pool(&ledger, kLimit);
  std::vector<std::vector<TxPtr>> admitted(kRacers), refused(kRacers);
  auto race = [&](std::vector<std::vector<TxPtr>> &from) {
    std::vector<std::vector<TxPtr>> in(kRacers), out(kRacers);
    std::atomic<int> other_errors = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kRacers; ++t) {
      threads.emplace_back([&, t] {
        for (const auto &tx : from[t]) {
          const Status st = pool.PutTx(tx);
          if (st.ok()) {
            in[t].push_back(tx);
          } else if (st.Is(kErrMempoolFull)) {
            out[t].push_back(tx);
          } else {
            ++other_errors;
          }
        }
      });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(other_errors.load(), 0);
    return std::make_pair(in, out);
  };
  auto total = [](const std::vector<std::vector<TxPtr>> &v) {
    size_t n = 0;
    for (const auto &l : v) n += l.size();
    return n;
  };

  auto [in, out] = race(offered);
  EXPECT_EQ(total(in), static_cast<size_t>(kLimit));
  EXPECT_EQ(total(out), static_cast<size_t>(kRacers * kEach - kLimit));
  EXPECT_EQ(pool.GetTxCounnt(), kLimit);
  EXPECT_TRUE(pool.Full());
  for (const auto &l : out)
    for (const auto &tx : l) EXPECT_FALSE(pool.HasTx(tx->txid())) << tx->txid();
  EXPECT_TRUE(pool.CheckGraph().ok()) << pool.CheckGraph().message();

  std::vector<TxPtr> block;
  for (const auto &l : in)
    for (const auto &tx : l)
      if (block.size() < static_cast<size_t>(kFreed)) block.push_back(tx);
  pool.BatchConfirmTx(block);
  EXPECT_EQ(pool.GetTxCounnt(), kLimit - kFreed);
  auto [again, still_out] = race(out);
  EXPECT_EQ(total(again), static_cast<size_t>(kFreed));
  EXPECT_EQ(total(still_out), total(out) - kFreed);
  EXPECT_EQ(pool.GetTxCounnt(), kLimit);
  EXPECT_TRUE(pool.CheckGraph().ok()) << pool.CheckGraph().message();
}

// Admissions from many threads fill the id tables far past their first sizes,
// so tables grow while other admissions use them (an admission grows a table
// after letting go of its shard); no entry is lost or found twice, and
// confirming them all empties the pool again.
TEST(MempoolConcurrencyTest, TablesGrowingUnderRacingAdmissionsLoseNoEntry) {
  constexpr int kRacers = 16, kEach = 3000;
  FakeLedger ledger;
  std::vector<std::vector<TxPtr>> chains(kRacers);
  for (int t = 0; t < kRacers; ++t) {
    const std::string root = "root" + std::to_string(t);
    ledger.Add(MakeTx(root, {}, 1));
    std::string prev = root;
    for (int i = 0; i < kEach; ++i) {
      const std::string id = "g" + std::to_string(t) + "-" + std::to_string(i);
      chains[t].push_back(MakeTx(id, {{prev, 0}}, 1));
      prev = id;
    }
  }
  Mempool pool(&ledger, kRacers * kEach);
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kRacers; ++t) {
    threads.emplace_back([&, t] {
      for (const auto &tx : chains[t])
        if (!pool.PutTx(tx).ok()) ++refused;
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(pool.CheckGraph().ok()) << pool.CheckGraph().message();
  EXPECT_EQ(pool.GetSizes().unconfirmed, static_cast<size_t>(kRacers * kEach));
  std::set<std::string> walked;
  pool.Range([&](const TxPtr &tx) { return walked.insert(tx->txid()).second; });
  EXPECT_EQ(walked.size(), static_cast<size_t>(kRacers * kEach));
  for (const auto &chain : chains)
    for (const auto &tx : chain) ASSERT_EQ(pool.WhereIs(tx->txid()), 'u') << tx->txid();

  for (const auto &chain : chains) pool.BatchConfirmTx(chain);
  EXPECT_EQ(pool.GetTxCounnt(), 0);
  EXPECT_TRUE(pool.CheckGraph().ok()) << pool.CheckGraph().message();
  for (const auto &chain : chains) EXPECT_EQ(pool.WhereIs(chain.back()->txid()), 0);
}

// A block's confirmation lets admissions in between its chunks: children of
// the block's transactions admitted while it is confirmed (before or after
// their parent's chunk) end as they would admitted after it, and a chain the
// block confirms in part keeps its unconfirmed rest.
TEST(MempoolConcurrencyTest, AdmissionsBetweenTheChunksOfABlockEndAsAfterIt) {
  constexpr int kBlock = 4000, kAdmitters = 4, kTail = 50;
  std::vector<TxPtr> block, children;
  for (int i = 0; i < kBlock; ++i) {
    block.push_back(MakeTx("b" + std::to_string(i), {{"L", i}}, 2));
    children.push_back(MakeTx("c" + std::to_string(i), {{block.back()->txid(), 1}}, 1));
  }
  // A chain whose head the block confirms last.
  std::vector<TxPtr> tail;
  std::string prev = "L";
  for (int i = 0; i <= kTail; ++i) {
    const std::string id = "t" + std::to_string(i);
    tail.push_back(MakeTx(id, {{prev, prev == "L" ? kBlock : 0}}, 1));
    prev = id;
  }
  block.push_back(tail.front());
  for (int round = 0; round < 5; ++round) {
    FakeLedger ledger;
    ledger.Add(MakeTx("L", {}, kBlock + 1));
    Mempool pool(&ledger, 0);
    for (const auto &tx : block) ASSERT_TRUE(pool.PutTx(tx).ok());
    for (size_t i = 1; i < tail.size(); ++i) ASSERT_TRUE(pool.PutTx(tail[i]).ok());
    // The ledger holds a block before the pool confirms it.
    for (const auto &tx : block) ledger.Add(tx);
    std::atomic<bool> go = false;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      pool.BatchConfirmTx(block);
    });
    std::atomic<int> refused = 0;
    for (int t = 0; t < kAdmitters; ++t) {
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        for (int i = t; i < kBlock; i += kAdmitters)
          if (!pool.PutTx(children[i]).ok()) ++refused;
      });
    }
    go = true;
    for (auto &th : threads) th.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(pool.CheckGraph().ok()) << pool.CheckGraph().message();
    for (int i = 0; i < kBlock; ++i) {
      ASSERT_EQ(pool.WhereIs(block[i]->txid()), 'c') << block[i]->txid() << " round " << round;
      ASSERT_EQ(pool.WhereIs(children[i]->txid()), 'u') << children[i]->txid();
    }
    EXPECT_EQ(pool.WhereIs(tail.front()->txid()), 'c');
    for (size_t i = 1; i < tail.size(); ++i) ASSERT_EQ(pool.WhereIs(tail[i]->txid()), 'u');
    EXPECT_EQ(pool.GetTxCounnt(), kBlock + kTail);
    std::set<std::string> walked;
    pool.Range([&](const TxPtr &tx) { return walked.insert(tx->txid()).second; });
    EXPECT_EQ(walked.size(), static_cast<size_t>(kBlock + kTail));
  }
}

// A ledger whose lookups run a hook first, under the pool's lock.
class HookedLedger : public LedgerReader {
 public:
  explicit HookedLedger(std::function<void(std::string_view)> hook) : hook_(std::move(hook)) {}
  Result<TxPtr> QueryTransaction(std::string_view txid) override {
    hook_(txid);
    return kErrTxNotFound;
  }
  bool IsTxInTrunk(std::string_view) override { return false; }

 private:
  std::function<void(std::string_view)> hook_;
};

// A thread admitting into one pool on a stripe other than its own, whose
// ledger lookup reads a second pool meanwhile, lets go of the first pool's
// stripe it took, not of the one the second pool gave it: the first pool's
// exclusive operations then still get every stripe. Run in a child process that
// an alarm ends if the pool is left locked.
void AdmitWhileReadingAnotherPool() {
  alarm(30);
  utils::Mutex mu;
  utils::CondVar cv(&mu);
  int blocked = 0;
  bool release = false;
  Mempool other(nullptr, 0), third(nullptr, 0);
  HookedLedger ledger([&](std::string_view id) {
    if (id == "nest") {
      (void)other.HasTx("x");  // takes the other pool's stripe: this thread's own
      return;
    }
    utils::MutexLock l(&mu);
    ++blocked;
    cv.SignalAll();
    while (!release) cv.Wait();
  });
  Mempool pool(&ledger, 0);
  // Threads get stripes in turn as they first take a pool lock: fifteen holders
  // take their own in the pool and stay inside their admissions, one more thread
  // takes the sixteenth in another pool, so the admitting thread's own stripe of
  // the pool is held and it is given the one left.
  constexpr int kHolders = static_cast<int>(Mempool::kLockStripes) - 1;
  std::vector<std::thread> holders;
  for (int h = 0; h < kHolders; ++h) {
    holders.emplace_back([&, h] {
      (void)pool.PutTx(MakeTx("h" + std::to_string(h), {{"hold" + std::to_string(h), 0}}, 1));
    });
    utils::MutexLock l(&mu);
    while (blocked <= h) cv.Wait();
  }
  std::thread([&] { (void)third.HasTx("x"); }).join();
  std::thread([&] { (void)pool.PutTx(MakeTx("n", {{"nest", 0}}, 1)); }).join();
  {
    utils::MutexLock l(&mu);
    release = true;
    cv.SignalAll();
  }
  for (auto &th : holders) th.join();
  const Mempool::Sizes sizes = pool.GetSizes();  // every stripe exclusively
  std::exit(sizes.orphans == 2 * (kHolders + 1) ? 0 : 2);
}

TEST(MempoolConcurrencyTest, NestedPoolLocksReleaseTheirOwnStripes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AdmitWhileReadingAnotherPool(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qchain::tx
