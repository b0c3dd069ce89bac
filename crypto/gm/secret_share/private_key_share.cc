#include "crypto/gm/secret_share/private_key_share.h"

#include <algorithm>
#include <map>

#include "crypto/core/common/records.h"
#include "lib/json/json.h"
#include "lib/utils/hex.h"

namespace qchain::gm::secret_share {
namespace {

constexpr size_t kGroupBytes = 32;

namespace common = crypto::common;

Result<BigInt> IntegerValue(const json::Value& v) {
  if (!v.is_number()) return Status::Error(json::kErrType, "want an integer");
  return BigInt::FromDecimal(v.text());
}

Result<PrivateKeyShare> ParseShare(std::string_view text) {
  QC_ASSIGN_OR_RETURN(std::string raw, utils::HexDecode(text));
  QC_ASSIGN_OR_RETURN(json::Value doc, common::ParseRecord(raw));
  PrivateKeyShare share;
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

Result<std::vector<std::string>> SplitPrivateKey(std::string_view key_json, int total,
                                                 int minimum) {
  std::map<int64_t, PrivateKeyShare> by_index;
  for (size_t off = 0; off < key_json.size(); off += kGroupBytes) {
    QC_ASSIGN_OR_RETURN(Shares shares,
                        ComplexSecretSplit(total, minimum, key_json.substr(off, kGroupBytes)));
    for (auto& [x, value] : shares) {
      PrivateKeyShare& s = by_index[x];
      s.Index = x;
      s.ComplexShares.push_back(std::move(value));
    }
  }
  std::vector<std::string> texts;
  for (const auto& [x, share] : by_index) texts.push_back(utils::HexEncode(share.ToJson()));
  return texts;
}

Result<std::string> RetrievePrivateKeyByShares(const std::vector<std::string>& share_texts) {
  if (share_texts.empty()) return kErrNoShares;
  std::map<int64_t, PrivateKeyShare> by_index;
  for (const std::string& text : share_texts) {
    QC_ASSIGN_OR_RETURN(PrivateKeyShare share, ParseShare(text));
    int64_t index = share.Index;
    by_index[index] = std::move(share);
  }
  size_t groups = 0;
  for (const auto& [x, share] : by_index) groups = std::max(groups, share.ComplexShares.size());
  std::string text;
  for (size_t g = 0; g < groups; ++g) {
    Shares points;
    for (const auto& [x, share] : by_index) {
      if (g < share.ComplexShares.size()) points.emplace(x, share.ComplexShares[g]);
    }
    QC_ASSIGN_OR_RETURN(std::string bytes, ComplexSecretRetrieve(points));
    text += bytes;
  }
  return text;
}

}  // namespace qchain::gm::secret_share
