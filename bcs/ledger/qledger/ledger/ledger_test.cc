#include "bcs/ledger/qledger/ledger/ledger.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "bcs/ledger/qledger/ledger/blockid.h"
#include "bcs/ledger/qledger/ledger/failing_db.h"
#include "bcs/ledger/qledger/ledger/testing.h"
#include "bcs/ledger/qledger/state/utxo/txhash/txhash.h"
#include "lib/metrics/metrics.h"
#include "protos/codec.h"

namespace qchain::ledger {
namespace {

using testing::Chain;

bool Has(Ledger* l, const std::string& key) { return *l->GetBaseDB()->Has(key); }

std::set<std::string> Tips(Ledger* l) {
  std::set<std::string> out;
  auto it = l->GetBaseDB()->NewIteratorWithPrefix("ZI");
  while (it->Next()) out.insert(std::string(it->Key().substr(2)));
  return out;
}

bool InTrunk(Ledger* l, const std::string& id) { return (*l->QueryBlockHeader(id))->in_trunk(); }

std::string Confirm(Chain& c, Ledger* l, const std::string& pre, ConfirmStatus* st = nullptr,
                    int extra = 1) {
  qldgpb::InternalBlock b = c.Block(l, pre, extra);
  ConfirmStatus s = l->ConfirmBlock(&b, false);
  EXPECT_TRUE(s.succ) << s.error.message();
  if (st) *st = s;
  return b.blockid();
}

// N blocks confirmed one on another from `pre`; their ids, lowest first.
template <size_t N>
std::array<std::string, N> ConfirmRun(Chain& c, Ledger* l, std::string pre) {
  std::array<std::string, N> ids;
  for (std::string& id : ids) pre = id = Confirm(c, l, pre);
  return ids;
}

TEST(LedgerStoreTest, CreateOpenAndReopen) {
  Chain c;
  // No meta record and no creation: the engine's not-found error.
  auto none = Ledger::OpenLedger(c.Ctx("absent"));
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.status().Is(ErrorCategory::kNotFound)) << none.status().message();

  {
    auto fresh = Ledger::CreateLedger(c.Ctx("raw"), testing::kGenesis);
    ASSERT_TRUE(fresh.ok()) << fresh.status().message();
    EXPECT_EQ(*(*fresh)->GetBaseDB()->Get("M"), "");  // the empty record
    EXPECT_EQ((*fresh)->GetMaxBlockSize(), 134217728);
  }
  // Created but never given its genesis block: cannot be reopened.
  EXPECT_EQ(Ledger::OpenLedger(c.Ctx("raw")).status().message(), "block not exist in this chain");
  EXPECT_FALSE(Ledger::CreateLedger(c.Ctx("empty"), "").ok());

  std::string root;
  {
    auto l = c.Create();
    auto meta = l->GetMeta();
    root = meta->root_blockid();
    EXPECT_EQ(meta->tip_blockid(), root);
    EXPECT_EQ(meta->trunk_height(), 0);
    auto rb = l->QueryBlockByHeight(0);
    ASSERT_TRUE(rb.ok());
    EXPECT_EQ((*rb)->blockid(), root);
    EXPECT_TRUE(Has(l.get(), "C" + (*rb)->transactions(0).txid()));
    EXPECT_EQ(Tips(l.get()), std::set<std::string>{root});
    qldgpb::InternalBlock again = *l->FormatRootBlock({(*rb)->transactions(0)});
    ConfirmStatus st = l->ConfirmBlock(&again, true);
    EXPECT_FALSE(st.succ);
    EXPECT_EQ(st.error.message(), "this ledger already has genesis block");
    EXPECT_TRUE(c.log->Saw("already hash genesis block"));
  }
  auto reopened = Ledger::OpenLedger(c.Ctx());
  ASSERT_TRUE(reopened.ok()) << reopened.status().message();
  EXPECT_EQ((*reopened)->GetMeta()->root_blockid(), root);
  EXPECT_EQ((*reopened)->GetGenesisBlock()->CalcAward(5).ToDecimal(), "1000");

  for (const char* bad : {".", "..", "a/b", "a\\b", ""}) {
    EXPECT_TRUE(Ledger::OpenLedger(c.Ctx(bad)).status().Is(kErrInvalidChainName)) << bad;
  }
  EXPECT_TRUE(Ledger::OpenLedger(c.Ctx(std::string("a\0b", 3))).status().Is(kErrInvalidChainName));
}

TEST(LedgerStoreTest, PlacementOfBlocks) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  ConfirmStatus st;
  const std::string a1 = Confirm(c, l.get(), g, &st);
  EXPECT_TRUE(st.succ && !st.split && !st.orphan && !st.trunk_switch);
  const std::string a2 = Confirm(c, l.get(), a1);
  EXPECT_EQ((*l->QueryBlockHeader(a1))->next_hash(), a2);
  EXPECT_EQ(*l->GetBaseDB()->Get(HeightKey(2)), a2);
  EXPECT_EQ(HeightKey(7),
            "ZH0000000000000000000"
            "7");
  EXPECT_EQ(HeightKey(7).size(), 22u);

  // A side block at height 2.
  const std::string b2 = Confirm(c, l.get(), a1, &st);
  EXPECT_TRUE(st.succ && st.split && st.orphan && !st.trunk_switch);
  EXPECT_FALSE(InTrunk(l.get(), b2));
  EXPECT_EQ(l->GetMeta()->tip_blockid(), a2);
  EXPECT_EQ(Tips(l.get()), (std::set<std::string>{a2, b2}));

