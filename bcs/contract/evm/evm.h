// The driver of contract type "evm": one run of our Ethereum virtual machine per deployment or
// call, with JSON arguments packed by the contract's ABI and logs turned into contract events.
//
// Call arguments: "input" (raw call data, or with "jsonEncoded" exactly "true" a JSON object of
// argument name to value, packed with the ABI, the result answered as JSON). The gas counter
// starts at the call's CPU limit, clamped to [0, 4294967295]; the CPU used is what the run spent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bcs/contract/evm/vm/uint256.h"
#include "kernel/contract/bridge/bridge.h"

namespace qchain::evm {

inline constexpr ErrorCode kErrValue{"get evm value error"};
inline constexpr ErrorCode kErrMissingInput{"missing emvInput"};

inline constexpr char kDriverName[] = "evm";
inline constexpr uint64_t kMaxGas = 4294967295ULL;

// Registers "evm" for contract type "evm" in the framework's driver registry; safe to call many
// times.
void RegisterDrivers();

Result<std::unique_ptr<contract::bridge::InstanceCreator>> NewEvmCreator(
    const contract::bridge::InstanceCreatorConfig& config);

// A transfer amount: decimal, or with a prefix "0x" (hex), "0b" (binary), "0o" or a leading "0"
// (octal); nothing else and nothing above 2^256 - 1.
Result<uint256> ParseValue(std::string_view text);

// The gas a call starts with: its CPU limit within [0, kMaxGas].
uint64_t StartGas(int64_t cpu_limit);

}  // namespace qchain::evm
