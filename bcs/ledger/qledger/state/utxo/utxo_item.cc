/*
 * Converts an unspent output to and from its stored JSON line and builds the key texts that name
 * it. Dumps writes one fixed layout, and Loads tries exactly that layout before it falls back to
 * the JSON parser, which accepts other spacing, member order and letter case. Both paths assign
 * the members only after everything has been decoded.
 */
#include "bcs/ledger/qledger/state/utxo/utxo_item.h"

#include <algorithm>
#include <charconv>

#include "lib/json/json.h"
#include "lib/utils/hex.h"

namespace qchain::state {

namespace {

// The first byte of every UTXO key.
constexpr char kUtxoKeyPrefix = 'U';

constexpr std::string_view kHead = "{\"Amount\":";
constexpr std::string_view kMid = ",\"FrozenHeight\":";

// Refuses empty text as well as signs, points and exponents, so "-1", "1.5" and "1e3" all fail.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string UtxoItem::Dumps() const {
  std::string out;
  out.reserve(48);
  out.append(kHead).append(amount.ToDecimal()).append(kMid);
  out.append(std::to_string(frozen_height)).append("}\n");
  return out;
}

Status UtxoItem::Loads(std::string_view data) {
  // The stored form first; anything else goes through the general reader.
  std::string_view s = data;
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (s.starts_with(kHead) && s.ends_with("}")) {
    // The 1 drops the closing brace. For an amount of 100 and height 0, 31 - 10 - 1 = 20
    // characters remain, and `mid` is 3.
    std::string_view body = s.substr(kHead.size(), s.size() - kHead.size() - 1);
    size_t mid = body.find(kMid);
    if (mid != std::string_view::npos) {
      std::string_view a = body.substr(0, mid), f = body.substr(mid + kMid.size());
      int64_t fh = 0;
      auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), fh);
      // The height must be consumed to its last character; trailing text or an overflow sends the
      // data to the general reader.
      if (AllDigits(a) && ec == std::errc() && p == f.data() + f.size()) {
        auto v = bigint::BigInt::FromDecimal(a);
        if (v.ok()) {
          amount = std::move(v).value();
          frozen_height = fh;
          return Status::OK();
        }
      }
    }
  }
  auto doc = json::Parse(data);
  if (!doc.ok()) return Status::Error(kErrUtxoItemDecode, doc.status().message());
  if (!doc->is_object()) return Status::Error(kErrUtxoItemDecode, "not an object");
  // Decoding into locals leaves the item unchanged on an error. A missing or null member counts as
  // zero.
  bigint::BigInt am;
  int64_t fh = 0;
  if (const json::Value* a = doc->FindFold("Amount"); a && !a->is_null()) {
    if (!a->is_number() || !AllDigits(a->text())) {
      return Status::Error(kErrUtxoItemDecode, "Amount is not a non-negative integer");
    }
    am = *bigint::BigInt::FromDecimal(a->text());
  }
  if (const json::Value* f = doc->FindFold("FrozenHeight"); f && !f->is_null()) {
    auto v = f->AsInt64();
    if (!v.ok()) return Status::Error(kErrUtxoItemDecode, "FrozenHeight is not an integer");
    fh = *v;
  }
  amount = std::move(am);
  frozen_height = fh;
  return Status::OK();
}

// For "addr", a two-byte id and index 10 the length is 1 + 4 + 1 + 4 + 1 + 2 = 13.
std::string MakeUtxoKeyText(std::string_view addr, std::string_view txid, int64_t index) {
  char idx[24];
  const auto [end, ec] = std::to_chars(idx, idx + sizeof idx, index);
  (void)ec;  // 24 bytes hold any int64_t
  const size_t idx_len = static_cast<size_t>(end - idx);
  // One allocation: the text's length is known up front.
  std::string k(1 + addr.size() + 1 + 2 * txid.size() + 1 + idx_len, '\0');
  char* p = k.data();
  *p++ = kUtxoKeyPrefix;
  p = std::copy(addr.begin(), addr.end(), p);
  *p++ = '_';
  p = utils::HexEncodeTo(txid, p);
  *p++ = '_';
  std::copy(idx, end, p);
  return k;
}

// The closing "_" keeps a scan for address "a" from matching the keys of "ab".
std::string AddressPrefix(std::string_view addr) {
  std::string p;
  p.reserve(addr.size() + 2);
  p.push_back(kUtxoKeyPrefix);
  p.append(addr).push_back('_');
  return p;
}

}  // namespace qchain::state