  // Its child overtakes the trunk.
  const std::string b3 = Confirm(c, l.get(), b2, &st);
  EXPECT_TRUE(st.succ && st.split && st.trunk_switch && !st.orphan);
  EXPECT_EQ(l->GetMeta()->tip_blockid(), b3);
  EXPECT_EQ(l->GetMeta()->trunk_height(), 3);
  EXPECT_FALSE(InTrunk(l.get(), a2));
  EXPECT_TRUE(InTrunk(l.get(), b2));
  EXPECT_TRUE((*l->QueryBlockHeader(a2))->next_hash().empty());
  EXPECT_EQ((*l->QueryBlockHeader(a1))->next_hash(), b2);
  EXPECT_EQ(*l->GetBaseDB()->Get(HeightKey(2)), b2);
  EXPECT_EQ(*l->GetBaseDB()->Get(HeightKey(3)), b3);
  // The full-block cache follows the stored flags after the switch.
  EXPECT_FALSE((*l->QueryBlock(a2))->in_trunk());
  EXPECT_TRUE((*l->QueryBlock(b2))->in_trunk());

  // A block whose parent is unknown writes nothing and reports the failed lookup.
  qldgpb::InternalBlock orphan = c.Block(l.get(), std::string(32, 'x'));
  st = l->ConfirmBlock(&orphan, false);
  EXPECT_FALSE(st.succ);
  EXPECT_FALSE(st.error.ok());
  EXPECT_FALSE(l->ExistBlock(orphan.blockid()));
  EXPECT_FALSE(Has(l.get(), "C" + orphan.transactions(0).txid()));
  EXPECT_EQ(orphan.transactions_size(), 2);  // handed back
}

TEST(LedgerStoreTest, ReconfirmingAStoredBlockWritesNothing) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  qldgpb::InternalBlock a1 = c.Block(l.get(), g);
  ASSERT_TRUE(l->ConfirmBlock(&a1, false).succ);
  const std::string a2 = Confirm(c, l.get(), a1.blockid());
  auto meta = *l->GetMeta();
  ConfirmStatus st = l->ConfirmBlock(&a1, false);
  EXPECT_FALSE(st.succ);
  EXPECT_TRUE(st.error.Is(kErrBlockAlreadyStored));
  EXPECT_TRUE(InTrunk(l.get(), a1.blockid()));  // the trunk flag survives
  auto fresh = l->ReadBlock(a1.blockid(), false);
  EXPECT_TRUE(fresh->in_trunk());
  EXPECT_EQ(fresh->next_hash(), a2);
  EXPECT_EQ(l->GetMeta()->SerializeAsString(), meta.SerializeAsString());
  EXPECT_EQ(Tips(l.get()), std::set<std::string>{a2});
}

// A shared block is cached itself, with the same records as a copied one, and a refused
// second confirmation of it leaves it untouched while readers hold it.
TEST(LedgerStoreTest, SharedBlockIsCachedWithoutCopy) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  auto a1 = std::make_shared<qldgpb::InternalBlock>(c.Block(l.get(), g, 3));
  ConfirmStatus st = l->ConfirmBlock(a1, false);
  ASSERT_TRUE(st.succ) << st.error.message();
  EXPECT_EQ(a1->transactions_size(), 4);  // handed back before it is shared
  EXPECT_EQ(a1->height(), 1);
  EXPECT_TRUE(a1->in_trunk());
  EXPECT_EQ(l->QueryBlock(a1->blockid())->get(), a1.get());
  const qldgpb::Transaction& t2 = a1->transactions(2);
  EXPECT_EQ(l->QueryTransaction(t2.txid())->get(), &t2);
  EXPECT_EQ(t2.blockid(), a1->blockid());
  EXPECT_EQ(*l->GetBaseDB()->Get("C" + t2.txid()), *EncodeRecord(t2));
  qldgpb::InternalBlock header = *a1;
  header.clear_transactions();
  EXPECT_EQ(*l->GetBaseDB()->Get("B" + a1->blockid()), *EncodeRecord(header));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, changed{0};
  std::thread reader([&] {
    while (!stop) {
      BlockPtr b = *l->QueryBlock(a1->blockid());
      if (b->transactions_size() != 4 || b->height() != 1) ++changed;
      ++reads;
    }
  });
  for (int i = 0; i < 200 || reads < 20000; ++i) {
    EXPECT_TRUE(l->ConfirmBlock(a1, false).error.Is(kErrBlockAlreadyStored));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(a1->transactions_size(), 4);
}

TEST(LedgerStoreTest, TransactionPlacementRules) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  auto txs1 = c.Txs(1);
  qldgpb::InternalBlock a1 = c.Block(l.get(), g, txs1);
  ASSERT_TRUE(l->ConfirmBlock(&a1, false).succ);
  const qldgpb::Transaction shared = txs1[1];

  // A trunk block repeating a transaction of an older trunk block is refused.
  auto dup = c.Txs(0);
  dup.push_back(shared);
  qldgpb::InternalBlock a2 = c.Block(l.get(), a1.blockid(), dup);
  ConfirmStatus st = l->ConfirmBlock(&a2, false);
  EXPECT_FALSE(st.succ);
  EXPECT_EQ(st.error.message(), "transaction duplicated in different blocks");
  EXPECT_FALSE(l->ExistBlock(a2.blockid()));

  // Two coinbase transactions: refused when the second is reached.
  auto two = c.Txs(0);
  auto more = c.Txs(0);
  two.push_back(more[0]);
  qldgpb::InternalBlock cb = c.Block(l.get(), a1.blockid(), two);
  EXPECT_FALSE(l->ConfirmBlock(&cb, false).succ);
  EXPECT_FALSE(l->ExistBlock(cb.blockid()));

  // On the old trunk above the fork, a transaction moves to the new trunk block.
  auto t2 = c.Txs(1);
  qldgpb::InternalBlock a2ok = c.Block(l.get(), a1.blockid(), t2);
  ASSERT_TRUE(l->ConfirmBlock(&a2ok, false).succ);
  const qldgpb::Transaction moved = t2[1];
  auto side = c.Txs(0);
  side.push_back(moved);
  qldgpb::InternalBlock b2 = c.Block(l.get(), a1.blockid(), side);
  st = l->ConfirmBlock(&b2, false);
  ASSERT_TRUE(st.succ && st.orphan);
  EXPECT_EQ((*l->QueryTransaction(moved.txid()))->blockid(), a2ok.blockid());  // side: kept
  EXPECT_TRUE(l->IsTxInTrunk(moved.txid()));
  qldgpb::InternalBlock b3 = c.Block(l.get(), b2.blockid());
  st = l->ConfirmBlock(&b3, false);
  ASSERT_TRUE(st.succ && st.trunk_switch);
  EXPECT_EQ((*l->QueryTransaction(moved.txid()))->blockid(), b2.blockid());
  EXPECT_TRUE(l->IsTxInTrunk(moved.txid()));
  // A transaction only on the old trunk is no longer in the trunk.
  EXPECT_FALSE(l->IsTxInTrunk(t2[0].txid()));
  EXPECT_EQ((*l->QueryBlockByTxid(moved.txid()))->blockid(), b2.blockid());

  // A switch may not bring a transaction into the trunk twice: once in a side block that joins
  // the trunk and again in the block that makes it join.
  auto in_side = c.Txs(1);
  qldgpb::InternalBlock s3 = c.Block(l.get(), b2.blockid(), in_side);
  ASSERT_TRUE(l->ConfirmBlock(&s3, false).orphan);  // sibling of b3 at height 3
  auto again = c.Txs(0);
  again.push_back(in_side[1]);
  qldgpb::InternalBlock s4 = c.Block(l.get(), s3.blockid(), again);
  st = l->ConfirmBlock(&s4, false);
  EXPECT_FALSE(st.succ);
  EXPECT_TRUE(st.error.Is(kErrTxDuplicated));
  EXPECT_EQ(l->GetMeta()->tip_blockid(), b3.blockid());

  // An empty block confirms with no "C" writes.
  qldgpb::InternalBlock empty = c.Block(l.get(), b3.blockid(), std::vector<qldgpb::Transaction>{});
  EXPECT_TRUE(l->ConfirmBlock(&empty, false).succ);
}

