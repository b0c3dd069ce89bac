/*
 * Drives the pool through its public calls over a fake ledger that holds one confirmed
 * transaction, L, and checks the state of each transaction, the walk order and the refusals. Each
 * test gets a new fixture, so ids such as A or P are reused freely. A spend or read names a parent
 * id and output offset; a read and a write of the same key together overwrite that version.
 * WhereIs answers 'c' for confirmed, 'u' for unconfirmed, 'o' for orphans and placeholders, and 0
 * for ids the pool does not hold.
 */
#include "bcs/ledger/qledger/tx/mempool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "bcs/ledger/qledger/tx/errors.h"
#include "bcs/ledger/qledger/tx/test_util.h"

namespace qchain::tx {
namespace {

using testing::FakeLedger;
using testing::In;
using testing::MakeTx;
using testing::Read;
using testing::RecordingLogger;
using testing::Write;

// Keeps the order of the list, which the deletion and conflict tests compare exactly. Entries must
// not be null.
std::vector<std::string> Ids(const std::vector<TxPtr>& txs) {
  std::vector<std::string> out;
  for (const auto& t : txs) out.push_back(t->txid());
  return out;
}

class MempoolTest : public ::testing::Test {
 protected:
  // A limit of 0 does not make the pool full: the concurrent test admits 1600 transactions here.
  // The pool gets a pointer to the ledger, so transactions added to it after construction can
  // still serve as parents.
  MempoolTest() : log_(std::make_shared<RecordingLogger>()), pool_(&ledger_, 0, log_) {
    // L is a confirmed transaction with 4 outputs writing keys k0..k3.
    ledger_.Add(MakeTx("L", {}, 4, {}, {{"b", "k0"}, {"b", "k1"}, {"b", "k2"}, {"b", "k3"}}));
  }
  // The graph is checked after each admission, so a broken link shows at the step that made it. A
  // failed ASSERT returns from this helper only; the calling test goes on.
  void Put(const TxPtr& tx) {
    Status st = pool_.PutTx(tx);
    ASSERT_TRUE(st.ok()) << tx->txid() << ": " << st.message();
    ASSERT_TRUE(pool_.CheckGraph().ok()) << pool_.CheckGraph().message();
  }
  // The default of -1 never equals a size, so the walk runs to its end. With 2, the callback
  // returns false once the second id is stored, so that id is part of the result.
  std::vector<std::string> Walk(int stop_after = -1) {
    std::vector<std::string> out;
    pool_.Range([&](const TxPtr& tx) {
      out.push_back(tx->txid());
      return static_cast<int>(out.size()) != stop_after;
    });
    return out;
  }
  void ExpectGraph() { EXPECT_TRUE(pool_.CheckGraph().ok()) << pool_.CheckGraph().message(); }

  // Members are built in this order and destroyed in reverse, so the ledger and the logger must
  // stay declared before the pool that is built from them.
  FakeLedger ledger_;
  std::shared_ptr<RecordingLogger> log_;
  Mempool pool_;
};

// A takes output L:0 and overwrites k1 at L:1, and N1 makes the first write of key new. The
// double-spend cases below reach for one of these again. A has 2 outputs, so offsets 0 and 1 exist
// and 2 is refused.
TEST_F(MempoolTest, AdmissionRefusals) {
  Put(MakeTx("A", {{"L", 0}}, 2, {{"b", "k1", "L", 1}}, {{"b", "k1"}}));
  Put(MakeTx("N1", {}, 0, {{"b", "new", "", 0}}, {{"b", "new"}}));
  struct Case {
    const char* name;
    TxPtr tx;
    std::string text;
  } cases[] = {
      {"null", nullptr, "can not put nil tx into mempool"},
      {"repeat", MakeTx("A", {{"L", 0}}, 1), "tx already in mempool"},
      {"repeat of confirmed parent", MakeTx("L", {}, 1), "tx already in mempool"},
      {"double spend", MakeTx("B", {{"L", 0}}, 1), "double spent in mempool"},
      {"double overwrite", MakeTx("C", {}, 0, {{"b", "k1", "L", 1}}, {{"b", "k1"}}),
       "double spent in mempool"},
      {"second write from empty version", MakeTx("D", {}, 0, {{"b", "new", "", 0}}, {{"b", "new"}}),
       "bucket and key invalid:b_new"},
      {"offset beyond outputs", MakeTx("E", {{"A", 2}}, 1), "invalid tx"},
      {"negative offset", MakeTx("F", {{"A", -1}}, 1), "invalid tx"},
      {"spends itself", MakeTx("G", {{"G", 0}}, 1), "invalid tx"},
  };
  for (const auto& c : cases) {
    Status st = pool_.PutTx(c.tx);
    EXPECT_EQ(st.message(), c.text) << c.name;
    // The repeats carry ids the pool already holds, A and L, so only the other refusals must leave
    // their id unknown.
    if (c.tx != nullptr && c.text != "tx already in mempool") {
      EXPECT_FALSE(pool_.HasTx(c.tx->txid())) << c.name;
    }
    ExpectGraph();
  }
  // This A has no inputs or outputs, unlike the one admitted: the id alone decides a repeat. The
  // log shows the id in hex.
  EXPECT_TRUE(pool_.PutTx(MakeTx("A", {}, 0)).Is(kErrTxExist));
  EXPECT_EQ(log_->Field("tx already in mempool unconfirmd", "txid:"), HexID("A"));
  // A and N1 do not depend on each other, so the ids are sorted instead of relying on their order.
  auto walked = Walk();
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<std::string>{"A", "N1"}));
}

