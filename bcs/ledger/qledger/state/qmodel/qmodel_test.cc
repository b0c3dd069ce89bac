/*
 * Runs the versioned key-value model against a test database and a fake ledger. Transactions built
 * by MakeTx are posted as unconfirmed, played in a block of their own or undone, and the results
 * are checked both through the model and in the raw "ZU" and "ZD" entries. Since those entries
 * hold only a version, the writing transaction must also be stored, under "N" or in the ledger,
 * before its value can be read. The snapshot tests add a fixed history of blocks and read keys as
 * of chosen heights.
 */
#include "bcs/ledger/qledger/state/qmodel/qmodel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "bcs/ledger/qledger/state/context/fake_ledger.h"
#include "bcs/ledger/qledger/state/context/test_db.h"

namespace qchain::state {
namespace {

// Leaving out ref_txid says that the key had no version when it was read, so {"b", "k"} is the
// read that goes with a first write.
struct Read {
  std::string bucket, key, ref_txid;
  int32_t ref_offset = 0;
};
struct Write {
  std::string bucket, key, value;
};

// Leaves the block id unset, as for a posted transaction; tests that need block-play behaviour set
// it on the result.
qldgpb::Transaction MakeTx(std::string txid, std::vector<Read> reads, std::vector<Write> writes) {
  qldgpb::Transaction tx;
  tx.set_txid(std::move(txid));
  for (auto& r : reads) {
    auto* in = tx.add_tx_inputs_ext();
    in->set_bucket(r.bucket);
    in->set_key(r.key);
    in->set_ref_txid(r.ref_txid);
    in->set_ref_offset(r.ref_offset);
  }
  // Order matters: the index of an output is the position in its version, so the second write of
  // "\x01" becomes 01_1.
  for (auto& w : writes) {
    auto* out = tx.add_tx_outputs_ext();
    out->set_bucket(w.bucket);
    out->set_key(w.key);
    out->set_value(w.value);
  }
  return tx;
}

// Built with a count because the literal "\0" would convert to an empty string, which DoTx refuses
// as a missing value instead of taking it as a deletion.
const std::string kDel(1, '\0');

class QModelTest : public ::testing::Test {
 protected:
  QModelTest() : qm_(&ledger_, tdb_.db()) {}

  // Posts an unconfirmed transaction: its "N" entry and its versions in one batch.
  Status Post(const qldgpb::Transaction& tx) {
    // A refused DoTx returns before the "N" entry is added and the batch is dropped, so the
    // database stays as it was. Writing both together means a version never names a transaction
    // that cannot be found.
    auto batch = tdb_.db()->NewBatch();
    QC_RETURN_IF_ERROR(qm_.DoTx(tx, batch.get()));
    (void)batch->Put("N" + tx.txid(), tx.SerializeAsString());
    return batch->Write();
  }
  // Confirms the transaction alone in a block at `height` and plays it.
  Status Play(qldgpb::Transaction tx, int64_t height) {
    qldgpb::InternalBlock blk;
    blk.set_blockid("blk" + std::to_string(height));
    blk.set_height(height);
    // Set before the copy into the block, so that DoTx and the ledger see the same block id.
    tx.set_blockid(blk.blockid());
    *blk.add_transactions() = tx;
    // No "N" entry is written here: the value can be read only once AddBlock has run. The ledger
    // gets the block last, so a refused transaction leaves it unchanged.
    auto batch = tdb_.db()->NewBatch();
    QC_RETURN_IF_ERROR(qm_.DoTx(tx, batch.get()));
    QC_RETURN_IF_ERROR(batch->Write());
    ledger_.AddBlock(std::move(blk));
    return Status::OK();
  }
  // Commits just what UndoTx puts into the batch; the helper itself does not take back the "N"
  // entry written by Post.
  Status Undo(const qldgpb::Transaction& tx) {
    auto batch = tdb_.db()->NewBatch();
    QC_RETURN_IF_ERROR(qm_.UndoTx(tx, batch.get()));
    return batch->Write();
  }
  std::string Raw(const std::string& k) {
    auto v = tdb_.db()->Get(k);
    return v.ok() ? *v : "<none>";
  }
  // Tells three states apart: a key without a version gives "", a deleted key gives the one-byte
  // flag, and a live key gives its value.
  std::string Value(const std::string& b, const std::string& k) {
    auto vd = qm_.Get(b, k);
    EXPECT_TRUE(vd.ok()) << vd.status().ToString();
    return vd.ok() ? ledger::GetValue(vd->pure_data.get()) : "<error>";
  }

