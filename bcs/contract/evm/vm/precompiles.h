// The precompiled contracts at addresses 2 to 5: SHA-256, RIPEMD-160, identity and modular
// exponentiation, with their gas rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qchain::evm {

// The precompile number (2 to 5) an address names, or 0.
int PrecompileOf(const uint8_t address[20]);

struct PrecompileResult {
  bool ok = false;  // false: out of gas (all gas spent)
  uint64_t gas_used = 0;
  std::string output;
};

// Runs precompile `id` on `input` with `gas` available.
PrecompileResult RunPrecompile(int id, std::string_view input, uint64_t gas);

// The gas of modexp for these inputs (the lengths are read from the input's first 96 bytes);
// saturates at UINT64_MAX.
uint64_t ModExpGas(std::string_view input);

}  // namespace qchain::evm