// The roots' ids are neither transactions nor parents; each case once broke the graph.
TEST_F(MempoolTest, RootIdsAreRefused) {
  Put(MakeTx("E", {}, 1));                                     // makes the stone node
  Put(MakeTx("N", {}, 0, {{"b", "n", "", 0}}, {{"b", "n"}}));  // makes the empty-version node
  struct Case {
    const char* name;
    TxPtr tx;
  } cases[] = {
      {"empty id", MakeTx("", {{"L", 1}}, 1)},
      {"stone id", MakeTx(std::string(kStoneNodeID), {{"L", 1}}, 1)},
      {"spends the empty id", MakeTx("X", {{"", 0}}, 1)},
      {"spends the stone", MakeTx("X", {{std::string(kStoneNodeID), 0}}, 1)},
      {"reads at the stone", MakeTx("X", {}, 1, {{"b", "k", std::string(kStoneNodeID), 0}})},
  };
  // Each case runs against a pool without roots and against one that has both, since the refusal
  // differs between them.
  for (const auto& c : cases) {
    // While a root exists its id is taken; before, the id is refused as invalid.
    Mempool fresh(&ledger_, 0);
    EXPECT_TRUE(fresh.PutTx(c.tx).Is(kErrInvalidTx)) << c.name;
    // Some cases also spend L:1 or name an unknown parent; neither a ledger parent nor a
    // placeholder may stay after the refusal.
    EXPECT_EQ(fresh.GetSizes().confirmed + fresh.GetSizes().orphans, 0u) << c.name;
    EXPECT_FALSE(pool_.PutTx(c.tx).ok()) << c.name;
    ExpectGraph();
  }
  // The two confirmed nodes are the roots made for E and N. GetTxCounnt leaves confirmed nodes
  // out, so its 2 stands for E and N themselves.
  EXPECT_EQ(pool_.GetSizes().confirmed, 2u);
  EXPECT_EQ(pool_.GetTxCounnt(), 2);
}

// A confirmed transaction that spends one output twice does not displace itself.
TEST_F(MempoolTest, ConfirmedTransactionNeverDisplacesItself) {
  // P is unknown at this point, so C waits as an orphan under a placeholder.
  Put(MakeTx("C", {{"P", 0}}, 0));
  // If the second spend of L:0 counted P as its own conflict, P would be removed, and C with it.
  ASSERT_TRUE(pool_.ConfirmTx(MakeTx("P", {{"L", 0}, {"L", 0}}, 1)).ok());
  ExpectGraph();
  EXPECT_EQ(pool_.WhereIs("P"), 'c');
  EXPECT_EQ(pool_.WhereIs("C"), 'u');
  EXPECT_EQ(Walk(), std::vector<std::string>{"C"});
}

