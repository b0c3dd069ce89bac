/*
 * Sums transaction outputs and finds block transactions by linear scan. The frozen and per-address
 * sums share one filtered loop, the coinbase total adds up frozen sums, and the membership test is
 * a lookup compared with null.
 */
#include "bcs/ledger/qledger/qldgpb/helpers.h"

#include "lib/utils/hex.h"

namespace qldgpb {
namespace {

template <typename Pred>
BigInt SumOutputs(const Transaction& tx, Pred take) {
  BigInt sum;
  for (const auto& out : tx.tx_outputs()) {
    if (take(out)) sum += BigInt::FromBytes(out.amount());
  }
  return sum;
}

}  // namespace

BigInt GetFrozenAmount(const Transaction& tx, int64_t height) {
  return SumOutputs(tx, [height](const protos::TxOutput& o) { return o.frozen_height() > height; });
}

BigInt GetAmountByAddress(const Transaction& tx, std::string_view address) {
  return SumOutputs(tx, [address](const protos::TxOutput& o) { return o.to_addr() == address; });
}

BigInt GetFee(const Transaction& tx) {
  for (const auto& out : tx.tx_outputs()) {
    if (out.to_addr() == kFeeAddress) return BigInt::FromBytes(out.amount());
  }
  return {};
}

std::string HexTxid(const Transaction& tx) { return qchain::utils::HexEncode(tx.txid()); }

BigInt GetCoinbaseTotal(const InternalBlock& block) {
  BigInt total;
  for (const auto& tx : block.transactions()) {
    // Height -1 makes the strict comparison accept frozen_height 0 and up, so an output at -1
    // stays out of the total.
    if (tx.coinbase()) total += GetFrozenAmount(tx, -1);
  }
  return total;
}

bool ContainsTx(const InternalBlock& block, std::string_view txid) {
  return GetTx(block, txid) != nullptr;
}

const Transaction* GetTx(const InternalBlock& block, std::string_view txid) {
  for (const auto& tx : block.transactions()) {
    // Compares length and zero bytes too; an empty txid finds a transaction whose id is unset.
    if (tx.txid() == txid) return &tx;
  }
  return nullptr;
}

}  // namespace qldgpb
