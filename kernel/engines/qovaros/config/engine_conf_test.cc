/*
 * Writes small YAML files into a temporary directory and loads them through LoadEngineConf,
 * covering defaults, key spelling, failure texts and the list of keys without effect. Most cases
 * reuse one file name, which is rewritten before each load, so no values carry over from the case
 * before.
 */
#include "kernel/engines/qovaros/config/engine_conf.h"

#include <gtest/gtest.h>

#include "lib/testing/testing.h"

namespace qchain::qovaros::config {
namespace {

TEST(EngineConfTest, EmptyFileGivesTheDefaults) {
  qchain::testing::TempDir dir;
  // An empty file is a valid configuration, unlike a missing one, which fails in
  // FailuresNameTheFile.
  qchain::testing::WriteFile(dir / "engine.yaml", "");
  auto c = LoadEngineConf(dir / "engine.yaml");
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_EQ(c->root_chain, "qovar");
  EXPECT_EQ(c->block_broadcast_mode, 0);
  EXPECT_EQ(c->tx_id_cache_expired_time, std::chrono::seconds(180));
  EXPECT_EQ(c->tx_id_cache_gc_interval, std::chrono::seconds(300));
  EXPECT_EQ(c->max_block_queue_size, 100);
  EXPECT_EQ(c->sync_block_filter_mode, 0);
  EXPECT_DOUBLE_EQ(c->sync_factor_for_factor_bucket_mode, 0.5);
}

TEST(EngineConfTest, KeysMatchWithoutCase) {
  struct Case {
    const char* yaml;
    const char* root;
  };
  const Case cases[] = {
      {"rootChain: a\n", "a"},
      {"RootChain: b\n", "b"},
      {"rootchain: c\n", "c"},
  };
  qchain::testing::TempDir dir;
  for (const Case& c : cases) {
    qchain::testing::WriteFile(dir / "engine.yaml", c.yaml);
    auto conf = LoadEngineConf(dir / "engine.yaml");
    ASSERT_TRUE(conf.ok()) << c.yaml;
    EXPECT_EQ(conf->root_chain, c.root);
  }
  qchain::testing::WriteFile(
      dir / "engine.yaml",
      "blockBroadcastMode: 1\ntxidCacheExpiredTime: 5s\n"
      "txIdCacheGCInterval: \"1m\"\nsyncfactorforfactorbucketmode: '0.25'\n");
  // Besides the lower-case key, this file mixes value styles: a duration with and without quotes,
  // and a quoted number that still converts to a double.
  auto conf = LoadEngineConf(dir / "engine.yaml");
  ASSERT_TRUE(conf.ok()) << conf.status().ToString();
  EXPECT_EQ(conf->block_broadcast_mode, 1);
  EXPECT_EQ(conf->tx_id_cache_expired_time, std::chrono::seconds(5));
  EXPECT_EQ(conf->tx_id_cache_gc_interval, std::chrono::minutes(1));
  EXPECT_DOUBLE_EQ(conf->sync_factor_for_factor_bucket_mode, 0.25);
}

TEST(EngineConfTest, FailuresNameTheFile) {
  qchain::testing::TempDir dir;
  const std::string missing = dir / "none.yaml";
  auto r = LoadEngineConf(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(kErrLoadEngineConf));
  // The reason is fully known for a missing file, so the whole message is compared. The outer text
  // comes from LoadEngineConf and the part after "err:" from OverlayFile.
  EXPECT_EQ(r.status().message(),
            "load engine config failed.err:config file set error.path:" + missing);

  qchain::testing::WriteFile(dir / "bad.yaml", "maxBlockQueueSize: many\n");
  r = LoadEngineConf(dir / "bad.yaml");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match at the very start alone, so a result of 0 means the message
  // begins with this text. What follows is the converter's own wording and is left open.
  EXPECT_EQ(
      r.status().message().rfind(
          "load engine config failed.err:unmatshal config failed.path:" + (dir / "bad.yaml"), 0),
      0u)
      << r.status().message();

  // The unclosed bracket breaks the YAML itself, so the failure is reported as a read error, not
  // as the conversion error that "many" gave above.
  qchain::testing::WriteFile(dir / "syntax.yaml", "rootChain: [unclosed\n");
  r = LoadEngineConf(dir / "syntax.yaml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.status().message().rfind(
          "load engine config failed.err:read config failed.path:" + (dir / "syntax.yaml"), 0),
      0u)
      << r.status().message();
}

TEST(EngineConfTest, KeysThatChangeNothingAreNamedWhenSet) {
  struct Case {
    const char* yaml;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"rootChain: a\nblockBroadcastMode: 1\n", {}},  // read keys are never named
      {"txidCacheExpiredTime: 180s\n", {}},           // its default: nothing changes either way
      {"txidCacheExpiredTime: 10s\n", {"txidCacheExpiredTime"}},
      {"txIdCacheGCInterval: 1m\nmaxBlockQueueSize: 5\n",
       {"txIdCacheGCInterval", "maxBlockQueueSize"}},
  };
  qchain::testing::TempDir dir;
  for (const Case& c : cases) {
    qchain::testing::WriteFile(dir / "engine.yaml", c.yaml);
    auto conf = LoadEngineConf(dir / "engine.yaml");
    ASSERT_TRUE(conf.ok()) << c.yaml << conf.status().ToString();
    // The vectors are compared in order, so this also fixes the order in which IgnoredKeysSet
    // tests the fields.
    EXPECT_EQ(IgnoredKeysSet(*conf), c.want) << c.yaml;
  }
}

}  // namespace
}  // namespace qchain::qovaros::config