// Each transaction's record is stored as the block holds it, whatever the order of the ids; of
// two under one id, the later in the block is the one kept.
TEST(LedgerStoreTest, TransactionRecordsAreStoredAsTheBlockHoldsThem) {
  Chain c;
  auto l = c.Create();
  auto txs = c.Txs(40);
  qldgpb::Transaction twin = txs[7];
  twin.set_desc("the later one");
  txs.push_back(twin);
  qldgpb::InternalBlock b = c.Block(l.get(), l->GetMeta()->root_blockid(), txs);
  ASSERT_TRUE(l->ConfirmBlock(&b, false).succ);
  ASSERT_EQ(b.transactions_size(), 42);
  for (int i = 0; i < b.transactions_size(); ++i) {
    if (i == 7) continue;  // its id is the twin's
    const qldgpb::Transaction& tx = b.transactions(i);
    EXPECT_EQ(tx.blockid(), b.blockid());
    EXPECT_EQ(*l->GetBaseDB()->Get("C" + tx.txid()), *EncodeRecord(tx)) << i;
  }
  auto kept = DecodeRecord<qldgpb::Transaction>(*l->GetBaseDB()->Get("C" + twin.txid()));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->desc(), "the later one");
}

// The filter of stored ids, built again at each opening, knows every stored record: those the
// ledger wrote and one written straight into the store.
TEST(LedgerStoreTest, StoredTransactionsAreKnownAfterReopening) {
  Chain c;
  std::string g, a1;
  qldgpb::Transaction t, by_hand;
  {
    auto l = c.Create();
    g = l->GetMeta()->root_blockid();
    auto txs = c.Txs(1);
    t = txs[1];
    qldgpb::InternalBlock b = c.Block(l.get(), g, txs);
    ASSERT_TRUE(l->ConfirmBlock(&b, false).succ);
    a1 = b.blockid();
    by_hand = c.Txs(1)[1];
    by_hand.set_blockid(a1);
    ASSERT_TRUE(l->GetBaseDB()->Put("C" + by_hand.txid(), *EncodeRecord(by_hand)).ok());
  }
  auto l = *Ledger::OpenLedger(c.Ctx());
  for (int i = 0; i < 500 && !l->TxFilterReady(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(l->TxFilterReady());
  for (const auto* tx : {&t, &by_hand}) {
    EXPECT_TRUE(*l->HasTransaction(tx->txid()));
    EXPECT_EQ((*l->QueryTransaction(tx->txid()))->blockid(), a1);
    EXPECT_TRUE(l->IsTxInTrunk(tx->txid()));
    // A trunk block repeating it is refused.
    auto dup = c.Txs(0);
    dup.push_back(*tx);
    qldgpb::InternalBlock b = c.Block(l.get(), a1, dup);
    ConfirmStatus st = l->ConfirmBlock(&b, false);
    EXPECT_FALSE(st.succ);
    EXPECT_TRUE(st.error.Is(kErrTxDuplicated)) << st.error.message();
  }
  const std::string never = c.Txs(1)[1].txid();
  EXPECT_FALSE(*l->HasTransaction(never));
  EXPECT_TRUE(l->QueryTransaction(never).status().Is(kErrTxNotFound));
  EXPECT_FALSE(l->IsTxInTrunk(never));
  // A closed store answers for itself again: with its error.
  l->Close();
  EXPECT_FALSE(l->TxFilterReady());
  EXPECT_FALSE(l->HasTransaction(never).ok());
}

TEST(LedgerStoreTest, TruncatedBlockTransactionsReturn) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  const std::string a1 = Confirm(c, l.get(), g);
  auto t = c.Txs(1);
  qldgpb::InternalBlock a2 = c.Block(l.get(), a1, t);
  ASSERT_TRUE(l->ConfirmBlock(&a2, false).succ);
  ASSERT_TRUE(l->Truncate(a1).ok());
  EXPECT_FALSE(l->ExistBlock(a2.blockid()));
  EXPECT_EQ(l->GetMeta()->tip_blockid(), a1);
  // The same transaction in a later block is re-pointed to it.
  auto again = c.Txs(0);
  again.push_back(t[1]);
  qldgpb::InternalBlock a2b = c.Block(l.get(), a1, again);
  ASSERT_TRUE(l->ConfirmBlock(&a2b, false).succ);
  EXPECT_EQ((*l->QueryTransaction(t[1].txid()))->blockid(), a2b.blockid());
}

TEST(LedgerStoreTest, TruncateAndBranches) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  const auto [a1, a2, a3] = ConfirmRun<3>(c, l.get(), g);
  const std::string b2 = Confirm(c, l.get(), a1);  // side, forks at a1
  const std::string c1 = Confirm(c, l.get(), g);   // side, forks at the root
  EXPECT_EQ(Tips(l.get()), (std::set<std::string>{a3, b2, c1}));
  auto above1 = *l->GetBranchInfo(a1, 1);
  EXPECT_EQ(std::set<std::string>(above1.begin(), above1.end()), (std::set<std::string>{a3, b2}));
  EXPECT_TRUE(l->GetBranchInfo(a3, 3)->empty());

  EXPECT_EQ(*l->GetCommonParentBlockid(a3, b2), a1);
  EXPECT_EQ(*l->GetCommonParentBlockid(c1, a3), g);

  // Truncating to the tip removes nothing.
  ASSERT_TRUE(l->Truncate(a3).ok());
  EXPECT_EQ(Tips(l.get()), (std::set<std::string>{a3, b2, c1}));

  // Below b2's fork point's height: b2 and a2, a3 go; c1 (height 1) stays.
  ASSERT_TRUE(l->Truncate(a1).ok());
  EXPECT_FALSE(l->ExistBlock(a2));
  EXPECT_FALSE(l->ExistBlock(a3));
  EXPECT_FALSE(l->ExistBlock(b2));
  EXPECT_TRUE(l->ExistBlock(c1));
  EXPECT_FALSE(Has(l.get(), HeightKey(2)));
  EXPECT_EQ(l->GetMeta()->trunk_height(), 1);
  EXPECT_EQ(Tips(l.get()), (std::set<std::string>{a1, c1}));
  EXPECT_TRUE(l->QueryBlockHeader(a3).status().Is(ErrorCategory::kNotFound));
  EXPECT_EQ(l->QueryBlock(a3).status().message(), "block not exist in this chain");
}