TEST_F(MempoolTest, FullCountsOnlyUnconfirmed) {
  Mempool pool(&ledger_, 2);
  ASSERT_TRUE(pool.PutTx(MakeTx("A", {{"L", 0}}, 1)).ok());
  ASSERT_TRUE(pool.PutTx(MakeTx("B", {{"L", 1}}, 1)).ok());
  EXPECT_TRUE(pool.Full());
  // A is already held, yet the answer is that the pool is full: the limit is tested before the
  // repeat.
  EXPECT_EQ(pool.PutTx(MakeTx("A", {{"L", 0}}, 1)).message(), "The tx mempool is full");
  Mempool roomy(&ledger_, 1);
  // Orphans do not use up the limit: with a limit of 1, two of them leave room for U.
  ASSERT_TRUE(roomy.PutTx(MakeTx("O1", {{"missing", 0}}, 1)).ok());
  ASSERT_TRUE(roomy.PutTx(MakeTx("O2", {{"missing", 1}}, 1)).ok());
  EXPECT_FALSE(roomy.Full());
  EXPECT_EQ(roomy.GetTxCounnt(), 3);  // two orphans and the placeholder
  ASSERT_TRUE(roomy.PutTx(MakeTx("U", {{"L", 0}}, 1)).ok());
  EXPECT_TRUE(roomy.Full());
  // Once the limit is reached, even a transaction that would become an orphan is refused.
  EXPECT_TRUE(roomy.PutTx(MakeTx("O3", {{"missing", 2}}, 1)).Is(kErrMempoolFull));
}

TEST_F(MempoolTest, OrphanThenParentPromotes) {
  // The missing parent P gets a placeholder, which counts as an orphan entry but has no
  // transaction: HasTx is false and GetTx gives null, while the count is 2.
  Put(MakeTx("C", {{"P", 0}}, 1));
  EXPECT_EQ(pool_.WhereIs("C"), 'o');
  EXPECT_EQ(pool_.WhereIs("P"), 'o');
  EXPECT_FALSE(pool_.HasTx("P"));
  EXPECT_EQ(pool_.GetTx("P"), nullptr);
  EXPECT_NE(pool_.GetTx("C"), nullptr);
  EXPECT_EQ(pool_.GetTxCounnt(), 2);
  EXPECT_TRUE(Walk().empty());

  // Filling P fetches its parent L from the ledger as a confirmed node and moves both P and C to
  // unconfirmed, so the walk can now offer them.
  Put(MakeTx("P", {{"L", 0}}, 1));
  EXPECT_EQ(pool_.WhereIs("P"), 'u');
  EXPECT_EQ(pool_.WhereIs("C"), 'u');
  EXPECT_EQ(pool_.WhereIs("L"), 'c');
  EXPECT_EQ(Walk(), (std::vector<std::string>{"P", "C"}));
}

// While P is a placeholder its number of outputs is unknown, so any offset is accepted. The real P
// has 2 outputs: C1 at offset 1 stays, C5 at offset 5 is dropped, and G goes with its parent C5.
TEST_F(MempoolTest, FilledPlaceholderDropsChildrenOfMissingOutputs) {
  Put(MakeTx("C5", {{"P", 5}}, 1));
  Put(MakeTx("G", {{"C5", 0}}, 1));
  Put(MakeTx("C1", {{"P", 1}}, 1));
  Put(MakeTx("P", {{"L", 0}}, 2));
  EXPECT_EQ(pool_.WhereIs("C5"), 0);
  EXPECT_EQ(pool_.WhereIs("G"), 0);
  EXPECT_EQ(pool_.WhereIs("C1"), 'u');
}

// E spends and reads nothing, so it has no parent of its own; the stone node takes that place,
// which lets the walk reach E and then its child E2.
TEST_F(MempoolTest, EvidenceHangsUnderStone) {
  Put(MakeTx("E", {}, 1));
  EXPECT_TRUE(pool_.HasTx(std::string(kStoneNodeID)));
  EXPECT_EQ(pool_.WhereIs("E"), 'u');
  Put(MakeTx("E2", {{"E", 0}}, 0));
  EXPECT_EQ(Walk(), (std::vector<std::string>{"E", "E2"}));
}

