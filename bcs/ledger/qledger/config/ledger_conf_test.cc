/*
 * Checks the ledger configuration loader end to end, from YAML text on disk to the filled record
 * or the error message. Each test writes its input through the fixture, which gives every file a
 * fresh name in a temporary directory, then calls LoadLedgerConf. The tests cover defaults, the
 * memory budget, lenient keys and values, the nested object store section, and the wording of
 * failures.
 */
#include "bcs/ledger/qledger/config/ledger_conf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "lib/testing/testing.h"

namespace qchain::ledger_config {
namespace {

class LedgerConfTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/ledger" + std::to_string(files_++) + ".yaml";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader opens it.
    std::ofstream(path) << text;
    return path;
  }
  // Must stay declared before dir_, whose initializer reads it, because members are initialized in
  // declaration order.
  qchain::testing::TempDir tmp_{"ledger_conf"};
  std::string dir_ = tmp_.path();
  int files_ = 0;
};

TEST_F(LedgerConfTest, DefaultsSurviveKeysTheFileLacks) {
  auto conf = LoadLedgerConf(Write("mempoolTxLimit: 0\n"));
  ASSERT_TRUE(conf.ok()) << conf.status().message();
  EXPECT_EQ(conf->kv_engine_type, "leveldb");
  EXPECT_EQ(conf->utxo.cache_size, 100000);
  EXPECT_EQ(conf->utxo.tmp_lock_seconds, 60);
  // The stored 0 comes back as it is; loading does not replace it with the effective capacity.
  EXPECT_EQ(conf->mempool_tx_limit, 0);
  EXPECT_EQ(conf->block_cache_size, 0);
  EXPECT_TRUE(conf->other_paths.empty());
  // The field itself is still 0 here, and the accessor turns that into 128.
  EXPECT_EQ(conf->DBMemCacheSize(), 128);
}

TEST_F(LedgerConfTest, DatabaseMemoryBudgetComesFromTheFile) {
  auto conf = LoadLedgerConf(Write("dbMemCacheSize: 16\n"));
  ASSERT_TRUE(conf.ok()) << conf.status().message();
  EXPECT_EQ(conf->DBMemCacheSize(), 16);
  // The value -1 parses as a number and is refused by the check after parsing. Without that check
  // DBMemCacheSize() would hide it by returning 128.
  auto bad = LoadLedgerConf(Write("dbMemCacheSize: -1\n"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("dbMemCacheSize must not be negative"), std::string::npos)
      << bad.status().message();
}

// Also shows that quoted numbers convert to integers, "500" to 500, and that an unknown key does
// not fail the load.
TEST_F(LedgerConfTest, KeysMatchWithoutCaseAndConvertLeniently) {
  auto conf =
      LoadLedgerConf(Write("KVENGINETYPE: other\n"
                           "otherpaths: [/d1, /d2]\n"
                           "storageType: multi\n"
                           "utxo:\n  CacheSize: \"500\"\n  tmplockseconds: 5\n"
                           "blockCacheSize: '20'\n"
                           "txCacheSize: 7\n"
                           "unknownKey: 1\n"));
  ASSERT_TRUE(conf.ok()) << conf.status().message();
  EXPECT_EQ(conf->kv_engine_type, "other");
  EXPECT_EQ(conf->other_paths, (std::vector<std::string>{"/d1", "/d2"}));
  EXPECT_EQ(conf->storage_type, "multi");
  EXPECT_EQ(conf->utxo.cache_size, 500);
  EXPECT_EQ(conf->utxo.tmp_lock_seconds, 5);
  EXPECT_EQ(conf->block_cache_size, 20);
  EXPECT_EQ(conf->tx_cache_size, 7);
}

TEST_F(LedgerConfTest, ObjectStoreSettingsComeFromTheFile) {
  auto conf =
      LoadLedgerConf(Write("storageType: cloud\n"
                           "cloud:\n"
                           "  bucket: chains\n"
                           "  path: node7\n"
                           "  ak: AK\n"
                           "  sk: SK\n"
                           "  endpoint: http://127.0.0.1:9000\n"
                           "  localCacheDir: /var/cache/q\n"));
  ASSERT_TRUE(conf.ok()) << conf.status().message();
  EXPECT_EQ(conf->storage_type, "cloud");
  EXPECT_EQ(conf->cloud.bucket, "chains");
  EXPECT_EQ(conf->cloud.path, "node7");
  EXPECT_EQ(conf->cloud.ak, "AK");
  EXPECT_EQ(conf->cloud.sk, "SK");
  EXPECT_EQ(conf->cloud.endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(conf->cloud.local_cache_dir, "/var/cache/q");
  EXPECT_EQ(conf->cloud.region, "bj") << "a key left out keeps its default";
  auto plain = LoadLedgerConf(Write("storageType: single\n"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->cloud.endpoint, storage::config::CloudStorageConfig::kDefaultEndpoint);
}

TEST_F(LedgerConfTest, Failures) {
  struct Case {
    std::string path;
    std::string want_prefix;
  } cases[] = {
      {"", "load ledger config failed.err:config file set error.path:"},
      {dir_ + "/absent.yaml", "load ledger config failed.err:config file set error.path:" + dir_},
      {Write("blockCacheSize: [1, 2]\n"),
       "load ledger config failed.err:unmatshal config failed.path:" + dir_},
      {Write("a: [unclosed\n"), "load ledger config failed.err:read config failed.path:" + dir_},
  };
  // The four inputs fail at different stages: empty path, missing file, a list where an integer
  // belongs, and malformed YAML. The last two carry different prefixes.
  for (const auto& c : cases) {
    auto conf = LoadLedgerConf(c.path);
    ASSERT_FALSE(conf.ok()) << c.path;
    // Only the start is compared, since the rest holds the file name or the parser's own cause.
    EXPECT_EQ(conf.status().message().substr(0, c.want_prefix.size()), c.want_prefix)
        << conf.status().message();
  }
}

}  // namespace
}  // namespace qchain::ledger_config
