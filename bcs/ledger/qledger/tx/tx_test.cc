/*
 * Runs the Tx store against a real LevelDB database in a temporary directory, a fake ledger and a
 * fixed clock. The fixture gives the ledger one confirmed transaction, L, whose outputs and key
 * versions the tests build on. Transactions reach a store by two routes: PutTx straight into its
 * pool, or Store into the "N" table, from which QueryTx and LoadUnconfirmedTxFromDisk read.
 * SplitToDags needs no store and is tested on blocks alone. A store borrows the fixture's database
 * and ledger, so it must be gone before TearDown closes the database.
 */
#include "bcs/ledger/qledger/tx/tx.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "bcs/ledger/qledger/tx/errors.h"
#include "bcs/ledger/qledger/tx/test_util.h"
#include "lib/storage/kvdb/leveldb/leveldb.h"
#include "lib/testing/testing.h"

namespace qchain::tx {
namespace {

using testing::FakeLedger;
using testing::In;
using testing::MakeTx;
using testing::Read;
using testing::RecordingLogger;
using testing::Write;

constexpr int64_t kSecond = 1000000000;
// A fixed present, so that an age such as 300.9 s is exact and does not depend on how fast the
// test runs.
constexpr int64_t kNow = 1700000000 * kSecond;

class TxStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine is registered first because CreateKVInstance asks for it by its type name.
    storage::leveldb::RegisterEngine();
    storage::kvdb::KVParameter p{.db_path = dir_ + "/utxoVM",
                                 .kv_engine_type = "leveldb",
                                 .storage_type = "single",
                                 .mem_cache_size = 16,
                                 .file_handlers_cache_size = 64};
    auto db = storage::kvdb::CreateKVInstance(p);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(db).value();
    // L offers four outputs, 0 to 3, to spend, and is the first version of keys k0 (write 0) and
    // k1 (write 1) in bucket b.
    ledger_.Add(MakeTx("L", {}, 4, {}, {{"b", "k0"}, {"b", "k1"}}));
  }
  void TearDown() override { db_.reset(); }
  // The clock lambda holds the fixture's `this` and reads now_ at each call. A limit of 0 selects
  // the pool's default limit. Each call gives a store with its own pool over the same database, so
  // table entries carry over from one store to the next, but pool contents do not.
  std::unique_ptr<Tx> NewStore(int64_t limit = 0) {
    return Tx::NewTx(TxContext{log_, &ledger_, limit, [this] { return now_; }}, db_.get());
  }
  // Writes the entry as the state would: prefix plus raw id as key, the encoded transaction as
  // value. No pool sees it until a store loads the table.
  void Store(const TxPtr& tx) {
    ASSERT_TRUE(
        db_->Put(std::string(kUnconfirmedTablePrefix) + tx->txid(), tx->SerializeAsString()).ok());
  }

  qchain::testing::TempDir tmp_{"qchain-tx"};
  // Initialised from tmp_, which must therefore stay declared before it.
  std::string dir_ = tmp_.path();
  std::unique_ptr<storage::kvdb::Database> db_;
  FakeLedger ledger_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  int64_t now_ = kNow;
};

std::vector<std::string> Ids(const std::vector<TxPtr>& txs) {
  std::vector<std::string> out;
  for (const auto& t : txs) out.push_back(t->txid());
  return out;
}

TEST_F(TxStoreTest, QueryTx) {
  auto store = NewStore();
  Store(MakeTx("A", {{"L", 0}}, 1));
  // The key is the prefix plus the id "bad". Each 0xff byte says that another byte of the same
  // number follows, so the value ends inside its first field tag and cannot decode.
  ASSERT_TRUE(db_->Put("Nbad", "\xff\xff\xff").ok());
  auto a = store->QueryTx("A");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->txid(), "A");
  auto missing = store->QueryTx("B");
  EXPECT_TRUE(missing.status().Is(kErrTxNotFound));
  EXPECT_EQ(missing.status().message(), "transaction not found");
  EXPECT_FALSE(store->QueryTx("bad").ok());
  EXPECT_NE(log_->Field("failed to unmarshal tx", "pbErr"), "<none>");
}

