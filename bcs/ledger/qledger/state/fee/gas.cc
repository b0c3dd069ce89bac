/*
 * Prices declared resource limits: DeclaredGas folds the list into one amount per resource, and
 * GasOfAmounts turns each amount into gas and sums the parts.
 */
#include "bcs/ledger/qledger/state/fee/gas.h"

namespace qchain::state {

Result<int64_t> GasOfAmounts(const ResourceAmounts& amounts, const protos::GasPrice& price) {
  const int64_t rates[4] = {price.cpu_rate(), price.mem_rate(), price.disk_rate(),
                            price.qfee_rate()};
  int64_t total = 0;
  for (int i = 0; i < 4; ++i) {
    if (amounts[i] < 0) return kErrNegativeResourceLimit;
    if (rates[i] < 0) return kErrNegativeGasRate;
    if (rates[i] == 0) continue;
    // Adding the remainder's 1 after dividing avoids an overflow near INT64_MAX; 10 at rate 3
    // gives 3 + 1 = 4.
    const int64_t part = amounts[i] / rates[i] + (amounts[i] % rates[i] != 0 ? 1 : 0);
    if (__builtin_add_overflow(total, part, &total)) return kErrOutOfGas;
  }
  return total;
}

Result<int64_t> DeclaredGas(const google::protobuf::RepeatedPtrField<protos::ResourceLimit>& limits,
                            const protos::GasPrice& price) {
  ResourceAmounts amounts{0, 0, 0, 0};
  for (const protos::ResourceLimit& l : limits) {
    // Tested before the type, so a negative limit of an unknown type is refused too.
    if (l.limit() < 0) return kErrNegativeResourceLimit;
    const int t = static_cast<int>(l.type());
    if (t >= 0 && t < 4) amounts[t] = l.limit();
  }
  return GasOfAmounts(amounts, price);
}

}  // namespace qchain::state
