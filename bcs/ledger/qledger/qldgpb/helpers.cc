#include "bcs/ledger/qledger/qldgpb/helpers.h"

#include <algorithm>
#include <vector>

namespace qldgpb {
namespace {

std::string_view StripLeadingZeros(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && v[i] == '\0') ++i;
  return v.substr(i);
}

template <typename Pred>
std::string SumOutputs(const Transaction& tx, Pred take) {
  std::string sum;
  for (const auto& out : tx.tx_outputs()) {
    if (take(out)) sum = AddAmounts(sum, out.amount());
  }
  return sum;
}

}  // namespace

std::string AddAmounts(std::string_view a, std::string_view b) {
  a = StripLeadingZeros(a);
  b = StripLeadingZeros(b);
  if (a.size() < b.size()) std::swap(a, b);
  std::string out(a.size() + 1, '\0');
  unsigned carry = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned s = carry;
    if (i < a.size()) s += static_cast<unsigned char>(a[a.size() - 1 - i]);
    if (i < b.size()) s += static_cast<unsigned char>(b[b.size() - 1 - i]);
    out[out.size() - 1 - i] = static_cast<char>(s & 0xFF);
    carry = s >> 8;
  }
  return std::string(StripLeadingZeros(out));
}

std::string AmountToDecimal(std::string_view amount) {
  std::vector<unsigned char> n(amount.begin(), amount.end());
  std::string digits;
  // Repeated division by 10 of the big-endian magnitude.
  size_t start = 0;
  while (start < n.size() && n[start] == 0) ++start;
  while (start < n.size()) {
    unsigned rem = 0;
    for (size_t i = start; i < n.size(); ++i) {
      unsigned cur = (rem << 8) | n[i];
      n[i] = static_cast<unsigned char>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + rem));
    while (start < n.size() && n[start] == 0) ++start;
  }
  if (digits.empty()) return "0";
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string GetFrozenAmount(const Transaction& tx, int64_t height) {
  return SumOutputs(tx, [height](const protos::TxOutput& o) { return o.frozen_height() > height; });
}

std::string GetAmountByAddress(const Transaction& tx, std::string_view address) {
  return SumOutputs(tx, [address](const protos::TxOutput& o) { return o.to_addr() == address; });
}

std::string GetFee(const Transaction& tx) {
  for (const auto& out : tx.tx_outputs()) {
    if (out.to_addr() == kFeeAddress) return std::string(StripLeadingZeros(out.amount()));
  }
  return {};
}

std::string HexTxid(const Transaction& tx) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(tx.txid().size() * 2);
  for (unsigned char c : tx.txid()) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

std::string GetCoinbaseTotal(const InternalBlock& block) {
  std::string total;
  for (const auto& tx : block.transactions()) {
    if (tx.coinbase()) total = AddAmounts(total, GetFrozenAmount(tx, -1));
  }
  return total;
}

bool ContainsTx(const InternalBlock& block, std::string_view txid) {
  return GetTx(block, txid) != nullptr;
}

const Transaction* GetTx(const InternalBlock& block, std::string_view txid) {
  for (const auto& tx : block.transactions()) {
    if (tx.txid() == txid) return &tx;
  }
  return nullptr;
}

}  // namespace qldgpb