TEST_F(TxStoreTest, GetUnconfirmedTxBudgetAndDedup) {
  auto store = NewStore();
  auto a = MakeTx("A", {{"L", 0}}, 1), b = MakeTx("B", {{"A", 0}}, 1);
  auto c = MakeTx("C", {{"B", 0}}, 1);
  for (const auto& t : {a, b, c}) ASSERT_TRUE(store->mempool().PutTx(t).ok());
  // A, B and C differ only in one-letter ids, so they encode to the same size and the budgets
  // below can be written as multiples of it.
  const int64_t size = static_cast<int64_t>(a->ByteSizeLong());
  struct Case {
    const char* name;
    bool dedup;
    int64_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"no limit", false, 0, {"A", "B", "C"}},
      {"below the first", false, size - 1, {}},
      {"exactly two", false, 2 * size, {"A", "B"}},
      {"dedup skips the trunk one, outside the budget", true, 2 * size, {"A", "C"}},
  };
  // B is put on the trunk before the cases run, yet the cases without dedup must still return it.
  // With dedup, B costs nothing: A and C add up to exactly 2 * size, which is still within the
  // limit.
  ledger_.SetInTrunk("B");
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(store->GetUnconfirmedTx(c.dedup, c.limit)), c.want) << c.name;
  }
  // The last query returned two transactions, but the amount is 3: the skipped B is counted too.
  EXPECT_EQ(store->UnconfirmTxAmount(), 3);
}