TEST(LedgerStoreTest, TruncateAboveAForkKeepsTheSideTip) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  const auto [a1, a2, a3] = ConfirmRun<3>(c, l.get(), g);
  const auto [b1, b2, b3] = ConfirmRun<3>(c, l.get(), g);
  ASSERT_TRUE(l->Truncate(a2).ok());
  EXPECT_FALSE(l->ExistBlock(a3));
  EXPECT_FALSE(l->ExistBlock(b3));
  EXPECT_TRUE(l->ExistBlock(b2));
  // b2 has no children left: it is a tip and listed as one.
  EXPECT_EQ(Tips(l.get()), (std::set<std::string>{a2, b2}));
  EXPECT_EQ(*l->GetBaseDB()->Get("ZI" + b2), "2");
}

TEST(LedgerStoreTest, UndoAndTodo) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  const std::string a1 = Confirm(c, l.get(), g);
  const std::string a2 = Confirm(c, l.get(), a1);
  const std::string b2 = Confirm(c, l.get(), a1);
  const std::string b3 = Confirm(c, l.get(), b2);
  auto ids = [](const std::vector<BlockPtr>& v) {
    std::vector<std::string> out;
    for (const auto& b : v) out.push_back(b->blockid());
    return out;
  };
  struct Case {
    std::string cur, dest;
    std::vector<std::string> undo, todo;
  } cases[] = {
      {a2, a2, {}, {}},          {a1, a2, {}, {a2}},       {a2, a1, {a2}, {}},
      {a2, b2, {a2}, {b2}},      {a2, b3, {a2}, {b3, b2}}, {b3, a2, {b3, b2}, {a2}},
      {g, b3, {}, {b3, b2, a1}},
  };
  for (const auto& k : cases) {
    auto r = l->FindUndoAndTodoBlocks(k.cur, k.dest);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ids(r->undo), k.undo);
    EXPECT_EQ(ids(r->todo), k.todo);
  }
  EXPECT_FALSE(l->FindUndoAndTodoBlocks(a2, std::string(32, 'z')).ok());
}

TEST(LedgerQueryTest, Errors) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  const std::string absent(32, 'q');
  EXPECT_EQ(l->QueryBlock(absent).status().message(), "block not exist in this chain");
  EXPECT_TRUE(l->QueryBlockHeader(absent).status().Is(ErrorCategory::kNotFound));
  EXPECT_TRUE(c.log->Saw("block can not be found"));
  EXPECT_EQ(l->QueryBlockByHeight(1).status().message(), "block not exist in this chain");
  EXPECT_EQ(l->QueryBlockByTxid(absent).status().message(), "transaction not confirmed");
  EXPECT_EQ(l->QueryTransaction(absent).status().message(), "transaction not found");
  EXPECT_FALSE(l->IsTxInTrunk(absent));
  EXPECT_FALSE(*l->HasTransaction(absent));
  EXPECT_EQ(l->GetPendingBlock(absent).status().message(), "block not exist in this chain");

  auto dump = l->Dump();
  ASSERT_TRUE(dump.ok());
  ASSERT_EQ(dump->size(), 1u);
  ASSERT_EQ((*dump)[0].size(), 1u);
  EXPECT_EQ((*dump)[0][0], "{ID:" + def::Hex(g) + ",TxCount:1,InTrunk:true, Tm:0, Miner:}");

  // Pending blocks: saved whole, removed when the block is confirmed.
  qldgpb::InternalBlock b = c.Block(l.get(), g);
  ASSERT_TRUE(l->SavePendingBlock(b).ok());
  auto p = l->GetPendingBlock(b.blockid());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->transactions_size(), 2);
  ASSERT_TRUE(l->ConfirmBlock(&b, false).succ);
  EXPECT_FALSE(l->GetPendingBlock(b.blockid()).ok());

  // A body whose transaction record is gone: the read fails and nothing is cached.
  ASSERT_TRUE(l->GetBaseDB()->Delete("C" + b.transactions(1).txid()).ok());
  EXPECT_FALSE(l->ReadBlock(b.blockid(), true).ok());
}