  // The model borrows the database and the ledger, so both are declared before it: they are
  // constructed first and destroyed last.
  testing::TestDB tdb_;
  FakeLedger ledger_;
  QModel qm_;
};

TEST(VersionTest, FormatAndParse) {
  EXPECT_EQ(MakeVersion("\xab\x01", 3), "ab01_3");
  // Formatting accepts an empty id, but parsing does not: "_3" below is refused.
  EXPECT_EQ(MakeVersion("", -1), "_-1");
  struct Case {
    std::string text;
    bool ok;
    std::string txid;
    int32_t offset;
  } cases[] = {
      {"ab01_3", true, "\xab\x01", 3},
      {"AB01_0", true, "\xab\x01", 0},    // upper-case digits read too
      {"ab01_-2", true, "\xab\x01", -2},  // a signed position
      {"ab01", false, "", 0},             // no position
      {"_3", false, "", 0},               // no id
      {"ab0_3", false, "", 0},            // half a byte
      {"ab01_x", false, "", 0},           // position not a number
      {"zz_1", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseVersion(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->first, c.txid) << c.text;
      EXPECT_EQ(r->second, c.offset) << c.text;
    } else {
      // The refused text is appended to the message, so each failing case expects its own input
      // there.
      EXPECT_EQ(r.status().message(), "parseVersion failed, invalid version: " + c.text);
    }
  }
}

// Builds the chain 01_0, 02_0 (a deletion), 03_0 on one key, then undoes it newest first. Each
// undo relies on the read set of its transaction naming the version just below it.
TEST_F(QModelTest, WriteDeleteRewriteAndUndoMoveTheVersionEntries) {
  auto t1 = MakeTx("\x01", {{"b", "k"}}, {{"b", "k", "v1"}});
  ASSERT_TRUE(Post(t1).ok());
  EXPECT_EQ(Raw("ZUb/k"), "01_0");
  EXPECT_EQ(Value("b", "k"), "v1");

  auto t2 = MakeTx("\x02", {{"b", "k", "\x01", 0}}, {{"b", "k", kDel}});
  ASSERT_TRUE(Post(t2).ok());
  EXPECT_EQ(Raw("ZUb/k"), "<none>");
  EXPECT_EQ(Raw("ZDb/k"), "02_0");
  // Reading a deleted key succeeds: it returns the flag byte and the id of the deleting
  // transaction, which the next writer has to name.
  auto del = qm_.Get("b", "k");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(ledger::GetValue(del->pure_data.get()), kDel);
  EXPECT_EQ(del->ref_txid, "\x02");

  // A reader must name the deleting version.
  auto stale = MakeTx("\x09", {{"b", "k", "\x01", 0}}, {{"b", "k", "x"}});
  EXPECT_TRUE(Post(stale).Is(kErrVersionMismatch));

  auto t3 = MakeTx("\x03", {{"b", "k", "\x02", 0}}, {{"b", "k", "v3"}});
  ASSERT_TRUE(Post(t3).ok());
  EXPECT_EQ(Raw("ZUb/k"), "03_0");
  EXPECT_EQ(Raw("ZDb/k"), "02_0");  // the old deletion stays
  EXPECT_EQ(Value("b", "k"), "v3");

  // Undo walks back: the rewrite, the deletion, the first write.
  ASSERT_TRUE(Undo(t3).ok());
  EXPECT_EQ(Raw("ZUb/k"), "<none>");  // previous was a deletion: ZD restored, ZU gone
  EXPECT_EQ(Raw("ZDb/k"), "02_0");
  ASSERT_TRUE(Undo(t2).ok());
  EXPECT_EQ(Raw("ZUb/k"), "01_0");
  EXPECT_EQ(Raw("ZDb/k"), "<none>");
  ASSERT_TRUE(Undo(t1).ok());
  EXPECT_EQ(Raw("ZUb/k"), "<none>");
  // With the whole chain undone, the read still succeeds and carries the key, but has no version
  // and no value.
  auto empty = qm_.Get("b", "k");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->ref_txid, "");
  EXPECT_EQ(ledger::GetKey(empty->pure_data.get()), "k");
  EXPECT_EQ(ledger::GetValue(empty->pure_data.get()), "");
}

// The read set names no earlier version, so undo has nothing to put back and must clear the
// deletion entry as well.
TEST_F(QModelTest, UndoOfAFirstWriteThatDeletedRemovesBothEntries) {
  auto t1 = MakeTx("\x01", {{"b", "k"}}, {{"b", "k", kDel}});
  ASSERT_TRUE(Post(t1).ok());
  EXPECT_EQ(Raw("ZDb/k"), "01_0");
  ASSERT_TRUE(Undo(t1).ok());
  EXPECT_EQ(Raw("ZUb/k"), "<none>");
  EXPECT_EQ(Raw("ZDb/k"), "<none>");
}

TEST_F(QModelTest, RefusedTransactionsWriteNothing) {
  struct Case {
    const char* name;
    qldgpb::Transaction tx;
    const ErrorCode* want;
    std::string text;
  } cases[] = {
      {"write outside the read set", MakeTx("\x01", {{"b", "a"}}, {{"b", "k", "v"}}),
       &kErrNoSuchKeyInInputs, "verifyOutputs failed, not such key in txInputsExt: b/k"},
      {"write without a value", MakeTx("\x01", {{"b", "k"}}, {{"b", "k", ""}}), &kErrNullValue,
       "verifyOutputs failed, value can't be null"},
      {"read of a version that is not current", MakeTx("\x01", {{"b", "k", "\x07", 1}}, {}),
       &kErrVersionMismatch, "verifyInputs failed, version missmatch: b / k, local: , remote:07_1"},
  };
  for (auto& c : cases) {
    auto batch = tdb_.db()->NewBatch();
    Status st = qm_.DoTx(c.tx, batch.get());
    EXPECT_TRUE(st.Is(*c.want)) << c.name << ": " << st.ToString();
    EXPECT_EQ(st.message(), c.text) << c.name;
    // An empty batch shows that the checks come before the first write, so a caller may go on
    // using the batch after a refusal.
    EXPECT_EQ(batch->ValueSize(), 0) << c.name;
  }
}

// The transient write takes position 0, so "k" is stored as 01_1; numbering only the stored writes
// would make 01_0 point at the transient output. It also passes without a read-set entry of its
// own.
TEST_F(QModelTest, TransientWritesKeepTheirPositionButAreNotStored) {
  auto t1 = MakeTx("\x01", {{"b", "k"}}, {{"$transient", "x", "t"}, {"b", "k", "v"}});
  ASSERT_TRUE(Post(t1).ok());
  EXPECT_EQ(Raw("ZUb/k"), "01_1");
  EXPECT_EQ(Raw("ZU$transient/x"), "<none>");
}

// The batch is never written, so the second transaction can find 01_0 only in the versions
// remembered for that batch.
TEST_F(QModelTest, LaterTransactionsOfOneBatchSeeEarlierVersions) {
  auto t1 = MakeTx("\x01", {{"b", "k"}}, {{"b", "k", "v1"}});
  t1.set_blockid("blk1");
  auto t2 = MakeTx("\x02", {{"b", "k", "\x01", 0}}, {{"b", "k", "v2"}});
  t2.set_blockid("blk1");
  auto batch = tdb_.db()->NewBatch();
  (void)batch->Put("N\x01", t1.SerializeAsString());
  ASSERT_TRUE(qm_.DoTx(t1, batch.get()).ok());
  ASSERT_TRUE(qm_.DoTx(t2, batch.get()).ok());  // sees 01_0 through the batch cache
  // With another batch the cache starts empty and the committed state has no version.
  auto other = tdb_.db()->NewBatch();
  EXPECT_TRUE(qm_.DoTx(t2, other.get()).Is(kErrVersionMismatch));
}

// Readers run while posts write and the batch cache is swapped by block plays and clearing.
TEST_F(QModelTest, ConcurrentReadsWhileBatchCacheSwaps) {
  ASSERT_TRUE(Post(MakeTx("\x01", {{"b", "k"}}, {{"b", "k", "v1"}})).ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  // One thread does every DoTx with a block id and every CleanCache, because the model leaves
  // serialising these to the caller. Its batches are never written, so the reads without a version
  // stay valid when a key comes round again after eight turns.
  ts.emplace_back([&] {
    int n = 0;
    while (!stop) {
      auto tx = MakeTx("\x02", {{"b", "other" + std::to_string(n % 8)}},
                       {{"b", "other" + std::to_string(n % 8), "x"}});
      tx.set_blockid("blk");
      auto batch = tdb_.db()->NewBatch();
      (void)qm_.DoTx(tx, batch.get());  // a new batch each time: the cache is replaced
      if (++n % 5 == 0) qm_.CleanCache();
    }
  });
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        auto a = qm_.Get("b", "k");
        auto b = qm_.GetUncommited("b", "k");
        EXPECT_TRUE(a.ok() && b.ok());
        if (a.ok()) {
          EXPECT_EQ(ledger::GetValue(a->pure_data.get()), "v1");
        }
      }
    });
  }
  // The readers are joined before the writer is told to stop, so the cache keeps being swapped for
  // as long as any of them runs.
  for (size_t i = 1; i < ts.size(); ++i) ts[i].join();
  stop = true;
  ts[0].join();
}

