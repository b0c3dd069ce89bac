// Dependency chains far deeper than any call stack: every walk, confirmation, deletion
// and the pool's destruction must run without recursion. Each case runs on a thread
// with a small stack, so a recursive step would overflow it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "bcs/ledger/qledger/tx/mempool.h"
#include "bcs/ledger/qledger/tx/test_util.h"

namespace qchain::tx {
namespace {

using testing::FakeLedger;
using testing::MakeTx;
using testing::Read;
using testing::Write;

constexpr int kDepth = 100000;
constexpr size_t kSmallStack = 256 * 1024;

void RunOnSmallStack(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kSmallStack);
  pthread_t th;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, trampoline, &body), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

std::string Id(int i) { return "c" + std::to_string(i); }

std::vector<TxPtr> Chain() {
  std::vector<TxPtr> txs;
  txs.reserve(kDepth);
  for (int i = 0; i < kDepth; ++i) txs.push_back(MakeTx(Id(i), {{i == 0 ? "L" : Id(i - 1), 0}}, 1));
  return txs;
}

TEST(MempoolDeepTest, LongChainAdmittedWalkedSearchedDeletedConfirmed) {
  FakeLedger ledger;
  ledger.Add(MakeTx("L", {}, 1));
  const auto txs = Chain();
  RunOnSmallStack([&] {
    auto pool = std::make_unique<Mempool>(&ledger, 0);
    // Children first: every transaction waits as an orphan until the root arrives.
    for (int i = kDepth - 1; i >= 0; --i) ASSERT_TRUE(pool->PutTx(txs[i]).ok());
    EXPECT_EQ(pool->WhereIs(Id(kDepth - 1)), 'u');

    int next = 0;
    bool in_order = true;
    pool->Range([&](const TxPtr& tx) {
      in_order = in_order && tx->txid() == Id(next);
      ++next;
      return true;
    });
    EXPECT_TRUE(in_order);
    EXPECT_EQ(next, kDepth);

    RangedSet ranged;
    auto conflicts = pool->FindConflictByTx(*MakeTx("X", {{"L", 0}}, 0), {}, &ranged);
    ASSERT_EQ(conflicts.size(), static_cast<size_t>(kDepth));
    EXPECT_EQ(conflicts.front()->txid(), Id(kDepth - 1));
    EXPECT_EQ(conflicts.back()->txid(), Id(0));

    auto deleted = pool->DeleteTxAndChildren(Id(0));
    ASSERT_EQ(deleted.size(), static_cast<size_t>(kDepth));
    EXPECT_EQ(deleted.front()->txid(), Id(kDepth - 1));
    EXPECT_EQ(pool->GetTxCounnt(), 0);

    for (const auto& tx : txs) ASSERT_TRUE(pool->PutTx(tx).ok());
    pool->ConfirmTxID(Id(kDepth - 1));  // confirms every ancestor too
    EXPECT_EQ(pool->GetTxCounnt(), 0);
    EXPECT_EQ(pool->GetSizes().confirmed, 0u);

    for (const auto& tx : txs) ASSERT_TRUE(pool->PutTx(tx).ok());
    pool->BatchConfirmTx(txs);
    EXPECT_EQ(pool->GetTxCounnt(), 0);

    for (const auto& tx : txs) ASSERT_TRUE(pool->PutTx(tx).ok());
    pool.reset();  // releases a full chain
  });
}

// W[i] overwrites version i of a confirmed transaction and reads version i+1 read-only,
// so W[i+1] waits for W[i]. W[0] also spends the output of A, so it is reached last:
// handing it out releases every other writer in one cascade.
TEST(MempoolDeepTest, LongReleaseCascade) {
  FakeLedger ledger;
  std::vector<Write> writes;
  for (int i = 0; i <= kDepth; ++i) writes.push_back({"b", "k" + std::to_string(i)});
  ledger.Add(MakeTx("L", {}, 1, {}, writes));
  std::vector<TxPtr> txs;
  txs.push_back(MakeTx("A", {{"L", 0}}, 1));
  for (int i = 0; i < kDepth; ++i) {
    std::string k = "k" + std::to_string(i), next = "k" + std::to_string(i + 1);
    std::vector<testing::In> ins;
    if (i == 0) ins.push_back({"A", 0});
    txs.push_back(MakeTx("w" + std::to_string(i), ins, 0,
                         {{"b", k, "L", i}, {"b", next, "L", i + 1}}, {{"b", k}}));
  }
  RunOnSmallStack([&] {
    Mempool pool(&ledger, kDepth + 1);
    for (const auto& tx : txs) {
      Status st = pool.PutTx(tx);
      ASSERT_TRUE(st.ok()) << tx->txid() << ": " << st.message();
    }
    std::vector<std::string> order;
    pool.Range([&](const TxPtr& tx) { return order.push_back(tx->txid()), true; });
    ASSERT_EQ(order.size(), txs.size());
    EXPECT_EQ(order[0], "A");
    bool in_order = true;
    for (int i = 0; i < kDepth; ++i) in_order = in_order && order[i + 1] == "w" + std::to_string(i);
    EXPECT_TRUE(in_order);
  });
}

}  // namespace
}  // namespace qchain::tx