TEST(LedgerStoreTest, ModificationMark) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  auto txs = c.Txs(1);
  txs[1].set_desc("secret");
  txs[1].add_tx_outputs_ext()->set_bucket("b");
  txs[1].set_txid(*txhash::MakeTransactionID(txs[1]));
  qldgpb::InternalBlock b = c.Block(l.get(), g, txs);
  ASSERT_TRUE(l->ConfirmBlock(&b, false).succ);
  ASSERT_TRUE(l->QueryTransaction(txs[1].txid()).ok());  // cached
  EXPECT_EQ(l->UpdateBlockChainData("", "p", "", "", 1).message(),
            "invalid update blockchaindata requests");
  ASSERT_TRUE(l->UpdateBlockChainData(def::Hex(txs[1].txid()), "ptx", "pk", "ab", 9).ok());
  auto tx = *l->QueryTransaction(txs[1].txid());
  EXPECT_TRUE(tx->modify_block().marked());
  EXPECT_EQ(tx->modify_block().effective_height(), 9);
  EXPECT_TRUE(tx->desc().empty());
  EXPECT_EQ(tx->tx_outputs_ext_size(), 0);
  EXPECT_EQ(l->UpdateBlockChainData(def::Hex(std::string(32, 'n')), "p", "", "", 1).message(),
            "ledger UpdateBlockChainData query tx error");
}

TEST(LedgerFormatTest, Shapes) {
  Chain c;
  auto l = c.Create();
  auto txs = c.Txs(2);
  auto unsigned_block = l->FormatBlock(txs, c.proposer, c.key, 5, 0, 0, "");
  ASSERT_TRUE(unsigned_block.ok());
  EXPECT_TRUE(unsigned_block->sign().empty());  // no parent, no signature
  EXPECT_EQ(unsigned_block->version(), 1);

  auto fake = l->FormatFakeBlock(txs, c.proposer, c.key, 5, 0, 0, "p", 4);
  ASSERT_EQ(fake->merkle_tree_size(), 3);
  EXPECT_EQ(fake->merkle_tree(2), txs[2].txid());
  EXPECT_EQ(fake->merkle_root(), txs[2].txid());
  EXPECT_TRUE(fake->sign().empty());
  EXPECT_EQ(fake->height(), 4);
  auto empty_fake = l->FormatFakeBlock({}, c.proposer, c.key, 5, 0, 0, "p", 4);
  EXPECT_EQ(empty_fake->merkle_tree_size(), 0);
  EXPECT_TRUE(empty_fake->merkle_root().empty());

  std::map<std::string, std::string> none;
  auto m1 = l->FormatMinerBlock(txs, c.proposer, c.key, 5, 1, 2, "p", 3, nullptr, nullptr, 7);
  auto m2 = l->FormatMinerBlock(txs, c.proposer, c.key, 5, 1, 2, "p", 3, nullptr, &none, 7);
  EXPECT_EQ(m1->blockid(), m2->blockid());
  EXPECT_EQ(m1->targetbits(), 3);
  EXPECT_EQ(m1->height(), 7);
  EXPECT_EQ(m1->merkle_tree_size(), 7);

  EXPECT_TRUE(l->IsValidTx(0, txs[0], *m1));
  auto over = *txgen::GenerateAwardTx(c.proposer, "1001", "award", 1);
  EXPECT_FALSE(l->IsValidTx(0, over, *m1));
  EXPECT_TRUE(l->IsValidTx(0, txs[1], *m1));  // not a coinbase
}

TEST(VerifyBlockTest, ContentIsBoundToTheSignature) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  const qldgpb::InternalBlock good = c.Block(l.get(), g, c.Txs(2));
  ASSERT_TRUE(l->VerifyBlock(good, "log"));
  auto resign = [&](qldgpb::InternalBlock* b) {
    b->set_blockid(*MakeBlockID(*b));
    b->set_sign(*testing::PemCrypto().SignDigest(c.key, b->blockid()));
  };
  struct Case {
    const char* name;
    void (*edit)(qldgpb::InternalBlock*);
    bool resign;  // the forger recomputes id and signature with the proposer's key
  } cases[] = {
      {"id of other content", [](qldgpb::InternalBlock* b) { b->set_timestamp(1); }, false},
      {"transaction content changed under its id",
       [](qldgpb::InternalBlock* b) { b->mutable_transactions(1)->set_nonce("other"); }, false},
      {"transaction dropped, count kept",
       [](qldgpb::InternalBlock* b) { b->mutable_transactions()->RemoveLast(); }, false},
      {"tx_count off", [](qldgpb::InternalBlock* b) { b->set_tx_count(2); }, true},
      {"merkle tree entry off",
       [](qldgpb::InternalBlock* b) { b->set_merkle_tree(0, std::string(32, 'e')); }, false},
      {"merkle root off, tree kept",
       [](qldgpb::InternalBlock* b) { b->set_merkle_root(std::string(32, 'r')); }, true},
      {"signature over another id", [](qldgpb::InternalBlock* b) { b->set_sign(b->sign() + "x"); },
       false},
      {"proposer of another key", [](qldgpb::InternalBlock* b) { b->set_proposer("mallory"); },
       true},
      {"no key", [](qldgpb::InternalBlock* b) { b->clear_pubkey(); }, true},
      {"transaction repeated, tree rebuilt",
       [](qldgpb::InternalBlock* b) {
         *b->add_transactions() = b->transactions(1);
         b->set_tx_count(b->transactions_size());
         b->clear_merkle_tree();
         for (auto& e : MakeMerkleTree(b->transactions())) b->add_merkle_tree(e);
         b->set_merkle_root(b->merkle_tree(b->merkle_tree_size() - 1));
       },
       true},
  };
  for (const auto& k : cases) {
    qldgpb::InternalBlock b = good;
    k.edit(&b);
    if (k.resign) resign(&b);
    EXPECT_FALSE(l->VerifyBlock(b, "log")) << k.name;
  }

  // Coinbase rules, on blocks the proposer signed properly.
  auto signed_block = [&](std::vector<qldgpb::Transaction> txs) {
    return c.Block(l.get(), g, std::move(txs));
  };
  auto base = c.Txs(1);
  auto second_coinbase = c.Txs(0)[0];
  auto with_input = *txgen::GenerateAwardTx(c.proposer, "1000", "award", 77);
  with_input.add_tx_inputs()->set_amount("\x01");
  with_input.set_txid(*txhash::MakeTransactionID(with_input));
  auto too_much = *txgen::GenerateAwardTx(c.proposer, "1001", "award", 78);
  EXPECT_TRUE(l->VerifyBlock(signed_block(base), "log"));
  EXPECT_FALSE(l->VerifyBlock(signed_block({base[0], second_coinbase, base[1]}), "log"));
  EXPECT_FALSE(l->VerifyBlock(signed_block({with_input, base[1]}), "log"));
  EXPECT_FALSE(l->VerifyBlock(signed_block({too_much, base[1]}), "log"));
  EXPECT_TRUE(l->VerifyBlock(signed_block({base[1]}), "log"));  // no coinbase at all

  EXPECT_TRUE(c.log->Saw("VerifyBlock VerifyECDSA error"));
  EXPECT_TRUE(c.log->Saw("VerifyBlock equal blockid error"));
  EXPECT_TRUE(c.log->Saw("VerifyBlock more than one coinbase transaction"));
  // The genesis block has no key or signature.
  EXPECT_FALSE(l->VerifyBlock(**l->QueryBlock(g), "log"));
}

