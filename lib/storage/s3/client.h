// A small S3 client: path-style requests signed with static credentials (Signature V4).
//
//   QC_ASSIGN_OR_RETURN(auto c, S3Client::Connect(opts));   // checks the bucket exists
//   QC_RETURN_IF_ERROR(c->PutBytes("CURRENT", "1 5"));        // key: <Path>/CURRENT
//
// The endpoint is "host[:port]" (TLS) or a URL with an explicit "https://" or "http://".
// Error texts name the operation, the object key and the service's answer, never the keys.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/storage/s3/sigv4.h"
#include "lib/utils/status.h"

namespace httplib {
class Client;
}

namespace qchain::storage::s3 {

struct ClientOptions {
  std::string bucket;
  std::string path;  // key prefix, cleaned by Connect
  std::string ak;
  std::string sk;
  std::string region;
  std::string endpoint;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds io_timeout{60};
};

class S3Client {
 public:
  // Resolves the credentials, builds the connection and checks the bucket (head bucket).
  static Result<std::unique_ptr<S3Client>> Connect(const ClientOptions& opts);
  ~S3Client();

  // The object key of a file name: <Path>/<name>.
  std::string Key(std::string_view name) const;
  const std::string& Path() const { return path_; }

  Status HeadBucket();
  Status PutBytes(std::string_view name, std::string_view bytes);
  // kErrNoSuchKey when the object is missing.
  Result<std::string> GetBytes(std::string_view name);
  Status Remove(std::string_view name);
  // Keys under "<Path>/" with delimiter "/", all pages. A continuation token the service gave
  // before (a cycle) or more than `max_pages` pages end the listing with an error.
  static constexpr int kMaxListPages = 10000;
  Result<std::vector<std::string>> ListKeys(int max_pages = kMaxListPages);

  // For tests: a different clock for the request dates.
  void SetClockForTest(std::function<std::chrono::system_clock::time_point()> now);

 private:
  struct Response {
    int status = 0;
    std::string body;
  };
  S3Client() = default;
  Result<Response> Send(const std::string& method, const std::string& key,
                        const std::map<std::string, std::string>& query, std::string_view body);
  Status Failure(std::string_view op, std::string_view key, const Response& r) const;

  std::unique_ptr<httplib::Client> http_;
  std::string host_header_;
  std::string bucket_;
  std::string path_;
  std::string region_;
  Credentials creds_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

// Parts of a ListObjectsV2 answer.
struct ListPage {
  std::vector<std::string> keys;
  bool truncated = false;
  std::string next_token;
};
ListPage ParseListPage(std::string_view xml);

}  // namespace qchain::storage::s3
