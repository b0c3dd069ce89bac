// Read-only helpers over ledger transactions and blocks.
//
// Output amounts are read as unsigned big-endian integers of any length (empty is zero);
// sums are arbitrary-precision and never overflow. Each call returns a new integer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bcs/ledger/qledger/qldgpb/qledger.pb.h"
#include "lib/bigint/bigint.h"

namespace qldgpb {

// The address of a transaction's fee output: exactly the one byte "$".
inline constexpr std::string_view kFeeAddress = "$";

using qchain::bigint::BigInt;

// Sum of the outputs whose frozen_height is above `height` (signed): those still frozen there.
BigInt GetFrozenAmount(const Transaction& tx, int64_t height);
// Sum of the outputs whose to_addr equals `address` byte for byte.
BigInt GetAmountByAddress(const Transaction& tx, std::string_view address);
// The amount of the first output addressed to "$"; zero when there is none.
BigInt GetFee(const Transaction& tx);
// txid as lower-case hexadecimal, two digits a byte; empty for an empty id.
std::string HexTxid(const Transaction& tx);

// The white list's value for the transaction's initiator; false when it is not listed.
template <typename Map>
bool FromAddrInList(const Transaction& tx, const Map& white_list) {
  auto it = white_list.find(tx.initiator());
  return it != white_list.end() && it->second;
}

// Sum over the coinbase transactions of every output with frozen_height 0 or more.
BigInt GetCoinbaseTotal(const InternalBlock& block);
// Whether some transaction of the block has exactly this txid.
bool ContainsTx(const InternalBlock& block, std::string_view txid);
// The first transaction in block order with this txid, or nullptr. Points into `block`.
const Transaction* GetTx(const InternalBlock& block, std::string_view txid);

}  // namespace qldgpb