TEST(LedgerStoreTest, EveryRefusedConfirmationSaysWhy) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  std::vector<qldgpb::Transaction> two_awards = c.Txs(0);
  two_awards.push_back(*txgen::GenerateAwardTx(c.proposer, "1", "second", ++c.clock));
  struct Case {
    const char* what;
    qldgpb::InternalBlock block;
    bool root;
    const ErrorCode* want;  // null: any error
    bool unchanged;         // refused before placement: the block comes back as it went
  } cases[] = {
      {"unknown parent", c.Block(l.get(), std::string(32, 'x'), 40), false, nullptr, true},
      {"root block with a parent", c.Block(l.get(), g), true, &kErrRootHasPreHash, true},
      {"two coinbase transactions", c.Block(l.get(), g, two_awards), false, &kErrCoinbaseExceedsOne,
       false},
  };
  const auto meta = l->GetMeta()->SerializeAsString();
  for (auto& k : cases) {
    const std::string sent = k.block.SerializeAsString();
    ConfirmStatus st = l->ConfirmBlock(&k.block, k.root);
    if (k.unchanged) {
      EXPECT_EQ(k.block.SerializeAsString(), sent) << k.what;
    }
    EXPECT_FALSE(st.succ) << k.what;
    EXPECT_FALSE(st.error.ok()) << k.what << ": a refusal without its reason";
    if (k.want != nullptr) {
      EXPECT_TRUE(st.error.Is(*k.want)) << k.what << ": " << st.error.ToString();
    }
    EXPECT_FALSE(l->ExistBlock(k.block.blockid())) << k.what;
    EXPECT_EQ(l->GetMeta()->SerializeAsString(), meta) << k.what;
  }
}

TEST(LedgerStoreTest, FailedWriteLeavesNoTraceInStoreOrCaches) {
  testing::RegisterFailingEngine();
  Chain c;
  std::ofstream(c.conf) << "storageType: single\nkvEngineType: failing_leveldb\n";
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  const std::string a1 = Confirm(c, l.get(), g);
  const std::string a2 = Confirm(c, l.get(), a1);
  const std::string b2 = Confirm(c, l.get(), a1);
  (void)l->QueryBlock(a2);  // cached with its trunk flag
  const auto meta = *l->GetMeta();

  struct Case {
    const char* name;
    std::string parent;  // b2's child switches the trunk; a2's child extends it
  } cases[] = {{"extension", a2}, {"trunk switch", b2}};
  for (const auto& k : cases) {
    qldgpb::InternalBlock b = c.Block(l.get(), k.parent);
    const std::string a2_next = l->ReadBlock(a2, false)->next_hash();
    testing::FailingWrites() = true;
    ConfirmStatus st = l->ConfirmBlock(&b, false);
    testing::FailingWrites() = false;
    EXPECT_FALSE(st.succ) << k.name;
    EXPECT_EQ(st.error.message(), "injected write failure") << k.name;
    EXPECT_EQ(l->GetMeta()->SerializeAsString(), meta.SerializeAsString()) << k.name;
    // Neither the store nor any cache knows the block or its transactions.
    EXPECT_FALSE(l->ExistBlock(b.blockid())) << k.name;
    EXPECT_FALSE(l->QueryBlockHeader(b.blockid()).ok()) << k.name;
    EXPECT_FALSE(l->QueryBlock(b.blockid()).ok()) << k.name;
    EXPECT_FALSE(*l->HasTransaction(b.transactions(1).txid())) << k.name;
    EXPECT_FALSE(l->QueryTransaction(b.transactions(1).txid()).ok()) << k.name;
    // Blocks the failed batch would have re-flagged keep their stored flags in every view.
    EXPECT_TRUE((*l->QueryBlockHeader(a2))->in_trunk()) << k.name;
    EXPECT_TRUE((*l->QueryBlock(a2))->in_trunk()) << k.name;
    EXPECT_FALSE((*l->QueryBlockHeader(b2))->in_trunk()) << k.name;
    EXPECT_EQ((*l->QueryBlockHeader(a2))->next_hash(), a2_next) << k.name;
    EXPECT_EQ((*l->QueryBlockHeader(a1))->next_hash(), a2) << k.name;
    // The same block confirms once writes work again.
    st = l->ConfirmBlock(&b, false);
    EXPECT_TRUE(st.succ) << k.name << ": " << st.error.message();
    ASSERT_TRUE(l->Truncate(a2).ok());
  }
  // A failed truncation changes nothing either.
  testing::FailingWrites() = true;
  EXPECT_FALSE(l->Truncate(a1).ok());
  testing::FailingWrites() = false;
  EXPECT_EQ(l->GetMeta()->tip_blockid(), a2);
  EXPECT_TRUE(l->QueryBlockHeader(a2).ok());
  EXPECT_TRUE(l->QueryBlock(b2).ok());
}

