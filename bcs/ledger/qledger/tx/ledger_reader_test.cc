/*
 * Wraps a real chain's ledger in a reader, gives it to a pool, and checks that finding the parent
 * there decides how the pool files the child.
 */
#include "bcs/ledger/qledger/tx/ledger_reader.h"

#include <gtest/gtest.h>

#include "bcs/ledger/qledger/ledger/testing.h"
#include "bcs/ledger/qledger/tx/mempool.h"
#include "bcs/ledger/qledger/tx/test_util.h"

namespace qchain::tx {
namespace {

// The pool reaches the chain's own ledger: a confirmed parent is looked up there.
TEST(LedgerReaderTest, PoolFindsConfirmedParentsInTheLedger) {
  ledger::testing::Chain chain;
  auto l = chain.Create();
  auto root = l->QueryBlockByHeight(0);
  ASSERT_TRUE(root.ok()) << root.status().message();
  const std::string root_txid = (*root)->transactions(0).txid();
  auto reader = NewLedgerReader(l.get());
  EXPECT_TRUE(reader->IsTxInTrunk(root_txid));
  EXPECT_FALSE(reader->IsTxInTrunk("no such transaction"));
  EXPECT_FALSE(reader->QueryTransaction("no such transaction").ok());

  // A limit below 1 selects kDefaultMempoolTxLimit, so 0 does not mean a pool without room.
  Mempool pool(reader.get(), 0);
  ASSERT_TRUE(pool.PutTx(testing::MakeTx("A", {{root_txid, 0}}, 1)).ok());
  EXPECT_EQ(pool.WhereIs(root_txid), 'c');
  EXPECT_EQ(pool.WhereIs("A"), 'u');
  // A parent found nowhere is no error: PutTx still succeeds, and B is held as an orphan.
  ASSERT_TRUE(pool.PutTx(testing::MakeTx("B", {{"unknown", 0}}, 1)).ok());
  EXPECT_EQ(pool.WhereIs("B"), 'o');
}

}  // namespace
}  // namespace qchain::tx
