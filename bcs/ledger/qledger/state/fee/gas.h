// The gas a contract request's declared resource limits cost under the chain's gas price: the
// one rule that transaction verification and the contract framework both charge by.
#pragma once

#include <array>
#include <cstdint>

#include "lib/utils/status.h"
#include "protos/contract.pb.h"

namespace qchain::state {

inline constexpr ErrorCode kErrOutOfGas{"out of gas"};
inline constexpr ErrorCode kErrNegativeResourceLimit{"resource limit is negative"};
inline constexpr ErrorCode kErrNegativeGasRate{"gas price rate is negative"};

// Amounts of CPU, memory, disk and fee, in the order of protos::ResourceType.
using ResourceAmounts = std::array<int64_t, 4>;

// For each resource, its amount divided by the price's rate, rounded up; a rate of 0 adds
// nothing. A negative amount or rate is refused, and a sum past INT64_MAX is refused as out of
// gas. Never throws; no intermediate value overflows.
Result<int64_t> GasOfAmounts(const ResourceAmounts& amounts, const protos::GasPrice& price);
// The same over a request's limits; any negative limit is refused, for a type given twice the
// last counts, unknown types count nothing.
Result<int64_t> DeclaredGas(const google::protobuf::RepeatedPtrField<protos::ResourceLimit>& limits,
                            const protos::GasPrice& price);

}  // namespace qchain::state