// A failed admission leaves nothing behind: no link, no placeholder, no ledger parent,
// and the walk never offers the refused transaction.
TEST_F(MempoolTest, FailedAdmissionUndoesItsLinks) {
  // These take L:0, A:0 and the empty version of fresh, leaving L:1 and L:2 free for the refused
  // transactions to link to before they fail.
  Put(MakeTx("A", {{"L", 0}}, 1));
  Put(MakeTx("S", {{"A", 0}}, 1));
  Put(MakeTx("W", {}, 0, {{"b", "fresh", "", 0}}, {{"b", "fresh"}}));
  // Comparing all four sizes also catches leftovers that the graph check might accept, such as a
  // key entry or an extra confirmed parent.
  const auto before = pool_.GetSizes();
  struct Case {
    const char* name;
    TxPtr tx;
  } cases[] = {
      // links to L:1 (ledger parent), then a placeholder, then double-spends A:0
      {"utxo after new parents", MakeTx("X", {{"L", 1}, {"M", 0}, {"A", 0}}, 1)},
      // read-only read of A's version, then overwrites a version W already overwrote
      {"write after reads",
       MakeTx("Y", {{"L", 2}}, 1, {{"b", "k0", "L", 0}, {"b", "fresh", "", 0}}, {{"b", "fresh"}})},
      {"empty read then bad offset", MakeTx("Z", {}, 1, {{"b", "e", "", 0}, {"b", "q", "A", 7}})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(pool_.PutTx(c.tx).ok()) << c.name;
    ExpectGraph();
    const auto after = pool_.GetSizes();
    EXPECT_EQ(after.confirmed, before.confirmed) << c.name;
    EXPECT_EQ(after.unconfirmed, before.unconfirmed) << c.name;
    EXPECT_EQ(after.orphans, before.orphans) << c.name;
    EXPECT_EQ(after.bucket_keys, before.bucket_keys) << c.name;
    EXPECT_EQ(pool_.WhereIs("M"), 0) << c.name;
  }
  // Only A, S and W are offered.
  EXPECT_EQ(Walk().size(), 3u);
  // The outputs the refused transactions reached for are still free.
  Put(MakeTx("T", {{"L", 1}, {"L", 2}}, 0, {{"b", "e", "", 0}}, {{"b", "e"}}));
}

TEST_F(MempoolTest, FailedFillRestoresPlaceholder) {
  Put(MakeTx("A", {{"L", 0}}, 1));
  Put(MakeTx("C", {{"P", 0}}, 0));  // P is a placeholder
  // P links to L:1, then double-spends A's input L:0.
  EXPECT_TRUE(pool_.PutTx(MakeTx("P", {{"L", 1}, {"L", 0}}, 1)).Is(kErrDoubleSpent));
  // The refused P must become a placeholder again, not vanish, because C still hangs under it.
  ExpectGraph();
  EXPECT_EQ(pool_.WhereIs("P"), 'o');
  EXPECT_FALSE(pool_.HasTx("P"));
  EXPECT_EQ(Walk(), std::vector<std::string>{"A"});
  // A sound P still fills it and frees C.
  Put(MakeTx("P", {{"L", 1}}, 1));
  // C spends P, so it must follow it. P could link to L:1 again because the failed attempt gave
  // that output back.
  EXPECT_EQ(Walk(), (std::vector<std::string>{"A", "P", "C"}));
  EXPECT_EQ(pool_.WhereIs("C"), 'u');
}

TEST_F(MempoolTest, ConfirmKeepsRootsOnlyWhileNeeded) {
  Put(MakeTx("A", {{"L", 0}}, 1));
  Put(MakeTx("B", {{"A", 0}}, 1));
  Put(MakeTx("C", {{"B", 0}}, 1));
  // A confirmed node is kept only while something unconfirmed hangs under it. B stays for C,
  // whereas A and L have no such child left and leave the pool.
  pool_.ConfirmTxID("B");  // confirms A too
  EXPECT_EQ(pool_.WhereIs("A"), 0);
  EXPECT_EQ(pool_.WhereIs("L"), 0);
  EXPECT_EQ(pool_.WhereIs("B"), 'c');
  EXPECT_EQ(pool_.WhereIs("C"), 'u');
  ExpectGraph();
  // This C is matched by id, although it is built without its input. With C confirmed, B has no
  // unconfirmed child either, and the pool ends up empty.
  pool_.BatchConfirmTx({MakeTx("C", {}, 0)});
  EXPECT_EQ(pool_.GetSizes().confirmed, 0u);
  EXPECT_EQ(pool_.GetTxCounnt(), 0);
  ExpectGraph();
}

TEST_F(MempoolTest, ConfirmTxOfPlaceholderTakesItsOutputs) {
  Put(MakeTx("D", {{"L", 0}}, 1));  // will conflict with P
  Put(MakeTx("Dc", {{"D", 0}}, 0));
  Put(MakeTx("C", {{"P", 0}}, 0));
  pool_.ConfirmTxID("P");  // only a placeholder: untouched
  EXPECT_EQ(pool_.WhereIs("P"), 'o');
  // Unlike ConfirmTxID, this call brings the transaction itself, so the placeholder can be filled.
  // D spends the same L:0 and loses to the confirmed P, taking its child Dc along, while C is
  // promoted.
  ASSERT_TRUE(pool_.ConfirmTx(MakeTx("P", {{"L", 0}}, 1)).ok());
  ExpectGraph();
  EXPECT_EQ(pool_.WhereIs("D"), 0);
  EXPECT_EQ(pool_.WhereIs("Dc"), 0);
  EXPECT_EQ(pool_.WhereIs("P"), 'c');
  EXPECT_EQ(pool_.WhereIs("C"), 'u');
  EXPECT_EQ(Walk(), std::vector<std::string>{"C"});
}

// A confirmed transaction whose links are refused still confirms its placeholder, and
// leaves no half-made links behind.
TEST_F(MempoolTest, ConfirmTxOfPlaceholderWithRefusedLink) {
  Put(MakeTx("N", {}, 0, {{"b", "n", "", 0}}, {{"b", "n"}}));
  Put(MakeTx("C", {{"P", 0}}, 0));
  // P spends L:1, then writes n from the empty version, which N already does.
  ASSERT_TRUE(pool_.ConfirmTx(MakeTx("P", {{"L", 1}}, 1, {{"b", "n", "", 0}}, {{"b", "n"}})).ok());
  ExpectGraph();
  // The refused write does not stop the confirmation, and N stays. L is gone because the link to
  // L:1 was undone and nothing else needs it.
  EXPECT_EQ(pool_.WhereIs("P"), 'c');
  EXPECT_EQ(pool_.WhereIs("C"), 'u');
  EXPECT_EQ(pool_.WhereIs("L"), 0);
  auto walked = Walk();
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<std::string>{"C", "N"}));
}

