// AWS Signature Version 4 for S3 requests (header form, signed payload).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qchain::storage::s3 {

std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string Hex(std::string_view bytes);
// RFC 3986 encoding: unreserved characters stay; '/' stays when `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash);

struct SigningInput {
  std::string method;                        // "GET", "PUT", ...
  std::string canonical_path;                // already encoded, as sent: "/bucket/key"
  std::map<std::string, std::string> query;  // raw (unencoded) names and values
  std::string host;                          // the Host header as sent
  std::string payload_sha256;                // hex
  std::string amz_date;                      // "20261221T084059Z"
};

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

// The value of the Authorization header for the request.
std::string Authorization(const SigningInput& in, const Credentials& creds,
                          std::string_view region);
// The canonical query string: names and values encoded, sorted by name.
std::string CanonicalQuery(const std::map<std::string, std::string>& query);

}  // namespace qchain::storage::s3