TEST(VerifyBlockTest, AwardFollowsTheHeightUnderTheParent) {
  Chain c;
  const std::string genesis =
      R"({"crypto":"default","award":"1000","award_decay":{"height_gap":1,"ratio":0.5},)"
      R"("predistribution":[]})";
  auto l = c.Create(genesis);
  const std::string g = l->GetMeta()->root_blockid();
  auto block = [&](const char* amount, int64_t claimed_height) {
    std::vector<qldgpb::Transaction> txs{
        *txgen::GenerateAwardTx(c.proposer, amount, "award", ++c.clock)};
    return *l->FormatMinerBlock(txs, c.proposer, c.key, ++c.clock, 0, 0, g, 0, nullptr, nullptr,
                                claimed_height);
  };
  EXPECT_TRUE(l->VerifyBlock(block("500", 1), "t"));    // height 1 pays 500
  EXPECT_TRUE(l->VerifyBlock(block("500", 0), "t"));    // the claimed height is not believed
  EXPECT_FALSE(l->VerifyBlock(block("1000", 0), "t"));  // nor does it buy the older award
  EXPECT_FALSE(l->VerifyBlock(block("1000", 1), "t"));
}

TEST(VerifyBlockTest, AParentThatCannotBeReadGivesNoVerdict) {
  testing::RegisterFailingEngine();
  Chain c;
  std::ofstream(c.conf) << "storageType: single\nkvEngineType: failing_leveldb\n";
  auto l =
      c.Create(R"({"crypto":"default","award":"1000","award_decay":{"height_gap":1,"ratio":0.5},)"
               R"("predistribution":[]})");
  // A parent the ledger never stored (and so never cached): its height is read, not believed.
  const std::string unknown(32, '\x09');
  auto block = [&](const char* amount) {
    std::vector<qldgpb::Transaction> txs{
        *txgen::GenerateAwardTx(c.proposer, amount, "award", ++c.clock)};
    return *l->FormatMinerBlock(txs, c.proposer, c.key, ++c.clock, 0, 0, unknown, 0, nullptr,
                                nullptr, 1);
  };
  using Kind = BlockVerdict::Kind;
  struct Case {
    const char* what;
    qldgpb::InternalBlock block;
    bool failing_reads;
    Kind want;
  };
  qldgpb::InternalBlock forged_id = block("500");
  forged_id.set_timestamp(forged_id.timestamp() + 1);  // the id is no longer the content's
  const Case cases[] = {
      {"reads work: the claimed height stands in", block("500"), false, Kind::kValid},
      {"reads work: a wrong award", block("900"), false, Kind::kInvalid},
      {"the parent read fails: no verdict", block("500"), true, Kind::kError},
      {"the parent read fails, the award would be wrong: still no verdict", block("900"), true,
       Kind::kError},
      {"a forged id is invalid whatever the reads", forged_id, true, Kind::kInvalid},
  };
  for (const Case& k : cases) {
    testing::FailingReads() = k.failing_reads;
    BlockVerdict v = l->CheckBlock(k.block, "t", false);
    testing::FailingReads() = false;
    EXPECT_EQ(v.kind, k.want) << k.what << ": " << v.reason << v.error.ToString();
    EXPECT_EQ(!v.error.ok(), k.want == Kind::kError) << k.what;
    EXPECT_EQ(!v.reason.empty(), k.want == Kind::kInvalid) << k.what;
  }
  // A header checked already: its id and signature are not checked again, the body still is.
  qldgpb::InternalBlock resigned = block("500");
  resigned.set_sign("not a signature");
  EXPECT_FALSE(l->VerifyBlock(resigned, "t"));
  EXPECT_TRUE(l->CheckBlock(resigned, "t", true).valid());
  EXPECT_TRUE(l->CheckBlock(block("900"), "t", true).invalid());
}

