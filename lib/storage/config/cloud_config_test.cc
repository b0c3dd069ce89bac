/*
 * Checks the default cloud storage settings, and that YAML loaded over them replaces the keys it
 * names and leaves the others alone.
 */
#include "lib/storage/config/cloud_config.h"

#include <gtest/gtest.h>

namespace qchain::storage::config {
namespace {

TEST(CloudStorageConfigTest, DefaultsAndYamlKeys) {
  CloudStorageConfig c;
  c.defaultCloudStorageConfig();
  EXPECT_EQ(c.bucket, "qchain-cloud-test");
  EXPECT_EQ(c.path, "node1");
  EXPECT_EQ(c.ak, "");
  EXPECT_EQ(c.sk, "");
  EXPECT_EQ(c.region, "bj");
  EXPECT_EQ(c.endpoint, "s3.bj.bcebos.com");
  EXPECT_EQ(c.local_cache_dir, "./data/cache");

  // Loads into the object that already holds the defaults. The text leaves out path and region, so
  // those must stay "node1" and "bj" while the other five change.
  ASSERT_TRUE(qchain::config::LoadString("bucket: chains\n"
                                         "ak: AKID\n"
                                         "sk: s3cr3t\n"
                                         "endpoint: http://127.0.0.1:9000\n"
                                         "localCacheDir: /var/cache/q\n",
                                         &c)
                  .ok());
  EXPECT_EQ(c.bucket, "chains");
  EXPECT_EQ(c.path, "node1") << "absent keys keep the defaults";
  EXPECT_EQ(c.ak, "AKID");
  EXPECT_EQ(c.sk, "s3cr3t");
  EXPECT_EQ(c.region, "bj");
  EXPECT_EQ(c.endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(c.local_cache_dir, "/var/cache/q");
}

}  // namespace
}  // namespace qchain::storage::config