TEST_F(QModelTest, NextBatchDoesNotInheritAFreedBatchsVersions) {
  auto t1 = MakeTx("\x01", {{"b", "k"}}, {{"b", "k", "v1"}});
  t1.set_blockid("blk1");
  auto t2 = MakeTx("\x02", {{"b", "k", "\x01", 0}}, {{"b", "k", "v2"}});
  t2.set_blockid("blk2");
  // Whether the new batch lands on the freed address is up to the allocator, hence the repeats. A
  // cache matched by address alone would then offer 01_0 to t2 and wrongly accept it.
  for (int i = 0; i < 20; ++i) {
    auto first = NewTrackedBatch(tdb_.db());
    ASSERT_TRUE(qm_.DoTx(t1, first.get()).ok());
    first.reset();                           // discarded, never written
    auto next = NewTrackedBatch(tdb_.db());  // often at the same address
    EXPECT_TRUE(qm_.DoTx(t2, next.get()).Is(kErrVersionMismatch)) << i;
  }
}

TEST_F(QModelTest, SelectSkipsDeletedKeysAndStopsAtTheEnd) {
  // The outputs get positions 0 to 3, which is why the deletion of "c" names 01_1. Bucket "bx"
  // checks that a scan of "b" does not run into a bucket sharing its first letter.
  ASSERT_TRUE(Post(MakeTx("\x01", {{"b", "a"}, {"b", "c"}, {"b", "e"}, {"bx", "a"}},
                          {{"b", "a", "1"}, {"b", "c", "2"}, {"b", "e", "3"}, {"bx", "a", "4"}}))
                  .ok());
  ASSERT_TRUE(Post(MakeTx("\x02", {{"b", "c", "\x01", 1}}, {{"b", "c", kDel}})).ok());
  auto it = qm_.Select("b", "", "z");
  ASSERT_TRUE(it.ok());
  std::vector<std::string> seen;
  while ((*it)->Next())
    seen.push_back((*it)->Key() + "=" + ledger::GetValue((*it)->Value().pure_data.get()));
  // Next also returns false on a failure, so the error has to be checked before the collected keys
  // mean anything.
  EXPECT_TRUE((*it)->Error().ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "e=3"}));
  // The start is included and the end is not: "a" is returned and "e" is left out.
  auto part = qm_.Select("b", "a", "e");
  ASSERT_TRUE(part.ok());
  seen.clear();
  while ((*part)->Next()) seen.push_back((*part)->Key());
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
}