// Readers run without the ledger lock against committed data and the caches while blocks are
// confirmed, switched and truncated.
TEST(LedgerConcurrencyTest, ReadersDuringConfirmation) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  auto reader = [&] {
    // Bounded, so that a stream of readers cannot hold the writer off for long.
    for (int k = 0; k < 150 && !done; ++k) {
      auto meta = l->GetMeta();
      auto tip = l->QueryBlock(meta->tip_blockid());
      if (tip.ok()) {
        for (const auto& tx : (*tip)->transactions()) (void)l->IsTxInTrunk(tx.txid());
        (void)l->FindUndoAndTodoBlocks((*tip)->pre_hash(), (*tip)->blockid());
      }
      (void)l->QueryBlockHeaderByHeight(meta->trunk_height() / 2);
      (void)l->GetBranchInfo(g, 0);
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
  std::string a = g, b = g;
  for (int i = 0; i < 120; ++i) {
    // Now and then a block large enough for the parallel check of its transactions.
    qldgpb::InternalBlock x = c.Block(l.get(), i % 3 == 2 ? b : a, i % 30 == 0 ? 100 : 1);
    ConfirmStatus st = l->ConfirmBlock(&x, false);
    ASSERT_TRUE(st.succ) << st.error.message();
    (i % 3 == 2 ? b : a) = x.blockid();
    if (i % 40 == 39) {
      ASSERT_TRUE(l->Truncate(l->GetMeta()->tip_blockid()).ok());
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  auto dump = l->Dump();
  ASSERT_TRUE(dump.ok());
}

// The offline switch and removal of the pruning tool: batches only, the caller writes them.
TEST(LedgerStoreTest, OfflineSwitchAndRemoval) {
  Chain c;
  auto l = c.Create();
  const std::string g = l->GetMeta()->root_blockid();
  const auto [a1, a2, a3] = ConfirmRun<3>(c, l.get(), g);
  const auto [b1, b2] = ConfirmRun<2>(c, l.get(), g);

  auto batch = l->GetBaseDB()->NewBatch();
  auto parent = l->HandleFork(a3, b2, batch.get());
  ASSERT_TRUE(parent.ok()) << parent.status().message();
  EXPECT_EQ((*parent)->blockid(), g);
  EXPECT_TRUE(l->ReadBlock(a3, false)->in_trunk());  // nothing written yet
  ASSERT_TRUE(batch->Write().ok());
  for (const auto& id : {a1, a2, a3}) EXPECT_FALSE(InTrunk(l.get(), id));
  for (const auto& id : {b1, b2}) EXPECT_TRUE(InTrunk(l.get(), id));
  EXPECT_EQ((*l->QueryBlockHeader(b1))->next_hash(), b2);
  EXPECT_TRUE((*l->QueryBlockHeader(b2))->next_hash().empty());
  EXPECT_EQ(*l->GetBaseDB()->Get(HeightKey(1)), b1);
  EXPECT_EQ(*l->GetBaseDB()->Get(HeightKey(2)), b2);

  // Removal walks down by height only, to the height of the `to` block.
  auto rm = l->GetBaseDB()->NewBatch();
  ASSERT_TRUE(l->RemoveBlocks(a3, b1, rm.get()).ok());
  ASSERT_TRUE(rm->Write().ok());
  EXPECT_FALSE(l->ExistBlock(a3));
  EXPECT_FALSE(l->ExistBlock(a2));
  EXPECT_TRUE(l->ExistBlock(a1));
  EXPECT_TRUE(l->ExistBlock(b2));
}

// A shared block's transactions are measured once, in chunks, for both caches: the tx cache
// grows by what its new records hold, and the block cache by the block's header and records
// less its parent's entry, which the confirmation replaces (the sizes of strings copied since
// may differ by a byte), over blocks that fill several chunks and one that ends short.
TEST(LedgerCacheTest, SharedBlockCountsEachRecordItHolds) {
  Chain c;
  auto l = c.Create();
  auto cache_bytes = [](const char* which) {
    return metrics::LedgerCacheBytesGauge().WithLabelValues({"c1", which}).Value();
  };
  std::string pre = l->GetMeta()->root_blockid();
  double parent = -1;  // the parent's bytes in the block cache, once known
  for (int extra : {0, 127, 300, 128}) {
    auto blk = std::make_shared<qldgpb::InternalBlock>(c.Block(l.get(), pre, extra));
    const double tx_before = cache_bytes("tx");
    const double block_before = cache_bytes("block");
    ConfirmStatus st = l->ConfirmBlock(blk, false);
    ASSERT_TRUE(st.succ) << st.error.message();
    size_t txs = 0;
    for (const auto& tx : blk->transactions()) txs += HeldBytes(tx);
    EXPECT_EQ(cache_bytes("tx") - tx_before, static_cast<double>(txs)) << extra;
    // The header as it was measured: its transactions swapped out for an empty list.
    qldgpb::InternalBlock header = *blk;
    qldgpb::InternalBlock empty;
    header.mutable_transactions()->Swap(empty.mutable_transactions());
    const double held = static_cast<double>(HeldBytes(header) + txs);
    if (parent >= 0) {
      EXPECT_NEAR(cache_bytes("block") - block_before, held - parent, 8) << extra;
    }
    parent = held;
    pre = blk->blockid();
  }
}

// Heap bytes in use, over every malloc arena and the chunks mapped of their own.
size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The tx cache's bound is in the memory its transactions hold, not their encoded size (less
// than half of it): confirming many blocks of transfer-sized transactions grows the heap by
// about the bound, not by two or three times it.
TEST(LedgerCacheTest, TxCacheBoundIsMemoryHeld) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not count through mallinfo2";
#endif
  constexpr size_t kBound = size_t{8} << 20;
  Chain c;
  std::ofstream(c.conf, std::ios::app) << "txCacheBytes: " << kBound << "\ndbMemCacheSize: 4\n";
  auto l = c.Create();
  const std::string key = std::string(20, 'k') + c.pub;  // as long as a key in JSON
  auto transfer = [&](int i) {
    qldgpb::Transaction tx;
    tx.set_version(3);
    tx.set_nonce(std::to_string(++c.clock) + "-" + std::to_string(i));
    tx.set_timestamp(c.clock);
    tx.set_initiator("WZtQEhtFygaU2G23AZYEpJsk4zmAPCNpC");
    tx.add_auth_require(tx.initiator());
    auto* in = tx.add_tx_inputs();
    in->set_ref_txid(std::string(32, static_cast<char>(i)));
    in->set_from_addr(tx.initiator());
    in->set_amount(std::string(5, '\1'));
    for (int k = 0; k < 2; ++k) {
      auto* o = tx.add_tx_outputs();
      o->set_amount(std::string(5, '\1'));
      o->set_to_addr(tx.initiator());
    }
    for (auto* s : {tx.add_initiator_signs(), tx.add_auth_require_signs()}) {
      s->set_publickey(key.substr(0, 180));
      s->set_sign(std::string(71, 's'));
    }
    tx.set_txid(*txhash::MakeTransactionID(tx));
    return tx;
  };
  std::string pre = l->GetMeta()->root_blockid();
  const size_t before = HeapInUse();
  size_t encoded = 0;
  for (int b = 0; b < 100; ++b) {
    std::vector<qldgpb::Transaction> txs = c.Txs(0);
    for (int i = 0; i < 250; ++i) {
      txs.push_back(transfer(i));
      encoded += txs.back().ByteSizeLong();
    }
    qldgpb::InternalBlock blk = c.Block(l.get(), pre, std::move(txs));
    ASSERT_TRUE(l->ConfirmBlock(&blk, false).succ);
    pre = blk.blockid();
  }
  ASSERT_GT(encoded, 2 * kBound) << "enough to fill the cache twice over";
  const size_t grown = HeapInUse() - before;
  // The cache, the headers of the last blocks, the databases' write buffers (1 MiB each) and
  // block caches (2 MiB each) and the allocator's own bookkeeping.
  EXPECT_LT(grown, kBound * 3 / 2 + (size_t{8} << 20)) << "heap grown by " << grown;
}

}  // namespace
}  // namespace qchain::ledger
