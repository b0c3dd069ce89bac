// The object store's list-page parser on outside answers. Nothing may crash; the keys found are
// never more bytes than the answer; the truncation mark needs its element; and a page written
// from keys the fuzzer picks (escaped as a store escapes them) parses back to those keys.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/storage/s3/client.h"

using qchain::storage::s3::ListPage;
using qchain::storage::s3::ParseListPage;

namespace {

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  ListPage page = ParseListPage(raw);
  size_t bytes = 0;
  for (const std::string& k : page.keys) bytes += k.size();
  if (bytes > raw.size()) std::abort();
  if (page.truncated && raw.find("<IsTruncated>true</IsTruncated>") == std::string_view::npos) {
    std::abort();
  }
  if (page.next_token.size() > raw.size()) std::abort();

  FuzzedDataProvider in(data, size);
  std::vector<std::string> keys;
  std::string xml = "<?xml version=\"1.0\"?><ListBucketResult><Name>b</Name>";
  while (in.remaining_bytes() > 0 && keys.size() < 64) {
    keys.push_back(in.ConsumeRandomLengthString(64));
    xml += "<Contents><Key>" + Escape(keys.back()) + "</Key><Size>1</Size></Contents>";
  }
  xml += "<IsTruncated>false</IsTruncated></ListBucketResult>";
  ListPage again = ParseListPage(xml);
  if (again.keys != keys || again.truncated || !again.next_token.empty()) std::abort();
  return 0;
}