TEST_F(QModelTest, GetFromLedgerReadsTheNamedVersion) {
  protos::TxInputExt none;
  none.set_bucket("b");
  none.set_key("k");
  // An entry without ref_txid gives the empty result, not an error.
  auto e = qm_.GetFromLedger(none);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ref_txid, "");
  ASSERT_TRUE(Play(MakeTx("\x05", {{"b", "k"}}, {{"b", "k", "v5"}}), 1).ok());
  protos::TxInputExt at = none;
  at.set_ref_txid("\x05");
  auto v = qm_.GetFromLedger(at);
  ASSERT_TRUE(v.ok()) << v.status().ToString();
  EXPECT_EQ(ledger::GetValue(v->pure_data.get()), "v5");
  // The transaction has one output, so position 4 is out of range; the message gives the position
  // and then the number of outputs.
  at.set_ref_offset(4);
  EXPECT_EQ(qm_.GetFromLedger(at).status().message(), "qmodel.Get failed, offset overflow: 4, 1");
  auto st = qm_.GetWithTxStatus("b", "k");
  ASSERT_TRUE(st.ok());
  // True because Play put the writer into the ledger; it was never in the unconfirmed table.
  EXPECT_TRUE(st->second);
}

// Snapshot fixture: key "k" of bucket "b" written at heights 5 and 9, key "d" written at 3
// and deleted at 6, key "u" written only by an unconfirmed transaction, key "late" first
// written at 9.
class SnapshotTest : public QModelTest {
 protected:
  void SetUp() override {
    // Every height needs a block, since a snapshot opens only on one the ledger knows, including
    // heights such as 4 and 7 where nothing is written.
    for (int64_t h = 1; h <= 10; ++h) {
      qldgpb::InternalBlock blk;
      blk.set_blockid("blk" + std::to_string(h));
      blk.set_height(h);
      ledger_.AddBlock(blk);
    }
    // Played in this order because later read sets name earlier versions: "\x06" reads 03_0 and
    // "\x09" reads 05_0.
    ASSERT_TRUE(Play(MakeTx("\x03", {{"b", "d"}}, {{"b", "d", "d3"}}), 3).ok());
    ASSERT_TRUE(Play(MakeTx("\x05", {{"b", "k"}}, {{"b", "k", "k5"}}), 5).ok());
    ASSERT_TRUE(Play(MakeTx("\x06", {{"b", "d", "\x03", 0}}, {{"b", "d", kDel}}), 6).ok());
    ASSERT_TRUE(Play(MakeTx("\x09", {{"b", "k", "\x05", 0}, {"b", "late"}},
                            {{"b", "k", "k9"}, {"b", "late", "l9"}}),
                     9)
                    .ok());
    ASSERT_TRUE(Post(MakeTx("\x0a", {{"b", "u"}}, {{"b", "u", "u"}})).ok());
    // Puts an unconfirmed version on top, giving "k" the chain 0b_0, 09_0, 05_0. A snapshot at
    // height 7 has to pass the first two to reach "k5".
    ASSERT_TRUE(Post(MakeTx("\x0b", {{"b", "k", "\x09", 0}}, {{"b", "k", "unconfirmed"}})).ok());
  }
  // Turns failures into text in angle brackets, so that tests can compare values and errors alike
  // as strings.
  std::string At(int64_t h, const std::string& key) {
    auto r = qm_.CreateQMSnapshotReader("blk" + std::to_string(h));
    EXPECT_TRUE(r.ok()) << r.status().ToString();
    if (!r.ok()) return "<error " + r.status().message() + ">";
    auto v = (*r)->Get("b", key);
    return v.ok() ? *v : "<" + v.status().message() + ">";
  }
};

