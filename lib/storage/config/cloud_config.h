// Settings of the "cloud" storage type.
#pragma once

#include <string>

namespace qchain::storage::config {

// YAML keys: bucket, path, ak, sk, region, endpoint, localCacheDir.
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
};

}  // namespace qchain::storage::config
