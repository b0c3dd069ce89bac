// Settings of the "cloud" storage type.
#pragma once

#include <string>

#include "lib/config/config.h"

namespace qchain::storage::config {

struct CloudStorageConfig {
  std::string bucket;
  std::string path;
  std::string ak;
  std::string sk;
  std::string region;
  std::string endpoint;
  std::string local_cache_dir;

  // The service's S3-compatible endpoint for region "bj".
  static constexpr char kDefaultEndpoint[] = "s3.bj.bcebos.com";

  void defaultCloudStorageConfig() {
    bucket = "qchain-cloud-test";
    path = "node1";
    ak.clear();
    sk.clear();
    region = "bj";
    endpoint = kDefaultEndpoint;
    local_cache_dir = "./data/cache";
  }

  // The YAML keys, for a caller that reads the settings from a file (keys left out keep
  // the values already set, e.g. the defaults).
  static void Bind(qchain::config::Binder<CloudStorageConfig>& b) {
    b.Field("bucket", &CloudStorageConfig::bucket);
    b.Field("path", &CloudStorageConfig::path);
    b.Field("ak", &CloudStorageConfig::ak);
    b.Field("sk", &CloudStorageConfig::sk);
    b.Field("region", &CloudStorageConfig::region);
    b.Field("endpoint", &CloudStorageConfig::endpoint);
    b.Field("localCacheDir", &CloudStorageConfig::local_cache_dir);
  }
};

}  // namespace qchain::storage::config