TEST_F(SnapshotTest, ValuesAsOfEachHeight) {
  struct Case {
    int64_t height;
    std::string key, want;
  } cases[] = {
      {4, "k", ""},                                        // first written at 5
      {5, "k", "k5"},                                      // the block itself counts
      {7, "k", "k5"},                                      // between the two writes
      {9, "k", "k9"},                                      // at the second write
      {10, "k", "k9"},                                     // the unconfirmed write is never seen
      {2, "d", ""},    {5, "d", "d3"},    {8, "d", kDel},  // deleted at 6
      {10, "u", ""},  // written only by an unconfirmed transaction
      {8, "late", ""}, {9, "late", "l9"},
  };
  // A key not yet written reads as "", while one deleted by that height reads as the flag byte:
  // "d" gives "" at 2 and kDel at 8.
  for (const auto& c : cases) EXPECT_EQ(At(c.height, c.key), c.want) << c.key << "@" << c.height;
}

TEST_F(SnapshotTest, Failures) {
  auto snap = qm_.CreateSnapshot("blk7");
  ASSERT_TRUE(snap.ok());
  EXPECT_TRUE((*snap)->Get("", "k").status().Is(kErrSnapshotParam));
  EXPECT_TRUE((*snap)->Get("b", "").status().Is(kErrSnapshotParam));
  EXPECT_EQ((*snap)->GetUncommited("b", "k").status().message(), "not support");
  EXPECT_EQ((*snap)->Select("b", "", "z").status().message(),
            "qmodel snapshot temporarily not supported select");
  // The message shows the block id in hex, so "nosuch" appears as 6e6f73756368.
  auto missing = qm_.CreateSnapshot("nosuch");
  EXPECT_EQ(missing.status().message(),
            "query block header fail.block_id:6e6f73756368, err:Key not found");
  // A writer without a read-set entry for the key breaks the walk, even below the snapshot.
  ASSERT_TRUE(Play(MakeTx("\x0c", {{"b", "z"}}, {{"b", "z", "z"}}), 2).ok());
  ASSERT_TRUE(Post(MakeTx("\x0d", {{"b", "z", "\x0c", 0}}, {{"b", "z", "z2"}})).ok());
  auto bad = qldgpb::Transaction();
  // Rewrite the unconfirmed writer so that it no longer names the key it wrote.
  auto t = MakeTx("\x0d", {{"b", "other"}}, {{"b", "z", "z2"}});
  // Overwrites the stored transaction directly, since DoTx would refuse a write outside the read
  // set. The version 0d_0 remains, but its writer no longer says which version of "z" came before.
  ASSERT_TRUE(tdb_.db()->Put("N\x0d", t.SerializeAsString()).ok());
  EXPECT_EQ(At(7, "z"), "<get previous output fail.err:bucket and key not exist.bucket:b key:z>");
}

}  // namespace
}  // namespace qchain::state
