/*
 * Talks to an S3 bucket over HTTP, with all objects kept under one key prefix. Connect checks the
 * options, fills in the client and probes the bucket before handing it out. Each request then goes
 * through Send, which signs it and returns whatever HTTP status came back. The calling method
 * decides which statuses mean success, and Failure turns the others into errors. Listings are read
 * by a small text scan rather than an XML parser.
 */
#include "lib/storage/s3/client.h"

#include <httplib.h>

#include <ctime>
#include <set>

#include "lib/storage/mstorage/file_desc.h"
#include "lib/storage/s3/errors.h"
#include "lib/utils/utils.h"

namespace qchain::storage::s3 {
namespace {

// Decodes in a single pass, so decoded text is not decoded again: "&amp;lt;" gives "&lt;", not
// "<".
std::string XmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (auto [e, c] : kEntities) {
      if (s.substr(i, e.size()) == e) {
        out += c;
        // One less than the entity's length, because the loop's own ++i takes the last step.
        i += e.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out += '&';
  }
  return out;
}

// Every text between <tag> and </tag>, from `from` on.
std::vector<std::string> Elements(std::string_view xml, std::string_view tag) {
  std::vector<std::string> out;
  // The closing bracket is part of the search text, so "Key" does not match "<KeyCount>". For
  // "<Key>a</Key><Key>b&amp;c</Key>" the result is "a" and "b&c".
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  size_t pos = 0;
  for (;;) {
    size_t a = xml.find(open, pos);
    if (a == std::string_view::npos) break;
    a += open.size();
    size_t b = xml.find(close, a);
    // An element that is never closed ends the scan, and what was found before it is still
    // returned.
    if (b == std::string_view::npos) break;
    out.push_back(XmlUnescape(xml.substr(a, b - a)));
    pos = b + close.size();
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  // Signature Version 4 wants UTC in whole seconds, which gives 16 characters plus the terminator,
  // well within the buffer.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

ListPage ParseListPage(std::string_view xml) {
  ListPage page;
  page.keys = Elements(xml, "Key");
  std::vector<std::string> t = Elements(xml, "IsTruncated");
  // A missing element counts as the last page. A missing token leaves next_token empty, which
  // ListKeys checks for.
  page.truncated = !t.empty() && t.front() == "true";
  std::vector<std::string> n = Elements(xml, "NextContinuationToken");
  if (!n.empty()) page.next_token = n.front();
  return page;
}

S3Client::~S3Client() = default;

Result<std::unique_ptr<S3Client>> S3Client::Connect(const ClientOptions& opts) {
  if (opts.ak.empty() || opts.sk.empty()) return kErrCredentials;
  if (opts.bucket.empty()) return Status::Error(kErrBadOption, "empty bucket name");
  if (opts.endpoint.empty()) return Status::Error(kErrBadOption, "empty endpoint");
  if (opts.region.empty()) return Status::Error(kErrBadOption, "empty region");
  std::string url = opts.endpoint;
  // An endpoint without a scheme gets TLS; plain HTTP must be asked for.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) url = "https://" + url;
  const bool tls = url.rfind("https://", 0) == 0;
  std::string hostport = url.substr(tls ? 8 : 7);
  if (size_t slash = hostport.find('/'); slash != std::string::npos) {
    if (hostport.find_first_not_of('/', slash) != std::string::npos) {
      return Status::Error(kErrBadOption, "endpoint must not carry a path");
    }
    hostport.resize(slash);
  }
  if (hostport.empty() || hostport.find_first_of(" @?#") != std::string::npos) {
    return Status::Error(kErrBadOption, "invalid endpoint " + opts.endpoint);
  }
  std::unique_ptr<S3Client> c(new S3Client());
  c->http_ = std::make_unique<httplib::Client>((tls ? "https://" : "http://") + hostport);
  if (!c->http_->is_valid())
    return Status::Error(kErrBadOption, "invalid endpoint " + opts.endpoint);
  c->http_->set_url_encode(false);  // paths are sent exactly as signed
  c->http_->set_connection_timeout(opts.connect_timeout);
  c->http_->set_read_timeout(opts.io_timeout);
  c->http_->set_write_timeout(opts.io_timeout);
  // The Host header as sent; default ports are left out, as clients usually send it.
  std::string host = hostport;
  // This text is also signed, so it must equal the header the server sees. The size test keeps a
  // bare ":443" from becoming an empty host.
  if (tls && host.size() > 4 && host.substr(host.size() - 4) == ":443")
    host.resize(host.size() - 4);
  if (!tls && host.size() > 3 && host.substr(host.size() - 3) == ":80")
    host.resize(host.size() - 3);
  c->host_header_ = host;
  c->bucket_ = opts.bucket;
  c->path_ = utils::CleanPath(opts.path);
  c->region_ = opts.region;
  c->creds_ = Credentials{opts.ak, opts.sk};
  c->now_ = [] { return std::chrono::system_clock::now(); };
  // Must come last, since the probe is a signed request that uses the connection, host, bucket,
  // region, credentials and clock set above. On failure the client is destroyed and the caller
  // gets the error.
  QC_RETURN_IF_ERROR(c->HeadBucket());
  return c;
}

// Send reads this clock for each request's timestamp, so a fixed clock makes the signing time
// repeatable.
void S3Client::SetClockForTest(std::function<std::chrono::system_clock::time_point()> now) {
  now_ = std::move(now);
}

// ListKeys searches under the same prefix but returns full keys. Passing one of those back as a
// name would add the prefix twice.
std::string S3Client::Key(std::string_view name) const { return path_ + "/" + std::string(name); }

Result<S3Client::Response> S3Client::Send(const std::string& method, const std::string& key,
                                          const std::map<std::string, std::string>& query,
                                          std::string_view body) {
  // An empty key addresses the bucket itself, as the probe and the listing do.
  std::string path = "/" + UriEncode(bucket_, false);
  if (!key.empty()) path += "/" + UriEncode(key, true);
  // The clock is read once and the body hashed once; the headers below reuse both values, because
  // the signature holds only if they match what was signed.
  SigningInput in{method, path, query, host_header_, Sha256Hex(body), AmzDate(now_())};
  httplib::Headers headers{{"Host", host_header_},
                           {"x-amz-date", in.amz_date},
                           {"x-amz-content-sha256", in.payload_sha256},
                           {"Authorization", Authorization(in, creds_, region_)}};
  std::string target = path;
  // With the library's own encoding switched off, the canonical query goes out unchanged.
  if (!query.empty()) target += "?" + CanonicalQuery(query);
  auto call = [&]() -> httplib::Result {
    if (method == "GET") return http_->Get(target, headers);
    if (method == "HEAD") return http_->Head(target, headers);
    if (method == "PUT") {
      return http_->Put(target, headers, body.data(), body.size(), "application/octet-stream");
    }
    // Any other method name ends up here as a DELETE, so a new method needs its own branch above.
    return http_->Delete(target, headers);
  };
  httplib::Result res = call();
  // Only a request without an HTTP response fails here; a 404 or 500 is returned as a Response.
  if (!res) {
    return Status::Error(kErrRequest, method + " " + (key.empty() ? bucket_ : key) + ": " +
                                          httplib::to_string(res.error()));
  }
  return Response{res->status, res->body};
}

Status S3Client::Failure(std::string_view op, std::string_view key, const Response& r) const {
  std::string detail = std::string(op) + " " + std::string(key.empty() ? bucket_ : key) +
                       ": HTTP " + std::to_string(r.status);
  std::vector<std::string> code = Elements(r.body, "Code");
  if (!code.empty()) detail += " " + code.front();
  // A 404 without an error code is read as a missing object, but one naming another cause, such as
  // NoSuchBucket, stays a request error. Callers can thus tell an absent key from a wrong setup.
  if (r.status == 404 && (code.empty() || code.front() == "NoSuchKey")) {
    return Status::Error(kErrNoSuchKey, detail);
  }
  return Status::Error(kErrRequest, detail);
}

Status S3Client::HeadBucket() {
  QC_ASSIGN_OR_RETURN(Response r, Send("HEAD", "", {}, ""));
  if (r.status == 200) return Status::OK();
  // A HEAD response has no body and so no error code. Failure would report this 404 as a missing
  // key, so it is handled here.
  if (r.status == 404) {
    return Status::Error(kErrRequest, "HeadBucket " + bucket_ + ": HTTP 404 NoSuchBucket");
  }
  return Failure("HeadBucket", "", r);
}

Status S3Client::PutBytes(std::string_view name, std::string_view bytes) {
  const std::string key = Key(name);
  QC_ASSIGN_OR_RETURN(Response r, Send("PUT", key, {}, bytes));
  if (r.status == 200) return Status::OK();
  return Failure("PutObject", key, r);
}

Result<std::string> S3Client::GetBytes(std::string_view name) {
  const std::string key = Key(name);
  QC_ASSIGN_OR_RETURN(Response r, Send("GET", key, {}, ""));
  if (r.status == 200) return std::move(r.body);
  return Failure("GetObject", key, r);
}

Status S3Client::Remove(std::string_view name) {
  const std::string key = Key(name);
  QC_ASSIGN_OR_RETURN(Response r, Send("DELETE", key, {}, ""));
  // S3 answers 204 even when the key does not exist, so removing an object twice succeeds both
  // times.
  if (r.status == 200 || r.status == 204) return Status::OK();
  return Failure("DeleteObject", key, r);
}

Result<std::vector<std::string>> S3Client::ListKeys(int max_pages) {
  std::vector<std::string> keys;
  std::string token;
  std::set<std::string> seen;
  for (int page = 0;; ++page) {
    // Checked before the request: with max_pages 2, a third page is never fetched and the call
    // fails. No partial list is returned, so a caller cannot mistake it for the whole.
    if (page >= max_pages) {
      return Status::Error(kErrRequest, "ListObjectsV2 " + path_ + "/: more than " +
                                            std::to_string(max_pages) + " pages");
    }
    // The slash ending the prefix keeps "db" from matching "db2/a". The delimiter makes S3 group
    // deeper keys as common prefixes, so only direct entries appear as keys.
    std::map<std::string, std::string> q{
        {"list-type", "2"}, {"prefix", path_ + "/"}, {"delimiter", "/"}};
    if (!token.empty()) q["continuation-token"] = token;
    QC_ASSIGN_OR_RETURN(Response r, Send("GET", "", q, ""));
    if (r.status != 200) return Failure("ListObjectsV2", path_ + "/", r);
    ListPage p = ParseListPage(r.body);
    for (std::string& k : p.keys) keys.push_back(std::move(k));
    if (!p.truncated) break;
    // Going on without a token would request the first page again.
    if (p.next_token.empty()) {
      return Status::Error(kErrRequest, "ListObjectsV2 " + path_ + "/: truncated without a token");
    }
    // Remembering all tokens, not just the last, also catches longer cycles such as A, B, A.
    if (!seen.insert(p.next_token).second) {
      return Status::Error(kErrRequest,
                           "ListObjectsV2 " + path_ + "/: continuation token repeated");
    }
    token = std::move(p.next_token);
  }
  return keys;
}

}  // namespace qchain::storage::s3
