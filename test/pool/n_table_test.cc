// An "N" table written by an independent implementation (python3-plyvel and the Python
// protocol-buffer runtime) loads into the pool: key order is not dependency order, and
// orphans wait for parents that never come.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "bcs/ledger/qledger/tx/test_util.h"
#include "bcs/ledger/qledger/tx/tx.h"
#include "lib/storage/kvdb/leveldb/leveldb.h"
#include "lib/testing/testing.h"

namespace qchain::tx {
namespace {

// Turns two digits into one byte, so "0aff" gives 0x0a 0xff. A last odd digit is ignored, and stoi
// throws on a pair that does not start with a hex digit.
std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(NTableTest, LoadsATableWrittenByPlyvel) {
  qchain::testing::TempDir tmp("qchain-ntable");
  const std::string dir = tmp.path(), db_dir = dir + "/utxoVM", expect_path = dir + "/expect.json";
  const std::string cmd = std::string("/usr/bin/python3 ") + QCHAIN_SOURCE_DIR +
                          "/test/pool/n_table_write.py " + QCHAIN_BINARY_DIR + "/python " + db_dir +
                          " " + expect_path + " 3000 7";
  // The writer has to exit before the database is opened below, because LevelDB lets one process
  // at a time hold it.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(expect_path);
  const nlohmann::json expect = nlohmann::json::parse(in);

  // Registers the engine before CreateKVInstance asks for "leveldb" by name.
  storage::leveldb::RegisterEngine();
  auto db = storage::kvdb::CreateKVInstance({.db_path = db_dir,
                                             .kv_engine_type = "leveldb",
                                             .storage_type = "single",
                                             .mem_cache_size = 16,
                                             .file_handlers_cache_size = 64});
  ASSERT_TRUE(db.ok()) << db.status().message();
  testing::FakeLedger ledger;
  ledger.Add(testing::MakeTx("L", {}, 10000));
  {
    // The store borrows the database and the ledger through raw pointers; the inner scope destroys
    // it before db->reset().
    auto store = Tx::NewTx(TxContext{nullptr, &ledger, 0, nullptr}, db->get());
    ASSERT_TRUE(store->LoadUnconfirmedTxFromDisk().ok());
    Mempool& pool = store->mempool();
    ASSERT_TRUE(pool.CheckGraph().ok()) << pool.CheckGraph().message();

    std::set<std::string> unconfirmed;
    for (const auto& [hex, where] : expect["txs"].items()) {
      const std::string id = Unhex(hex);
      // WhereIs answers with one character, widened to a string for the comparison. Only ids
      // marked "u" join the set that the walk must visit.
      ASSERT_EQ(std::string(1, pool.WhereIs(id)), where.get<std::string>()) << hex;
      if (where == "u") unconfirmed.insert(id);
      auto stored = store->QueryTx(id);
      ASSERT_TRUE(stored.ok()) << hex;
      EXPECT_EQ((*stored)->tx_outputs_size(), 2);
    }
    // Parents that orphans wait for are counted too, though they have no stored transaction: 10
    // transactions with 2 missing parents make 12.
    EXPECT_EQ(pool.GetTxCounnt(),
              static_cast<int64_t>(expect["txs"].size()) + expect["missing"].get<int64_t>());
    EXPECT_EQ(store->UnconfirmTxAmount(), pool.GetTxCounnt());

    std::vector<std::string> walk;
    // The comma expression stores the id and then yields true as the callback's result.
    pool.Range([&](const TxPtr& tx) { return walk.push_back(tx->txid()), true; });
    // Sets compare membership only; the order is checked below.
    EXPECT_EQ(std::set<std::string>(walk.begin(), walk.end()), unconfirmed);
    std::map<std::string, size_t> pos;
    for (size_t i = 0; i < walk.size(); ++i) pos[walk[i]] = i;
    for (const auto& id : walk) {
      const std::string& parent = pool.GetTx(id)->tx_inputs(0).ref_txid();
      // A parent outside the walk has no position to compare. The guard also keeps pos[parent]
      // from inserting a 0 for it. For a walk of parent then child, the check is 0 < 1.
      if (pos.contains(parent)) {
        EXPECT_LT(pos[parent], pos[id]);
      }
    }
  }
  // Closes the database while its directory still exists, as tmp is destroyed later.
  db->reset();
}

}  // namespace
}  // namespace qchain::tx