TEST_F(MempoolTest, ConfirmTxNeverHeldRemovesConflicts) {
  Put(MakeTx("A", {{"L", 0}}, 2, {}, {{"b", "a"}}));
  Put(MakeTx("B", {{"A", 0}}, 1));
  Put(MakeTx("Bc", {{"B", 0}}, 0));
  Put(MakeTx("V", {}, 0, {{"b", "a", "A", 0}}, {{"b", "a"}}));
  Put(MakeTx("K", {{"A", 1}}, 0));
  // Z spends A:0, as B does, and overwrites key a at the same version as V, so both go, and Bc
  // with B. K spends A:1, which Z does not touch, and stays.
  ASSERT_TRUE(pool_.ConfirmTx(MakeTx("Z", {{"A", 0}}, 0, {{"b", "a", "A", 0}}, {{"b", "a"}})).ok());
  ExpectGraph();
  EXPECT_EQ(pool_.WhereIs("B"), 0);
  EXPECT_EQ(pool_.WhereIs("Bc"), 0);
  EXPECT_EQ(pool_.WhereIs("V"), 0);
  EXPECT_EQ(pool_.WhereIs("K"), 'u');
}

TEST_F(MempoolTest, DeleteListsDescendantsFirst) {
  Put(MakeTx("A", {{"L", 0}}, 1));
  Put(MakeTx("B", {{"A", 0}}, 1));
  Put(MakeTx("C", {{"B", 0}}, 1));
  Put(MakeTx("O", {{"C", 0}, {"missing", 0}}, 0));
  // Descendants come before their parents. O also has a parent that is missing, but one removed
  // parent is enough to take it out.
  EXPECT_EQ(Ids(pool_.DeleteTxAndChildren("A")), (std::vector<std::string>{"O", "C", "B", "A"}));
  EXPECT_TRUE(pool_.DeleteTxAndChildren("A").empty());
  EXPECT_EQ(pool_.WhereIs("O"), 0);
  ExpectGraph();
}