TEST_F(TxStoreTest, DelayedTransactions) {
  struct Case {
    const char* name;
    // The limit is the default 300 s. An age of 300.9 s shows the two measures apart: the sort
    // sees 300 whole seconds, which is not more than 300, while the sweep compares the fraction as
    // well and removes the transaction. Exactly 300 s is delayed for neither.
    int64_t received;
    bool sort_delayed;   // whole seconds above the limit
    bool sweep_delayed;  // seconds with fractions above the limit
  } cases[] = {
      {"301 s ago", kNow - 301 * kSecond, true, true},
      {"300.9 s ago", kNow - 300 * kSecond - 900000000, false, true},
      {"300 s ago", kNow - 300 * kSecond, false, false},
      {"just now", kNow, false, false},
      {"2 s in the future", kNow + 2 * kSecond, true, false},
  };
  for (const auto& c : cases) {
    auto store = NewStore();
    auto tx = MakeTx("A", {{"L", 0}}, 1, {}, {}, c.received);
    ASSERT_TRUE(store->mempool().PutTx(tx).ok());
    // B has just arrived and is not late itself, so it can leave the pool only as a descendant of
    // A.
    ASSERT_TRUE(store->mempool().PutTx(MakeTx("B", {{"A", 0}}, 0, {}, {}, kNow)).ok());
    auto sorted = store->SortUnconfirmedTx(0);
    // Being delayed does not keep a transaction out of to_pack, so both are there in each case.
    EXPECT_EQ(sorted.to_pack.size(), 2u) << c.name;
    EXPECT_EQ(Ids(sorted.delayed),
              c.sort_delayed ? std::vector<std::string>{"A"} : std::vector<std::string>{})
        << c.name;
    // The sort above only reports and leaves the pool as it was, so the sweep still finds A. It
    // lists A before its descendant B.
    auto swept = store->GetDelayedTxs();
    EXPECT_EQ(Ids(swept),
              c.sweep_delayed ? (std::vector<std::string>{"A", "B"}) : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(store->mempool().HasTx("A"), !c.sweep_delayed) << c.name;
  }
}

TEST_F(TxStoreTest, SortStopsAtBudgetAndAverages) {
  auto store = NewStore();
  // Ages are 2 ms for A, 4 ms for B and 400 s for C. The chain A, B, C fixes the order of the
  // walk.
  ASSERT_TRUE(store->mempool().PutTx(MakeTx("A", {{"L", 0}}, 1, {}, {}, kNow - 2000000)).ok());
  ASSERT_TRUE(store->mempool().PutTx(MakeTx("B", {{"A", 0}}, 1, {}, {}, kNow - 4000000)).ok());
  ASSERT_TRUE(
      store->mempool().PutTx(MakeTx("C", {{"B", 0}}, 1, {}, {}, kNow - 400 * kSecond)).ok());
  const int64_t size = static_cast<int64_t>(store->mempool().GetTx("A")->ByteSizeLong());
  // Room for exactly A and B. C would exceed the limit and is left out of to_pack.
  auto sorted = store->SortUnconfirmedTx(2 * size);
  EXPECT_EQ(Ids(sorted.to_pack), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Ids(sorted.delayed), std::vector<std::string>{"C"});  // ends the walk, still delayed
  // The total of 400006 ms is divided by the two packed transactions, not by the three visited,
  // which gives 200003.
  EXPECT_EQ(store->AvgDelay(), (2 + 4 + 400000) / 2);  // the stopping one counts in the total
  store->SetMaxConfirmedDelay(500);
  // C has waited 400 s, which is within the new limit of 500 s.
  EXPECT_TRUE(store->SortUnconfirmedTx(0).delayed.empty());
  EXPECT_EQ(log_->Field("set max confirmed delay of tx", "seconds"), "500");
}

TEST_F(TxStoreTest, SplitToDags) {
  auto block_of = [](std::vector<TxPtr> txs) {
    qldgpb::InternalBlock b;
    for (const auto& t : txs) *b.add_transactions() = *t;
    return b;
  };
  auto A = MakeTx("A", {{"L", 0}}, 1);
  auto B = MakeTx("B", {{"A", 0}}, 1);
  auto C = MakeTx("C", {{"L", 1}}, 1, {}, {{"b", "k"}});
  // D spends no output. It depends on C only by reading the version of key k that C wrote as its
  // write 0.
  auto D = MakeTx("D", {}, 0, {{"b", "k", "C", 0}});
  struct Case {
    const char* name;
    std::vector<TxPtr> txs;
    std::vector<std::vector<std::string>> want;
  } cases[] = {
      {"two chains", {A, B, C, D}, {{"A", "B"}, {"C", "D"}}},
      {"dependent joins the open group", {A, C, B}, {{"A"}, {"C", "B"}}},
      {"empty", {}, {}},
      {"one", {A}, {{"A"}}},
  };
  for (const auto& c : cases) {
    // Kept in a variable because the groups hold pointers into the block; a temporary would be
    // gone before the ids are read.
    auto block = block_of(c.txs);
    std::vector<std::vector<std::string>> got;
    for (const auto& g : SplitToDags(block)) {
      got.emplace_back();
      for (const auto* t : g) got.back().push_back(t->txid());
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(TxStoreTest, LoadStopsAtRefusalOrBadRecord) {
  {
    // Key order puts A before B, so A takes the only place and B is the one refused. They spend
    // different outputs of L, so a conflict cannot be the cause.
    Store(MakeTx("A", {{"L", 0}}, 1));
    Store(MakeTx("B", {{"L", 1}}, 1));
    auto store = NewStore(1);  // room for one unconfirmed transaction
    ::testing::internal::CaptureStdout();
    Status st = store->LoadUnconfirmedTxFromDisk();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "mempool put tx failed: The tx mempool is full\n");
    EXPECT_TRUE(st.Is(kErrMempoolFull));
    EXPECT_TRUE(store->mempool().HasTx("A"));  // what was put before stays
  }
  {
    ASSERT_TRUE(db_->Put("NC", "\x0a\xff").ok());  // a length past the end
    // A and B are still in the table. The default limit replaces the limit of 1, so that the
    // earlier refusal does not hide the error of the bad record.
    auto store = NewStore();
    EXPECT_FALSE(store->LoadUnconfirmedTxFromDisk().ok());
  }
}

// The ledger can be ahead of the state: a block holding the pooled P was confirmed and the
// process stopped before the state played it. Its child A, whose id sorts first, must not
// make the pool take P for confirmed, or P's own entry is refused and the state cannot open.
TEST_F(TxStoreTest, ParentConfirmedAheadOfTheStateLoadsBeforeItsChild) {
  TxPtr p = MakeTx("P", {{"L", 0}}, 1);
  TxPtr a = MakeTx("A", {{"P", 0}}, 1);
  Store(p);
  Store(a);
  // From here the ledger knows P while the table still holds its entry. Reading in key order, NA
  // before NP, would meet the child first.
  ledger_.Add(p);
  auto store = NewStore();
  Status st = store->LoadUnconfirmedTxFromDisk();
  ASSERT_TRUE(st.ok()) << st.message();
  Mempool& pool = store->mempool();
  EXPECT_EQ(pool.WhereIs("P"), 'u');
  EXPECT_EQ(pool.WhereIs("A"), 'u');
  // Parents first, the reverse of key order.
  EXPECT_EQ(Ids(store->GetUnconfirmedTx(false, 0)), (std::vector<std::string>{"P", "A"}));
  ASSERT_TRUE(pool.CheckGraph().ok()) << pool.CheckGraph().message();
}

// A table of 10,000 transactions stored under random ids, so key order has nothing to do
// with dependency order, reloads into the same pool as admitting them parents first.
TEST_F(TxStoreTest, ReloadRebuildsTheSamePool) {
  // The fixed seed makes each run build the same transactions.
  std::mt19937_64 rng(42);
  auto random_id = [&] {
    std::string id(32, '\0');
    for (auto& c : id) c = static_cast<char>(rng());
    return id;
  };
  std::vector<TxPtr> txs;
  // Outputs still free to spend, and below the current version of each key. Both start from L and
  // are kept up to date, so that later transactions refer to what earlier ones produced.
  std::vector<std::pair<std::string, int>> unspent = {{"L", 0}, {"L", 1}, {"L", 2}, {"L", 3}};
  std::map<std::string, std::pair<std::string, int>> version = {{"k0", {"L", 0}}, {"k1", {"L", 1}}};
  for (int i = 0; i < 10000; ++i) {
    const std::string id = random_id();
    std::vector<In> ins;
    std::vector<Read> reads;
    std::vector<Write> writes;
    // Leaves nothing builds on: orphans (a parent stored nowhere) and refused ones.
    bool leaf = rng() % 20 == 0;
    if (leaf) ins.push_back({random_id(), 0});
    for (int n = 1 + rng() % 2; n > 0 && !unspent.empty(); --n) {
      // Picks among the newest 50 outputs, which makes long chains instead of many children of L.
      // With 200 outputs free, k lies between 150 and 199.
      size_t k = unspent.size() - 1 - rng() % std::min<size_t>(unspent.size(), 50);
      ins.push_back({unspent[k].first, unspent[k].second});
      unspent.erase(unspent.begin() + k);
    }
    if (!leaf && rng() % 3 == 0) {
      std::string key = rng() % 2 ? "k0" : "k1";
      reads.push_back({"b", key, version[key].first, version[key].second});
      if (rng() % 2) {
        writes.push_back({"b", key});
        // The transaction writes a single key, so its version is write 0. Later reads of the key
        // then depend on this transaction.
        version[key] = {id, 0};
      }
    }
    if (ins.empty() && reads.empty()) {
      ins.push_back({"L", 0});  // refused as a double spend
      leaf = true;
    }
    const int outputs = 1 + rng() % 2;
    txs.push_back(MakeTx(id, ins, outputs, reads, writes, kNow));
    if (!leaf)
      for (int j = 0; j < outputs; ++j) unspent.push_back({id, j});
  }
  // Admits in creation order, parents before children. Only what this pool accepts, orphans
  // included, goes into the table, so the reload should refuse nothing.
  Mempool reference(&ledger_, 0);
  for (const auto& tx : txs) {
    if (reference.PutTx(tx).ok()) Store(tx);
  }
  auto store = NewStore();
  ASSERT_TRUE(store->LoadUnconfirmedTxFromDisk().ok());
  Mempool& loaded = store->mempool();
  ASSERT_TRUE(loaded.CheckGraph().ok()) << loaded.CheckGraph().message();
  const auto a = reference.GetSizes(), b = loaded.GetSizes();
  EXPECT_EQ(a.confirmed, b.confirmed);
  EXPECT_EQ(a.unconfirmed, b.unconfirmed);
  EXPECT_EQ(a.orphans, b.orphans);
  EXPECT_EQ(a.bucket_keys, b.bucket_keys);
  // Guards against an empty success: the comparison means little unless the data held orphans and
  // a large dependency graph.
  EXPECT_GT(a.orphans, 0u);
  EXPECT_GT(a.unconfirmed, 5000u);
  EXPECT_EQ(store->UnconfirmTxAmount(), reference.GetTxCounnt());
  // Covers the refused transactions too, about which both pools must give the same answer.
  for (const auto& tx : txs) ASSERT_EQ(loaded.WhereIs(tx->txid()), reference.WhereIs(tx->txid()));
  std::vector<std::string> walk_a, walk_b;
  reference.Range([&](const TxPtr& t) { return walk_a.push_back(t->txid()), true; });
  loaded.Range([&](const TxPtr& t) { return walk_b.push_back(t->txid()), true; });
  // Compared as sets, because dependency order leaves the order of unrelated transactions open.
  EXPECT_EQ(std::set<std::string>(walk_a.begin(), walk_a.end()),
            std::set<std::string>(walk_b.begin(), walk_b.end()));
  std::map<std::string, size_t> pos;
  for (size_t i = 0; i < walk_b.size(); ++i) pos[walk_b[i]] = i;
  for (const auto& id : walk_b) {
    // Parents outside the walk, such as L, have no position and are passed over.
    for (const auto& in : loaded.GetTx(id)->tx_inputs())
      if (pos.contains(in.ref_txid())) {
        ASSERT_LT(pos[in.ref_txid()], pos[id]);
      }
  }
}

}  // namespace
}  // namespace qchain::tx
