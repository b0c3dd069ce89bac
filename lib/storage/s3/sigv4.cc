/*
 * Builds the value of an S3 Authorization header from a described request, with no I/O and no
 * shared state. Authorization joins the request into one canonical text, hashes it, and signs that
 * hash together with the time and scope, using a key derived through a chain of HMACs.
 * CanonicalQuery and UriEncode give the query one fixed spelling, so equal queries sign equally.
 * Digests stay raw bytes between HMAC steps and become hex only where they enter text.
 */
#include "lib/storage/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "lib/utils/hex.h"

namespace qchain::storage::s3 {

std::string Hex(std::string_view bytes) { return utils::HexEncode(bytes); }

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof(md)));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned: a negative char would make `c >> 4` index before kHex. For
  // example 0x2F gives "%2F" when slashes are not kept.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (c == '/' && keep_slash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CanonicalQuery(const std::map<std::string, std::string>& query) {
  // Sorted again after encoding, which can change the order: raw "a1" comes before "a:", but
  // "a%3A" comes before "a1".
  std::map<std::string, std::string> encoded;
  for (const auto& [k, v] : query) encoded[UriEncode(k, false)] = UriEncode(v, false);
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string Authorization(const SigningInput& in, const Credentials& creds,
                          std::string_view region) {
  static constexpr char kSigned[] = "host;x-amz-content-sha256;x-amz-date";
  const std::string date = in.amz_date.substr(0, 8);
  // The header lines keep the order of the names in kSigned. The double newline ends the last
  // header and adds the empty line that closes the header block.
  std::string canonical = in.method + "\n" + in.canonical_path + "\n" + CanonicalQuery(in.query) +
                          "\n" + "host:" + in.host + "\n" +
                          "x-amz-content-sha256:" + in.payload_sha256 + "\n" +
                          "x-amz-date:" + in.amz_date + "\n\n" + kSigned + "\n" + in.payload_sha256;
  const std::string scope = date + "/" + std::string(region) + "/s3/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope + "\n" + Sha256Hex(canonical);
  std::string key = HmacSha256("AWS4" + creds.secret_access_key, date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, "s3");
  key = HmacSha256(key, "aws4_request");
  return "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
         ", SignedHeaders=" + kSigned + ", Signature=" + Hex(HmacSha256(key, to_sign));
}

}  // namespace qchain::storage::s3