// The chain arrives child first, so C and B wait as orphans until A comes. The walk follows the
// links, not the order of arrival.
TEST_F(MempoolTest, WalkOrdersChainsAndStops) {
  Put(MakeTx("C", {{"B", 0}}, 1));
  Put(MakeTx("B", {{"A", 0}}, 1));
  Put(MakeTx("A", {{"L", 0}}, 1));
  EXPECT_EQ(Walk(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(Walk(2), (std::vector<std::string>{"A", "B"}));
  Mempool empty(&ledger_, 0);
  int calls = 0;
  empty.Range([&](const TxPtr&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);
  // A null callback must simply return; it is tried on an empty pool.
  empty.Range(nullptr);
}

// A reader of a version is only valid before the transaction that overwrites it, so the walk holds
// the writer back until its readers have been offered. With two readers, W waits for both R1 and
// R2. An orphan reader is never offered, so its writer and the writer's child are not offered
// either.
TEST_F(MempoolTest, ReadersGoBeforeTheirOverwriter) {
  struct Case {
    const char* name;
    std::vector<TxPtr> txs;
    std::vector<std::string> want;
  } cases[] = {
      {"writer admitted first",
       {MakeTx("W", {}, 0, {{"b", "k0", "L", 0}}, {{"b", "k0"}}),
        MakeTx("R", {}, 0, {{"b", "k0", "L", 0}})},
       {"R", "W"}},
      {"two readers",
       {MakeTx("W", {}, 0, {{"b", "k0", "L", 0}}, {{"b", "k0"}}),
        MakeTx("R1", {{"L", 0}}, 1, {{"b", "k0", "L", 0}}),
        MakeTx("R2", {{"R1", 0}}, 0, {{"b", "k0", "L", 0}})},
       {"R1", "R2", "W"}},
      {"orphan reader holds the writer and its descendants",
       {MakeTx("W", {}, 1, {{"b", "k0", "L", 0}}, {{"b", "k0"}}), MakeTx("Wc", {{"W", 0}}, 0),
        MakeTx("R", {{"missing", 0}}, 0, {{"b", "k0", "L", 0}})},
       {}},
      {"empty version",
       {MakeTx("W", {}, 0, {{"b", "n", "", 0}}, {{"b", "n"}}),
        MakeTx("R", {}, 0, {{"b", "n", "", 0}})},
       {"R", "W"}},
      // W2 overwrites what W1 reads; W1 is held for R; releasing W1 releases W2.
      {"cascade",
       {MakeTx("W2", {}, 0, {{"b", "k1", "L", 1}}, {{"b", "k1"}}),
        MakeTx("W1", {}, 0, {{"b", "k0", "L", 0}, {"b", "k1", "L", 1}}, {{"b", "k0"}}),
        MakeTx("R", {}, 0, {{"b", "k0", "L", 0}})},
       {"R", "W1", "W2"}},
  };
  for (const auto& c : cases) {
    // The cases reuse ids such as W and R, so each needs its own pool.
    Mempool pool(&ledger_, 0);
    for (const auto& tx : c.txs) ASSERT_TRUE(pool.PutTx(tx).ok()) << c.name << " " << tx->txid();
    ASSERT_TRUE(pool.CheckGraph().ok()) << c.name;
    std::vector<std::string> got;
    pool.Range([&](const TxPtr& tx) { return got.push_back(tx->txid()), true; });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// B is stored before the throw, so it appears in the result. Range catches the exception, logs its
// text and ends the walk instead of passing it on to the caller.
TEST_F(MempoolTest, CallbackFailureEndsWalkAndReleasesLock) {
  Put(MakeTx("A", {{"L", 0}}, 1));
  Put(MakeTx("B", {{"A", 0}}, 1));
  std::vector<std::string> got;
  pool_.Range([&](const TxPtr& tx) -> bool {
    got.push_back(tx->txid());
    if (tx->txid() == "B") throw std::runtime_error("boom");
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(log_->Field("Mempool Range panic", "error"), "boom");
  EXPECT_TRUE(pool_.HasTx("A"));  // the lock was released
}

TEST_F(MempoolTest, FindConflicts) {
  Put(MakeTx("A", {{"L", 0}}, 1, {{"b", "k1", "L", 1}}, {{"b", "k1"}}));
  Put(MakeTx("Ac", {{"A", 0}}, 0));
  Put(MakeTx("R", {}, 0, {{"b", "k2", "L", 2}}));
  Put(MakeTx("Rin", {}, 0, {{"b", "k2", "L", 2}}));
  Put(MakeTx("N", {}, 0, {{"b", "n", "", 0}}, {{"b", "n"}}));
  struct Case {
    const char* name;
    TxPtr tx;
    std::vector<std::string> want;
  } cases[] = {
      {"same output", MakeTx("X", {{"L", 0}}, 0), {"Ac", "A"}},
      {"itself", MakeTx("A", {{"L", 0}}, 1, {{"b", "k1", "L", 1}}, {{"b", "k1"}}), {}},
      {"reads a version A overwrote", MakeTx("X", {}, 0, {{"b", "k1", "L", 1}}), {"Ac", "A"}},
      {"overwrites what R reads", MakeTx("X", {}, 0, {{"b", "k2", "L", 2}}, {{"b", "k2"}}), {"R"}},
      {"writes the never-written key",
       MakeTx("X", {}, 0, {{"b", "n", "", 0}}, {{"b", "n"}}),
       {"N"}},
      {"unrelated", MakeTx("X", {{"L", 3}}, 0, {{"b", "k3", "L", 3}}, {{"b", "k3"}}), {}},
  };
  for (const auto& c : cases) {
    RangedSet ranged;
    // The listed ids are left out of the result: Rin reads k2 at the same version as R, yet only R
    // is reported. Descendants come first, so a conflict with A gives Ac, then A.
    auto got = Ids(pool_.FindConflictByTx(*c.tx, {"Rin", c.tx->txid()}, &ranged));
    EXPECT_EQ(got, c.want) << c.name;
    // The set filled by the first call is passed again, so what was already reported is not
    // reported twice.
    EXPECT_TRUE(Ids(pool_.FindConflictByTx(*c.tx, {"Rin"}, &ranged)).empty()) << c.name;
  }
}

TEST_F(MempoolTest, ConcurrentAdmissionsKeepTheGraph) {
  constexpr int kThreads = 8, kPerThread = 200;
  // The ledger is filled before any thread starts, and each thread gets its own root, so the
  // chains never compete for an output.
  for (int t = 0; t < kThreads; ++t) ledger_.Add(MakeTx("root" + std::to_string(t), {}, 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it while the threads run; the rest is
    // shared by reference and outlives them through the joins.
    threads.emplace_back([&, t] {
      std::string prev = "root" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = "t" + std::to_string(t) + "_" + std::to_string(i);
        // The parent was admitted by this same thread one step earlier, so no link is ever an
        // orphan. The lookup that follows mixes reads with the admissions of other threads.
        EXPECT_TRUE(pool_.PutTx(MakeTx(id, {{prev, 0}}, 1)).ok());
        pool_.HasTx(prev);
        prev = id;
      }
    });
  }
  for (auto& th : threads) th.join();
  ExpectGraph();
  // 8 threads with 200 transactions each must give 1600, all of them reachable by the walk.
  EXPECT_EQ(Walk().size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(MempoolTest, DebugLine) {
  Put(MakeTx("N", {}, 0, {{"b", "n", "", 0}}, {{"b", "n"}}));
  pool_.Debug();
  // N is the one unconfirmed transaction, and its key n is the one entry under the empty-version
  // node. Fields are looked up by their exact names, so renaming one in the log line breaks this
  // test.
  EXPECT_EQ(log_->Field("Mempool Debug", "unconfirmedLen"), "1");
  EXPECT_EQ(log_->Field("Mempool Debug", "len(m.emptyTxIDNode.bucketKeyToNode)"), "1");
}

}  // namespace
}  // namespace qchain::tx
