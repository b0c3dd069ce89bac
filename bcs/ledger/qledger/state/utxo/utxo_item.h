// One unspent output and the texts that name it.
//
// UTXO key: "U" + address + "_" + transaction id in lower-case hexadecimal + "_" + output index
// in decimal. Value: {"Amount":<decimal>,"FrozenHeight":<decimal>} and a newline byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/bigint/bigint.h"
#include "lib/utils/status.h"

namespace qchain::state {

inline constexpr ErrorCode kErrUtxoItemDecode{"invalid utxo item"};

struct UtxoItem {
  bigint::BigInt amount;
  int64_t frozen_height = 0;

  std::string Dumps() const;
  Status Loads(std::string_view data);
};

// "U" + addr + "_" + hex(txid) + "_" + index.
std::string MakeUtxoKeyText(std::string_view addr, std::string_view txid, int64_t index);
// "U" + addr + "_".
std::string AddressPrefix(std::string_view addr);
// Frozen: a height of -1, or above the trunk height.
inline bool IsFrozen(int64_t frozen_height, int64_t trunk_height) {
  return frozen_height == -1 || frozen_height > trunk_height;
}

}  // namespace qchain::state
