/*
 * Cuts a key text into 32-byte chunks, shares each chunk as a number, and gathers the values that
 * belong to one x into one printable text. Rebuilding runs the path backwards: decode and parse
 * the texts, recover chunk by chunk, join the results. SplitText and RetrieveText hold this flow
 * and take the chunk arithmetic as callbacks; the two private key functions supply it.
 */
#include "crypto/core/secret_share/private_key_share.h"

#include <algorithm>
#include <map>
#include <string>

#include "crypto/core/account/account.h"
#include "crypto/core/common/errors.h"
#include "crypto/core/common/records.h"
#include "lib/json/json.h"
#include "lib/utils/hex.h"

namespace qchain::crypto::secret_share {
namespace {

// A 32-byte chunk that starts with an ASCII byte is a number below the P-256 order, so reducing it
// modulo the order leaves it unchanged.
constexpr size_t kChunkBytes = 32;

using utils::HexEncode;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return Status::Error("encoding/hex: invalid byte at offset " +
                           std::to_string(hi < 0 ? i : i + 1));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // Pairs are checked first, so a bad digit among them is reported ahead of an odd length: "7b7"
  // yields one byte, then fails here.
  if (text.size() % 2 != 0) {
    if (HexValue(text.back()) < 0) {
      return Status::Error("encoding/hex: invalid byte at offset " +
                           std::to_string(text.size() - 1));
    }
    return Status::Error("encoding/hex: odd length hex string");
  }
  return out;
}

// Hands on the number's own text, because a share value can need 256 bits and fits no built-in
// integer.
Result<BigInt> IntegerValue(const json::Value& v) {
  if (!v.is_number()) return Status::Error(json::kErrType, "want an integer");
  return BigInt::FromDecimal(v.text());
}

Result<PrivateKeyShare> ParseShare(std::string_view text,
                                   Result<std::string> (*hex_decode)(std::string_view)) {
  QC_ASSIGN_OR_RETURN(std::string raw, hex_decode(text));
  QC_ASSIGN_OR_RETURN(json::Value doc, common::ParseRecord(raw));
  PrivateKeyShare share;
  // An absent or null Index leaves 0, and absent or null ComplexShares an empty list; neither is
  // an error here.
  if (const json::Value* index = common::LastMemberFold(doc, "Index");
      index != nullptr && !index->is_null()) {
    QC_ASSIGN_OR_RETURN(share.Index, index->AsInt64());
  }
  if (const json::Value* values = common::LastMemberFold(doc, "ComplexShares");
      values != nullptr && !values->is_null()) {
    if (!values->is_array()) return Status::Error(json::kErrType, "want a list");
    for (const json::Value& v : values->elements()) {
      QC_ASSIGN_OR_RETURN(BigInt value, IntegerValue(v));
      share.ComplexShares.push_back(std::move(value));
    }
  }
  return share;
}

}  // namespace

std::string PrivateKeyShare::ToJson() const {
  std::string out = "{\"Index\":" + std::to_string(Index) + ",\"ComplexShares\":[";
  for (size_t i = 0; i < ComplexShares.size(); ++i) {
    if (i > 0) out += ",";
    out += ComplexShares[i].ToDecimal();
  }
  return out + "]}";
}

// Turns shares per chunk into chunks per share: a 70-byte text has chunks of 32, 32 and 6 bytes,
// so each x collects three values. split_chunk must return the same set of x every time, since a
// value's position is its only link to its chunk.
Result<std::vector<std::string>> SplitText(
    std::string_view text, const std::function<Result<Shares>(std::string_view)>& split_chunk) {
  std::map<int64_t, PrivateKeyShare> groups;
  for (size_t off = 0; off < text.size(); off += kChunkBytes) {
    QC_ASSIGN_OR_RETURN(Shares shares, split_chunk(text.substr(off, kChunkBytes)));
    for (auto& [x, value] : shares) {
      PrivateKeyShare& g = groups[x];
      g.Index = x;
      g.ComplexShares.push_back(std::move(value));
    }
  }
  std::vector<std::string> texts;
  for (const auto& [x, share] : groups) texts.push_back(HexEncode(share.ToJson()));
  return texts;
}

Result<std::string> RetrieveText(
    const std::vector<std::string>& share_texts,
    Result<std::string> (*hex_decode)(std::string_view),
    const std::function<Result<std::string>(const Shares&)>& retrieve_chunk) {
  if (share_texts.empty()) return kErrNoShares;
  std::map<int64_t, PrivateKeyShare> by_index;
  size_t chunks = 0;
  for (const std::string& text : share_texts) {
    QC_ASSIGN_OR_RETURN(PrivateKeyShare share, ParseShare(text, hex_decode));
    int64_t index = share.Index;
    by_index[index] = std::move(share);
  }
  for (const auto& [x, share] : by_index) chunks = std::max(chunks, share.ComplexShares.size());
  std::string key;
  for (size_t c = 0; c < chunks; ++c) {
    Shares points;
    for (const auto& [x, share] : by_index) {
      // A share with a shorter list adds no point to the chunks it lacks; those are rebuilt from
      // the other shares.
      if (c < share.ComplexShares.size()) points.emplace(x, share.ComplexShares[c]);
    }
    QC_ASSIGN_OR_RETURN(std::string chunk, retrieve_chunk(points));
    // No padding to 32 bytes, as the last chunk may be shorter.
    key += chunk;
  }
  return key;
}

Result<std::vector<std::string>> SplitPrivateKey(std::string_view key_json, int total,
                                                 int minimum) {
  // Parsing rejects a text that is no key and names the curve. The text itself is what gets split,
  // so unknown members and spacing survive.
  QC_ASSIGN_OR_RETURN(math::EcPrivateKey key, account::GetEcdsaPrivateKeyFromJson(key_json));
  const math::Curve* curve = math::CurveByName(key.pub.curve);
  if (curve == nullptr) return CryptographyNotSupported(key.pub.curve);
  return SplitText(key_json, [&](std::string_view chunk) {
    return ComplexSecretSplit(total, minimum, chunk, *curve);
  });
}

Result<std::string> RetrievePrivateKeyByShares(const std::vector<std::string>& share_texts) {
  // A share text carries no curve name, so the curve is fixed here.
  return RetrieveText(share_texts, HexDecode, [](const Shares& points) {
    return ComplexSecretRetrieve(points, math::P256());
  });
}

}  // namespace qchain::crypto::secret_share
